/*
 * Converts text between 16-bit units and bytes without ever pairing surrogates, which is why a
 * lone one needs no special case. Both directions clear the output first and stop at a NUL even
 * inside the given length. The decoder carries on after a bad byte and remembers it in its answer.
 */
#include "core/utf8_text.h"

void Utf16ToUtf8(std::string& out, const char16_t* text) {
  out.clear();
  if (text == nullptr) return;
  size_t n = 0;
  while (text[n] != 0) ++n;
  Utf16ToUtf8(out, text, n);
}

void Utf16ToUtf8(std::string& out, const char16_t* text, size_t length) {
  out.clear();
  if (text == nullptr) return;
  out.reserve(length);
  for (size_t i = 0; i < length && text[i] != 0; ++i) {
    uint32_t u = text[i];
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
    } else if (u < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (u >> 6)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
      // U+20AC splits into 0x2, 0x02 and 0x2C, giving E2 82 AC.
      out.push_back(static_cast<char>(0xE0 | (u >> 12)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
  }
}

namespace {

bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

bool Utf8ToUtf16(Processor::String& out, const uint8_t* bytes, size_t length) {
  out.remove();
  if (bytes == nullptr) return true;
  bool good = true;
  size_t i = 0;
  while (i < length && bytes[i] != 0) {
    uint8_t b0 = bytes[i];
    if (b0 < 0x80) {
      out.append(static_cast<char16_t>(b0));
      i += 1;
      continue;
    }
    if (b0 >= 0xC2 && b0 <= 0xDF && i + 1 < length && IsContinuation(bytes[i + 1])) {
      out.append(static_cast<char16_t>(((b0 & 0x1F) << 6) | (bytes[i + 1] & 0x3F)));
      i += 2;
      continue;
    }
    // The length is checked before the later bytes are read. After 0xE0, a second byte below 0xA0
    // would spell a unit under 0x800, which has a shorter form.
    if (b0 >= 0xE0 && b0 <= 0xEF && i + 2 < length && IsContinuation(bytes[i + 1]) &&
        IsContinuation(bytes[i + 2]) && !(b0 == 0xE0 && bytes[i + 1] < 0xA0)) {
      out.append(static_cast<char16_t>(((b0 & 0x0F) << 12) | ((bytes[i + 1] & 0x3F) << 6) |
                                       (bytes[i + 2] & 0x3F)));
      i += 3;
      continue;
    }
    out.append(u'?');
    good = false;
    // Only one byte is skipped, so decoding resumes at the very next one: a cut-off E2 82 gives
    // two question marks.
    i += 1;
  }
  return good;
}
