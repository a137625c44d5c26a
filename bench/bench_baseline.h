// The baseline of the sibling libraries' benchmarks: an uncontended atomic
// increment, on a counter of the benchmark thread's own cache line, so that
// it stays uncontended when the benchmark runs on several threads.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

namespace bench {

struct alignas(64) PaddedCounter {
  std::atomic<uint32_t> value{0};
};

inline void AtomicIncrementBaseline(benchmark::State& state) {
  static PaddedCounter counters[64];
  auto& counter = counters[state.thread_index() % 64].value;
  for (auto _ : state) benchmark::DoNotOptimize(counter.fetch_add(1, std::memory_order_seq_cst));
}

}  // namespace bench
