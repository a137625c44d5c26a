// Costs of the interface system's hot paths against a plain virtual call in
// the same run: a QueryInterface<I> cast on an object that has I (one and
// eight threads, each on an object of its own, sharing the metaclass
// singletons; and on one thread over a class that answers through
// GetInterface only), member lookup by id and by name in a record of 30 members,
// a late-bound invoke by id with two scalar arguments, which reports
// its heap calls per call (the goal is none), and the copy and clear
// of a TInterface Variant against those of a TLong one.
#include <benchmark/benchmark.h>

#include "bench/bench_baseline.h"
#include "interfaces/borrowed_interface.h"
#include "interfaces/interface_cast.h"
#include "interfaces/interface_description.h"
#include "interfaces/interface_variant.h"
#include "interfaces/interface_test_support.h"
#include "interfaces/member_info.h"
#include "interfaces/test_records.h"

namespace {

using namespace Processor;
using namespace Processor::testing;

void BM_VirtualCallBaseline(benchmark::State& state) { bench::VirtualCallBaseline(state); }
BENCHMARK(BM_VirtualCallBaseline)->Threads(1)->Threads(8);

// A TestThing whose count shares no cache line with what another thread
// reads or writes: the virtual RefObject part (and its count) is laid out
// after the interface parts, so padding goes on both sides of it.
struct TrailingPad {
  char bytes[128] = {};
};
// It names its parts (FindInterface) as the library's classes with a fixed
// list of interfaces do; AnsweringThing answers through GetInterface only.
class PaddedThing final : public TestDerived, public TestOther, public virtual TrailingPad {
 public:
  InterfaceRef GetInterface(uint32_t id) override {
    InterfaceRef answer = OwnCast<TestDerived>(this, id);
    if (answer.Empty()) answer = OwnCast<TestOther>(this, id);
    return answer;
  }
  void* FindInterface(uint32_t id) noexcept override {
    if (void* part = OwnFind<TestDerived>(this, id)) return part;
    return OwnFind<TestOther>(this, id);
  }
  int BaseValue() override { return 1; }
  int DerivedValue() override { return 2; }
  int OtherValue() override { return 3; }
  char padding[128] = {};
};
class AnsweringThing final : public TestDerived, public TestOther, public virtual TrailingPad {
 public:
  InterfaceRef GetInterface(uint32_t id) override {
    InterfaceRef answer = OwnCast<TestDerived>(this, id);
    if (answer.Empty()) answer = OwnCast<TestOther>(this, id);
    return answer;
  }
  int BaseValue() override { return 1; }
  int DerivedValue() override { return 2; }
  int OtherValue() override { return 3; }
  char padding[128] = {};
};

template <typename T>
void QueryInterfaceOf(benchmark::State& state) {
  auto thing = ResultRef<T>::Adopt(new T());
  InterfaceRef ref = MakeInterfaceRef<TestOther>(thing.get());
  for (auto _ : state) {
    ResultRef<TestBase> base = QueryInterface<TestBase>(ref);
    benchmark::DoNotOptimize(base.get());
  }
}
void BM_QueryInterface(benchmark::State& state) { QueryInterfaceOf<PaddedThing>(state); }
BENCHMARK(BM_QueryInterface)->Threads(1)->Threads(8);
void BM_QueryInterfaceThroughGetInterface(benchmark::State& state) {
  QueryInterfaceOf<AnsweringThing>(state);
}
BENCHMARK(BM_QueryInterfaceThroughGetInterface);
BENCH_GOAL({"a counted cast within 1.25x the reference pair it costs", "BM_QueryInterface/threads:1",
            "BM_AddRefReleasePair/threads:1", 1.25});
BENCH_GOAL({"casts flat on 8 threads", "BM_QueryInterface/threads:8", "BM_QueryInterface/threads:1", 1.5});
BENCH_GOAL({"a counted cast beyond its reference pair within 2 virtual calls", "BM_QueryInterface/threads:1",
            "BM_VirtualCallBaseline/threads:1", 2, bench::Measure::kTime, "heap/op",
            "BM_AddRefReleasePair/threads:1"});

// The uncounted cast from a held reference: to a base of the held
// interface (no reference at all), and to another interface of the same
// object (a counted query whose reference is dropped at once).
void BM_BorrowBase(benchmark::State& state) {
  auto thing = ResultRef<PaddedThing>::Adopt(new PaddedThing());
  const InterfaceRef ref = MakeInterfaceRef<TestDerived>(thing.get());
  for (auto _ : state) {
    Borrowed<TestBase> base = Borrow<TestBase>(ref);
    benchmark::DoNotOptimize(&*base);
  }
}
BENCHMARK(BM_BorrowBase)->Threads(1)->Threads(8);
BENCH_GOAL({"an uncounted cast within 3 virtual calls", "BM_BorrowBase/threads:1",
            "BM_VirtualCallBaseline/threads:1", 3});

void BM_BorrowOtherInterface(benchmark::State& state) {
  auto thing = ResultRef<PaddedThing>::Adopt(new PaddedThing());
  const InterfaceRef ref = MakeInterfaceRef<TestOther>(thing.get());
  for (auto _ : state) {
    Borrowed<TestBase> base = Borrow<TestBase>(ref);
    benchmark::DoNotOptimize(&*base);
  }
}
BENCHMARK(BM_BorrowOtherInterface);

// The two locked operations every counted cast result costs.
void BM_AddRefReleasePair(benchmark::State& state) {
  auto thing = ResultRef<PaddedThing>::Adopt(new PaddedThing());
  RefObject* base = thing.get();
  for (auto _ : state) {
    base->AddRef();
    base->Release();
  }
}
BENCHMARK(BM_AddRefReleasePair)->Threads(1)->Threads(8);

void BM_MetaClassInstance(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(InterfaceMetaClass<TestBase>::Instance());
}
BENCHMARK(BM_MetaClassInstance)->Threads(1)->Threads(8);

// 30 members: 20 methods and 10 properties, names sorted; the last method
// adds its two arguments.
Variant* Nothing(Variant* result, void*, const Variant*) { return result; }
Variant* AddTwo(Variant* result, void*, const Variant* arguments) {
  *result = Variant(arguments[0].ToLong() + arguments[1].ToLong());
  return result;
}
constexpr ParameterRecord kTwoLongs[] = {{"a", TLong, 0, 0, nullptr}, {"b", TLong, 0, 0, nullptr}};
constexpr MethodRecord kMethods[] = {
    {"Alpha", 101, TEmpty, 0, &Nothing, nullptr, 0},   {"Bravo", 102, TEmpty, 0, &Nothing, nullptr, 0},
    {"Charlie", 103, TEmpty, 0, &Nothing, nullptr, 0}, {"Delta", 104, TEmpty, 0, &Nothing, nullptr, 0},
    {"Echo", 105, TEmpty, 0, &Nothing, nullptr, 0},    {"Foxtrot", 106, TEmpty, 0, &Nothing, nullptr, 0},
    {"Golf", 107, TEmpty, 0, &Nothing, nullptr, 0},    {"Hotel", 108, TEmpty, 0, &Nothing, nullptr, 0},
    {"India", 109, TEmpty, 0, &Nothing, nullptr, 0},   {"Juliet", 110, TEmpty, 0, &Nothing, nullptr, 0},
    {"Kilo", 111, TEmpty, 0, &Nothing, nullptr, 0},    {"Lima", 112, TEmpty, 0, &Nothing, nullptr, 0},
    {"Mike", 113, TEmpty, 0, &Nothing, nullptr, 0},    {"November", 114, TEmpty, 0, &Nothing, nullptr, 0},
    {"Oscar", 115, TEmpty, 0, &Nothing, nullptr, 0},   {"Papa", 116, TEmpty, 0, &Nothing, nullptr, 0},
    {"Quebec", 117, TEmpty, 0, &Nothing, nullptr, 0},  {"Romeo", 118, TEmpty, 0, &Nothing, nullptr, 0},
    {"Sierra", 119, TEmpty, 0, &Nothing, nullptr, 0},  {"Tango", 120, TLong, 0, &AddTwo, kTwoLongs, 2},
};
Variant* GetNothing(Variant* result, void*) { return result; }
constexpr PropertyRecord kProperties[] = {
    {"Amber", 201, 0, TLong, 0, &GetNothing, nullptr, 0},
    {"Blue", 202, 0, TLong, 0, &GetNothing, nullptr, 0},
    {"Cyan", 203, 0, TLong, 0, &GetNothing, nullptr, 0},
    {"Green", 204, 0, TLong, 0, &GetNothing, nullptr, 0},
    {"Indigo", 205, 0, TLong, 0, &GetNothing, nullptr, 0},
    {"Lime", 206, 0, TLong, 0, &GetNothing, nullptr, 0},
    {"Navy", 207, 0, TLong, 0, &GetNothing, nullptr, 0},
    {"Olive", 208, 0, TLong, 0, &GetNothing, nullptr, 0},
    {"Red", 209, 0, TLong, 0, &GetNothing, nullptr, 0},
    {"Violet", 210, 0, TLong, 0, &GetNothing, nullptr, 0},
};
constexpr InterfaceRecord kThirty = {kProperties, 10, kMethods, 20, nullptr, 0, "Bench.Thirty"};
static_assert(RecordIsWellFormed(kThirty));

void BM_RecordSearchById(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(FindMethodById(kThirty, 119));
    benchmark::DoNotOptimize(FindPropertyById(kThirty, 209));
  }
}
BENCHMARK(BM_RecordSearchById);

void BM_RecordSearchByName(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(FindMethodByName(kThirty, "Sierra", false));
    benchmark::DoNotOptimize(FindPropertyByName(kThirty, "Red", false));
  }
}
BENCHMARK(BM_RecordSearchByName);

// Through the description: one member object made per successful lookup.
void BM_DescriptionLookupById(benchmark::State& state) {
  auto description = MakeRecordDescription(0x1234, kThirty);
  for (auto _ : state) benchmark::DoNotOptimize(description->QueryMemberById(119).get());
}
BENCHMARK(BM_DescriptionLookupById);

void BM_DescriptionLookupByName(benchmark::State& state) {
  auto description = MakeRecordDescription(0x1234, kThirty);
  for (auto _ : state) benchmark::DoNotOptimize(description->QueryMemberByName("Sierra", false).get());
}
BENCHMARK(BM_DescriptionLookupByName);

// Invokes `id` of `record` on a TestAccount with `count` arguments.
void InvokeById(benchmark::State& state, const InterfaceRecord& record, uint32_t id,
                const Variant* arguments, uint32_t count) {
  auto account = ResultRef<TestAccountObject>::Adopt(new TestAccountObject());
  TestAccount* face = account.get();
  Variant result;
  bench::HeapCallCounter heap(state);
  for (auto _ : state) {
    InvokeMethodById(record, face, id, arguments, count, result);
    benchmark::DoNotOptimize(result);
  }
}

void BM_InvokeByIdTwoScalars(benchmark::State& state) {
  const Variant arguments[] = {Variant(int32_t{1}), Variant(int32_t{2})};
  InvokeById(state, kAccountRecord, 0x8467fd44, arguments, 2);
}
BENCHMARK(BM_InvokeByIdTwoScalars);
BENCH_GOAL({"invoke by id, 2 scalars, within 8 virtual calls", "BM_InvokeByIdTwoScalars",
            "BM_VirtualCallBaseline/threads:1", 8});
BENCH_GOAL({"invoke by id, 2 scalars, no heap", "BM_InvokeByIdTwoScalars", nullptr, 0, bench::Measure::kCounter});

// Sum(a, b, c, d) over four TLong parameters, on a TestAccount.
Variant* SumHandler(Variant* result, void* object, const Variant* arguments) {
  auto* account = static_cast<TestAccount*>(object);
  account->total = arguments[0].ToLong() + arguments[1].ToLong() + arguments[2].ToLong() +
                   arguments[3].ToLong();
  *result = Variant(account->total);
  return result;
}
constexpr ParameterRecord kFourLongs[] = {
    {"a", TLong, 0, 0, nullptr}, {"b", TLong, 0, 0, nullptr},
    {"c", TLong, 0, 0, nullptr}, {"d", TLong, 0, 0, nullptr}};
constexpr MethodRecord kSumMethods[] = {
    {"Clear", 0x70000001, TEmpty, 0, &Nothing, nullptr, 0},
    {"Sum", 0x70000002, TLong, 0, &SumHandler, kFourLongs, 4},
};
constexpr InterfaceRecord kSumRecord = {nullptr, 0, kSumMethods, 2, nullptr, 0, "Bench.Sum"};
static_assert(RecordIsWellFormed(kSumRecord));

void BM_InvokeByIdFourScalars(benchmark::State& state) {
  const Variant arguments[] = {Variant(int32_t{1}), Variant(int32_t{2}), Variant(int32_t{3}),
                               Variant(int32_t{4})};
  InvokeById(state, kSumRecord, 0x70000002, arguments, 4);
}
BENCHMARK(BM_InvokeByIdFourScalars);
BENCH_GOAL({"invoke by id, 4 scalars, within 8 virtual calls", "BM_InvokeByIdFourScalars",
            "BM_VirtualCallBaseline/threads:1", 8});
BENCH_GOAL({"invoke by id, 4 scalars, no heap", "BM_InvokeByIdFourScalars", nullptr, 0,
            bench::Measure::kCounter});

// By name, the two-call way (find, then invoke by id), the one-call way,
// and the reflective road through the description's member objects, each
// with two scalar arguments on the 30-member record's last method.
void BM_FindThenInvokeById(benchmark::State& state) {
  const Variant arguments[] = {Variant(int32_t{1}), Variant(int32_t{2})};
  Variant result;
  bench::HeapCallCounter heap(state);
  for (auto _ : state) {
    const MethodRecord* method = FindMethodByName(kThirty, "Tango", false);
    InvokeMethodById(kThirty, nullptr, method->id, arguments, 2, result);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_FindThenInvokeById);
BENCH_GOAL({"find by name, then invoke by id, within 15 virtual calls", "BM_FindThenInvokeById",
            "BM_VirtualCallBaseline/threads:1", 15});

void BM_InvokeByName(benchmark::State& state) {
  const Variant arguments[] = {Variant(int32_t{1}), Variant(int32_t{2})};
  Variant result;
  bench::HeapCallCounter heap(state);
  for (auto _ : state) {
    InvokeMethodByName(kThirty, nullptr, "Tango", false, arguments, 2, result);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_InvokeByName);
BENCH_GOAL({"invoke by name in one call within 15 virtual calls", "BM_InvokeByName",
            "BM_VirtualCallBaseline/threads:1", 15});
BENCH_GOAL({"invoke by name, 2 scalars, no heap", "BM_InvokeByName", nullptr, 0, bench::Measure::kCounter});

// The reflective road: over a lookup bound to an object, the member object
// by name, its arguments found and set by name, the call.
void BM_InvokeReflective(benchmark::State& state) {
  auto description = MakeRecordDescription(TestAccount::kInterfaceId, kThirty);
  auto object = ResultRef<TestAccountObject>::Adopt(new TestAccountObject());
  ResultRef<InterfaceLookup> lookup = description->BindToObject(object.get());
  const Variant a(int32_t{1});
  const Variant b(int32_t{2});
  Variant result;
  bench::HeapCallCounter heap(state);
  for (auto _ : state) {
    ResultRef<MethodInvoker> invoker = QueryObject<MethodInvoker>(lookup->QueryMemberByName("Tango", false).get());
    invoker->FindArgument("a", false)->SetValue(a);
    invoker->FindArgument("b", false)->SetValue(b);
    invoker->Call(result);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_InvokeReflective);
BENCH_GOAL({"invoke by the reflective road within 60 virtual calls", "BM_InvokeReflective",
            "BM_VirtualCallBaseline/threads:1", 60});
BENCH_GOAL({"the reflective road within 60 invokes by id", "BM_InvokeReflective",
            "BM_InvokeByIdTwoScalars", 60});
BENCH_GOAL({"the reflective road, at most 1 heap call", "BM_InvokeReflective", nullptr, 1,
            bench::Measure::kCounter});

// Copying a Variant and clearing the copy: the scalar baseline, then an
// interface without owner (its holder recycled) and with one (a holder and
// a collector link made and dropped each time). "heap/op" counts the heap.
void CopyAndClear(benchmark::State& state, const Variant& source) {
  bench::HeapCallCounter heap(state);
  for (auto _ : state) {
    Variant copy(source);
    benchmark::DoNotOptimize(&copy);
    copy.Clear();
  }
}

void BM_VariantCopyClearLongBaseline(benchmark::State& state) {
  CopyAndClear(state, Variant(int32_t{42}));
}
BENCHMARK(BM_VariantCopyClearLongBaseline);
BENCH_GOAL({"scalar Variant copy, no heap", "BM_VariantCopyClearLongBaseline", nullptr, 0,
            bench::Measure::kCounter});

void BM_VariantCopyClearInterface(benchmark::State& state) {
  auto thing = ResultRef<TestThing>::Adopt(new TestThing());
  Variant source = MakeInterfaceVariant(MakeInterfaceRef<TestOther>(thing.get()));
  { Variant warm(source); }  // the first copy's holder is there to be reused
  CopyAndClear(state, source);
}
BENCHMARK(BM_VariantCopyClearInterface);
BENCH_GOAL({"interface Variant copy without owner, no heap", "BM_VariantCopyClearInterface", nullptr, 0,
            bench::Measure::kCounter});

void BM_VariantCopyClearOwnedInterface(benchmark::State& state) {
  auto thing = ResultRef<TestThing>::Adopt(new TestThing());
  auto owner = ResultRef<TestThing>::Adopt(new TestThing());
  Variant source = MakeInterfaceVariant(MakeInterfaceRef<TestOther>(thing.get()), owner.get());
  CopyAndClear(state, source);
}
BENCHMARK(BM_VariantCopyClearOwnedInterface);

}  // namespace
