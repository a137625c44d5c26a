// The resource table member "kesthub.xml": its source (strings.txt) and its
// byte form, a version-1 binary XML document whose root `resource` holds one
// `string` element per entry, the entry's name in the attribute `name` and
// its value as the element's text. Built by resgen; read by the resource
// loader library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Resgen {

// Most strings one table may hold.
constexpr size_t kMaxStrings = 4096;

struct ResourceString {
  std::string name;   // ASCII letters, digits and "_", "-", "."
  std::string value;  // UTF-8, as written in the source
};

// Source form, one entry a line ("#" comments and blank lines skipped):
//   <name> <value>
// The value runs to the line end, literally (a "\" is a backslash), and may
// be empty. Throws SourceError with `file` and the line.
std::vector<ResourceString> ParseStringSource(std::string_view content, const std::string& file);

// The document, in source order: "BXML", version 1, one flag byte 1, then
// the root element; names use the ids 0 (`resource`), 1 (`string`) and 2
// (`name`), each defined where it is first used.
std::vector<uint8_t> BuildStringTable(const std::vector<ResourceString>& strings);

}  // namespace Resgen
