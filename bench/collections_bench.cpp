// Costs of the collection against a std::multimap<Variant, Variant,
// VariantKeyOrder> doing the same work in the same run, for 1000 and
// 100000 entries under TLong keys (range 1 = 0) and TString keys (1):
// Add against insert, Value against find and a copy, RemoveByKey against
// erase of the found node, and a walk of every entry through
// "Kestrum.KeyEnumerator" (key and value copied) against iterating the
// multimap (the same copies). The goals, printed at the end as ratios:
// each of the first three at most 1.5 times its multimap counterpart, the
// walk at most 3 times.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "collections/collection_impl.h"
#include "core/variant_key_order.h"
#include "interfaces/interface_test_support.h"

namespace {

using Kestrum::CollectionImpl;
using Kestrum::KeyEnumerator;
using Processor::ResultRef;
using Processor::Variant;
using Multimap = std::multimap<Variant, Variant, Processor::VariantKeyOrder>;

// The keys in a scattered order, so that neither side inserts at one end.
std::vector<Variant> Keys(int64_t count, int64_t kind) {
  std::vector<Variant> keys;
  keys.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; i++) {
    const auto n = static_cast<int32_t>((i * 7919) % count);
    if (kind == 0) {
      keys.emplace_back(n);
    } else {
      std::u16string text = u"key-";
      for (char c : std::to_string(n)) text += static_cast<char16_t>(c);
      keys.emplace_back(text.c_str());
    }
  }
  return keys;
}

// The collection needs a registry only for interface requests it does not
// answer itself; none are made here, but one must exist.
struct Registry {
  Processor::testing::FakeRegistryScope scope;
};

ResultRef<CollectionImpl> Filled(const std::vector<Variant>& keys) {
  ResultRef<CollectionImpl> c = CollectionImpl::Make();
  for (size_t i = 0; i < keys.size(); i++) c->Add(Variant(static_cast<int32_t>(i)), keys[i]);
  return c;
}

Multimap FilledMap(const std::vector<Variant>& keys) {
  Multimap m;
  for (size_t i = 0; i < keys.size(); i++) m.emplace(keys[i], Variant(static_cast<int32_t>(i)));
  return m;
}

void BM_CollectionAdd(benchmark::State& state) {
  Registry registry;
  const std::vector<Variant> keys = Keys(state.range(0), state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    ResultRef<CollectionImpl> c = CollectionImpl::Make();
    state.ResumeTiming();
    for (size_t i = 0; i < keys.size(); i++) c->Add(Variant(static_cast<int32_t>(i)), keys[i]);
    state.PauseTiming();
    c.Reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_MultimapInsert(benchmark::State& state) {
  const std::vector<Variant> keys = Keys(state.range(0), state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    auto m = std::make_unique<Multimap>();
    state.ResumeTiming();
    for (size_t i = 0; i < keys.size(); i++) m->emplace(keys[i], Variant(static_cast<int32_t>(i)));
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_CollectionValue(benchmark::State& state) {
  Registry registry;
  const std::vector<Variant> keys = Keys(state.range(0), state.range(1));
  ResultRef<CollectionImpl> c = Filled(keys);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(c->Value(keys[i]));
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MultimapFind(benchmark::State& state) {
  const std::vector<Variant> keys = Keys(state.range(0), state.range(1));
  const Multimap m = FilledMap(keys);
  size_t i = 0;
  for (auto _ : state) {
    auto found = m.find(keys[i]);
    benchmark::DoNotOptimize(found != m.end() ? Variant(found->second) : Variant());
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CollectionRemoveByKey(benchmark::State& state) {
  Registry registry;
  const std::vector<Variant> keys = Keys(state.range(0), state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    ResultRef<CollectionImpl> c = Filled(keys);
    state.ResumeTiming();
    for (const Variant& key : keys) c->RemoveByKey(key);
    state.PauseTiming();
    c.Reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_MultimapErase(benchmark::State& state) {
  const std::vector<Variant> keys = Keys(state.range(0), state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    auto m = std::make_unique<Multimap>(FilledMap(keys));
    state.ResumeTiming();
    for (const Variant& key : keys) {
      auto found = m->find(key);
      if (found != m->end()) m->erase(found);
    }
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_CollectionWalk(benchmark::State& state) {
  Registry registry;
  const std::vector<Variant> keys = Keys(state.range(0), state.range(1));
  ResultRef<CollectionImpl> c = Filled(keys);
  for (auto _ : state) {
    for (ResultRef<KeyEnumerator> e = c->GetEnumerator(); e->IsValid(); e->Next()) {
      benchmark::DoNotOptimize(e->Key());
      benchmark::DoNotOptimize(e->Value());
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_MultimapWalk(benchmark::State& state) {
  const std::vector<Variant> keys = Keys(state.range(0), state.range(1));
  const Multimap m = FilledMap(keys);
  for (auto _ : state) {
    for (const auto& [key, value] : m) {
      benchmark::DoNotOptimize(Variant(key));
      benchmark::DoNotOptimize(Variant(value));
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : {1000, 100000}) {
    for (int64_t kind : {0, 1}) b->Args({n, kind});
  }
}

BENCHMARK(BM_CollectionAdd)->Apply(Sizes);
BENCHMARK(BM_MultimapInsert)->Apply(Sizes);
BENCHMARK(BM_CollectionValue)->Apply(Sizes);
BENCHMARK(BM_MultimapFind)->Apply(Sizes);
BENCHMARK(BM_CollectionRemoveByKey)->Apply(Sizes);
BENCHMARK(BM_MultimapErase)->Apply(Sizes);
BENCHMARK(BM_CollectionWalk)->Apply(Sizes);
BENCHMARK(BM_MultimapWalk)->Apply(Sizes);

// Keeps the time per item of each run for the ratios.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto items = run.counters.find("items_per_second");
      if (items != run.counters.end() && items->second.value > 0) {
        perItem[run.benchmark_name()] = 1e9 / items->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> perItem;  // ns
};

void PrintGoals(const RatioReporter& reporter) {
  struct Goal {
    const char* ours;
    const char* baseline;
    double limit;
  };
  const Goal goals[] = {
      {"BM_CollectionAdd", "BM_MultimapInsert", 1.5},
      {"BM_CollectionValue", "BM_MultimapFind", 1.5},
      {"BM_CollectionRemoveByKey", "BM_MultimapErase", 1.5},
      {"BM_CollectionWalk", "BM_MultimapWalk", 3.0},
  };
  std::printf("\nGoals (time per entry against the multimap in this run):\n");
  for (const Goal& goal : goals) {
    for (const char* args : {"/1000/0", "/1000/1", "/100000/0", "/100000/1"}) {
      const auto ours = reporter.perItem.find(std::string(goal.ours) + args);
      const auto base = reporter.perItem.find(std::string(goal.baseline) + args);
      if (ours == reporter.perItem.end() || base == reporter.perItem.end()) continue;
      const double ratio = ours->second / base->second;
      std::printf("  %-26s%-11s %8.1f ns vs %8.1f ns: %5.2f x (goal: at most %.1f x)%s\n",
                  goal.ours, args, ours->second, base->second, ratio, goal.limit,
                  ratio <= goal.limit ? "" : "  MISSED");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintGoals(reporter);
  benchmark::Shutdown();
  return 0;
}
