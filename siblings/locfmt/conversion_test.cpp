/*
 * Checks the exported conversion functions in both directions: the exact output per code page,
 * cuts at a small capacity, the strict option, length handling and long inputs. ToNarrow and
 * ToWide wrap the calls and check the buffer contract on every use, so the tests can compare plain
 * strings. A few tests call the functions directly where the capacity or the buffer itself is the
 * point.
 */
#include <cstring>
#include <string>
#include <vector>

#include "siblings/locfmt/locfmt.h"
#include "siblings/locfmt/test_text.h"

using LocfmtTest::GuardedBuffer;
using LocfmtTest::Show;

namespace {

// Measures first, then converts with one spare unit for the NUL. The '#' fill shows that the NUL
// was really written. The measured length assumes substitution, so a strict conversion may write
// less than that.
std::string ToNarrow(uint32_t type, uint8_t fixed, const std::u16string& text, uint32_t option = 0) {
  int32_t length = static_cast<int32_t>(text.size());
  int32_t needed = GetConvertBufferLengthByCnvType(type, fixed, text.c_str(), length);
  std::vector<char> buffer(static_cast<size_t>(needed) + 1, '#');
  int32_t written = DoConvertToACharByCnvType(type, fixed, buffer.data(), needed + 1, text.c_str(), length, option);
  EXPECT_LE(written, needed);
  EXPECT_EQ(buffer[static_cast<size_t>(written)], 0);
  return std::string(buffer.data(), static_cast<size_t>(written));
}

// The byte count is enough room because no character here gives more units than it has bytes: a
// four-byte UTF-8 character gives two. For pure ASCII the output fills the buffer and leaves no
// place for a NUL.
std::u16string ToWide(uint32_t type, uint8_t fixed, const std::string& text, uint32_t option = 0) {
  int32_t length = static_cast<int32_t>(text.size());
  // The text convertor takes a capacity equal to the narrow length.
  GuardedBuffer buffer(length);
  int32_t written = DoConvertToWCharByCnvType(type, fixed, buffer.data(), length, text.data(), length, option);
  EXPECT_TRUE(buffer.GuardIntact());
  return buffer.Text(written);
}

TEST(LocfmtConversion, NonAsciiTextInEveryType) {
  const std::u16string text = u"Gr\u00fc\u00dfe \u20ac\U0001D11E";
  // The surrogate pair counts as one character and becomes a single '?'. Windows-1252 has the euro
  // sign at 0x80 and Latin-1 lacks it, hence one '?' against two. The literals are split before
  // "e" because a hex escape would otherwise take it as another digit.
  struct Case {
    uint32_t type;
    std::string narrow;
    std::u16string back;
  } cases[] = {
      {LOCFMT_CNV_SYSTEM, "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac\xf0\x9d\x84\x9e", text},
      {LOCFMT_CNV_UTF8, "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac\xf0\x9d\x84\x9e", text},
      {LOCFMT_CNV_LATIN1, "Gr\xfc\xdf" "e ??", u"Gr\u00fc\u00dfe ??"},
      {LOCFMT_CNV_WINDOWS_1252, "Gr\xfc\xdf" "e \x80?", u"Gr\u00fc\u00dfe \u20ac?"},
  };
  for (const Case& c : cases) {
    std::string narrow = ToNarrow(c.type, 0, text);
    EXPECT_EQ(narrow, c.narrow) << "type " << c.type;
    std::u16string back = ToWide(c.type, 0, narrow);
    EXPECT_EQ(back, c.back) << "type " << c.type << ": " << Show(back);
  }
}

TEST(LocfmtConversion, ACapacityTooSmallKeepsWholeCharacters) {
  const std::u16string text = u"a\u00e9";  // 'a' then two UTF-8 bytes
  char narrow[4] = {'#', '#', '#', '#'};
  // The second character needs bytes 1 and 2 but only byte 1 is left, so it is dropped whole and
  // the NUL takes its place.
  EXPECT_EQ(DoConvertToACharByCnvType(LOCFMT_CNV_UTF8, 0, narrow, 2, text.c_str(), 2, 0), 1);
  EXPECT_EQ(narrow[0], 'a');
  EXPECT_EQ(narrow[1], 0);
  EXPECT_EQ(narrow[2], '#');
  std::memset(narrow, '#', sizeof narrow);
  EXPECT_EQ(DoConvertToACharByCnvType(LOCFMT_CNV_UTF8, 0, narrow, 3, text.c_str(), 2, 0), 3);
  EXPECT_EQ(narrow[3], '#') << "no NUL past the capacity";
  // With no capacity or no buffer the result is 0 units, not the size that would be needed.
  EXPECT_EQ(DoConvertToACharByCnvType(LOCFMT_CNV_UTF8, 0, narrow, 0, text.c_str(), 2, 0), 0);
  EXPECT_EQ(DoConvertToACharByCnvType(LOCFMT_CNV_UTF8, 0, nullptr, 10, text.c_str(), 2, 0), 0);

  const std::string clef = "a\xf0\x9d\x84\x9e";  // 'a' then a surrogate pair
  GuardedBuffer wide(2);
  // The full result is three units, so a capacity of 2 would split the pair; the cut falls back to
  // 1.
  EXPECT_EQ(DoConvertToWCharByCnvType(LOCFMT_CNV_UTF8, 0, wide.data(), 2, clef.data(), 5, 0), 1);
  EXPECT_EQ(wide.at(0), u'a');
  EXPECT_EQ(wide.at(1), 0);
  EXPECT_TRUE(wide.GuardIntact());
}

TEST(LocfmtConversion, UnconvertibleCharactersAndTheStrictOption) {
  EXPECT_EQ(ToNarrow(LOCFMT_CNV_LATIN1, 0, u"a\u20acb"), "a?b");
  // Strict conversion stops at the first character it cannot convert and keeps what came before
  // it, so the result is a prefix and not an error value.
  EXPECT_EQ(ToNarrow(LOCFMT_CNV_LATIN1, 0, u"a\u20acb", LOCFMT_CONVERT_STRICT), "a");
  EXPECT_EQ(ToNarrow(LOCFMT_CNV_LATIN1, 1, u"a\u20acb", LOCFMT_CONVERT_STRICT), "a?b") << "a fixed convertor ignores the option";
  EXPECT_EQ(ToNarrow(LOCFMT_CNV_UTF8, 0, std::u16string(u"a") + char16_t(0xD800) + u"b"), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(ToWide(LOCFMT_CNV_UTF8, 0, "a\xff" "b"), u"a\ufffdb");
  EXPECT_EQ(ToWide(LOCFMT_CNV_UTF8, 0, "a\xff" "b", LOCFMT_CONVERT_STRICT), u"a");
  EXPECT_EQ(ToWide(LOCFMT_CNV_UTF8, 0, "a\xe2\x82"), u"a\ufffd") << "a cut sequence at the end";
}

TEST(LocfmtConversion, LengthsAndUnknownTypes) {
  EXPECT_EQ(GetConvertBufferLengthByCnvType(LOCFMT_CNV_UTF8, 0, u"\u00e9\u00e9", -1), 4) << "NUL-terminated";
  EXPECT_EQ(GetConvertBufferLengthByCnvType(LOCFMT_CNV_LATIN1, 0, u"\u00e9\u00e9", 2), 2);
  EXPECT_EQ(GetConvertBufferLengthByCnvType(LOCFMT_CNV_UTF8, 0, u"", 0), 0);
  EXPECT_EQ(GetConvertBufferLengthByCnvType(LOCFMT_CNV_UTF8, 0, nullptr, 5), 0);
  EXPECT_EQ(GetConvertBufferLengthByCnvType(9, 0, u"abc", 3), 0);
  char narrow[8];
  EXPECT_EQ(DoConvertToACharByCnvType(9, 0, narrow, 8, u"abc", 3, 0), 0);
  // The buffer starts uninitialized, so this NUL comes from the call: the output is terminated
  // before the type is looked up.
  EXPECT_EQ(narrow[0], 0);
  char16_t wide[8];
  EXPECT_EQ(DoConvertToWCharByCnvType(LOCFMT_CNV_UTF8, 0, wide, 8, "abc", -1, 0), 3);
  EXPECT_EQ(std::u16string(wide), u"abc");
}

TEST(LocfmtConversion, LongTextsTakeTheHeapPath) {
  std::u16string text;
  // Each round adds 2 units that become 3 bytes, so 4000 units give 6000 bytes, well above the 512
  // units that fit on the stack.
  for (int i = 0; i < 2000; ++i) text += u"\u00e9x";
  std::string narrow = ToNarrow(LOCFMT_CNV_UTF8, 0, text);
  EXPECT_EQ(narrow.size(), 6000u);
  EXPECT_EQ(ToWide(LOCFMT_CNV_UTF8, 0, narrow), text);
  char cut[1001];
  int32_t written = DoConvertToACharByCnvType(LOCFMT_CNV_UTF8, 0, cut, 1000, text.c_str(), -1, 0);
  // 333 rounds of 3 bytes make 999; the next byte would be the first half of a two-byte character.
  EXPECT_EQ(written, 999) << "1000 would end inside a character";
}

}  // namespace
