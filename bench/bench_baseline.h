// The baselines every benchmark program measures against in the same run:
// an uncontended atomic increment (the sibling libraries), a virtual call
// the optimiser cannot fold (the object manager's dispatch paths), and the
// heap calls a benchmark makes per iteration, counted at malloc. Also the
// goals a program states as ratios, printed after its run (bench_main.cpp).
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

// An increment on a counter of the benchmark thread's own cache line, so
// that it stays uncontended when the benchmark runs on several threads.
inline void AtomicIncrementBaseline(benchmark::State& state) {
  static PaddedCounter counters[64];
  auto& counter = counters[state.thread_index() % 64].value;
  for (auto _ : state) benchmark::DoNotOptimize(counter.fetch_add(1, std::memory_order_seq_cst));
}

// The callee of the virtual-call baseline. Its one implementation lives in
// bench_baseline.cpp and is reached through OpaqueCallee(), so no caller
// can see which function the call lands in: every iteration loads the
// table, loads the slot and calls indirectly.
class VirtualCallee {
 public:
  virtual int32_t Value(int32_t argument) = 0;

 protected:
  ~VirtualCallee() = default;
};

// The shared callee; its call touches no shared line, so the baseline
// stays uncontended on several threads.
VirtualCallee* OpaqueCallee() noexcept;

inline void VirtualCallBaseline(benchmark::State& state) {
  VirtualCallee* callee = OpaqueCallee();
  int32_t argument = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(callee);
    benchmark::DoNotOptimize(callee->Value(argument));
  }
}

// The calls to malloc, calloc, realloc and the aligned allocators made by
// the calling thread so far (free is not counted). Counted by the bench
// programs' own malloc (heap_counter.cpp), so allocations inside ICU and
// other C libraries count as well as operator new.
uint64_t ThreadHeapCalls() noexcept;

// Reports the heap calls the benchmark's threads made per iteration, from
// construction to destruction, as the counter "heap/op". One per thread of
// the benchmark, made before the timed loop.
class HeapCallCounter {
 public:
  explicit HeapCallCounter(benchmark::State& state) noexcept
      : state_(state), start_(ThreadHeapCalls()) {}
  ~HeapCallCounter() {
    state_.counters["heap/op"] = benchmark::Counter(static_cast<double>(ThreadHeapCalls() - start_),
                                                    benchmark::Counter::kAvgIterations);
  }
  HeapCallCounter(const HeapCallCounter&) = delete;
  HeapCallCounter& operator=(const HeapCallCounter&) = delete;

 private:
  benchmark::State& state_;
  uint64_t start_;
};

// What a goal compares: the per-operation time of one thread (the CPU time
// of all threads per iteration, so that a loaded machine's waits for a
// processor do not count; a benchmark that blocks has no such goal), the time per byte or
// per item (from the rates SetBytesProcessed/SetItemsProcessed give), or a
// counter's own value against the limit (no baseline).
enum class Measure { kTime, kPerByte, kPerItem, kCounter };

// A goal: measured / baseline at most `limit` (or the measured benchmark's
// `counter` at most `limit`). With `less`, that benchmark's figure is taken
// from the measured one first: the cost a path adds beyond a part it
// cannot avoid (a cast beyond the reference pair its result costs). Names
// are benchmark names as printed, without repetition or aggregate
// suffixes. Registered at static initialisation.
struct Goal {
  const char* what;
  const char* measured;
  const char* baseline;
  double limit;
  Measure measure = Measure::kTime;
  const char* counter = "heap/op";
  const char* less = nullptr;
};

int RegisterGoal(const Goal& goal);


// Collects each run's time per iteration and its counters so that a
// program with a main of its own can print its goals' ratios after the
// runs. CPU time by default (on several threads: per operation of one
// thread); wall-clock time for benchmarks that block, whose CPU time would
// leave out the wait itself.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  enum class Clock { kCpu, kReal };
  explicit RatioReporter(Clock clock = Clock::kCpu) : clock_(clock) {}

  // With repetitions the median stands for the benchmark.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Iteration) {
        if (figures_.count(name) == 0 || !medians_) Keep(run, figures_[name]);
      } else if (run.aggregate_name == "median") {
        medians_ = true;
        Keep(run, figures_[name]);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // 0 when the benchmark did not run (filtered out).
  double Time(const std::string& name) const {
    const auto found = figures_.find(name);
    return found == figures_.end() ? 0.0 : found->second.time;
  }
  // 0 when the benchmark did not run or has no such counter.
  double Counter(const std::string& name, const std::string& counter) const {
    const auto found = figures_.find(name);
    if (found == figures_.end()) return 0.0;
    const auto value = found->second.counters.find(counter);
    return value == found->second.counters.end() ? 0.0 : value->second;
  }
  // limit 0: the ratio alone, with no goal.
  void PrintRatio(const char* goal, const char* name, const char* base, double limit) const {
    const double a = Time(name);
    const double b = Time(base);
    if (a <= 0 || b <= 0) return;
    const double ratio = a / b;
    if (limit <= 0) {
      std::printf("%-58s %6.2f\n", goal, ratio);
      return;
    }
    std::printf("%-58s %6.2f (goal <= %g) %s\n", goal, ratio, limit,
                ratio <= limit ? "met" : "NOT MET");
  }

 private:
  struct Figure {
    double time = 0;
    std::map<std::string, double> counters;
  };
  void Keep(const Run& run, Figure& figure) const {
    figure.time = clock_ == Clock::kReal ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
    for (const auto& [counter, value] : run.counters) figure.counters[counter] = value.value;
  }

  Clock clock_;
  std::map<std::string, Figure> figures_;
  bool medians_ = false;
};

}  // namespace bench

#define KESTHUB_BENCH_CONCAT2(a, b) a##b
#define KESTHUB_BENCH_CONCAT(a, b) KESTHUB_BENCH_CONCAT2(a, b)
// BENCH_GOAL({"what", "BM_X", "BM_Baseline", 1.25}) at namespace scope;
// numbered by __COUNTER__ so that one macro of a program's own may state
// several goals on one line.
#define BENCH_GOAL(...) \
  static const int KESTHUB_BENCH_CONCAT(goal_, __COUNTER__) = ::bench::RegisterGoal(::bench::Goal __VA_ARGS__)
