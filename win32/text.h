// UTF-16 <-> UTF-8 conversion for the layer's own use: Win32 "W" functions
// take UTF-16, Linux takes UTF-8. Not exported; the library has its own
// string class.
#pragma once

#include <string>

#include "win32/types.h"

namespace Win32Text {

// Unpaired surrogates become U+FFFD.
std::string ToUtf8(const WCHAR* text);
std::string ToUtf8(const WCHAR* text, size_t length);
// Invalid sequences become U+FFFD.
std::u16string ToUtf16(const char* text);
std::u16string ToUtf16(const char* text, size_t length);
size_t Length(const WCHAR* text);

}  // namespace Win32Text
