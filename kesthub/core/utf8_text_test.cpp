/*
 * Checks the decoder against good and malformed bytes, then the encoder at its size limits and a
 * round trip through both.
 */
#include "core/utf8_text.h"

#include <gtest/gtest.h>

namespace {

using Processor::String;

TEST(Utf8Text, Decoding) {
  struct Case {
    const char* name;
    std::string bytes;
    std::u16string text;
    bool good;
  };
  // The explicit length of 5 in the last case keeps the bytes behind the NUL in the input.
  const Case cases[] = {
      {"empty", "", u"", true},
      {"ascii", "abc", u"abc", true},
      {"two bytes", "\xC3\xA9", u"\u00e9", true},
      {"three bytes", "\xE2\x82\xAC", u"\u20ac", true},
      {"overlong three bytes", "\xE0\x80\x80", u"???", false},
      {"overlong two bytes", "\xC0\x80", u"??", false},
      {"four-byte lead", "\xF0\x9F\x98\x80", u"????", false},
      {"truncated sequence", "a\xE2\x82", u"a??", false},
      {"stops at NUL", std::string("ab\0cd", 5), u"ab", true},
  };
  for (const Case& c : cases) {
    // Starts filled, so a decoder that did not clear its output would fail.
    String out(u"junk");
    bool good =
        Utf8ToUtf16(out, reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(good, c.good) << c.name;
    EXPECT_EQ(out, String(c.text.c_str(), static_cast<int32_t>(c.text.size()))) << c.name;
  }
}

TEST(Utf8Text, EncodingIsUnitByUnitAndRoundTrips) {
  std::string out;
  Utf16ToUtf8(out, u"\u20ac");
  EXPECT_EQ(out, "\xE2\x82\xAC");
  // A lone surrogate takes three bytes, 0x07FF is the last unit to fit in two, and 0x7F the last
  // in one.
  const char16_t lone[] = {u'a', 0xD800, 0x07FF, 0x7F, 0};
  Utf16ToUtf8(out, lone);
  EXPECT_EQ(out, "a\xED\xA0\x80\xDF\xBF\x7F");
  String back;
  ASSERT_TRUE(Utf8ToUtf16(back, reinterpret_cast<const uint8_t*>(out.data()), out.size()));
  EXPECT_EQ(back, String(lone));
}

}  // namespace
