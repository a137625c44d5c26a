// What kestmodule does to a module file, apart from its command line: the
// descriptor document it writes, appending it as the member
// "ifx_module.xml" of the ZIP archive at the file's end (replacing one an
// earlier run appended), and reading the descriptor back as the library
// reads it. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace Kestmodule {

struct Descriptor {
  uint32_t protocol = 0;
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
};

// A decimal number that fits 32 bits (no sign, no spaces), or nothing.
std::optional<uint32_t> ParseNumber(const std::string& text);
// "A.B.C" into major, minor and build; false for anything else.
bool ParseVersion(const std::string& text, Descriptor& descriptor);

// The document: <module><version><protocol/>...</version></module>.
std::string DescriptorXml(const Descriptor& descriptor);

class ModuleFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Appends the descriptor to the file at `path`. The archive holds the
// descriptor alone: what an earlier run appended is replaced. Throws
// ModuleFileError.
void WriteDescriptor(const std::string& path, const Descriptor& descriptor);

// The descriptor of the file at `path` as the plug-in manager reads it
// (numbers it lacks stay 0); nothing when the file carries none. Throws
// ModuleFileError for a number the library's conversion refuses.
std::optional<Descriptor> ReadDescriptor(const std::string& path);

}  // namespace Kestmodule
