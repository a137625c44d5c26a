// Costs of an enumerator's interface requests and of a chain walk against
// a plain virtual call in the same run: GetInterface of a facet-class
// enumerator for its own id and for "Kestrum.Enumerator", of a common-base
// enumerator for "Kestrum.Enumerator", and for an id that a registry
// sub-interface factory answers; each with its collector and heap
// allocations per request. The goals, printed at the end as ratios: the
// own cast within 3 times a virtual call; a registry-made answer costs one
// allocation (the object made); a chain walk allocates nothing per step.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "enumerators/enumerator_test_support.h"
#include "interfaces/global_interface_registry.h"
#include "interfaces/interface_impl.h"
#include "interfaces/iteration_source.h"
#include "interfaces/registry_test_support.h"

namespace {

std::atomic<uint64_t> g_heapAllocations{0};
std::atomic<uint64_t> g_collectorAllocations{0};

}  // namespace

// Every counted object's memory comes from the collector: counted here and
// handed on to the collector library's own allocator.
extern "C" void* GCRefObjectAlloc(uint32_t size) {
  using Allocate = void* (*)(uint32_t);
  static const auto next = reinterpret_cast<Allocate>(dlsym(RTLD_NEXT, "GCRefObjectAlloc"));
  g_collectorAllocations.fetch_add(1, std::memory_order_relaxed);
  return next(size);
}

// Counts every other heap allocation of the process. The replacement pair
// is malloc and free throughout, which the compiler's mismatch check cannot
// see across inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  g_heapAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }

namespace {

using namespace Processor;
using Kestrum::Enumerator;
using Kestrum::EnumeratorSlicer;
using Kestrum::OptionalULong;
using Kestrum::testing::VectorEnumerator;

constexpr uint32_t kRegistrySub = 0x62000001;

// The baseline: a call through the table of an object whose class the
// optimiser cannot see (the pointer is read from a volatile each time) and
// whose body it cannot inline (not even after a speculative type check).
struct Base {
  virtual ~Base() = default;
  virtual int Value() const = 0;
};
struct Derived final : Base {
  __attribute__((noinline)) int Value() const override { return 3; }
};
Derived g_derived;
Base* volatile g_base = &g_derived;

void BM_VirtualCallBaseline(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(g_base->Value());
}
BENCHMARK(BM_VirtualCallBaseline);

// What every counted answer costs at least: a reference added and
// released (two locked operations).
void BM_CountPairBaseline(benchmark::State& state) {
  auto enumerator = VectorEnumerator::Make({});
  RefObject* object = enumerator.get();
  benchmark::DoNotOptimize(object);
  for (auto _ : state) {
    object->AddRef();
    object->Release();
  }
}
BENCHMARK(BM_CountPairBaseline);

// An enumerator class with an interface of its own, answering in the
// default order of its implementation.
class SlicerEnumerator final : public Kestrum::testing::EmptyEnumeratorOf<EnumeratorSlicer> {
 public:
  ResultRef<Enumerator> Slice(uint32_t, OptionalULong, OptionalULong) override { return {}; }
};

// Makes a new sub-interface object per request, as the facet factories do
// for enumerators (which have no chunk holder).
class NewObjectFactory final : public SubinterfaceFactory {
 public:
  InterfaceRef Create(RefObject*) override {
    auto sub = ResultRef<testing::TestOther>::Adopt(new testing::SubThing(1));
    return InterfaceRef::Adopt(sub.Detach(), MetaClassOf<testing::TestOther>());
  }
};

void RegisterFactoryOnce() {
  static const bool registered = [] {
    ResultRef<GlobalInterfaceRegistry> registry = GetProcessInterfaceRegistry();
    auto factory = ResultRef<NewObjectFactory>::Adopt(new NewObjectFactory());
    registry->RegisterSubinterface(kRegistrySub, Enumerator::kInterfaceId, factory.get(), nullptr);
    return true;
  }();
  (void)registered;
}

// The request `id` of `object`, answer let go, with allocations per request.
void Request(benchmark::State& state, RefObject* object, uint32_t id) {
  benchmark::DoNotOptimize(object);
  const uint64_t heap = g_heapAllocations.load();
  const uint64_t collector = g_collectorAllocations.load();
  for (auto _ : state) {
    InterfaceRef answer = object->GetInterface(id);
    benchmark::DoNotOptimize(answer.Object());
  }
  state.counters["heap/op"] = benchmark::Counter(
      static_cast<double>(g_heapAllocations.load() - heap), benchmark::Counter::kAvgIterations);
  state.counters["collector/op"] =
      benchmark::Counter(static_cast<double>(g_collectorAllocations.load() - collector),
                         benchmark::Counter::kAvgIterations);
}

void BM_OwnCast(benchmark::State& state) {
  auto slicer = ResultRef<SlicerEnumerator>::Adopt(new SlicerEnumerator());
  Request(state, slicer.get(), EnumeratorSlicer::kInterfaceId);
}
BENCHMARK(BM_OwnCast);

void BM_FacetToEnumerator(benchmark::State& state) {
  auto slicer = ResultRef<SlicerEnumerator>::Adopt(new SlicerEnumerator());
  Request(state, slicer.get(), Enumerator::kInterfaceId);
}
BENCHMARK(BM_FacetToEnumerator);

void BM_CommonBaseToEnumerator(benchmark::State& state) {
  auto enumerator = VectorEnumerator::Make({});
  Request(state, enumerator.get(), Enumerator::kInterfaceId);
}
BENCHMARK(BM_CommonBaseToEnumerator);

void BM_RegistrySubinterface(benchmark::State& state) {
  RegisterFactoryOnce();
  auto enumerator = VectorEnumerator::Make({});
  Request(state, enumerator.get(), kRegistrySub);
}
BENCHMARK(BM_RegistrySubinterface);

// Counts up to its length; items are not asked for.
class CountingSource final : public TypedIterationSource<RefObject> {
 public:
  explicit CountingSource(uint32_t length) noexcept : length_(length) {}
  void StepBack() override { position_ = 0; }
  void Next() override { ++position_; }
  bool IsValid() override { return position_ < length_; }
  ResultRef<RefObject> CurrentItem() override { return {}; }

 private:
  uint32_t length_;
  uint32_t position_ = 0;
};

// One step of a chain over two long sources, which are rewound (outside
// the timing) when the walk reaches their end.
void BM_ChainStep(benchmark::State& state) {
  auto make = [] {
    const uint32_t length = 1u << 20;
    return std::make_unique<ChainedEnumerator<RefObject>>(std::make_unique<CountingSource>(length),
                                                          std::make_unique<CountingSource>(length));
  };
  auto chain = make();
  const uint64_t heap = g_heapAllocations.load();
  uint64_t remade = 0;
  for (auto _ : state) {
    if (!chain->IsValid()) {
      state.PauseTiming();
      chain = make();
      remade += 3;  // the chain and its two sources
      state.ResumeTiming();
    }
    chain->Next();
  }
  state.counters["heap/op"] =
      benchmark::Counter(static_cast<double>(g_heapAllocations.load() - heap - remade),
                         benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ChainStep);

// Keeps the figures of the run so that the goals can be printed as ratios.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      Figures& f = figures[run.benchmark_name()];
      f.time = run.GetAdjustedRealTime();
      for (const auto& [name, counter] : run.counters) f.counters[name] = counter.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  struct Figures {
    double time = 0;
    std::map<std::string, double> counters;
  };
  std::map<std::string, Figures> figures;
};

void PrintGoals(const RatioReporter& reporter) {
  auto find = [&](const char* name) -> const RatioReporter::Figures* {
    auto it = reporter.figures.find(name);
    return it == reporter.figures.end() ? nullptr : &it->second;
  };
  const auto* baseline = find("BM_VirtualCallBaseline");
  if (baseline == nullptr || baseline->time <= 0) return;
  std::printf("\nGoals (against a virtual call of %.2f ns):\n", baseline->time);
  for (const char* name : {"BM_OwnCast", "BM_FacetToEnumerator", "BM_CommonBaseToEnumerator",
                           "BM_RegistrySubinterface"}) {
    if (const auto* f = find(name)) {
      std::printf("  %-28s %6.2f x virtual call, %.2f collector and %.2f heap allocations\n",
                  name, f->time / baseline->time, f->counters.at("collector/op"),
                  f->counters.at("heap/op"));
    }
  }
  std::printf("  own cast goal: at most 3 x; registry-made answer goal: 1 allocation\n");
  if (const auto* pair = find("BM_CountPairBaseline")) {
    std::printf("  (a reference added and released alone: %.2f x virtual call)\n",
                pair->time / baseline->time);
  }
  if (const auto* f = find("BM_ChainStep")) {
    std::printf("  %-28s %6.2f x virtual call, %.2f heap allocations (goal: 0)\n", "BM_ChainStep",
                f->time / baseline->time, f->counters.at("heap/op"));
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
