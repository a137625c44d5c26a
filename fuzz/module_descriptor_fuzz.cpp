// Feeds arbitrary bytes to the module-descriptor reader as the member of a
// plug-in file would arrive (text or binary XML). A false answer or the
// Variant's conversion error are expected outcomes; any crash, leak, hang or
// sanitizer report is a fault.
#include <cstddef>
#include <cstdint>

#include "core/error.h"
#include "platform/byte_stream.h"
#include "plugins/module_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemoryStream stream(data, size);
  uint32_t numbers[4] = {0xdeadbeef, 0xdeadbeef, 0xdeadbeef, 0xdeadbeef};
  try {
    const bool found =
        Processor::ReadModuleDescriptor(stream, &numbers[0], &numbers[1], &numbers[2], &numbers[3]);
    // Nothing is stored without a descriptor.
    if (!found && numbers[0] != 0xdeadbeef) __builtin_trap();
  } catch (const Common::Error&) {
  }
  return 0;
}
