/*
 * Converts between milliseconds since 1970 and a UTC text, in whole numbers once the input is
 * floored. Writing splits the count into a day number and the milliseconds within that day, then
 * turns the day number into year, month and day. Parsing reads the date at fixed positions, then
 * takes time, fraction and zone in turn, and moves the stop position only past parts it accepts.
 */
#include "siblings/locfmt/iso_date.h"

#include <cmath>
#include <cstdint>

namespace Locfmt {
namespace {

constexpr int64_t kMsPerDay = 86400000;
constexpr int kFirstYear = 0;
constexpr int kLastYear = 9999;

struct Civil {
  int64_t year;
  int month;
  int day;
};

// Rounds toward minus infinity, where plain division rounds toward zero. For -1 ms this gives day
// -1 with 86399999 ms left in it, so the text is 1969-12-31T23:59:59.999Z.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 <-> proleptic Gregorian dates (H. Hinnant's algorithm).
Civil CivilFromDays(int64_t z) {
  // Counts from 0000-03-01: with years starting in March the leap day comes last, so one formula
  // covers the month lengths. Day 0 becomes 719468, which is era 4, year 369 of it, day 306 and mp
  // 10: January 1, and the step for January and February makes the year 1970.
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2), month, day};
}

int64_t DaysFromCivil(int64_t year, int month, int day) {
  year -= month <= 2;
  int64_t era = (year >= 0 ? year : year - 399) / 400;
  int64_t yoe = year - era * 400;
  int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The month must be 1 to 12 because it indexes the table; ParseIsoDate tests that earlier in the
// same condition.
int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Fills from the last digit back, so 5 at width 3 is 005. The value must not be negative, and the
// width is at most 8.
void PutNumber(TextSink& out, int64_t value, int width) {
  char16_t digits[8];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char16_t>(u'0' + value % 10);
    value /= 10;
  }
  out.Put(digits, static_cast<size_t>(width));
}

// Reads exactly `width` digits at `at`; -1 when they are not there.
int ReadNumber(std::u16string_view text, size_t at, int width) {
  if (text.size() < at + width) return -1;
  int value = 0;
  for (int i = 0; i < width; ++i) {
    char16_t c = text[at + i];
    if (c < u'0' || c > u'9') return -1;
    value = value * 10 + (c - u'0');
  }
  return value;
}

bool At(std::u16string_view text, size_t at, char16_t c) { return at < text.size() && text[at] == c; }

}  // namespace

bool WriteIsoDate(TextSink& out, double milliseconds) {
  if (!std::isfinite(milliseconds)) return false;
  double whole = std::floor(milliseconds);
  // Beyond this the year is far outside 0000-9999 and int64 would not hold it.
  if (std::fabs(whole) > 1e15) return false;
  int64_t ms = static_cast<int64_t>(whole);
  int64_t days = FloorDiv(ms, kMsPerDay);
  int64_t of_day = ms - days * kMsPerDay;
  Civil date = CivilFromDays(days);
  // The last refusal stands before the first Put, so a false answer leaves the sink untouched.
  if (date.year < kFirstYear || date.year > kLastYear) return false;
  PutNumber(out, date.year, 4);
  out.Put(u'-');
  PutNumber(out, date.month, 2);
  out.Put(u'-');
  PutNumber(out, date.day, 2);
  out.Put(u'T');
  PutNumber(out, of_day / 3600000, 2);
  out.Put(u':');
  PutNumber(out, of_day / 60000 % 60, 2);
  out.Put(u':');
  PutNumber(out, of_day / 1000 % 60, 2);
  out.Put(u'.');
  PutNumber(out, of_day % 1000, 3);
  out.Put(u'Z');
  return true;
}

ParsedDate ParseIsoDate(std::u16string_view text) {
  int year = ReadNumber(text, 0, 4);
  int month = ReadNumber(text, 5, 2);
  int day = ReadNumber(text, 8, 2);
  if (year < 0 || !At(text, 4, u'-') || month < 1 || month > 12 || !At(text, 7, u'-') || day < 1 ||
      day > DaysInMonth(year, month)) {
    return {};
  }
  size_t i = 10;
  int64_t ms = DaysFromCivil(year, month, day) * kMsPerDay;
  if ((At(text, i, u'T') || At(text, i, u' ')) && At(text, i + 3, u':')) {
    int hour = ReadNumber(text, i + 1, 2);
    int minute = ReadNumber(text, i + 4, 2);
    // A bad hour or minute drops the whole time: 2006-01-02T25:00 reads as midnight with stop 10.
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return {ms + 0.0, i};
    i += 6;
    int64_t of_day = (hour * 60 + minute) * 60000;
    if (At(text, i, u':')) {
      int second = ReadNumber(text, i + 1, 2);
      if (second >= 0 && second <= 59) {
        of_day += second * 1000;
        i += 3;
        if (At(text, i, u'.') && ReadNumber(text, i + 1, 1) >= 0) {
          ++i;
          // The weight falls 100, 10, 1, 0, so .1239 adds 123 ms and later digits are passed over
          // without effect.
          int scale = 100;
          while (i < text.size() && text[i] >= u'0' && text[i] <= u'9') {
            of_day += (text[i] - u'0') * scale;
            scale /= 10;
            ++i;
          }
        }
      }
    }
    ms += of_day;
    if (At(text, i, u'Z')) {
      ++i;
    } else if ((At(text, i, u'+') || At(text, i, u'-')) && At(text, i + 3, u':')) {
      int hours = ReadNumber(text, i + 1, 2);
      int minutes = ReadNumber(text, i + 4, 2);
      if (hours >= 0 && hours <= 23 && minutes >= 0 && minutes <= 59) {
        int64_t offset = (hours * 60 + minutes) * 60000;
        // A time ahead of UTC is moved back: 15:04+02:00 is 13:04 UTC.
        ms += text[i] == u'+' ? -offset : offset;
        i += 6;
      }
    }
  }
  return {static_cast<double>(ms), i};
}

}  // namespace Locfmt
