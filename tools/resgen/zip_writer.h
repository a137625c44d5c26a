// Packing members into a ZIP archive (deflate) and appending it to a file:
// the archive's offsets count from the start of that file, so libzip and
// unzip read it in place, as the resource loader library does. Used by
// resgen at build time; any thread.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace Resgen {

class ArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ArchiveMember {
  std::string name;
  std::vector<uint8_t> data;
};

// The archive as it will stand at `base` bytes into its file. Deterministic:
// fixed time stamps, no extra fields. Throws ArchiveError when it would not
// fit 32-bit offsets.
std::vector<uint8_t> BuildArchive(const std::vector<ArchiveMember>& members, uint64_t base);

// The length of the file before an archive that a previous run appended
// (its end record closes the file and its first member starts at the
// offset its directory names), or the file's size when there is none.
uint64_t LengthWithoutArchive(const std::vector<uint8_t>& tail, uint64_t tailOffset,
                              uint64_t fileSize);

// Writes the archive alone (offsets from its own start) as the file at
// `path`, replacing it. Throws ArchiveError.
void WriteArchive(const std::string& path, const std::vector<ArchiveMember>& members);

// Appends the archive to the file at `path`, replacing one appended earlier,
// so that running twice leaves the same file. Throws ArchiveError.
void AppendArchive(const std::string& path, const std::vector<ArchiveMember>& members);

}  // namespace Resgen
