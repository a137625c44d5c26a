/*
 * Decides whether an ELF image is complete enough to map, by comparing the offsets and lengths its
 * headers claim with the real size. One routine does the checking and gets its bytes through a
 * callback, so memory and files follow the same rules. The header is judged first, then the bounds
 * of the program header table, then the segments one by one, and the first failure ends the check.
 */
#include "win32/elf_image.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace Win32Elf {
namespace {

// Subtracting avoids a sum that could wrap. For size 100, offset 90 and count 20, the first test
// passes and 20 <= 10 fails; the first test also keeps the subtraction from going below 0.
bool Within(uint64_t offset, uint64_t count, uint64_t size) {
  return offset <= size && count <= size - offset;
}

struct Memory {
  const uint8_t* bytes;
  size_t size;
};

bool ReadMemory(void* context, uint64_t offset, void* out, size_t count) {
  const auto* memory = static_cast<const Memory*>(context);
  if (!Within(offset, count, memory->size)) return false;
  std::memcpy(out, memory->bytes + offset, count);
  return true;
}

bool ReadFile(void* context, uint64_t offset, void* out, size_t count) {
  const int fd = *static_cast<const int*>(context);
  auto* at = static_cast<uint8_t*>(out);
  while (count > 0) {
    // pread may give fewer bytes than asked, so the loop goes on from where it stopped. A 0 means
    // the file ended early, for instance cut after its size was taken, and counts as failure.
    const ssize_t n = pread(fd, at, count, static_cast<off_t>(offset));
    if (n <= 0) return false;
    at += n;
    offset += static_cast<uint64_t>(n);
    count -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool ImageFits(uint64_t fileSize, ReadAt read, void* context) {
  Elf32_Ehdr header;
  if (!Within(0, sizeof header, fileSize) || !read(context, 0, &header, sizeof header)) return false;
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return false;
  // Class and byte order come before the other fields, which have these positions and values only
  // in a 32-bit little-endian header.
  if (header.e_ident[EI_CLASS] != ELFCLASS32 || header.e_ident[EI_DATA] != ELFDATA2LSB) return false;
  if (header.e_phnum == 0 || header.e_phnum > kMaxProgramHeaders) return false;
  // The loop steps by sizeof(Elf32_Phdr), so a table with another entry size would be read at the
  // wrong places.
  if (header.e_phentsize != sizeof(Elf32_Phdr)) return false;
  const uint64_t tableBytes = uint64_t{header.e_phnum} * sizeof(Elf32_Phdr);
  if (!Within(header.e_phoff, tableBytes, fileSize)) return false;
  for (uint32_t i = 0; i < header.e_phnum; ++i) {
    Elf32_Phdr segment;
    if (!read(context, header.e_phoff + uint64_t{i} * sizeof segment, &segment, sizeof segment)) {
      return false;
    }
    // A segment with no file bytes, such as one of zeroed data only, takes nothing from the file,
    // so its offset is not tested.
    if (segment.p_filesz != 0 && !Within(segment.p_offset, segment.p_filesz, fileSize)) return false;
  }
  return true;
}

bool ImageFits(const uint8_t* bytes, size_t size) {
  // A null image counts as 0 bytes and fails at the header, whatever size was passed.
  Memory memory{bytes, bytes != nullptr ? size : 0};
  return ImageFits(memory.size, &ReadMemory, &memory);
}

bool FileFits(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status {};
  bool fits = false;
  // open also succeeds on a folder, and only a regular file has an st_size that bounds what can be
  // read.
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    int context = fd;
    fits = ImageFits(static_cast<uint64_t>(status.st_size), &ReadFile, &context);
  }
  close(fd);
  return fits;
}

}  // namespace Win32Elf
