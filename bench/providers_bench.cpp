// Costs of the data providers against hand-written C++ in the same run.
// Evaluate of the prepared (parsed) condition "x < 5 and s = 'ab'" over
// 100000 fixture objects against the same two property reads done by hand
// (the object's lookup, QueryMemberByName, the getter) and the same
// comparisons (goal: at most 2 times per element; heap calls per Evaluate
// reported as "heap/eval", and beyond those the two reads themselves make
// through the object's lookup as "heap/eval-reads", goal none); a C++ lambda on the plain fields is in the run's table. A local
// Query of the condition over the objects and a walk of its result against
// std::copy_if with the hand-written reads (goal: at most 3 times). The
// bytes a 4,194,304-unit program holds after its first run per byte of
// its units ("bytes/unit-byte", goal at most 3). The goals are printed at
// the end as ratios.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/bench_baseline.h"
#include "core/bytecode_constant.h"
#include "core/startup_steps.h"
#include "enumerators/list_enumerator.h"
#include "enumerators/typed_enumerators.h"
#include "expressions/instruction_sink.h"
#include "expressions/prepared_sequence.h"
#include "interfaces/interface_test_support.h"
#include "interfaces/reflection_record.h"

namespace {

using Kestrum::Enumerator;
using Kestrum::Evaluator;
using Kestrum::Sequence;
using Processor::InterfaceRef;
using Processor::RefObject;
using Processor::ResultRef;
using Processor::Variant;

constexpr int64_t kElements = 100000;

// A fixture with two readable properties, x (TLong) and s (TString), whose
// lookup is made once and handed out counted, as a reflected object of a
// real class keeps its description.
class Fixture : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x55550070;
  int32_t x = 0;
  std::u16string s;
};

Variant* GetX(Variant* result, void* object) {
  *result = Variant(static_cast<Fixture*>(object)->x);
  return result;
}
Variant* GetS(Variant* result, void* object) {
  *result = Variant(static_cast<Fixture*>(object)->s.c_str());
  return result;
}
constexpr Processor::PropertyRecord kFixtureProperties[] = {
    {"s", 0x60000021, 0, Processor::TString, 0, &GetS, nullptr, 0},
    {"x", 0x60000022, 0, Processor::TLong, 0, &GetX, nullptr, 0},
};
constexpr Processor::InterfaceRecord kFixtureRecord = {kFixtureProperties, 2, nullptr, 0,
                                                       nullptr, 0, "Bench.Fixture"};

class FixtureObject final : public Fixture {
 public:
  InterfaceRef GetInterface(uint32_t id) override {
    if (id == Processor::kInterfaceLookupId) {
      if (!lookup_) {
        lookup_ = Processor::MakeRecordDescription(kInterfaceId, kFixtureRecord)->BindToObject(this);
      }
      return Processor::MakeInterfaceRef<Processor::InterfaceLookup>(lookup_.get());
    }
    return Processor::OwnCast<Fixture>(this, id);
  }
  Processor::MetaClass* GetMetaClass() const override { return Processor::MetaClassOf<Fixture>(); }

 private:
  ResultRef<Processor::InterfaceLookup> lookup_;
};

struct Fixtures {
  std::vector<ResultRef<Fixture>> objects;
  std::vector<ResultRef<RefObject>> roots;
};

const Fixtures& TheFixtures() {
  static const Fixtures fixtures = [] {
    Fixtures f;
    for (int64_t i = 0; i < kElements; i++) {
      auto object = ResultRef<Fixture>::Adopt(new FixtureObject());
      object->x = static_cast<int32_t>(i % 10);
      object->s = i % 3 == 0 ? u"ab" : u"abc";
      f.roots.push_back(ResultRef<RefObject>(static_cast<RefObject*>(object.get())));
      f.objects.push_back(std::move(object));
    }
    return f;
  }();
  return fixtures;
}

// The start-up's rows and a registry for the casts.
struct Setup {
  Setup() {
    Processor::StartupEnumeratorConstructor();
    Processor::StartupPreparedSequences();
  }
  Processor::testing::FakeRegistryScope registry;
};
Setup& TheSetup() {
  static Setup setup;
  return setup;
}

ResultRef<Sequence> Condition() {
  return Kestrum::PrepareSequenceText(Processor::String(u"x < 5 and s = 'ab'"));
}

// The condition written by hand over the same two reads (both made, as the
// program makes them) and the same comparisons.
bool HandWritten(RefObject* root, const Variant& five, const Variant& ab) {
  ResultRef<Processor::InterfaceLookup> lookup = Processor::QueryObject<Processor::InterfaceLookup>(root);
  ResultRef<Processor::RemoteProxyExtension2> x = Processor::QueryInterface<Processor::RemoteProxyExtension2>(
      Processor::MakeInterfaceRef(lookup->QueryMemberByName("x", false).get()));
  const Variant xValue = x->Get();
  ResultRef<Processor::RemoteProxyExtension2> s = Processor::QueryInterface<Processor::RemoteProxyExtension2>(
      Processor::MakeInterfaceRef(lookup->QueryMemberByName("s", false).get()));
  const Variant sValue = s->Get();
  return xValue < five && sValue == ab;
}

void BM_PreparedEvaluate(benchmark::State& state) {
  TheSetup();
  const Fixtures& fixtures = TheFixtures();
  ResultRef<Sequence> condition = Condition();
  ResultRef<Evaluator> evaluator =
      Processor::QueryInterface<Evaluator>(Processor::MakeInterfaceRef<Sequence>(condition.get()));
  // The heap calls of the two reads themselves (the lookup's member
  // answers), measured over the same objects, so that what the provider
  // adds shows apart.
  const Variant five(int32_t{5});
  const Variant ab(u"ab");
  const uint64_t readsBefore = bench::ThreadHeapCalls();
  int64_t matched = 0;
  for (const ResultRef<RefObject>& root : fixtures.roots) matched += HandWritten(root.get(), five, ab);
  const double readCalls = static_cast<double>(bench::ThreadHeapCalls() - readsBefore) / kElements;
  const uint64_t heapBefore = bench::ThreadHeapCalls();
  for (auto _ : state) {
    for (const ResultRef<RefObject>& root : fixtures.roots) matched += evaluator->Evaluate(root.get());
  }
  benchmark::DoNotOptimize(matched);
  const double evaluations = static_cast<double>(state.iterations()) * kElements;
  const double calls = static_cast<double>(bench::ThreadHeapCalls() - heapBefore) / evaluations;
  state.counters["heap/eval"] = calls;
  state.counters["heap/eval-reads"] = calls - readCalls;
  state.SetItemsProcessed(state.iterations() * kElements);
}

void BM_HandReads(benchmark::State& state) {
  TheSetup();
  const Fixtures& fixtures = TheFixtures();
  const Variant five(int32_t{5});
  const Variant ab(u"ab");
  int64_t matched = 0;
  const uint64_t heapBefore = bench::ThreadHeapCalls();
  for (auto _ : state) {
    for (const ResultRef<RefObject>& root : fixtures.roots) matched += HandWritten(root.get(), five, ab);
  }
  state.counters["heap/eval"] = static_cast<double>(bench::ThreadHeapCalls() - heapBefore) /
                                (static_cast<double>(state.iterations()) * kElements);
  benchmark::DoNotOptimize(matched);
  state.SetItemsProcessed(state.iterations() * kElements);
}

void BM_LambdaFields(benchmark::State& state) {
  const Fixtures& fixtures = TheFixtures();
  auto test = [](const Fixture& f) { return f.x < 5 && f.s == u"ab"; };
  int64_t matched = 0;
  for (auto _ : state) {
    for (const ResultRef<Fixture>& object : fixtures.objects) matched += test(*object);
  }
  benchmark::DoNotOptimize(matched);
  state.SetItemsProcessed(state.iterations() * kElements);
}

void BM_LocalQuery(benchmark::State& state) {
  TheSetup();
  const Fixtures& fixtures = TheFixtures();
  ResultRef<Sequence> condition = Condition();
  auto list = Kestrum::SortedListEnumerator<Kestrum::ObjectElements<Kestrum::AnyObject>>::Make(
      fixtures.roots);
  int64_t kept = 0;
  for (auto _ : state) {
    list->Reset();
    ResultRef<Enumerator> result = list->Query(Processor::MakeInterfaceRef<Sequence>(condition.get()));
    for (; result->IsValid(); result->Next()) benchmark::DoNotOptimize(result->Value()), kept++;
  }
  benchmark::DoNotOptimize(kept);
  state.SetItemsProcessed(state.iterations() * kElements);
}

void BM_CopyIf(benchmark::State& state) {
  TheSetup();
  const Fixtures& fixtures = TheFixtures();
  const Variant five(int32_t{5});
  const Variant ab(u"ab");
  std::vector<ResultRef<RefObject>> kept;
  for (auto _ : state) {
    kept.clear();
    std::copy_if(fixtures.roots.begin(), fixtures.roots.end(), std::back_inserter(kept),
                 [&](const ResultRef<RefObject>& root) { return HandWritten(root.get(), five, ab); });
    for (const ResultRef<RefObject>& object : kept) benchmark::DoNotOptimize(object.get());
  }
  state.SetItemsProcessed(state.iterations() * kElements);
}

// A sink that takes every instruction and keeps nothing.
class NullSink final : public Processor::InterfaceImpl<Kestrum::InstructionSink> {
 public:
  uint16_t GetFormat() override { return 0; }
  void Empty() override {}
  void Constant(const Variant&) override {}
  void Variable(const std::string&) override {}
  void And() override {}
  void Or() override {}
  void Not() override {}
  void Less() override {}
  void Greater() override {}
  void LessEqual() override {}
  void GreaterEqual() override {}
  void Equal() override {}
  void ToUpper() override {}
  void Contains() override {}
  void Match() override {}
  void MatchNoCase() override {}
  void StartsWith() override {}
  void EndsWith() override {}
};

// The heap bytes in use (glibc's count, under the bench's counting malloc).
size_t HeapInUse() { return mallinfo2().uordblks + mallinfo2().hblkhd; }

void BM_ProgramMemory(benchmark::State& state) {
  TheSetup();
  // Integer constants, each followed by Constant: a program of many units
  // with a constant for every few of them.
  std::vector<uint16_t> units = {Kestrum::kSelectorSetA};
  while (units.size() + 8 < Kestrum::kMaxProgramUnits) {
    Kestrum::EncodeIntegerConstant(units, static_cast<int64_t>(units.size() % 1000));
    units.push_back(0x101);
  }
  double ratio = 0;
  for (auto _ : state) {
    const size_t before = HeapInUse();
    ResultRef<Kestrum::PathRoverProgram> program =
        Kestrum::CreateExecutor(units.data(), units.size(), nullptr);
    auto sink = ResultRef<NullSink>::Adopt(new NullSink());
    program->AddSink(static_cast<RefObject*>(static_cast<Kestrum::InstructionSink*>(sink.get())));
    program->Run();
    ratio = static_cast<double>(HeapInUse() - before) / static_cast<double>(units.size() * 2);
  }
  state.counters["bytes/unit-byte"] = ratio;
  state.counters["units"] = static_cast<double>(units.size());
}

}  // namespace

BENCHMARK(BM_PreparedEvaluate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandReads)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LambdaFields)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocalQuery)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyIf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgramMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCH_GOAL({"Prepared Evaluate per element vs the same reads by hand", "BM_PreparedEvaluate",
            "BM_HandReads", 2.0, bench::Measure::kPerItem});
BENCH_GOAL({"Heap calls per prepared Evaluate beyond those of the property reads",
            "BM_PreparedEvaluate", nullptr, 0.01, bench::Measure::kCounter, "heap/eval-reads"});
BENCH_GOAL({"Local Query and walk vs std::copy_if with the reads by hand", "BM_LocalQuery",
            "BM_CopyIf", 3.0, bench::Measure::kPerItem});
BENCH_GOAL({"Bytes a 4M-unit program holds per byte of its units", "BM_ProgramMemory", nullptr,
            3.0, bench::Measure::kCounter, "bytes/unit-byte"});
