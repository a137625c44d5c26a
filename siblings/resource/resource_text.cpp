/*
 * Both converters walk their input once, build the result as they go and answer nullopt at the
 * first malformed sequence, so a caller gets the whole text or nothing.
 */
#include "siblings/resource/resource_text.h"

#include "win32/text.h"

namespace Resource {

std::optional<std::string> Utf16ToUtf8(LPCWSTR text) {
  if (text == nullptr) return std::nullopt;
  std::string out;
  for (size_t i = 0; text[i] != 0; ++i) {
    if (i >= kMaxNameUnits) return std::nullopt;
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // Reading one unit ahead stays within the text: after a final high surrogate it meets the
      // terminator, and 0 fails the range check below.
      uint32_t low = text[i + 1];
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    Win32Text::AppendUtf8(out, c);
  }
  return out;
}

std::optional<std::u16string> Utf8ToUtf16(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  auto continuation = [&](size_t at) {
    return at < bytes.size() && (static_cast<unsigned char>(bytes[at]) & 0xC0) == 0x80;
  };
  for (size_t i = 0; i < bytes.size();) {
    unsigned char b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) {
      out += static_cast<char16_t>(b0);
      i += 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      if (!continuation(i + 1)) return std::nullopt;
      out += static_cast<char16_t>(((b0 & 0x1F) << 6) | (bytes[i + 1] & 0x3F));
      i += 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      if (!continuation(i + 1) || !continuation(i + 2)) return std::nullopt;
      uint32_t c = ((b0 & 0x0F) << 12) | ((bytes[i + 1] & 0x3F) << 6) | (bytes[i + 2] & 0x3F);
      // E0 80 80 decodes to 0, an overlong form, and ED A0 80 to the surrogate 0xD800; both are
      // refused here.
      if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
      out += static_cast<char16_t>(c);
      i += 3;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace Resource
