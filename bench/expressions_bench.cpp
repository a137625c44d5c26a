// Costs of the expressions against plain C++ in the same run. Evaluate of
// the tree of `x < 5 and s = "ab"` over 100000 elements, both variables set
// per element, against a lambda over the same Variants doing the same
// assignments and comparisons (goal: at most 50 times per element; heap
// calls per Evaluate reported as "heap/eval"). Append of a 65536-node tree
// into a context that only counts its calls, against as many calls of the
// opaque virtual-call baseline (goal: at most 3 times per node), and
// against the same calls each with the reference pair a counted answer
// costs. The goals are printed at the end as ratios.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/bench_baseline.h"
#include "expressions/expression_test_support.h"
#include "expressions/sequence_impl.h"
#include "interfaces/interface_test_support.h"

namespace {

using Kestrum::Sequence;
using Kestrum::SequenceImpl;
using Kestrum::Variable;
using Processor::ResultRef;
using Processor::Variant;

constexpr int64_t kElements = 100000;
constexpr uint32_t kAppendNodes = 65536;

struct Elements {
  std::vector<Variant> x;
  std::vector<Variant> s;
};

const Elements& TheElements() {
  static const Elements elements = [] {
    Elements e;
    for (int64_t i = 0; i < kElements; i++) {
      e.x.emplace_back(static_cast<int32_t>(i % 10));
      e.s.emplace_back(i % 3 == 0 ? u"ab" : u"abc");
    }
    return e;
  }();
  return elements;
}

ResultRef<Variable> VariableAt(Kestrum::Enumerator& variables) {
  return Processor::QueryInterface<Variable>(Processor::VariantInterface(variables.Value()));
}

void BM_SequenceEvaluate(benchmark::State& state) {
  Processor::testing::FakeRegistryScope registry;
  const Elements& elements = TheElements();
  ResultRef<Sequence> sequence = SequenceImpl::Create();
  sequence->Variable("x", Variant());
  sequence->Constant(Variant(int32_t{5}));
  sequence->Less();
  sequence->Variable("s", Variant());
  sequence->Constant(Variant(u"ab"));
  sequence->Equal();
  sequence->And();
  ResultRef<Kestrum::Enumerator> variables = sequence->Variables();
  ResultRef<Variable> x = VariableAt(*variables);
  variables->Next();
  ResultRef<Variable> s = VariableAt(*variables);
  const uint64_t heapBefore = bench::ThreadHeapCalls();
  int64_t matched = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < kElements; i++) {
      x->SetValue(elements.x[static_cast<size_t>(i)]);
      s->SetValue(elements.s[static_cast<size_t>(i)]);
      const Variant result = sequence->Evaluate();
      matched += result.GetBool() ? 1 : 0;
    }
  }
  benchmark::DoNotOptimize(matched);
  const double evaluations = static_cast<double>(state.iterations()) * kElements;
  state.counters["heap/eval"] =
      static_cast<double>(bench::ThreadHeapCalls() - heapBefore) / evaluations;
  state.SetItemsProcessed(state.iterations() * kElements);
}

void BM_LambdaEvaluate(benchmark::State& state) {
  const Elements& elements = TheElements();
  Variant x;
  Variant s;
  const Variant five(int32_t{5});
  const Variant ab(u"ab");
  auto evaluate = [&] { return x < five && s == ab; };
  int64_t matched = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < kElements; i++) {
      x = elements.x[static_cast<size_t>(i)];
      s = elements.s[static_cast<size_t>(i)];
      benchmark::DoNotOptimize(x);
      benchmark::DoNotOptimize(s);
      matched += evaluate() ? 1 : 0;
    }
  }
  benchmark::DoNotOptimize(matched);
  state.SetItemsProcessed(state.iterations() * kElements);
}

void BM_SequenceAppend(benchmark::State& state) {
  Processor::testing::FakeRegistryScope registry;
  // A perfect tree of 65535 nodes and one Not above it.
  ResultRef<Sequence> sequence = SequenceImpl::Create();
  for (uint32_t leaf = 0; leaf < kAppendNodes / 2; leaf++) {
    sequence->Constant(Variant(int32_t{1}));
    for (uint32_t joined = leaf + 1; (joined & 1u) == 0; joined >>= 1) sequence->And();
  }
  sequence->Not();
  ResultRef<Kestrum::testing::CountingContext> counter = Kestrum::testing::CountingContext::Make();
  for (auto _ : state) sequence->Append(counter.get());
  if (counter->calls != static_cast<uint64_t>(state.iterations()) * kAppendNodes) {
    state.SkipWithError("the replay missed nodes");
  }
  state.SetItemsProcessed(state.iterations() * kAppendNodes);
}

void BM_VirtualCalls(benchmark::State& state) {
  bench::VirtualCallee* callee = bench::OpaqueCallee();
  for (auto _ : state) {
    for (uint32_t i = 0; i < kAppendNodes; i++) {
      benchmark::DoNotOptimize(callee);
      benchmark::DoNotOptimize(callee->Value(1));
    }
  }
  state.SetItemsProcessed(state.iterations() * kAppendNodes);
}

// What each replayed node costs at least beyond the call: every context
// operation answers the context itself as a counted reference, which the
// replay lets go at once (two locked operations).
void BM_CountedVirtualCalls(benchmark::State& state) {
  bench::VirtualCallee* callee = bench::OpaqueCallee();
  ResultRef<Sequence> counted = SequenceImpl::Create();
  Processor::RefObject* object = counted.get();
  for (auto _ : state) {
    for (uint32_t i = 0; i < kAppendNodes; i++) {
      benchmark::DoNotOptimize(callee);
      benchmark::DoNotOptimize(callee->Value(1));
      object->AddRef();
      object->Release();
    }
  }
  state.SetItemsProcessed(state.iterations() * kAppendNodes);
}

BENCHMARK(BM_SequenceEvaluate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LambdaEvaluate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SequenceAppend)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VirtualCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CountedVirtualCalls)->Unit(benchmark::kMicrosecond);

BENCH_GOAL({"Evaluate per element vs a lambda", "BM_SequenceEvaluate", "BM_LambdaEvaluate", 50.0,
            bench::Measure::kPerItem});
BENCH_GOAL({"Append per node vs a virtual call", "BM_SequenceAppend", "BM_VirtualCalls", 3.0,
            bench::Measure::kPerItem});
BENCH_GOAL({"Append per node vs a counted virtual call (floor of the counted answers)",
            "BM_SequenceAppend", "BM_CountedVirtualCalls", 3.0, bench::Measure::kPerItem});

}  // namespace
