// Reading one member of a ZIP archive whole, through libzip: a plain archive
// or one appended to another file (a library or a module) whose offsets
// count from the start of that file. Used by the entry points of the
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

// Reads the member `member` (exact name) of the archive in the file at
// `path` (UTF-8) into `data`. Checks the declared size against the limit,
// that the member yields exactly its declared size, and its CRC. On failure
// answers false with `error` set (code kErrorOpen).
bool ReadArchiveMember(const std::string& path, const std::string& member,
                       std::vector<uint8_t>& data, ResourceError& error);

}  // namespace Resource
