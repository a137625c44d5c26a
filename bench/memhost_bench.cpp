// Costs of the shared allocator and of object ids, on one thread and on
// eight, against an uncontended atomic increment measured in the same run.
#include <benchmark/benchmark.h>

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

void BM_KestrumAllocHandles(benchmark::State& state) {
  uint32_t id = 0;
  for (auto _ : state) {
    KestrumAllocHandles(&id, 1);
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_KestrumAllocHandles)->Threads(1)->Threads(8);

}  // namespace
