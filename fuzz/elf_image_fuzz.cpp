// Feeds arbitrary bytes to the image check that every library file passes
// before it is mapped, as a cut or damaged file on disk would arrive. Any
// answer is fine; a read past the bytes, a crash or a hang is a fault.
#include <cstddef>
#include <cstdint>

#include "win32/elf_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)Win32Elf::ImageFits(data, size);
  return 0;
}
