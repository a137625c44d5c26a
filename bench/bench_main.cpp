// The main of every bench program: runs the benchmarks with the console
// reporter, keeps each benchmark's figure (the median when repeated), and
// then prints every registered goal as a ratio beside the two benchmarks'
// names. A goal whose benchmarks were filtered out is not printed.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_baseline.h"

namespace bench {
namespace {

std::vector<Goal>& Goals() {
  static std::vector<Goal> goals;
  return goals;
}

// The name a goal uses: the printed name without the repetition count.
std::string GoalName(const benchmark::BenchmarkReporter::Run& run) {
  const benchmark::BenchmarkName& n = run.run_name;
  std::string name = n.function_name;
  for (const std::string* part : {&n.args, &n.min_time, &n.min_warmup_time, &n.iterations,
                                  &n.time_type, &n.threads}) {
    if (!part->empty()) name += "/" + *part;
  }
  return name;
}

struct Figure {
  double time = 0;  // per operation of one thread, nanoseconds
  double perByte = 0;
  double perItem = 0;
  std::map<std::string, double> counters;
  bool median = false;
};

double Nanoseconds(double value, benchmark::TimeUnit unit) {
  switch (unit) {
    case benchmark::kSecond: return value * 1e9;
    case benchmark::kMillisecond: return value * 1e6;
    case benchmark::kMicrosecond: return value * 1e3;
    case benchmark::kNanosecond:
    default: return value;
  }
}

double Inverse(const benchmark::UserCounters& counters, const char* name) {
  auto found = counters.find(name);
  if (found == counters.end() || found->second.value <= 0) return 0;
  return 1e9 / found->second.value;
}

class GoalReporter final : public benchmark::ConsoleReporter {
 public:
  // Coloured on a terminal only, counters inline, as the library's own main.
  GoalReporter() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_Color : OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate;
      if (median && run.aggregate_name != "median") continue;
      Figure& figure = figures_[GoalName(run)];
      if (figure.median && !median) continue;  // the median stands for the repetitions
      figure.median = median;
      // CPU time per iteration of all threads is the cost of one operation
      // to the thread that made it, whatever else the machine runs.
      figure.time = Nanoseconds(run.GetAdjustedCPUTime(), run.time_unit);
      figure.perByte = Inverse(run.counters, "bytes_per_second");
      figure.perItem = Inverse(run.counters, "items_per_second");
      for (const auto& [name, counter] : run.counters) figure.counters[name] = counter.value;
    }
  }

  void PrintGoals() const {
    bool header = false;
    for (const Goal& goal : Goals()) {
      auto measured = figures_.find(goal.measured);
      if (measured == figures_.end()) continue;
      double ratio = 0;
      std::string against;
      if (goal.measure == Measure::kCounter) {
        auto counter = measured->second.counters.find(goal.counter);
        if (counter == measured->second.counters.end()) continue;
        ratio = counter->second;
        against = goal.counter;
      } else {
        auto baseline = figures_.find(goal.baseline);
        if (baseline == figures_.end()) continue;
        double top = Value(measured->second, goal.measure);
        const double bottom = Value(baseline->second, goal.measure);
        if (bottom <= 0) continue;
        std::string beyond;
        if (goal.less != nullptr) {
          auto less = figures_.find(goal.less);
          if (less == figures_.end()) continue;
          top -= Value(less->second, goal.measure);
          beyond = std::string(" - ") + goal.less;
        }
        ratio = top / bottom;
        against = beyond + " / " + goal.baseline;
      }
      if (!header) {
        std::printf("\nGoals (ratio, limit):\n");
        header = true;
      }
      std::printf("  %-8s %8.2f <= %-6.2f %s: %s %s\n", ratio <= goal.limit ? "met" : "MISSED", ratio,
                  goal.limit, goal.what, goal.measured, against.c_str());
    }
    std::fflush(stdout);
  }

 private:
  static double Value(const Figure& figure, Measure measure) {
    switch (measure) {
      case Measure::kPerByte: return figure.perByte;
      case Measure::kPerItem: return figure.perItem;
      case Measure::kTime:
      case Measure::kCounter:
      default: return figure.time;
    }
  }

  std::map<std::string, Figure> figures_;
};

}  // namespace

int RegisterGoal(const Goal& goal) {
  Goals().push_back(goal);
  return static_cast<int>(Goals().size());
}

}  // namespace bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::GoalReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintGoals();
  benchmark::Shutdown();
  return 0;
}
