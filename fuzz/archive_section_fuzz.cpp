// libFuzzer harness for the resource loader's reading of a library file:
// whatever the bytes, the ELF section it finds lies inside them, and opening
// a member through it ends in a member or an error, never outside the file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "siblings/resource/archive_member.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("library", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  uint64_t offset = 0, length = 0;
  if (Resource::FindArchiveSection(fd, size, &offset, &length) &&
      (offset > size || length > size - offset))
    __builtin_trap();
  std::vector<uint8_t> member;
  Resource::ResourceError error;
  Resource::ReadArchiveMember("/proc/self/fd/" + std::to_string(fd), "kesthub.msg", member, error);
  return 0;
}
