/*
 * Checks the date functions through the library's exported calls: exact texts for a known date,
 * round trips through format and parse, the ISO reader's accepted forms, and the answers for input
 * that is refused. Formatting goes through one helper that also verifies that nothing was written
 * past the buffer. Parse tests start their output at -1 where they must tell a written 0 from an
 * untouched variable. The expected texts are in UTC, so the results do not depend on the machine's
 * time zone.
 */
#include <cmath>
#include <limits>

#include "siblings/locfmt/locfmt.h"
#include "siblings/locfmt/test_text.h"

using LocfmtTest::GuardedBuffer;
using LocfmtTest::Show;

namespace {

// 2006-01-02T15:04:05.123Z
constexpr double kGoldenDate = 1136214245123.0;

// A refused date answers 0 units, which comes back as an empty string; the tests for refusals
// compare with u"".
std::u16string FormatDate(double date, uint32_t style) {
  GuardedBuffer buffer(100);
  int32_t written = DoDateTimeFormat(buffer.data(), buffer.capacity(), date, style);
  EXPECT_TRUE(buffer.GuardIntact());
  return buffer.Text(written);
}

// These texts also pin the changes made to ICU's patterns: a plain space before PM and a
// four-digit year in the short style.
TEST(LocfmtDates, GoldenTextPerStyle) {
  struct Case {
    uint32_t style;
    std::u16string expected;
  } cases[] = {
      {LOCFMT_DATE_MEDIUM, u"Jan 2, 2006, 3:04:05 PM"},
      {LOCFMT_DATE_FULL, u"Monday, January 2, 2006 at 3:04:05 PM Coordinated Universal Time"},
      {LOCFMT_DATE_LONG, u"January 2, 2006 at 3:04:05 PM UTC"},
      {LOCFMT_DATE_SHORT, u"1/2/2006, 3:04 PM"},
      {LOCFMT_DATE_ISO, u"2006-01-02T15:04:05.123Z"},
  };
  for (const Case& c : cases) {
    std::u16string text = FormatDate(kGoldenDate, c.style);
    EXPECT_EQ(text, c.expected) << "style " << c.style << " gave " << Show(text);
  }
}

TEST(LocfmtDates, RoundTripPerStyleKeepsWhatTheStyleShows) {
  // What each style keeps: whole seconds, or minutes for the short style.
  struct Style {
    uint32_t style;
    double resolution;
  } styles[] = {{0, 1000}, {1, 1000}, {2, 1000}, {3, 60000}, {4, 1}};
  // The 1940 and 2099 dates lie outside the 1970-2069 window of two-digit years, so the short
  // style brings them back only because it writes the full year.
  const double dates[] = {kGoldenDate, 1000.0, -86400000.0 * 365.25 * 30, 4102444799999.0, 951782400000.0 /* 2000-02-29 */};
  for (const Style& s : styles) {
    for (double date : dates) {
      std::u16string text = FormatDate(date, s.style);
      ASSERT_FALSE(text.empty()) << "style " << s.style << " date " << date;
      double parsed = -1;
      EXPECT_EQ(DoDateTimeUnFormat(&parsed, text.c_str(), s.style), LOCFMT_DATE_OK) << Show(text);
      // The part a style does not show is cut, not rounded: 1000 ms in the short style returns as
      // 0, and 4102444799999 returns as 4102444740000.
      EXPECT_EQ(parsed, std::floor(date / s.resolution) * s.resolution) << "style " << s.style << ": " << Show(text);
    }
  }
}

TEST(LocfmtDates, EpochIsUnixTimeInMilliseconds) {
  EXPECT_EQ(FormatDate(0.0, LOCFMT_DATE_ISO), u"1970-01-01T00:00:00.000Z");
  EXPECT_EQ(FormatDate(-1.0, LOCFMT_DATE_ISO), u"1969-12-31T23:59:59.999Z");
  // A signed 32-bit count of seconds reaches 2038.
  EXPECT_EQ(FormatDate(2147483647.0 * 1000, LOCFMT_DATE_ISO), u"2038-01-19T03:14:07.000Z");
  EXPECT_EQ(FormatDate(0.0, LOCFMT_DATE_MEDIUM), u"Jan 1, 1970, 12:00:00 AM");
}

TEST(LocfmtDates, IsoParse) {
  constexpr double kDay = 1136160000000.0;  // 2006-01-02T00:00:00Z
  // 15:04 is 54240 seconds into the day. An offset of +02:00 is subtracted and -01:30 is added to
  // reach UTC, and the fourth fraction digit of .1234 is dropped, leaving 123 ms.
  struct Case {
    const char16_t* text;
    int32_t status;
    double date;
  } cases[] = {
      {u"2006-01-02", LOCFMT_DATE_OK, kDay},
      {u"2006-01-02T15:04Z", LOCFMT_DATE_OK, kDay + 54240000},
      {u"2006-01-02 15:04:05+02:00", LOCFMT_DATE_OK, kDay + 54245000 - 7200000},
      {u"2006-01-02T15:04:05.1234-01:30", LOCFMT_DATE_OK, kDay + 54245123 + 5400000},
      {u"  2006-01-02\n", LOCFMT_DATE_OK, kDay},
      {u"2006-01-02x", LOCFMT_DATE_TRAILING, kDay},
      {u"2006-02-29", LOCFMT_DATE_NONE, 0},
      {u"2006-13-01", LOCFMT_DATE_NONE, 0},
      {u"06-01-02", LOCFMT_DATE_NONE, 0},
      {u"", LOCFMT_DATE_NONE, 0},
  };
  for (const Case& c : cases) {
    double date = -1;
    EXPECT_EQ(DoDateTimeUnFormat(&date, c.text, LOCFMT_DATE_ISO), c.status) << Show(c.text);
    EXPECT_EQ(date, c.date) << Show(c.text);
  }
}

TEST(LocfmtDates, ExParseAnswersTheStopPosition) {
  double date = 0;
  int32_t stop = -1;
  EXPECT_EQ(DoDateTimeUnFormatEx(&date, u"2006-01-02T15:04:05Z rest", LOCFMT_DATE_ISO, &stop), LOCFMT_DATE_OK);
  EXPECT_EQ(stop, 20);
  EXPECT_EQ(date, 1136214245000.0);
  EXPECT_EQ(DoDateTimeUnFormatEx(&date, u"Jan 2, 2006, 3:04:05 PM!", LOCFMT_DATE_MEDIUM, &stop), LOCFMT_DATE_OK);
  EXPECT_EQ(stop, 23);
  // `date` and `stop` still hold the previous success here, so this shows that a failed parse
  // resets both.
  EXPECT_EQ(DoDateTimeUnFormatEx(&date, u"soon", LOCFMT_DATE_MEDIUM, &stop), LOCFMT_DATE_NONE);
  EXPECT_EQ(stop, 0);
  EXPECT_EQ(date, 0.0);
}

TEST(LocfmtDates, ParsesOtherStylesTextsOnlyWhereTheyMatch) {
  double date = -1;
  EXPECT_EQ(DoDateTimeUnFormat(&date, u"12", LOCFMT_DATE_MEDIUM), LOCFMT_DATE_NONE);
  EXPECT_EQ(date, 0.0);
  EXPECT_EQ(DoDateTimeUnFormat(&date, u"1/2/06, 3:04 PM", LOCFMT_DATE_SHORT), LOCFMT_DATE_OK);
  EXPECT_EQ(date, 1136214240000.0) << "two-digit years are 1970-2069";
  // 75 falls in the window as 1975, and 06 above as 2006.
  EXPECT_EQ(DoDateTimeUnFormat(&date, u"1/2/75, 3:04 PM", LOCFMT_DATE_SHORT), LOCFMT_DATE_OK);
  EXPECT_EQ(FormatDate(date, LOCFMT_DATE_ISO), u"1975-01-02T15:04:00.000Z");
}

TEST(LocfmtDates, WhatCannotBeWrittenIsEmpty) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(FormatDate(kNaN, LOCFMT_DATE_MEDIUM), u"");
  EXPECT_EQ(FormatDate(std::numeric_limits<double>::infinity(), LOCFMT_DATE_ISO), u"");
  EXPECT_EQ(FormatDate(1e300, LOCFMT_DATE_MEDIUM), u"");
  EXPECT_EQ(FormatDate(kGoldenDate, 5), u"");
  // This date is well inside the ±8.64e15 limit, so it passes WriteDate's range check and is
  // refused by the ISO writer.
  EXPECT_EQ(FormatDate(-62167219200001.0, LOCFMT_DATE_ISO), u"") << "before year 0000";
  double date = -1;
  EXPECT_EQ(DoDateTimeUnFormat(&date, u"2006-01-02", 5), LOCFMT_DATE_NONE);
  EXPECT_EQ(DoDateTimeUnFormat(nullptr, u"2006-01-02", LOCFMT_DATE_ISO), LOCFMT_DATE_OK);

  // The full text needs more than 20 units. A date is written whole or not at all, so the answer
  // is 0 and the buffer holds an empty string.
  GuardedBuffer small(20);
  EXPECT_EQ(DoDateTimeFormat(small.data(), small.capacity(), kGoldenDate, LOCFMT_DATE_FULL), 0);
  EXPECT_EQ(small.at(0), 0);
  EXPECT_TRUE(small.GuardIntact());
}

}  // namespace
