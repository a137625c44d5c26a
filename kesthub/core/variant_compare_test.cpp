/*
 * Runs operator== and operator< over a table of Variant pairs and checks each answer, or the error
 * code where ordering raises. Separate tests pin down the text of that error, the ordering of
 * equal binaries, the cycles that mixed classes make, and that comparing does not alter the
 * operands. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/variant.h"
#include "core/variant_test_support.h"

namespace Processor {
namespace {

// A row is tried only with `a` on the left, so a mirrored pair needs a row of its own, as for
// Apple and apple. When lessThrows is set, `less` is not looked at.
struct Case {
  const char* name;
  Variant a;
  Variant b;
  bool equal;
  bool less;
  uint32_t lessThrows;  // the code operator< throws, 0 for none
};

// Some rows look contradictory but hold. Double 0 and 1e-16 are both equal and ordered, since only
// equality has a tolerance. The same date equals long 5 and double 5000, because its conversion
// gives seconds for one and milliseconds for the other. A text before empty raises while empty
// before a text gives false, because the left tag picks the path.
TEST(VariantCompare, EqualityAndOrder) {
  const double nan = std::nan("");
  const Case cases[] = {
      {"long -1, ulong 0", Variant(int32_t{-1}), Variant(uint32_t{0}), false, true, 0},
      {"ulong 0, long -1", Variant(uint32_t{0}), Variant(int32_t{-1}), false, false, 0},
      {"long -1, ulong max", Variant(int32_t{-1}), Variant(uint32_t{0xffffffff}), false, true, 0},
      {"long64 -1, ulong64 0", Variant(int64_t{-1}), Variant(uint64_t{0}), false, true, 0},
      {"ulong64 max, long64 -1", Variant(~uint64_t{0}), Variant(int64_t{-1}), false, false, 0},
      {"long64 -1, ulong64 max", Variant(int64_t{-1}), Variant(~uint64_t{0}), false, true, 0},
      {"long 3, long64 3", Variant(int32_t{3}), Variant(int64_t{3}), true, false, 0},
      {"ulong 7, long64 8", Variant(uint32_t{7}), Variant(int64_t{8}), false, true, 0},
      {"double 1, long 1", Variant(1.0), Variant(int32_t{1}), true, false, 0},
      {"long 1, double 1.5", Variant(int32_t{1}), Variant(1.5), false, true, 0},
      {"double 0, double 1e-16", Variant(0.0), Variant(1e-16), true, true, 0},
      {"NaN, NaN", Variant(nan), Variant(nan), false, false, 0},
      {"NaN, long 1", Variant(nan), Variant(int32_t{1}), false, false, 0},
      {"long 1, NaN", Variant(int32_t{1}), Variant(nan), false, false, 0},
      {"string 10, long 10", Variant(u"10"), Variant(int32_t{10}), true, false, 0},
      {"string 9, long 10 (as numbers)", Variant(u"9"), Variant(int32_t{10}), false, true, 0},
      {"string abc, long 10 (as texts)", Variant(u"abc"), Variant(int32_t{10}), false, false, 0},
      {"long 10, string abc (as texts)", Variant(int32_t{10}), Variant(u"abc"), false, true, 0},
      {"string 0x10, ulong 16", Variant(u"0x10"), Variant(uint32_t{16}), true, false, 0},
      {"Apple, apple", Variant(u"Apple"), Variant(u"apple"), false, true, 0},
      {"apple, Apple", Variant(u"apple"), Variant(u"Apple"), false, false, 0},
      {"prefix first", Variant(u"ab"), Variant(u"abc"), false, true, 0},
      {"empty string, empty", Variant(u""), Variant(), true, false, kErrorVariantTypeCheck},
      {"empty, empty string", Variant(), Variant(u""), true, false, 0},
      {"long 0, empty", Variant(int32_t{0}), Variant(), false, false, 0},
      {"empty, long 5", Variant(), Variant(int32_t{5}), false, false, 0},
      {"empty, empty", Variant(), Variant(), true, false, 0},
      {"string x, empty", Variant(u"x"), Variant(), false, false, kErrorVariantTypeCheck},
      {"date, empty", Variant::FromDate(1.0), Variant(), false, false, kErrorVariantTypeCheck},
      {"double, empty", Variant(1.0), Variant(), false, false, kErrorVariantConversion},
      {"bool, empty", Variant(true), Variant(), false, false, kErrorVariantTypeCheck},
      {"bool true, string on", Variant(true), Variant(u"on"), true, false, 0},
      {"bool false, long 5", Variant(false), Variant(int32_t{5}), false, true, 0},
      {"string yes, bool true (no bool)", Variant(u"yes"), Variant(true), false, false, 0},
      {"string soon, date", Variant(u"soon"), Variant::FromDate(0.0), false, false, 0},
      {"ISO string, date", Variant(u"1970-01-01T00:00:01Z"), Variant::FromDate(1000.0), true,
       false, 0},
      {"date 5 s, long 5", Variant::FromDate(5000.0), Variant(int32_t{5}), true, false, 0},
      {"date 5 s, double 5000", Variant::FromDate(5000.0), Variant(5000.0), true, false, 0},
      {"date 1 ms, date 2 ms", Variant::FromDate(1.0), Variant::FromDate(2.0), false, true, 0},
      {"identifier abc, string abc", Variant(std::string("abc")), Variant(u"abc"), true, false,
       0},
      {"identifier bytes unsigned", Variant(std::string("a")), Variant(std::string("\x80")),
       false, true, 0},
      {"identifier 12, long 12", Variant(std::string("12")), Variant(int32_t{12}), true, false,
       0},
      {"binary, its base64 text", Variant(Bytes({1, 2, 3})), Variant(u"AQID"), true, false, 0},
      {"error, error", Variant::WithTag(TError), Variant::WithTag(TError), false, false, 0},
  };
  for (const Case& c : cases) {
    // Checked for the raising rows too: equality must give an answer where ordering throws.
    EXPECT_EQ(c.a == c.b, c.equal) << c.name;
    if (c.lessThrows == 0) {
      EXPECT_EQ(c.a < c.b, c.less) << c.name;
      continue;
    }
    try {
      (void)(c.a < c.b);
      // Reached only if the comparison returned. ADD_FAILURE does not leave the function, so the
      // remaining rows still run.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const Variant::Error& e) {
      EXPECT_EQ(e.Code(), c.lessThrows) << c.name;
    }
  }
}

// A TEmpty operand is not converted, so the text path of LessDirect asks it for a string and
// raises. The message has to name the tag wanted and the tag found.
TEST(VariantCompare, LessOfATextAndEmptyNamesBothTags) {
  try {
    (void)(Variant(u"x") < Variant());
    FAIL() << "no error";
  } catch (const Variant::Error& e) {
    std::string text;
    e.Record()->Text().toUTF8String(text);
    EXPECT_NE(text.find("TString"), std::string::npos) << text;
    EXPECT_NE(text.find("TEmpty"), std::string::npos) << text;
  }
}

TEST(VariantCompare, EqualBinariesInSeparateBuffersAreOrderedByIdentity) {
  Variant a(Bytes({4, 5}));
  Variant b(Bytes({4, 5}));
  EXPECT_TRUE(a == b);
  // Which buffer has the lower address varies from run to run, so only the disagreement of the two
  // directions can be tested.
  EXPECT_NE(a < b, b < a) << "exactly one comes first although they are equal";
}

// Mixed classes make cycles, so maps must not key mixed classes by operator<.
TEST(VariantCompare, MixedClassesAreNoStrictWeakOrdering) {
  // The cycle is 2 < "10" < "1a" < 2. "10" parses, so 2 and 10 compare as numbers. The two texts
  // differ at their second unit, '0' before 'a'. "1a" does not parse, so 2 becomes "2", which
  // follows '1'.
  Variant two(int32_t{2});
  Variant ten(u"10");
  Variant oneA(u"1a");
  EXPECT_TRUE(two < ten) << "as numbers";
  EXPECT_TRUE(ten < oneA) << "as texts";
  EXPECT_TRUE(oneA < two) << "as texts 1a and 2";
  // Both numbers become true against a TBool, so neither side comes first. Being unordered is thus
  // not transitive, which a strict weak ordering requires.
  EXPECT_FALSE(Variant(int32_t{2}) < Variant(true));
  EXPECT_FALSE(Variant(true) < Variant(int32_t{3}));
  EXPECT_TRUE(Variant(int32_t{2}) < Variant(int32_t{3})) << "2 ~ true ~ 3, yet 2 < 3";
}

// This pair forces a conversion, the text "9" to a double, which must happen on a copy inside the
// operator.
TEST(VariantCompare, ComparingLeavesTheOperandsAsTheyWere) {
  Variant text(u"9");
  Variant number(int32_t{10});
  EXPECT_TRUE(text < number);
  EXPECT_EQ(text.Tag(), TString);
  EXPECT_EQ(number.Tag(), TLong);
}

}  // namespace
}  // namespace Processor
