/*
 * Runs a table of patterns through SubstitutePlaceholders and compares whole results, covering
 * both replacement and text that must stay as it is.
 */
#include "core/placeholder_text.h"

#include <gtest/gtest.h>

namespace {

using Processor::String;

TEST(PlaceholderText, Substitution) {
  const String args[] = {String(u"m"), String(u"f"), String(u"{0}")};
  struct Case {
    const char* name;
    const char16_t* pattern;
    // May be smaller than args: with 2, "{2}" is out of range although args[2] exists.
    uint32_t count;
    const char16_t* expected;
  };
  // In the huge number case the digit loop stops at 9999999999, past UINT32_MAX, with a digit
  // where '}' is needed, so the text stays.
  const Case cases[] = {
      {"two placeholders", u"Obligatory parameter '{0}' is required for method '{1}'.", 2,
       u"Obligatory parameter 'm' is required for method 'f'."},
      {"format part ignored", u"0x{0,number,hex}:0x{1,number,hex}", 2, u"0xm:0xf"},
      {"repeated", u"{1}{1}{0}", 2, u"ffm"},
      {"number out of range stays", u"a{2}b", 2, u"a{2}b"},
      {"argument text is not expanded again", u"{2}", 3, u"{0}"},
      {"unbalanced brace", u"x{0", 2, u"x{0"},
      {"no digits", u"{}{a}", 2, u"{}{a}"},
      {"huge number", u"{99999999999999999999}", 2, u"{99999999999999999999}"},
      {"no placeholders", u"plain", 2, u"plain"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SubstitutePlaceholders(String(c.pattern), args, c.count), String(c.expected))
        << c.name;
  }
}

}  // namespace
