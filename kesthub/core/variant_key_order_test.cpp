/*
 * Feeds pairs and triples of Variants to CompareKeys and VariantKeyOrder and checks the order that
 * comes back. A table fixes the result for chosen pairs, both ways round. A second test compares
 * the comparator with operator< on pairs of a single kind, and a third tries the laws of a strict
 * weak ordering on all triples of a mixed set. Values are built in place, and no test depends on
 * another.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/variant_key_order.h"
#include "core/variant_test_support.h"

namespace Processor {
namespace {

// One pair and its expected result. The header promises only a sign, but the test compares for
// equality, so order must be exactly -1, 0 or 1, the values the comparison helpers normalise to.
struct Case {
  const char* name;
  Variant a;
  Variant b;
  int order;  // CompareKeys(a, b)
};

// Neighbouring groups meet in rows that use a high value of the lower group, such as NaN before
// false, so that the group has to decide and not the value.
TEST(VariantKeyOrder, PairsAcrossAndWithinGroups) {
  const double nan = std::nan("");
  // 2^53 + 1 is 9007199254740993; cast to double it rounds to 9007199254740992. Comparing both as
  // doubles would give 0, while the exact path compares the two integers and gives 1.
  const int64_t big = (int64_t{1} << 53) + 1;  // not a double
  // Fractions are the delicate rows. For double -2.5 against long64 -2, the double truncates to
  // -2, which equals the integer, and the lost fraction then places the integer above; the
  // negation for swapped operands makes the result -1.
  const Case cases[] = {
      {"empty first", Variant(), Variant(int32_t{-5}), -1},
      {"empty, empty", Variant(), Variant(), 0},
      {"empty before an empty text", Variant(), Variant(u""), -1},
      {"long 2, double 2.0", Variant(int32_t{2}), Variant(2.0), 0},
      {"ulong 2, long64 2", Variant(uint32_t{2}), Variant(int64_t{2}), 0},
      {"long -1, ulong64 max", Variant(int32_t{-1}), Variant(~uint64_t{0}), -1},
      {"ulong64 max, double 2^64", Variant(~uint64_t{0}), Variant(18446744073709551616.0), -1},
      {"2^53+1 above its double", Variant(big), Variant(static_cast<double>(big)), 1},
      {"double 1e-17, double 2e-17 (exact, not epsilon)", Variant(1e-17), Variant(2e-17), -1},
      {"-0.0, 0.0", Variant(-0.0), Variant(0.0), 0},
      {"long 1, double 1.5", Variant(int32_t{1}), Variant(1.5), -1},
      {"long -2, double -1.5", Variant(int32_t{-2}), Variant(-1.5), -1},
      {"double -2.5, long64 -2", Variant(-2.5), Variant(int64_t{-2}), -1},
      {"NaN after every number", Variant(nan), Variant(std::numeric_limits<double>::infinity()), 1},
      {"NaN, NaN", Variant(nan), Variant(nan), 0},
      {"numbers before bools", Variant(nan), Variant(false), -1},
      {"false, true", Variant(false), Variant(true), -1},
      {"bools before dates", Variant(true), Variant::FromDate(-1e12), -1},
      {"date order", Variant::FromDate(1000.0), Variant::FromDate(1500.0), -1},
      {"NaN date last", Variant::FromDate(nan), Variant::FromDate(1e15), 1},
      {"dates before texts", Variant::FromDate(1e15), Variant(u""), -1},
      {"abc in both kinds", Variant(u"abc"), Variant(std::string("abc")), 0},
      {"5 is a text, not a number", Variant(u"5"), Variant(int32_t{5}), 1},
      {"text units", Variant(u"Apple"), Variant(u"apple"), -1},
      {"prefix first", Variant(std::string("ab")), Variant(u"abc"), -1},
      {"identifier bytes as units", Variant(std::string("\xe9")), Variant(u"\u00e9"), 0},
      {"texts before binaries", Variant(u"zzz"), Variant(Bytes({0})), -1},
      {"equal bytes, two buffers", Variant(Bytes({1, 2})), Variant(Bytes({1, 2})), 0},
      {"bytes order", Variant(Bytes({1, 2})), Variant(Bytes({1, 3})), -1},
      {"byte prefix first", Variant(Bytes({1})), Variant(Bytes({1, 0})), -1},
      {"binaries before errors", Variant(Bytes({0xff})), Variant::WithTag(TError), -1},
      {"null errors", Variant::WithTag(TError), Variant::WithTag(TError), 0},
      {"errors before other tags", Variant::WithTag(TError), Variant::WithTag(TVariant), -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareKeys(c.a, c.b), c.order) << c.name;
    // The mirrored call takes the other branch of CompareNumbers when just one side is a double,
    // and so checks the negation there.
    EXPECT_EQ(CompareKeys(c.b, c.a), -c.order) << c.name << " (swapped)";
  }
}

// Where operator< is defined and strict, the key order agrees with it.
TEST(VariantKeyOrder, AgreesWithLessWithinOneKind) {
  // Each pair stays inside one group, and the text pairs inside one tag, because only there does
  // the header promise agreement with operator<.
  const std::vector<std::pair<Variant, Variant>> pairs = {
      {Variant(int32_t{-3}), Variant(uint32_t{4})},
      {Variant(1.5), Variant(int64_t{2})},
      {Variant(false), Variant(true)},
      {Variant::FromDate(1.0), Variant::FromDate(2.0)},
      {Variant(u"a"), Variant(u"b")},
      {Variant(std::string("a")), Variant(std::string("ab"))},
  };
  for (const auto& [a, b] : pairs) {
    EXPECT_EQ(a < b, VariantKeyOrder()(a, b));
    EXPECT_EQ(b < a, VariantKeyOrder()(b, a));
  }
}

// Irreflexive, asymmetric, transitive, with transitive equivalence, over a
// mixed set in which operator< breaks all of these.
TEST(VariantKeyOrder, IsAStrictWeakOrderingOverMixedKeys) {
  const double nan = std::nan("");
  // Equivalent keys are there on purpose: 2, 2.0 and the unsigned 64-bit 2, the two kinds of "b",
  // and two buffers with the same byte. Without them the check of transitive equivalence would
  // only compare keys with themselves.
  const std::vector<Variant> keys = {
      Variant(),          Variant(int32_t{2}),  Variant(2.0),         Variant(3.0),
      Variant(u"10"),     Variant(u"1a"),       Variant(int32_t{10}), Variant(nan),
      Variant(true),      Variant(false),       Variant::FromDate(1000.0),
      Variant::FromDate(1500.0),                Variant(std::string("b")),
      Variant(u"b"),      Variant(Bytes({1})),  Variant(Bytes({1})),  Variant(Bytes({})),
      Variant(u""),       Variant::WithTag(TError), Variant(uint64_t{2}),
  };
  const VariantKeyOrder less;
  for (const Variant& a : keys) {
    EXPECT_FALSE(less(a, a));
    for (const Variant& b : keys) {
      EXPECT_FALSE(less(a, b) && less(b, a));
      for (const Variant& c : keys) {
        if (less(a, b) && less(b, c)) {
          EXPECT_TRUE(less(a, c));
        }
        // Two keys are equivalent when neither is less. A plain < on doubles would fail here: NaN
        // would be equivalent to both 2.0 and 3.0, though 2.0 is less than 3.0.
        const bool ab = !less(a, b) && !less(b, a);
        const bool bc = !less(b, c) && !less(c, b);
        if (ab && bc) {
          EXPECT_TRUE(!less(a, c) && !less(c, a));
        }
      }
    }
  }
}

}  // namespace
}  // namespace Processor
