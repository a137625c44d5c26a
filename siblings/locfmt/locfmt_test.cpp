/*
 * Exercises the library through its C entry points, with two small helpers that turn a buffer and
 * its answered length into a string. The cases check the user count, that environment and C locale
 * leave the results alone, and that many threads can format and parse at once. The threaded cases
 * start new threads because formatters and converters are kept per thread.
 */
#include <clocale>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "siblings/locfmt/locfmt.h"
#include "siblings/locfmt/test_text.h"

using LocfmtTest::Show;

namespace {

// 2006-01-02T15:04:05.123Z; the odd milliseconds show which styles drop them.
constexpr double kGoldenDate = 1136214245123.0;

std::u16string Date(double date, uint32_t style) {
  char16_t buffer[100];
  return std::u16string(buffer, static_cast<size_t>(DoDateTimeFormat(buffer, 100, date, style)));
}
std::u16string Number(double value, int32_t precision) {
  char16_t buffer[100];
  return std::u16string(buffer, static_cast<size_t>(DoNumberFormat(buffer, 100, value, 0, precision)));
}

TEST(LocfmtLife, InitializeAndFinalizeCountUsers) {
  int32_t before = GetFormatUserCount();
  DoInitializeFormat();
  DoInitializeFormat();
  EXPECT_EQ(GetFormatUserCount(), before + 2);
  DoFinalizeFormat();
  DoFinalizeFormat();
  EXPECT_EQ(GetFormatUserCount(), before);
  // Runs one time more than there are users left, so the last call meets a count of 0.
  for (int32_t i = 0; i <= before; ++i) DoFinalizeFormat();
  EXPECT_EQ(GetFormatUserCount(), 0) << "an unpaired finalize does not go below 0";
}

// Under ctest each case runs in a process of its own, so the settings are in
// place before ICU is first used; a fresh thread builds fresh formatters.
TEST(LocfmtDeterminism, OddTimeZoneAndLocaleChangeNothing) {
  // This zone lies 13:30 behind UTC, so a formatter that used it would write 1:34:05 AM instead of
  // 3:04:05 PM.
  setenv("TZ", "XYZ+13:30", 1);
  setenv("LANG", "de_DE.ISO-8859-1", 1);
  setenv("LC_ALL", "tr_TR.UTF-8", 1);
  setenv("ICU_TIMEZONE_FILES_DIR", "/nonexistent", 1);
  std::setlocale(LC_ALL, "");
  // German number rules would turn 1234.50 into 1234,50 and stop the parse of 1.5 at the point.
  std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  std::thread worker([] {
    EXPECT_EQ(Date(kGoldenDate, LOCFMT_DATE_MEDIUM), u"Jan 2, 2006, 3:04:05 PM");
    EXPECT_EQ(Date(kGoldenDate, LOCFMT_DATE_LONG), u"January 2, 2006 at 3:04:05 PM UTC");
    EXPECT_EQ(Number(1234.5, 2), u"1234.50");
    int32_t stop = 0;
    EXPECT_EQ(DoNumberSimpleUnFormat(u"1.5", &stop), 1.5);
    EXPECT_EQ(stop, 3);
    double date = 0;
    EXPECT_EQ(DoDateTimeUnFormat(&date, u"Jan 2, 2006, 3:04:05 PM", LOCFMT_DATE_MEDIUM), LOCFMT_DATE_OK);
    EXPECT_EQ(date, 1136214245000.0);
    char narrow[8];
    EXPECT_EQ(DoConvertToACharByCnvType(LOCFMT_CNV_SYSTEM, 0, narrow, 8, u"\u00e9", 1, 0), 2) << "UTF-8, not LANG";
  });
  // The worker has to finish before the locale is set back, or its checks could run under the
  // plain C locale.
  worker.join();
  std::setlocale(LC_ALL, "C");
}

TEST(LocfmtThreads, ManyThreadsFormatAndParseAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  // Each thread writes its own element only, so the counts need no lock; they are read after the
  // joins.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kRounds; ++i) {
        double date = kGoldenDate + 1000.0 * (t * kRounds + i);
        uint32_t style = static_cast<uint32_t>(i % 5);
        std::u16string text = Date(date, style);
        double parsed = 0;
        if (DoDateTimeUnFormat(&parsed, text.c_str(), style) != LOCFMT_DATE_OK) ++failures[t];
        // Eighths are exact in binary, and precision -1 writes digits that read back as the same
        // double, so the comparison can be exact.
        double value = t + i / 8.0;
        std::u16string number = Number(value, -1);
        int32_t stop = 0;
        if (DoNumberUnFormat(number.c_str(), &stop) != value) ++failures[t];
        char16_t pattern[32];
        DoNumberPatternFormat(pattern, 32, value, i % 2 ? u"#,##0.00" : u"0.0");
        LocfmtValueRecord arg{};
        arg.kind = LOCFMT_VALUE_ULONG;
        arg.value.ulong_value = static_cast<uint32_t>(i);
        char16_t message[32];
        DoMessageFormat(message, 32, u"0x{0,number,hex}", &arg, 1);
        char narrow[16];
        DoConvertToACharByCnvType(static_cast<uint32_t>(i % 4), 0, narrow, 16, u"\u00e9t\u00e9", 3, 0);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
