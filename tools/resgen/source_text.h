// Reading the resource sources of the build (the message table and the
// resource strings): line splitting and the checks of their UTF-8 texts.
// Used by resgen at build time; any thread.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Resgen {

// A fault in a source file, with "file:line: " in its text.
class SourceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SourceLine {
  size_t number;     // 1-based
  std::string text;  // without the line end
};

// The lines of `content` that are neither blank nor comments ("#" first).
// A CR before the LF is dropped.
std::vector<SourceLine> MeaningfulLines(std::string_view content);

// UTF-8 of characters in the basic multilingual plane, without control
// characters, as UTF-16; the library's readers decode three bytes at most,
// so nothing beyond that plane may enter a table. Throws SourceError naming
// `where` otherwise.
std::u16string CheckedUtf16(std::string_view text, const std::string& where);

// Throws unless every byte is printable ASCII.
void CheckAscii(std::string_view text, const std::string& where);

}  // namespace Resgen
