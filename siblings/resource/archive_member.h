// Reading one member of a ZIP archive whole, through libzip: a plain
// archive, one appended to another file (a library or a module) whose
// offsets count from the start of that file, or, in a library that ends in
// none, the archive it carries in its ELF section ".kesthub.resources" (an
// allocated section, which strip keeps). Used by the entry points of the
// resource library; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "siblings/resource/resource_error.h"

namespace Resource {

// Members larger than this are refused: the library's members are tens of
// kilobytes, and an archive's size fields are not trusted with more.
constexpr uint64_t kMaxMemberBytes = 16u << 20;

// The section of a library that holds its resource archive, with offsets
// from the section's start.
constexpr char kArchiveSectionName[] = ".kesthub.resources";

// Where the archive section lies in the ELF32 file open as `fd`, when it has
// one. Every offset and size is checked against the file's size first.
bool FindArchiveSection(int fd, uint64_t fileSize, uint64_t* offset, uint64_t* length);

// Reads the member `member` (exact name) of the archive in the file at
// `path` (UTF-8) into `data`. Checks the declared size against the limit,
// that the member yields exactly its declared size, and its CRC. On failure
// answers false with `error` set (code kErrorOpen).
bool ReadArchiveMember(const std::string& path, const std::string& member,
                       std::vector<uint8_t>& data, ResourceError& error);

}  // namespace Resource
