// The object table's round trip (Register, then Resolve of the returned id,
// which consumes the export and unregisters its key) against a hash map's
// insert, find and erase of the same key, at 10 to 100,000 live exports;
// and KestrumGetObject of a provider object against KestrumResolveObject.
// The goals: the round trip within 5 times the hash map, and no growth per
// operation with the number of live exports. Ratios are printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "bus/object_table.h"
#include "bus/object_table_bus.h"
#include "bus/plugin_object_provider.h"
#include "interfaces/interface_cast.h"
#include "kesthub/kesthub.h"
#include "siblings/memhost/memhost.h"
#include "streams/object_table_entries.h"

namespace {

using Processor::InterfaceRef;
using Processor::ResultRef;

class Sample : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x63000001;
};
class SampleObject final : public Sample {
 public:
  InterfaceRef GetInterface(uint32_t id) override { return Processor::OwnCast<Sample>(this, id); }
};

void HashMapBaseline(benchmark::State& state) {
  std::unordered_map<uint32_t, void*> map;
  map.reserve(static_cast<size_t>(state.range(0)) * 2 + 16);
  uint32_t key = 1;
  for (int64_t i = 0; i < state.range(0); ++i) map.emplace(key++, &map);
  void* value = &key;
  for (auto _ : state) {
    const uint32_t k = key++;
    map.emplace(k, value);
    benchmark::DoNotOptimize(map.find(k));
    map.erase(k);
  }
}

// A bus that does nothing: the table's own share of the round trip.
const ObjectTableBus kQuietBus = {
    [] {
      static uint32_t next = 0x100000;
      return next = (next + 1) & 0x1fffffff;
    },
    [](uint32_t, uint32_t, KestrumTaggedBlock**) { return true; },
    [](uint32_t, uint32_t*, KestrumTaggedBlock**) -> const KestrumHandlerTable* { return nullptr; },
    [](uint32_t, uint32_t, KestrumTaggedBlock**) { return true; },
    [](const KestrumTaggedBlock*, KestrumTaggedBlock**) -> uint32_t { return 1; },
    [](uint32_t, KestrumTaggedBlock**) { return true; },
};

// `held` as the library's default table holds it (the process bus's).
void RoundTrip(benchmark::State& state, const ObjectTableBus& bus,
               const ObjectTableHeldBus* held = nullptr) {
  ResultRef<Processor::ObjectTable> table =
      Processor::ObjectTable::Create(bus, Processor::ObjectTableEntries(), u"bench", held);
  std::vector<ResultRef<SampleObject>> live;
  for (int64_t i = 0; i < state.range(0); ++i) {
    live.push_back(ResultRef<SampleObject>::Adopt(new SampleObject()));
    table->Register(Processor::MakeInterfaceRef<Sample>(live.back().get()));
  }
  auto object = ResultRef<SampleObject>::Adopt(new SampleObject());
  const InterfaceRef view = Processor::MakeInterfaceRef<Sample>(object.get());
  for (auto _ : state) {
    const Processor::ObjectTableId id = table->Register(view);
    benchmark::DoNotOptimize(table->Resolve(id));
  }
  table->Clear();
}

void TableRoundTripProcessBus(benchmark::State& state) {
  RoundTrip(state, ProcessObjectBus(), &ProcessHeldBus());
}
void TableRoundTripQuietBus(benchmark::State& state) { RoundTrip(state, kQuietBus); }

// --- KestrumGetObject ---------------------------------------------------------

class Naming final : public ObjectProvider {
 public:
  explicit Naming(uint32_t id) : id_(id) {}
  InterfaceRef GetInterface(uint32_t id) override {
    return Processor::OwnCast<ObjectProvider>(this, id);
  }
  KestrumObjectRef GetObject(const char*) override { return {id_, 0}; }

 private:
  uint32_t id_;
};

struct Provided {
  Provided() {
    owner = KestrumRegisterObjectStorage(nullptr, nullptr);
    id = 0x1e000000 | owner;
    KestrumRegisterObject(owner, id, nullptr);
    naming = ResultRef<Naming>::Adopt(new Naming(id));
    provider = RegisterForeignObject(naming.get(), nullptr);
  }
  uint32_t owner = 0;
  uint32_t id = 0;
  uint32_t provider = 0;
  ResultRef<Naming> naming;
};
Provided& TheProvided() {
  static Provided provided;
  return provided;
}

void ResolveObjectBaseline(benchmark::State& state) {
  const uint32_t id = TheProvided().id;
  for (auto _ : state) benchmark::DoNotOptimize(KestrumResolveObject(id, nullptr, nullptr));
}

void GetObject(benchmark::State& state) {
  const uint32_t provider = TheProvided().provider;
  KestrumObjectRef ref{};
  for (auto _ : state) {
    KestrumHandlerTable* table = KestrumGetObject(provider, "sample", &ref, nullptr);
    table->detach();
    KestrumFree(table);
  }
}

// Repeated, and each ratio taken between the fastest runs in CPU time: on a
// loaded machine a single run of either side may lose time slices, which
// moves a ratio of two single runs by more than the effects measured here
// (every benchmark here runs on one thread, so its CPU time is its work).
constexpr int kRepetitions = 5;
BENCHMARK(HashMapBaseline)->Arg(10)->Arg(100000)->Repetitions(kRepetitions);
BENCHMARK(TableRoundTripQuietBus)->Arg(10)->Arg(1000)->Arg(100000)->Repetitions(kRepetitions);
BENCHMARK(TableRoundTripProcessBus)->Arg(10)->Arg(1000)->Arg(100000)->Repetitions(kRepetitions);
BENCHMARK(ResolveObjectBaseline)->Repetitions(kRepetitions);
BENCHMARK(GetObject)->Repetitions(kRepetitions);

// Collects the fastest time per iteration of each benchmark to print the
// ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      const double time = run.GetAdjustedCPUTime();
      // The name without the repetitions' suffix.
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      auto [at, added] = times_.emplace(name, time);
      if (!added && time < at->second) at->second = time;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ratio = [&](const char* what, const std::string& a, const std::string& b) {
      if (times_.count(a) == 0 || times_.count(b) == 0 || times_[b] == 0) return;
      std::printf("%-58s %6.2f\n", what, times_[a] / times_[b]);
    };
    ratio("round trip (process bus) / hash map, 10 live", "TableRoundTripProcessBus/10",
          "HashMapBaseline/10");
    ratio("round trip (process bus) / hash map, 100000 live", "TableRoundTripProcessBus/100000",
          "HashMapBaseline/100000");
    ratio("round trip (table alone) / hash map, 10 live", "TableRoundTripQuietBus/10",
          "HashMapBaseline/10");
    ratio("round trip (table alone) / hash map, 100000 live", "TableRoundTripQuietBus/100000",
          "HashMapBaseline/100000");
    ratio("growth: process bus, 100000 / 10 live", "TableRoundTripProcessBus/100000",
          "TableRoundTripProcessBus/10");
    ratio("growth: table alone, 100000 / 10 live", "TableRoundTripQuietBus/100000",
          "TableRoundTripQuietBus/10");
    ratio("KestrumGetObject / KestrumResolveObject", "GetObject", "ResolveObjectBaseline");
    std::printf("goals: round trip within 5 of the hash map; growth near 1\n");
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
