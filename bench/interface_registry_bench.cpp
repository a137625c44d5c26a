// Costs of the interface registry's hot paths against two baselines in the
// same run (a plain virtual call, an uncontended atomic increment, and a
// reference added and released on an object all threads share):
// GetInterfaceRegistry, the registry's QueryInterface for a registered
// sub-interface, and GetDescription of a registered interface, each on one
// and on eight threads. The goal: the per-operation cost on eight readers is
// at most twice the single-threaded cost (no exclusive lock on lookups).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/bench_baseline.h"
#include "interfaces/global_interface_registry.h"
#include "interfaces/registry_test_support.h"

namespace {

using namespace Processor;
using namespace Processor::testing;

constexpr uint32_t kParent = 0x61000001;
constexpr uint32_t kSub = 0x61000002;

void BM_VirtualCallBaseline(benchmark::State& state) { bench::VirtualCallBaseline(state); }
BENCHMARK(BM_VirtualCallBaseline)->Threads(1)->Threads(8);

void BM_AtomicIncrementBaseline(benchmark::State& state) { bench::AtomicIncrementBaseline(state); }
BENCHMARK(BM_AtomicIncrementBaseline)->Threads(1)->Threads(8);

// What every counted answer costs at least: one reference added and
// released on an object that all threads share (the registry, a
// description, a factory).
void BM_SharedCountBaseline(benchmark::State& state) {
  static TestThing* shared = new TestThing();
  for (auto _ : state) {
    ResultRef<TestThing> ref(shared);
    benchmark::DoNotOptimize(ref.get());
  }
}
BENCHMARK(BM_SharedCountBaseline)->Threads(1)->Threads(8)->UseRealTime();

// What a factory's answer costs at least: one new counted object made and
// let go (the collector's allocator).
void BM_NewObjectBaseline(benchmark::State& state) {
  for (auto _ : state) {
    auto made = ResultRef<TestOther>::Adopt(new SubThing(1));
    benchmark::DoNotOptimize(made.get());
  }
}
BENCHMARK(BM_NewObjectBaseline)->Threads(1)->Threads(8)->UseRealTime();

// Makes a sub-interface object per call and keeps no count of its own, so
// that only the registry's work is shared between threads.
class PlainFactory final : public SubinterfaceFactory {
 public:
  InterfaceRef Create(RefObject*) override {
    auto sub = ResultRef<TestOther>::Adopt(new SubThing(1));
    return InterfaceRef::Adopt(sub.Detach(), MetaClassOf<TestOther>());
  }
};

// The process-wide registry, filled once: a described interface and a
// sub-interface of it.
GlobalInterfaceRegistry* Filled() {
  static GlobalInterfaceRegistry* registry = [] {
    ResultRef<GlobalInterfaceRegistry> r = GetProcessInterfaceRegistry();
    r->RegisterInterface(kParent, nullptr, 0, AccountDescription(kParent).get());
    auto factory = ResultRef<PlainFactory>::Adopt(new PlainFactory());
    r->RegisterSubinterface(kSub, kParent, factory.get(), nullptr);
    return r.get();  // the holder keeps it
  }();
  return registry;
}

void BM_GetInterfaceRegistry(benchmark::State& state) {
  Filled();
  for (auto _ : state) {
    ResultRef<InterfaceRegistryAccess> registry = GetInterfaceRegistry();
    benchmark::DoNotOptimize(registry.get());
  }
}
BENCHMARK(BM_GetInterfaceRegistry)->Threads(1)->Threads(8)->UseRealTime();
BENCH_GOAL({"GetInterfaceRegistry: 8 readers within 2x of one", "BM_GetInterfaceRegistry/real_time/threads:8",
            "BM_GetInterfaceRegistry/real_time/threads:1", 2});

void BM_QueryRegisteredSubinterface(benchmark::State& state) {
  GlobalInterfaceRegistry* registry = Filled();
  auto thing = ResultRef<TestThing>::Adopt(new TestThing());
  for (auto _ : state) {
    InterfaceRef answer = registry->QueryInterface(kSub, kParent, thing.get());
    benchmark::DoNotOptimize(answer.Object());
  }
}
BENCHMARK(BM_QueryRegisteredSubinterface)->Threads(1)->Threads(8)->UseRealTime();
BENCH_GOAL({"QueryRegisteredSubinterface: 8 readers within 2x of one", "BM_QueryRegisteredSubinterface/real_time/threads:8",
            "BM_QueryRegisteredSubinterface/real_time/threads:1", 2});

void BM_GetDescriptionRegistered(benchmark::State& state) {
  GlobalInterfaceRegistry* registry = Filled();
  for (auto _ : state) {
    ResultRef<InterfaceDescription> description = registry->GetDescription(kParent);
    benchmark::DoNotOptimize(description.get());
  }
}
BENCHMARK(BM_GetDescriptionRegistered)->Threads(1)->Threads(8)->UseRealTime();
BENCH_GOAL({"GetDescriptionRegistered: 8 readers within 2x of one", "BM_GetDescriptionRegistered/real_time/threads:8",
            "BM_GetDescriptionRegistered/real_time/threads:1", 2});

// GetDescriptionByName in a registry of range(0) interfaces, each with a
// name of its own, asking for the last one registered: the cost should not
// grow with the registry.
class NamedRegistry {
 public:
  explicit NamedRegistry(size_t count) : registry_(NewGlobalRegistry()) {
    names_.reserve(count);
    records_.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      names_.push_back("Bench.Interface" + std::to_string(i));
      records_.push_back(InterfaceRecord{nullptr, 0, nullptr, 0, nullptr, 0, names_.back().c_str()});
      const auto id = static_cast<uint32_t>(0x62000000 + i);
      registry_->RegisterInterface(id, nullptr, 0, MakeRecordDescription(id, records_.back()).get());
    }
  }
  GlobalInterfaceRegistry* Registry() const noexcept { return registry_.get(); }
  const std::string& Last() const { return names_.back(); }

 private:
  ResultRef<GlobalInterfaceRegistry> registry_;
  std::vector<std::string> names_;
  std::vector<InterfaceRecord> records_;
};

void BM_GetDescriptionByName(benchmark::State& state) {
  NamedRegistry named(static_cast<size_t>(state.range(0)));
  const std::string wanted = named.Last();
  for (auto _ : state) {
    ResultRef<InterfaceDescription> found = named.Registry()->GetDescriptionByName(wanted);
    benchmark::DoNotOptimize(found.get());
  }
}
BENCHMARK(BM_GetDescriptionByName)->Arg(10)->Arg(1000)->Arg(100000);
BENCH_GOAL({"GetDescriptionByName over 1,000 interfaces within 2x of 10", "BM_GetDescriptionByName/1000",
            "BM_GetDescriptionByName/10", 2});
BENCH_GOAL({"GetDescriptionByName over 100,000 interfaces within 2x of 10",
            "BM_GetDescriptionByName/100000", "BM_GetDescriptionByName/10", 2});

}  // namespace


