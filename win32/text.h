// UTF-16 <-> UTF-8 conversion for the layer's own use: Win32 "W" functions
// take UTF-16, Linux takes UTF-8. Not exported; the library has its own
// string class.
#pragma once

#include <cstdint>
#include <string>

#include "win32/types.h"

namespace Win32Text {

// Appends one code point (below 0x110000) in UTF-8. Inline, so that the
// sibling libraries, which do not link this layer's hidden functions, share
// it too.
inline void AppendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Unpaired surrogates become U+FFFD.
std::string ToUtf8(const WCHAR* text);
std::string ToUtf8(const WCHAR* text, size_t length);
// Invalid sequences become U+FFFD.
std::u16string ToUtf16(const char* text);
std::u16string ToUtf16(const char* text, size_t length);
size_t Length(const WCHAR* text);

}  // namespace Win32Text
