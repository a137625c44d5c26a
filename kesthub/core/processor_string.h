// Processor::String, the UTF-16 text type of the whole library: an ICU
// UnicodeString with the constructors the library's code and the exported
// functions' callers rely on. Used by every subsystem.
#pragma once

#include <unicode/unistr.h>

namespace Processor {

// UTF-16 text. Adds no field to UnicodeString, so a String and a
// UnicodeString share one layout and one virtual table shape; it may be passed
// wherever ICU expects a UnicodeString. Owned by value; a single String is not
// safe for concurrent writes, like any ICU string.
class String : public icu::UnicodeString {
 public:
  using icu::UnicodeString::UnicodeString;

  String() = default;
  String(const String&) = default;
  String(String&&) noexcept = default;
  String& operator=(const String&) = default;
  String& operator=(String&&) noexcept = default;
  ~String() override = default;

  String(const icu::UnicodeString& other) : icu::UnicodeString(other) {}  // NOLINT

  // 8-bit text widened byte by byte (no code page: byte 0xE9 is U+00E9);
  // null gives the empty text. Hides ICU's code-page constructor on purpose.
  String(const char* text);  // NOLINT
  // A copy of a NUL-terminated UTF-16 text; null gives the empty text.
  String(const char16_t* text);  // NOLINT
  String(const char16_t* text, int32_t length) : icu::UnicodeString(text, length) {}

  static String FromWideString(const char16_t* text) { return String(text); }
  // 8-bit text widened byte by byte, `length` bytes (NULs included).
  static String FromNarrow(const char* text, int32_t length);

  String& operator=(const icu::UnicodeString& other) {
    icu::UnicodeString::operator=(other);
    return *this;
  }
};

static_assert(sizeof(String) == sizeof(icu::UnicodeString), "String adds no field");

}  // namespace Processor
