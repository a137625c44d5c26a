// Costs of the per-thread slots' lookups and updates, on one thread and on
// eight, against an uncontended atomic increment measured in the same run.
#include <benchmark/benchmark.h>

#include "bench/bench_baseline.h"
#include "siblings/thrstore/thrstore.h"

namespace {

void BM_AtomicIncrement(benchmark::State& state) { bench::AtomicIncrementBaseline(state); }
BENCHMARK(BM_AtomicIncrement)->Threads(1)->Threads(8);

void BM_FindThreadObject(benchmark::State& state) {
  static uint32_t id = GetNextId();
  int value = 0;
  AddThreadObject(id, &value, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(FindThreadObject(id));
  AddThreadObject(id, nullptr, nullptr);
}
BENCHMARK(BM_FindThreadObject)->Threads(1)->Threads(8);

void BM_AddThreadObject(benchmark::State& state) {
  static uint32_t id = GetNextId();
  int value = 0;
  for (auto _ : state) benchmark::DoNotOptimize(AddThreadObject(id, &value, nullptr));
  AddThreadObject(id, nullptr, nullptr);
}
BENCHMARK(BM_AddThreadObject)->Threads(1)->Threads(8);

}  // namespace
