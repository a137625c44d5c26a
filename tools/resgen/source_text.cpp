/*
 * Cuts source text into numbered lines and vets the texts taken from them. MeaningfulLines counts
 * skipped lines too, so a caller can build a "file:line" place from the number and hand it to the
 * checks, which put it at the head of their SourceError.
 */
#include "tools/resgen/source_text.h"

namespace Resgen {

std::vector<SourceLine> MeaningfulLines(std::string_view content) {
  std::vector<SourceLine> lines;
  size_t number = 0;
  while (!content.empty()) {
    ++number;
    size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    // Without the npos case, end + 1 would wrap to 0 and the last line would be read forever.
    content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    // Only a "#" in the first column counts; an indented one stays a line.
    if (line.front() == '#') continue;
    lines.push_back({number, std::string(line)});
  }
  return lines;
}

std::u16string CheckedUtf16(std::string_view text, const std::string& where) {
  std::u16string out;
  auto bad = [&](const char* what) { return SourceError(where + ": " + what); };
  auto continuation = [&](size_t at) {
    return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
  };
  for (size_t i = 0; i < text.size();) {
    unsigned char b0 = static_cast<unsigned char>(text[i]);
    uint32_t c = 0;
    if (b0 < 0x80) {
      c = b0;
      i += 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF && continuation(i + 1)) {
      // C3 A9 gives (3 << 6) | 0x29 = 0xE9.
      c = ((b0 & 0x1Fu) << 6) | (text[i + 1] & 0x3F);
      i += 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF && continuation(i + 1) && continuation(i + 2)) {
      c = ((b0 & 0x0Fu) << 12) | ((text[i + 1] & 0x3Fu) << 6) | (text[i + 2] & 0x3F);
      // Refuses overlong forms and UTF-16 surrogates.
      if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) throw bad("invalid UTF-8");
      i += 3;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      throw bad("a character beyond U+FFFF");
    } else {
      throw bad("invalid UTF-8");
    }
    if (c < 0x20 || c == 0x7F) throw bad("a control character");
    out += static_cast<char16_t>(c);
  }
  return out;
}

void CheckAscii(std::string_view text, const std::string& where) {
  for (char c : text) {
    // Bytes from 0x80 up fail either way: negative where char is signed, above 0x7E where it is
    // not.
    if (c < 0x20 || c > 0x7E) throw SourceError(where + ": not printable ASCII");
  }
}

}  // namespace Resgen
