/*
 * Builds strings from 8-bit and UTF-16 text; the narrow constructor measures its text and leaves
 * the widening to FromNarrow.
 */
#include "core/processor_string.h"

#include <cstring>

namespace Processor {

String::String(const char* text) {
  if (text == nullptr) return;
  *this = FromNarrow(text, static_cast<int32_t>(std::strlen(text)));
}

String::String(const char16_t* text) {
  if (text != nullptr) setTo(text, -1);
}

String String::FromNarrow(const char* text, int32_t length) {
  String result;
  if (text == nullptr || length <= 0) return result;
  char16_t* units = result.getBuffer(length);
  if (units == nullptr) return result;  // bogus: ICU could not allocate
  // Going through unsigned char prevents sign extension: 0xE9 must become 0x00E9, not 0xFFE9.
  for (int32_t i = 0; i < length; ++i) units[i] = static_cast<unsigned char>(text[i]);
  result.releaseBuffer(length);
  return result;
}

}  // namespace Processor
