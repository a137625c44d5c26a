/*
 * Feeds fixed tables of inputs to the number formatters and parsers and compares texts, values and
 * stop positions. Formatting cases mostly go through Formatted, which lends a guarded buffer to
 * the call, so a write past the capacity or a missing NUL fails as well as a wrong text. Parsing
 * cases pass a stop variable that receives how many UTF-16 units were read, 0 when nothing was.
 * The last test uses GuardedBuffer directly because it needs tight capacities.
 */
#include <cmath>
#include <limits>

#include "siblings/locfmt/locfmt.h"
#include "siblings/locfmt/test_text.h"

using LocfmtTest::GuardedBuffer;
using LocfmtTest::Show;

namespace {

// Expected texts must stay shorter than this: one of exactly 100 units leaves no room for the NUL
// that Formatted looks for.
constexpr int32_t kCapacity = 100;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Runs one formatter call and returns its text. A call that answers 0 must still leave a NUL at
// index 0, so a refused format comes back as an empty string.
template <typename Call>
std::u16string Formatted(Call call) {
  GuardedBuffer buffer(kCapacity);
  int32_t written = call(buffer.data(), buffer.capacity());
  EXPECT_TRUE(buffer.GuardIntact());
  EXPECT_EQ(buffer.at(static_cast<size_t>(written)), 0) << "NUL after the text";
  return buffer.Text(written);
}

TEST(LocfmtNumbers, HexFormat) {
  struct Case {
    uint64_t value;
    // A minimum width filled with zeros, never a limit: 0xabc with 2 digits stays "abc", and -5
    // acts like 0.
    int32_t digits;
    std::u16string expected;
  } cases[] = {
      {0xffffffffu, 8, u"ffffffff"},
      {0, 0, u"0"},
      {0x1f, 4, u"001f"},
      {0xabc, 2, u"abc"},
      {UINT64_MAX, 0, u"ffffffffffffffff"},
      {0x93462c26, -5, u"93462c26"},
  };
  for (const Case& c : cases) {
    std::u16string text = Formatted([&](char16_t* b, int32_t n) { return DoNumberHexFormat(b, n, c.value, c.digits); });
    EXPECT_EQ(text, c.expected) << c.value << " digits " << c.digits << " gave " << Show(text);
  }
}

// The 0x prefix counts only when a hex digit follows, so "0x" reads as the number 0 and stops at
// 1. Sixteen digits fill 64 bits, which is why a seventeenth is left unread.
TEST(LocfmtNumbers, HexParseStopsWhereTheDigitsEnd) {
  struct Case {
    const char16_t* text;
    uint64_t value;
    int32_t stop;
    // This parser knows no prefix: in "0x1F" it reads the 0 and stops at the x.
    int32_t digits_only_stop;
  } cases[] = {
      {u"ffffffff", 0xffffffffu, 8, 8},
      {u"0x1F", 0x1f, 4, 1},
      {u"0X1f", 0x1f, 4, 1},
      {u"0x", 0, 1, 1},
      {u"12g", 0x12, 2, 2},
      {u"-1", 0, 0, 0},
      {u" 1", 0, 0, 0},
      {u"", 0, 0, 0},
      {u"ffffffffffffffff1", UINT64_MAX, 16, 16},
      {u"ABCDEF", 0xabcdef, 6, 6},
  };
  for (const Case& c : cases) {
    // Starting from -1 shows up a parser that leaves the stop unset.
    int32_t stop = -1;
    EXPECT_EQ(DoNumberHexUnFormat(c.text, &stop), c.value) << Show(c.text);
    EXPECT_EQ(stop, c.stop) << Show(c.text);
    DoNumberHexDigitsUnFormat(c.text, &stop);
    EXPECT_EQ(stop, c.digits_only_stop) << "digits only: " << Show(c.text);
  }
  EXPECT_EQ(DoNumberHexUnFormat(nullptr, nullptr), 0u);
}

// Plain notation runs from 0.000001 up to 1e20; 1e-7 and 1e21 switch to an exponent, which carries
// a plus sign when positive. Negative zero loses its sign.
TEST(LocfmtNumbers, SimpleFormat) {
  struct Case {
    double value;
    // Pads the integer part alone: 1.5 with 3 digits gives "001.5".
    int32_t digits;
    std::u16string expected;
  } cases[] = {
      {1.5, 0, u"1.5"},
      {0.1, 0, u"0.1"},
      {100, 0, u"100"},
      {-2.25, 0, u"-2.25"},
      {-0.0, 0, u"0"},
      {1e20, 0, u"100000000000000000000"},
      {1e21, 0, u"1e+21"},
      {0.000001, 0, u"0.000001"},
      {1e-7, 0, u"1e-7"},
      {1.2345678901234567e300, 0, u"1.2345678901234567e+300"},
      {5, 3, u"005"},
      {1.5, 3, u"001.5"},
      {0.5, 3, u"000.5"},
      {kNaN, 0, u"NaN"},
      {-kInf, 0, u"-Infinity"},
  };
  for (const Case& c : cases) {
    std::u16string text =
        Formatted([&](char16_t* b, int32_t n) { return DoNumberSimpleFormat(b, n, c.value, c.digits); });
    EXPECT_EQ(text, c.expected) << c.value << " gave " << Show(text);
  }
  // A double would round this value to 18446744073709551616, so the exact last digit shows that
  // the integer never passes through one.
  EXPECT_EQ(Formatted([](char16_t* b, int32_t n) { return DoNumberSimpleULong64Format(b, n, UINT64_MAX, 0); }),
            u"18446744073709551615");
  EXPECT_EQ(Formatted([](char16_t* b, int32_t n) { return DoNumberSimpleULong64Format(b, n, 7, 3); }), u"007");
  // The magnitude of INT64_MIN does not fit in int64_t, so a plain negation would overflow.
  EXPECT_EQ(Formatted([](char16_t* b, int32_t n) { return DoNumberSimpleLong64Format(b, n, INT64_MIN, 0); }),
            u"-9223372036854775808");
  // The sign is not counted in the width.
  EXPECT_EQ(Formatted([](char16_t* b, int32_t n) { return DoNumberSimpleLong64Format(b, n, -5, 3); }), u"-005");
}

// An exponent is read only with digits after it, so "1e+" stops at 1, while a trailing point is
// consumed and "1." stops at 2. A leading plus, point or space reads nothing. A value too large
// for a double, 1e400, also answers 0 with stop 0.
TEST(LocfmtNumbers, SimpleParseStopPositions) {
  struct Case {
    const char16_t* text;
    double value;
    int32_t stop;
  } cases[] = {
      {u"1.5", 1.5, 3},
      {u"18446744073709551615", 18446744073709551615.0, 20},
      {u"-3", -3, 2},
      {u"+3", 0, 0},
      {u"1e3", 1000, 3},
      {u"1E-2x", 0.01, 4},
      {u"1e", 1, 1},
      {u"1e+", 1, 1},
      {u"1.", 1, 2},
      {u"1.5.5", 1.5, 3},
      {u".5", 0, 0},
      {u"abc", 0, 0},
      {u" 1", 0, 0},
      {u"12 KB", 12, 2},
      {u"1e400", 0, 0},
      {u"Infinity", kInf, 8},
  };
  for (const Case& c : cases) {
    int32_t stop = -1;
    EXPECT_EQ(DoNumberSimpleUnFormat(c.text, &stop), c.value) << Show(c.text);
    EXPECT_EQ(stop, c.stop) << Show(c.text);
  }
}

TEST(LocfmtNumbers, SimpleAndLocaleTextsReadBackAsTheSameDouble) {
  // Includes the smallest subnormal and the largest finite double, where a lost digit or an early
  // underflow or overflow would show.
  const double values[] = {0.1, 1.0 / 3, 1e-300, 5e-324, 123456789.123, 1.7976931348623157e308, -2.5e-7, 42};
  for (double value : values) {
    std::u16string simple = Formatted([&](char16_t* b, int32_t n) { return DoNumberSimpleFormat(b, n, value, 0); });
    int32_t stop = 0;
    EXPECT_EQ(DoNumberSimpleUnFormat(simple.c_str(), &stop), value) << Show(simple);
    // Equal values are not enough: the parser must also have consumed the whole text.
    EXPECT_EQ(stop, static_cast<int32_t>(simple.size())) << Show(simple);
    std::u16string local = Formatted([&](char16_t* b, int32_t n) { return DoNumberFormat(b, n, value, 0, -1); });
    EXPECT_EQ(DoNumberUnFormat(local.c_str(), &stop), value) << Show(local);
    EXPECT_EQ(stop, static_cast<int32_t>(local.size())) << Show(local);
  }
}

// Halves round away from zero: 7.25 at precision 1 gives 7.3, where rounding to even would give
// 7.2. A negative value that rounds to zero drops its sign, and a set precision keeps 1e-7 out of
// exponent notation.
TEST(LocfmtNumbers, LocaleFormatWithDigitsAndPrecision) {
  struct Case {
    double value;
    int32_t digits;
    // Here -1 keeps the digits the value needs; 0 or more fixes the count, adding zeros as in
    // "1234.50".
    int32_t precision;
    std::u16string expected;
  } cases[] = {
      {1234.5, 0, -1, u"1234.5"},
      {1234.5, 0, 2, u"1234.50"},
      {3.14159, 0, 3, u"3.142"},
      {2.5, 0, 0, u"3"},
      {-2.5, 0, 0, u"-3"},
      {7, 3, -1, u"007"},
      {7.25, 3, 1, u"007.3"},
      {-0.001, 0, 2, u"0.00"},
      {-0.0, 0, -1, u"0"},
      {0.1, 0, -1, u"0.1"},
      {123456789.125, 0, -1, u"123456789.125"},
      {1e21, 0, -1, u"1E21"},
      {1.5e-7, 0, -1, u"1.5E-7"},
      {1e-7, 0, 2, u"0.00"},
      {kNaN, 0, -1, u"NaN"},
      {kInf, 0, -1, u"INF"},
  };
  for (const Case& c : cases) {
    std::u16string text =
        Formatted([&](char16_t* b, int32_t n) { return DoNumberFormat(b, n, c.value, c.digits, c.precision); });
    EXPECT_EQ(text, c.expected) << c.value << " digits " << c.digits << " precision " << c.precision << " gave "
                                << Show(text);
  }
}

// Grouping is not accepted without a pattern, so "1,234" reads as 1 and stops at the comma.
TEST(LocfmtNumbers, LocaleParseStopPositions) {
  struct Case {
    const char16_t* text;
    double value;
    int32_t stop;
  } cases[] = {
      {u"1234.5", 1234.5, 6}, {u"-3.5E2", -350, 6}, {u"1,234", 1, 1}, {u"12abc", 12, 2},
      {u"", 0, 0},            {u"x", 0, 0},         {u" 1", 0, 0},    {u"INF", kInf, 3},
  };
  for (const Case& c : cases) {
    int32_t stop = -1;
    EXPECT_EQ(DoNumberUnFormat(c.text, &stop), c.value) << Show(c.text);
    EXPECT_EQ(stop, c.stop) << Show(c.text);
  }
}

TEST(LocfmtNumbers, PatternFormatAndParse) {
  EXPECT_EQ(Formatted([](char16_t* b, int32_t n) { return DoNumberPatternFormat(b, n, 1234.5, u"#,##0.00"); }),
            u"1,234.50");
  EXPECT_EQ(Formatted([](char16_t* b, int32_t n) { return DoNumberPatternFormat(b, n, 0.25, u"0%"); }), u"25%");
  int32_t stop = 0;
  // The pattern has grouping, so the comma is read here; the stop of 8 is the length of
  // "1,234.50", before the space.
  EXPECT_EQ(DoNumberPatternUnFormat(u"1,234.50 left", &stop, u"#,##0.00"), 1234.5);
  EXPECT_EQ(stop, 8);
  // A pattern ICU rejects formats and parses nothing.
  const char16_t* invalid = u"#,##0.0#0";
  EXPECT_EQ(Formatted([&](char16_t* b, int32_t n) { return DoNumberPatternFormat(b, n, 1.5, invalid); }), u"");
  EXPECT_EQ(DoNumberPatternUnFormat(u"1.5", &stop, invalid), 0.0);
  // The stop still held 8 from the parse above, so 0 proves that the failed parse wrote it.
  EXPECT_EQ(stop, 0);
}

// Units step by 1024, and the one shown is settled after rounding: 1048575 bytes are 1023.999 KB,
// which at two digits becomes 1024 and so moves up to "1 MB". Trailing zeros are dropped.
TEST(LocfmtNumbers, SizeFormat) {
  struct Case {
    double bytes;
    int32_t digits;
    std::u16string expected;
  } cases[] = {
      {0, -1, u"0 B"},
      {512, -1, u"512 B"},
      {1024, -1, u"1 KB"},
      {1536, -1, u"1.5 KB"},
      {1536, 0, u"2 KB"},
      {1048575, 2, u"1 MB"},
      {5.25 * 1073741824.0, -1, u"5.25 GB"},
      {-2048, -1, u"-2 KB"},
  };
  for (const Case& c : cases) {
    std::u16string text = Formatted([&](char16_t* b, int32_t n) { return DoSizeFormat(b, n, c.bytes, c.digits); });
    EXPECT_EQ(text, c.expected) << c.bytes << " gave " << Show(text);
  }
}

// Unit names match in either case and may be a lone letter. The space before a unit is consumed
// only with the unit, so "7 " stops at 1; a point needs a digit after it, so "1.x" stops at 1 too.
// A minus sign is not read.
TEST(LocfmtNumbers, SizeParse) {
  struct Case {
    const char16_t* text;
    double bytes;
    int32_t stop;
  } cases[] = {
      {u"12 KB", 12288, 5}, {u"1.5kb", 1536, 5},  {u"3MiB", 3145728, 4}, {u"7", 7, 1},
      {u"7 ", 7, 1},        {u"2 G", 2147483648.0, 3}, {u"5 B", 5, 3},  {u"KB", 0, 0},
      {u"-1 KB", 0, 0},     {u"1.x", 1, 1},
  };
  for (const Case& c : cases) {
    int32_t stop = -1;
    EXPECT_EQ(DoSizeUnFormat(c.text, &stop), c.bytes) << Show(c.text);
    EXPECT_EQ(stop, c.stop) << Show(c.text);
  }
}

TEST(LocfmtNumbers, ATextThatDoesNotFitIsNotWritten) {
  // One unit short of the eight digits: the answer is 0 and the buffer holds an empty text, not a
  // prefix.
  GuardedBuffer small(7);
  EXPECT_EQ(DoNumberHexFormat(small.data(), small.capacity(), 0xffffffffu, 8), 0);
  EXPECT_EQ(small.at(0), 0);
  EXPECT_TRUE(small.GuardIntact());

  // The text alone fills the buffer, so it is accepted without a NUL.
  GuardedBuffer exact(8);
  EXPECT_EQ(DoNumberHexFormat(exact.data(), exact.capacity(), 0xffffffffu, 8), 8);
  EXPECT_EQ(exact.Text(8), u"ffffffff");
  EXPECT_TRUE(exact.GuardIntact()) << "no NUL past the capacity";

  // A null buffer counts as having no room, whatever capacity is passed with it.
  EXPECT_EQ(DoNumberFormat(nullptr, 100, 1.5, 0, -1), 0);
  GuardedBuffer digits(10);
  // The zero padding alone overruns the ten units, so it must obey the capacity as digits do.
  EXPECT_EQ(DoNumberSimpleULong64Format(digits.data(), digits.capacity(), 1, 1000), 0);
  EXPECT_TRUE(digits.GuardIntact());
}

}  // namespace
