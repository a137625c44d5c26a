/*
 * Tests placeholder filling and the GUID text functions through their public calls. Created GUIDs
 * are fed back into the parser, so the two are checked against each other, and a table of near
 * misses then pins down what the parser refuses.
 */
#include "core/format_text.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace Processor {
namespace {

std::string Utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

TEST(FormatText, FillsThePlaceholders) {
  // ICU's own message syntax would take an apostrophe before a brace as quoting; here the
  // apostrophes are kept and "{0}" is still filled.
  EXPECT_EQ(Utf8(FormatText(String(u"method '{0}'"), Variant(u"Run"))), "method 'Run'");
  EXPECT_EQ(Utf8(FormatText2(String(u"0x{0,number,hex}:0x{1,number,hex}"),
                             Variant(uint32_t{0xab}), Variant(int32_t{-1}))),
            "0xab:0xffffffff");
  // Order follows the pattern, giving "x", "2.5" and "1"; "{3}" has no argument and stays as
  // written.
  EXPECT_EQ(Utf8(FormatText3(String(u"{2}{1}{0}{3}"), Variant(int32_t{1}), Variant(2.5),
                             Variant(std::string("x")))),
            "x2.51{3}");
}

TEST(GuidText, CreatedTextsParseAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    String text;
    EXPECT_EQ(CreateGuidText(text), 36);
    EXPECT_TRUE(ParseGuidText(text)) << Utf8(text);
    // Unit 14 opens the third group, where a GUID keeps its version digit.
    EXPECT_EQ(text[14], u'4') << "version 4";
    seen.insert(Utf8(text));
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(GuidText, ParseChecksLengthDashesAndDigits) {
  struct Case {
    const char16_t* text;
    bool ok;
  };
  // Each bad text breaks one rule. The last has the pair " F", which a reader that skips leading
  // blanks would accept.
  const Case cases[] = {
      {u"0123abcd-ef01-2345-6789-abcdefABCDEF", true},
      {u"0123abcd-ef01-2345-6789-abcdefABCDE", false},    // 35 units
      {u"0123abcd-ef01-2345-6789-abcdefABCDEF0", false},  // 37 units
      {u"0123abcd0ef01-2345-6789-abcdefABCDEF", false},   // no "-" at 8
      {u"0123abcd-ef0102345-6789-abcdefABCDEF", false},   // at 13
      {u"0123abcd-ef01-234506789-abcdefABCDEF", false},   // at 18
      {u"0123abcd-ef01-2345-67890abcdefABCDEF", false},   // at 23
      {u"0123abcg-ef01-2345-6789-abcdefABCDEF", false},   // no hexadecimal digit
      {u"0x23abcd-ef01-2345-6789-abcdefABCDEF", false},   // a prefix is no digit
      {u"0123abcd-ef01-2345-6789-abcdef0x0DEF", false},
      {u"0123abcd-ef01-2345-6789-abcdefABCD F", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseGuidText(String(c.text)), c.ok) << Utf8(String(c.text));
  }
}

}  // namespace
}  // namespace Processor
