// Text conversions of the resource library: UTF-16 paths and member names
// to the UTF-8 that Linux and the archive use, and UTF-8 resource values to
// the UTF-16 the library hands out. Strict: a malformed text is refused.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "win32/types.h"

namespace Resource {

// Longest path or member name accepted, in UTF-16 units or bytes.
constexpr size_t kMaxNameUnits = 4096;

// A NUL-terminated UTF-16 text as UTF-8; none for null, an unpaired
// surrogate or a text longer than kMaxNameUnits.
std::optional<std::string> Utf16ToUtf8(LPCWSTR text);

// UTF-8 of characters in the basic multilingual plane (one to three bytes,
// no overlong forms, no surrogates) as UTF-16; none for anything else, so
// that the library's own decoder reads the same characters.
std::optional<std::u16string> Utf8ToUtf16(std::string_view bytes);

}  // namespace Resource
