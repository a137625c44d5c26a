// The baseline of the sibling libraries' benchmarks: an uncontended atomic
// increment, on a counter of the benchmark thread's own cache line, so that
// it stays uncontended when the benchmark runs on several threads.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

struct alignas(64) PaddedCounter {
  std::atomic<uint32_t> value{0};
};

inline void AtomicIncrementBaseline(benchmark::State& state) {
  static PaddedCounter counters[64];
  auto& counter = counters[state.thread_index() % 64].value;
  for (auto _ : state) benchmark::DoNotOptimize(counter.fetch_add(1, std::memory_order_seq_cst));
}

// Collects each run's CPU time per iteration so that a program with a main
// of its own can print its goals' ratios after the runs.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // limit 0: the ratio alone, with no goal.
  void PrintRatio(const char* goal, const char* name, const char* base, double limit) const {
    const auto a = times_.find(name);
    const auto b = times_.find(base);
    if (a == times_.end() || b == times_.end() || b->second <= 0) return;
    const double ratio = a->second / b->second;
    if (limit <= 0) {
      std::printf("%-58s %6.2f\n", goal, ratio);
      return;
    }
    std::printf("%-58s %6.2f (goal <= %.0f) %s\n", goal, ratio, limit,
                ratio <= limit ? "met" : "NOT MET");
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace bench
