// liblocfmt.so's hot entry points (the number texts every Variant-to-text
// conversion and every id message goes through), each beside a plain C
// library call that does the nearest equivalent work, so that the figure
// to watch is the ratio, not the time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "siblings/locfmt/locfmt.h"

namespace {

// Each row feeds its formatter the same start value and step as its baseline, so the two run over
// the same inputs. Here %08x gives eight digits on every pass (93462c26, then 93462c27), and the
// unsigned counter wraps to 0 without overflow.
void BM_BaselineSnprintfHex(benchmark::State& state) {
  char buffer[32];
  uint32_t value = 0x93462c26;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::snprintf(buffer, sizeof buffer, "%08x", value++));
  }
}
BENCHMARK(BM_BaselineSnprintfHex);

void BM_HexFormat(benchmark::State& state) {
  char16_t buffer[100];
  uint64_t value = 0x93462c26;
  // The length is 100 char16_t units; sizeof buffer would give 200. DoNotOptimize keeps the result
  // alive, so the call can't be dropped as unused.
  for (auto _ : state) benchmark::DoNotOptimize(DoNumberHexFormat(buffer, 100, value++, 8));
}
BENCHMARK(BM_HexFormat);

void BM_BaselineSnprintfDouble(benchmark::State& state) {
  char buffer[64];
  double value = 1234.5;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::snprintf(buffer, sizeof buffer, "%.17g", value));
    // A quarter is exact in binary, so the sum gathers no rounding error at this size, while the
    // text varies in length: 1234.5, 1234.75, 1235.
    value += 0.25;
  }
}
BENCHMARK(BM_BaselineSnprintfDouble);

void BM_LocaleNumberFormat(benchmark::State& state) {
  char16_t buffer[100];
  double value = 1234.5;
  for (auto _ : state) {
    benchmark::DoNotOptimize(DoNumberFormat(buffer, 100, value, 0, -1));
    value += 0.25;
  }
}
BENCHMARK(BM_LocaleNumberFormat);

void BM_SimpleNumberFormat(benchmark::State& state) {
  char16_t buffer[100];
  double value = 1234.5;
  for (auto _ : state) {
    benchmark::DoNotOptimize(DoNumberSimpleFormat(buffer, 100, value, 0));
    value += 0.25;
  }
}
BENCHMARK(BM_SimpleNumberFormat);

void BM_BaselineStrtod(benchmark::State& state) {
  // The null end pointer drops the stop position, which both parse rows below do collect.
  for (auto _ : state) benchmark::DoNotOptimize(std::strtod("1234.5", nullptr));
}
BENCHMARK(BM_BaselineStrtod);

void BM_SimpleNumberParse(benchmark::State& state) {
  int32_t stop = 0;
  for (auto _ : state) benchmark::DoNotOptimize(DoNumberSimpleUnFormat(u"1234.5", &stop));
}
BENCHMARK(BM_SimpleNumberParse);

void BM_LocaleNumberParse(benchmark::State& state) {
  int32_t stop = 0;
  for (auto _ : state) benchmark::DoNotOptimize(DoNumberUnFormat(u"1234.5", &stop));
}
BENCHMARK(BM_LocaleNumberParse);

void BM_HexIdMessage(benchmark::State& state) {
  char16_t buffer[64];
  LocfmtValueRecord args[2] = {};
  args[0].kind = LOCFMT_VALUE_ULONG;
  args[1].kind = LOCFMT_VALUE_ULONG;
  args[1].value.ulong_value = 0x93462c26;
  for (auto _ : state) {
    // Incrementing before the call makes the first id 1; the second stays at 0x93462c26, so one
    // argument changes per message.
    ++args[0].value.ulong_value;
    benchmark::DoNotOptimize(DoMessageFormat(buffer, 64, u"0x{0,number,hex}:0x{1,number,hex}", args, 2));
  }
}
BENCHMARK(BM_HexIdMessage);

void BM_DateFormatMedium(benchmark::State& state) {
  char16_t buffer[100];
  double date = 1136214245123.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(DoDateTimeFormat(buffer, 100, date, LOCFMT_DATE_MEDIUM));
    // Whole numbers of this size are exact in a double, so each step gives a distinct date.
    date += 1000;
  }
}
BENCHMARK(BM_DateFormatMedium);

}  // namespace
