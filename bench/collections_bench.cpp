// Costs of the collection against a std::multimap<Variant, Variant,
// VariantKeyOrder> doing the same work in the same run, for 1000 and
// 100000 entries under TLong keys (range 1 = 0) and TString keys (1):
// Add against insert, Value against find and a copy, RemoveByKey against
// erase of the found node, and a walk of every entry through
// "Kestrum.KeyEnumerator" (key and value copied) against iterating the
// multimap (the same copies). The goals, printed at the end as ratios:
// each of the first three at most 1.5 times its multimap counterpart, the
// walk at most 3 times. The pairs, under TLong keys at 1000 and 100000
// entries: a walk of the pair enumerator (IsValid, Value, Next; a new pair
// per entry) at most 2 times the key enumerator's walk (Key and Value), and
// a Sort of the pairs by "Key" at most 3 times std::stable_sort of a
// vector of (key, value) Variants by VariantKeyOrder, both per n log2 n.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_baseline.h"
#include "collections/collection_impl.h"
#include "core/variant_key_order.h"
#include "enumerators/typed_test_support.h"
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

// The walks are passes of functions of their own (never inlined), so that
// an instruction count (callgrind --toggle-collect='*Pass*') sees them
// without the filling of the collection.
void KeyWalkPass(CollectionImpl* c) __attribute__((noinline));
void KeyWalkPass(CollectionImpl* c) {
  for (ResultRef<KeyEnumerator> e = c->GetEnumerator(); e->IsValid(); e->Next()) {
    benchmark::DoNotOptimize(e->Key());
    benchmark::DoNotOptimize(e->Value());
  }
}

void PairWalkPass(CollectionImpl* c) __attribute__((noinline));
void PairWalkPass(CollectionImpl* c) {
  for (ResultRef<Kestrum::Enumerator> e = c->GetPairsEnumerator(); e->IsValid(); e->Next()) {
    benchmark::DoNotOptimize(e->Value());
  }
}

void BM_CollectionWalk(benchmark::State& state) {
  Registry registry;
  const std::vector<Variant> keys = Keys(state.range(0), state.range(1));
  ResultRef<CollectionImpl> c = Filled(keys);
  for (auto _ : state) KeyWalkPass(c.get());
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

void BM_PairWalk(benchmark::State& state) {
  Registry registry;
  const std::vector<Variant> keys = Keys(state.range(0), state.range(1));
  ResultRef<CollectionImpl> c = Filled(keys);
  for (auto _ : state) PairWalkPass(c.get());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Both sorts count n log2 n items, so their ratio is per n log2 n.
int64_t SortItems(int64_t n) {
  return static_cast<int64_t>(static_cast<double>(n) * std::log2(static_cast<double>(n)));
}

void BM_PairSortByKey(benchmark::State& state) {
  Kestrum::testing::BuiltinRegistryScope registry;
  Kestrum::testing::SeamScope seams;
  const std::vector<Variant> keys = Keys(state.range(0), state.range(1));
  ResultRef<CollectionImpl> c = Filled(keys);
  const Processor::InterfaceRef fields = Kestrum::testing::KeysOf({{"Key", true}});
  for (auto _ : state) {
    ResultRef<Kestrum::Enumerator> pairs = c->GetPairsEnumerator();
    auto sorter = Processor::QueryInterface<Kestrum::EnumeratorSorter>(
        Processor::MakeInterfaceRef(pairs.get()));
    benchmark::DoNotOptimize(sorter->Sort(fields));
  }
  state.SetItemsProcessed(state.iterations() * SortItems(state.range(0)));
}

void BM_VariantPairsStableSort(benchmark::State& state) {
  const std::vector<Variant> keys = Keys(state.range(0), state.range(1));
  std::vector<std::pair<Variant, Variant>> entries;
  for (size_t i = 0; i < keys.size(); i++) entries.emplace_back(keys[i], static_cast<int32_t>(i));
  for (auto _ : state) {
    std::vector<std::pair<Variant, Variant>> copy = entries;
    std::stable_sort(copy.begin(), copy.end(), [](const auto& a, const auto& b) {
      return Processor::VariantKeyOrder()(a.first, b.first);
    });
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(state.iterations() * SortItems(state.range(0)));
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
BENCHMARK(BM_PairWalk)->Args({1000, 0})->Args({100000, 0});
BENCHMARK(BM_PairSortByKey)->Args({1000, 0})->Args({100000, 0});
BENCHMARK(BM_VariantPairsStableSort)->Args({1000, 0})->Args({100000, 0});

// Time per entry against the multimap in this run, at each size and order.
#define COLLECTION_GOALS(ours, baseline, limit)                                                   \
  BENCH_GOAL({"time per entry vs multimap", ours "/1000/0", baseline "/1000/0", limit,          \
              bench::Measure::kPerItem});                                                         \
  BENCH_GOAL({"time per entry vs multimap", ours "/1000/1", baseline "/1000/1", limit,          \
              bench::Measure::kPerItem});                                                         \
  BENCH_GOAL({"time per entry vs multimap", ours "/100000/0", baseline "/100000/0", limit,      \
              bench::Measure::kPerItem});                                                         \
  BENCH_GOAL({"time per entry vs multimap", ours "/100000/1", baseline "/100000/1", limit,      \
              bench::Measure::kPerItem})

COLLECTION_GOALS("BM_CollectionAdd", "BM_MultimapInsert", 1.5);
COLLECTION_GOALS("BM_CollectionValue", "BM_MultimapFind", 1.5);
COLLECTION_GOALS("BM_CollectionRemoveByKey", "BM_MultimapErase", 1.5);
COLLECTION_GOALS("BM_CollectionWalk", "BM_MultimapWalk", 3.0);

BENCH_GOAL({"time per pair vs the key walk", "BM_PairWalk/1000/0", "BM_CollectionWalk/1000/0", 2.0,
            bench::Measure::kPerItem});
BENCH_GOAL({"time per pair vs the key walk", "BM_PairWalk/100000/0", "BM_CollectionWalk/100000/0",
            2.0, bench::Measure::kPerItem});
BENCH_GOAL({"sort by Key per n log2 n vs stable_sort", "BM_PairSortByKey/1000/0",
            "BM_VariantPairsStableSort/1000/0", 3.0, bench::Measure::kPerItem});
BENCH_GOAL({"sort by Key per n log2 n vs stable_sort", "BM_PairSortByKey/100000/0",
            "BM_VariantPairsStableSort/100000/0", 3.0, bench::Measure::kPerItem});

}  // namespace
