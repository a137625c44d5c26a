// The Variant's hot paths (every member call copies and clears Variants;
// collections and sorts compare them) beside a plain 12-byte struct copy.
// "heap/op" counts heap calls per iteration: copying a scalar, and
// copying and clearing a pooled text, must stay at 0.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/bench_baseline.h"
#include "core/thread_formatter_set.h"
#include "core/variant.h"
#include "core/variant_text.h"

namespace {

using Processor::Variant;

// Operands are built ahead of the timed loop, and where a first call may have something to set up,
// that call is made once before the heap counter starts, so the loop shows the steady state.
// Several cases on small values count heap calls, two of them against a goal of zero. The 1 MiB
// cases report throughput instead and are read against a memcpy of the same size. DoNotOptimize
// marks operands and results as used, so the compiler cannot drop the work.
struct Plain12 {
  uint32_t words[3];
};
// The baseline is comparable only while both types have the same size; if Variant grows, the build
// stops here until Plain12 follows.
static_assert(sizeof(Plain12) == sizeof(Variant));

void BM_BaselineStructCopy(benchmark::State& state) {
  Plain12 source{{1, 2, 3}};
  Plain12 target;
  for (auto _ : state) {
    // Letting the address escape makes the compiler assume the words may have changed, so the
    // memcpy reads them in each pass instead of storing the constants 1, 2 and 3.
    benchmark::DoNotOptimize(&source);
    std::memcpy(&target, &source, sizeof target);
    benchmark::DoNotOptimize(&target);
  }
}
BENCHMARK(BM_BaselineStructCopy);

void BM_CopyClearLong(benchmark::State& state) {
  Variant source(int32_t{42});
  bench::HeapCallCounter heap(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(&source);
    Variant copy(source);
    benchmark::DoNotOptimize(&copy);
    // The explicit Clear is part of the measured cost; the destructor then runs on a Variant that
    // is already cleared.
    copy.Clear();
  }
}
BENCHMARK(BM_CopyClearLong);
// The goal finds its benchmark by the registered name, so renaming the function means changing
// this string too. A null baseline goes with an absolute limit, here 0 heap calls.
BENCH_GOAL({"scalar copy, no heap", "BM_CopyClearLong", nullptr, 0, bench::Measure::kCounter});

void BM_CopyClearString(benchmark::State& state) {
  Variant source(u"Kestrum.Enumerator");
  { Variant warm(source); }  // the pool now holds a String
  bench::HeapCallCounter heap(state);
  for (auto _ : state) {
    Variant copy(source);
    benchmark::DoNotOptimize(&copy);
    copy.Clear();
  }
}
BENCHMARK(BM_CopyClearString);
BENCH_GOAL({"pooled text copy, no heap", "BM_CopyClearString", nullptr, 0, bench::Measure::kCounter});

void BM_ConvertStringToLong(benchmark::State& state) {
  Variant source(u"12345");
  benchmark::DoNotOptimize(source.ConvertTo(Processor::TLong));  // the thread's formatters
  bench::HeapCallCounter heap(state);
  // The converted Variant is a temporary that ends within the pass, so its destruction is timed
  // along with the conversion.
  for (auto _ : state) benchmark::DoNotOptimize(source.ConvertTo(Processor::TLong));
}
BENCHMARK(BM_ConvertStringToLong);

// Finding the calling thread's formatter, as every number conversion does
// (thread_local; a ThreadLocalSlot lookup measured about 7 ns here against
// about 3 ns, which is why the formatters stay in thread_local storage).
void BM_ThreadFormatterLookup(benchmark::State& state) {
  // The first lookup stays outside the loop, so anything set up on this thread's first use does
  // not enter the average.
  benchmark::DoNotOptimize(&Processor::ThreadFormatterSet().Simple());
  for (auto _ : state) benchmark::DoNotOptimize(&Processor::ThreadFormatterSet().Simple());
}
BENCHMARK(BM_ThreadFormatterLookup);

void BM_ConvertDoubleToString(benchmark::State& state) {
  Variant source(1234.5678);
  { Variant warm = source.ConvertTo(Processor::TString); }
  bench::HeapCallCounter heap(state);
  for (auto _ : state) {
    Variant text = source.ConvertTo(Processor::TString);
    benchmark::DoNotOptimize(&text);
  }
}
BENCHMARK(BM_ConvertDoubleToString);

void BM_ConvertLongToDouble(benchmark::State& state) {
  Variant source(int32_t{7});
  bench::HeapCallCounter heap(state);
  // No conversion runs ahead of the counter here, unlike in the text cases, so a heap call on
  // first use would show up, spread over the iterations.
  for (auto _ : state) benchmark::DoNotOptimize(source.ConvertTo(Processor::TDouble));
}
BENCHMARK(BM_ConvertLongToDouble);

void BM_LessSameTag(benchmark::State& state) {
  Variant a(int32_t{3});
  Variant b(int32_t{5});
  bench::HeapCallCounter heap(state);
  for (auto _ : state) benchmark::DoNotOptimize(a < b);
}
BENCHMARK(BM_LessSameTag);

void BM_LessMixedNumericTags(benchmark::State& state) {
  Variant a(int32_t{3});
  Variant b(5.5);
  bench::HeapCallCounter heap(state);
  for (auto _ : state) benchmark::DoNotOptimize(a < b);
}
BENCHMARK(BM_LessMixedNumericTags);

// The operands order differently as numbers and as text: 9 is less than 10, but "9" sorts after
// "10". The result is only consumed, so this measures the comparison's cost and does not check
// which order it uses.
void BM_LessStringAndLong(benchmark::State& state) {
  Variant a(u"9");
  Variant b(int32_t{10});
  benchmark::DoNotOptimize(a < b);
  bench::HeapCallCounter heap(state);
  for (auto _ : state) benchmark::DoNotOptimize(a < b);
}
BENCHMARK(BM_LessStringAndLong);

// 1,048,576 is 3 × 349,525 + 1, so the Base64 cases also meet a short last group of one byte.
constexpr size_t kMiB = 1 << 20;

void BM_BaselineMemcpy1MiB(benchmark::State& state) {
  std::vector<uint8_t> source(kMiB, 0x5a);
  std::vector<uint8_t> target(kMiB);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), kMiB);
    benchmark::DoNotOptimize(target.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_BaselineMemcpy1MiB);

void BM_Base64Encode1MiB(benchmark::State& state) {
  std::vector<uint8_t> source(kMiB, 0x5a);
  std::vector<char16_t> text(Processor::Base64EncodedLength(kMiB));
  for (auto _ : state) {
    benchmark::DoNotOptimize(Processor::Base64Encode(source.data(), kMiB, text.data()));
  }
  // Throughput counts the binary bytes, not the longer text, so the encode, decode and memcpy
  // rates compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_Base64Encode1MiB);

void BM_Base64Decode1MiB(benchmark::State& state) {
  std::vector<uint8_t> source(kMiB, 0x5a);
  std::vector<char16_t> text(Processor::Base64EncodedLength(kMiB));
  Processor::Base64Encode(source.data(), kMiB, text.data());
  std::vector<uint8_t> target(kMiB);
  for (auto _ : state) {
    size_t written = 0;
    // The capacity passed is exactly the decoded size, with no slack. The result and `written` are
    // not checked, only kept alive.
    benchmark::DoNotOptimize(
        Processor::Base64Decode(text.data(), text.size(), target.data(), kMiB, &written));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_Base64Decode1MiB);

void BM_BinaryToStringVariant1MiB(benchmark::State& state) {
  std::vector<uint8_t> source(kMiB, 0x5a);
  Variant binary(Processor::BinaryBuffer::Copy(source.data(), kMiB));
  for (auto _ : state) {
    // The text is made and destroyed in each pass, so unlike encoding into a ready buffer this
    // includes the cost of its storage.
    Variant text = binary.ConvertTo(Processor::TString);
    benchmark::DoNotOptimize(&text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_BinaryToStringVariant1MiB);

}  // namespace
