// Costs of the shared allocator and of object ids, on one thread and on
// eight, against an uncontended atomic increment measured in the same run.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/bench_baseline.h"
#include "siblings/memhost/memhost.h"

namespace {

void BM_AtomicIncrement(benchmark::State& state) { bench::AtomicIncrementBaseline(state); }
BENCHMARK(BM_AtomicIncrement)->Threads(1)->Threads(8);

void BM_KestrumAllocFree(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* block = KestrumAlloc(size);
    benchmark::DoNotOptimize(block);
    KestrumFree(block);
  }
}
BENCHMARK(BM_KestrumAllocFree)->Arg(32)->Arg(256)->Threads(1)->Threads(8);

// Drawing one id at a time. The ids are given back outside the timed part,
// a batch at a time, so that repeated runs never spend the 2^29 ids for
// good; once the counter is spent, draws come from the ids given back.
void BM_KestrumAllocHandles(benchmark::State& state) {
  constexpr size_t kKept = 4096;
  std::vector<uint32_t> ids(kKept);
  size_t taken = 0;
  for (auto _ : state) {
    KestrumAllocHandles(&ids[taken], 1);
    benchmark::DoNotOptimize(ids[taken]);
    if (++taken == kKept) {
      state.PauseTiming();
      KestrumFreeHandles(ids.data(), static_cast<uint32_t>(taken));
      taken = 0;
      state.ResumeTiming();
    }
  }
  KestrumFreeHandles(ids.data(), static_cast<uint32_t>(taken));
}
BENCHMARK(BM_KestrumAllocHandles)->Threads(1)->Threads(8);

}  // namespace
