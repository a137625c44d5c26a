// Costs of an enumerator's interface requests and of a chain walk against
// a plain virtual call in the same run: GetInterface of a facet-class
// enumerator for its own id and for "Kestrum.Enumerator", of a common-base
// enumerator for "Kestrum.Enumerator", and for an id that a registry
// sub-interface factory answers; each with its collector and heap
// allocations per request. The goals, printed at the end as ratios: the
// own cast within 3 times a virtual call; a registry-made answer costs one
// allocation (the object made); a chain walk allocates nothing per step.
// Then the typed results at N = 1e3, 1e5 and 1e6, against plain vector work
// on the same elements: walking a sorted result (through
// "Kestrum.Enumerator" and through the typed face) against copying Variants
// out of a vector, at most 3 times; Sort by a key then Slice(0, 99) and its
// walk against std::sort of the key values read once each and a copy of
// the first 100, at most 1.5 times; Query and Slice walks against
// std::copy_if and a range copy, at most 3 times. Walks are reported per
// element and sorts per n log2 n; neither may double from 1e3 to 1e6.
// Last the facets at N = 1e3 and 1e5, against the plain walk in the same
// run, each at most 1.5 times: a list walked through its registry-made
// "Kestrum.FastEnumeratorEx" (NextOne until the end marker) against its
// walk through "Kestrum.Enumerator"; N objects projected on two paths
// against two GetPropertyPath calls per object (with the paths read per
// element, 2); an EnumeratorObject<TLong> over TVariant values walked
// through TypedValue against the source's walk with ToLong. Beside them,
// without a ratio goal, a FastEnumeratorExAdaptor over a local fast facet
// standing in for a proxy, with the fast calls it makes per element (goal:
// exactly 1).
// Last the marshalled stream over the in-memory test channel: elements per
// second from a TypedEnumeratorMarshaller<TULong> on a pool thread to a
// stream-fed enumerator, against two plain threads moving the same items
// through the same channel (goal: at most 2 times); and a Reset of a
// stream-fed enumerator (Restart and drain) against a MessageQueue Send
// round trip (goal: at most 3 times).
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "bench/bench_baseline.h"
#include "core/message_queue.h"
#include "core/thread_message.h"
#include "enumerators/enumerator_factory.h"
#include "enumerators/fast_enumerator_adaptor.h"
#include "enumerators/stream_test_support.h"
#include "enumerators/generic_facets.h"
#include "enumerators/enumerator_test_support.h"
#include "enumerators/typed_test_support.h"
#include "interfaces/person_test_support.h"
#include "interfaces/property_path.h"
#include "interfaces/builtin_interfaces.h"
#include "interfaces/global_interface_registry.h"
#include "interfaces/interface_impl.h"
#include "interfaces/iteration_source.h"
#include "interfaces/registry_test_support.h"

namespace {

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

// Every other heap call of this thread so far. Counted at malloc (the
// program links bench/heap_counter.cpp), so that the calls of C code and of
// the sibling libraries count as well as operator new's; the collector's,
// which its library also makes through malloc, are counted apart above.
namespace {
uint64_t OtherHeapCalls() noexcept {
  return bench::ThreadHeapCalls() - g_collectorAllocations.load(std::memory_order_relaxed);
}
}  // namespace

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
  const uint64_t heap = OtherHeapCalls();
  const uint64_t collector = g_collectorAllocations.load();
  for (auto _ : state) {
    InterfaceRef answer = object->GetInterface(id);
    benchmark::DoNotOptimize(answer.Object());
  }
  state.counters["heap/op"] = benchmark::Counter(
      static_cast<double>(OtherHeapCalls() - heap), benchmark::Counter::kAvgIterations);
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
  const uint64_t heap = OtherHeapCalls();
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
      benchmark::Counter(static_cast<double>(OtherHeapCalls() - heap - remade),
                         benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ChainStep);


// ---- typed results ----

using Kestrum::Elements;
using Kestrum::ObjectElements;
using Kestrum::SortedListEnumerator;
using Kestrum::TypedEnumeratorBase;
using LongElements = Elements<TLong>;
using StringElements = Elements<TString>;
using Objects = ObjectElements<Kestrum::AnyObject>;

constexpr int64_t kSizes[] = {1000, 100000, 1000000};

// The elements of each size, made once per run.
template <typename E>
const std::vector<typename E::Native>& NativeItems(int64_t n);
template <>
const std::vector<int32_t>& NativeItems<LongElements>(int64_t n) {
  static std::map<int64_t, std::vector<int32_t>> made;
  auto& items = made[n];
  if (items.empty()) {
    for (int64_t i = 0; i < n; i++) items.push_back(static_cast<int32_t>((i * 7919) % n));
  }
  return items;
}
template <>
const std::vector<String>& NativeItems<StringElements>(int64_t n) {
  static std::map<int64_t, std::vector<String>> made;
  auto& items = made[n];
  if (items.empty()) {
    for (int64_t i = 0; i < n; i++) {
      items.push_back(String(u"element ") + String(std::to_string(i).c_str()));
    }
  }
  return items;
}

template <typename E>
std::vector<Variant> VariantsOf(const std::vector<typename E::Native>& items) {
  std::vector<Variant> values;
  values.reserve(items.size());
  for (const auto& item : items) values.push_back(E::ToVariant(item));
  return values;
}

// People whose Age is a TLong, in a scrambled order, made once per size.
struct PeopleFixture {
  std::vector<ResultRef<RefObject>> objects;
  std::vector<Variant> values;
};
const PeopleFixture& People(int64_t n) {
  static std::map<int64_t, PeopleFixture> made;
  PeopleFixture& people = made[n];
  if (people.objects.empty()) {
    for (int64_t i = 0; i < n; i++) {
      auto person = Processor::testing::TestPersonObject::Make(
          {}, Variant(static_cast<int32_t>((i * 7919) % n)));
      people.values.push_back(Processor::testing::PersonVariant(person));
      people.objects.emplace_back(person.get());
    }
  }
  return people;
}

// The enumerator walked through an opaque pointer, as a caller elsewhere
// holds it.
template <typename T>
T* Opaque(T* pointer) {
  T* volatile hidden = pointer;
  return hidden;
}

// Each walk is one pass of a function of its own (never inlined), so that
// an instruction count (callgrind --toggle-collect='*Pass*') sees the
// passes without the making of the elements.
void VectorPass(const std::vector<Variant>& values) __attribute__((noinline));
void VectorPass(const std::vector<Variant>& values) {
  for (const Variant& value : values) {
    Variant copy(value);
    benchmark::DoNotOptimize(copy);
  }
}

void EnumeratorPass(Kestrum::Enumerator* enumerator) __attribute__((noinline));
void EnumeratorPass(Kestrum::Enumerator* enumerator) {
  for (enumerator->Reset(); enumerator->IsValid(); enumerator->Next()) {
    Variant value = enumerator->Value();
    benchmark::DoNotOptimize(value);
  }
}

template <typename E>
__attribute__((noinline)) void TypedPass(Kestrum::TypedElement<E>* typed) {
  for (typed->Reset(); typed->IsValid(); typed->Next()) {
    auto value = typed->TypedValue();
    benchmark::DoNotOptimize(value);
  }
}

template <typename E>
void WalkVectorBaseline(benchmark::State& state) {
  const std::vector<Variant> values = VariantsOf<E>(NativeItems<E>(state.range(0)));
  for (auto _ : state) VectorPass(values);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <typename E>
void WalkEnumerator(benchmark::State& state) {
  auto list = SortedListEnumerator<E>::Make(NativeItems<E>(state.range(0)));
  Kestrum::Enumerator* enumerator = Opaque<Kestrum::Enumerator>(list.get());
  for (auto _ : state) EnumeratorPass(enumerator);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <typename E>
void WalkTypedFace(benchmark::State& state) {
  auto list = SortedListEnumerator<E>::Make(NativeItems<E>(state.range(0)));
  Kestrum::TypedElement<E>* typed = Opaque<Kestrum::TypedElement<E>>(list.get());
  for (auto _ : state) TypedPass<E>(typed);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

Variant AgeOf(const Variant& person) {
  ResultRef<InterfaceLookup> lookup = Processor::ToInterfaceLookup(person);
  return Processor::GetPropertyPath(lookup.get(), "Age");
}

void SortSliceBaseline(benchmark::State& state) {
  const PeopleFixture& people = People(state.range(0));
  for (auto _ : state) {
    std::vector<std::pair<Variant, uint32_t>> keyed;
    keyed.reserve(people.values.size());
    for (uint32_t i = 0; i < people.values.size(); i++) keyed.push_back({AgeOf(people.values[i]), i});
    std::sort(keyed.begin(), keyed.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Variant> first;
    for (size_t i = 0; i < 100 && i < keyed.size(); i++) first.push_back(people.values[keyed[i].second]);
    benchmark::DoNotOptimize(first.data());
  }
}

void SortSliceEnumerator(benchmark::State& state) {
  Kestrum::testing::SeamScope seams;
  const PeopleFixture& people = People(state.range(0));
  auto list = SortedListEnumerator<Objects>::Make(people.objects);
  const InterfaceRef fields = Kestrum::testing::KeysOf({{"Age", true}});
  for (auto _ : state) {
    auto sorted = Opaque<TypedEnumeratorBase<Objects>>(list.get())->MakeSort(fields);
    auto slice = sorted->MakeSlice(0, OptionalULong::Of(99), OptionalULong::None());
    std::vector<Variant> first;
    for (; slice->IsValid(); slice->Next()) first.push_back(slice->Value());
    benchmark::DoNotOptimize(first.data());
  }
}

bool Accept(RefObject* object) { return ((reinterpret_cast<uintptr_t>(object) >> 4) & 1) != 0; }

void QueryBaseline(benchmark::State& state) {
  const PeopleFixture& people = People(state.range(0));
  auto evaluator = Kestrum::testing::PredicateEvaluator::Make(&Accept);
  Kestrum::Evaluator* condition = Opaque<Kestrum::Evaluator>(evaluator.get());
  for (auto _ : state) {
    std::vector<Variant> matches;
    std::copy_if(people.values.begin(), people.values.end(), std::back_inserter(matches),
                 [&](const Variant& value) {
                   Processor::ObjectRef object = value.ToInterface();
                   return condition->Evaluate(object.get());
                 });
    benchmark::DoNotOptimize(matches.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void QueryEnumerator(benchmark::State& state) {
  const PeopleFixture& people = People(state.range(0));
  auto list = SortedListEnumerator<Objects>::Make(people.objects);
  auto evaluator = Kestrum::testing::PredicateEvaluator::Make(&Accept);
  const InterfaceRef where = Kestrum::testing::RefOf(evaluator);
  for (auto _ : state) {
    TypedEnumeratorBase<Objects>* source = Opaque<TypedEnumeratorBase<Objects>>(list.get());
    source->Reset();
    auto query = source->MakeQuery(where);
    std::vector<Variant> matches;
    for (; query->IsValid(); query->Next()) matches.push_back(query->Value());
    benchmark::DoNotOptimize(matches.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The slice rows cut the people of the query rows: a lazy slice is walked
// element by element through its source, so its cost is weighed against
// copying the same elements out of a vector. The TLong rows show, without a
// goal, what the walk costs beside copies that are a few instructions each.
void SliceBaseline(benchmark::State& state) {
  const std::vector<Variant>& values = People(state.range(0)).values;
  const size_t n = values.size();
  for (auto _ : state) {
    std::vector<Variant> cut(values.begin() + n / 4, values.begin() + 3 * n / 4);
    benchmark::DoNotOptimize(cut.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) / 2);
}

template <typename E>
void SliceEnumerator(benchmark::State& state) {
  auto list = [&] {
    if constexpr (std::is_same_v<E, Objects>) {
      return SortedListEnumerator<E>::Make(People(state.range(0)).objects);
    } else {
      return SortedListEnumerator<E>::Make(NativeItems<E>(state.range(0)));
    }
  }();
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    TypedEnumeratorBase<E>* source = Opaque<TypedEnumeratorBase<E>>(list.get());
    source->Reset();
    auto slice = source->MakeSlice(n / 4, OptionalULong::Of(3 * n / 4 - 1), OptionalULong::None());
    std::vector<Variant> cut;
    for (; slice->IsValid(); slice->Next()) cut.push_back(slice->Value());
    benchmark::DoNotOptimize(cut.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) / 2);
}

void SliceLongBaseline(benchmark::State& state) {
  const std::vector<Variant> values =
      VariantsOf<LongElements>(NativeItems<LongElements>(state.range(0)));
  const size_t n = values.size();
  for (auto _ : state) {
    std::vector<Variant> cut(values.begin() + n / 4, values.begin() + 3 * n / 4);
    benchmark::DoNotOptimize(cut.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) / 2);
}

struct TypedRow {
  const char* name;
  const char* baseline;
  void (*run)(benchmark::State&);
  double goal;
  bool perSort;  // reported per n log2 n instead of per element
};
const TypedRow kTypedRows[] = {
    {"walk/TLong/vector", nullptr, &WalkVectorBaseline<LongElements>, 0, false},
    {"walk/TLong/enumerator", "walk/TLong/vector", &WalkEnumerator<LongElements>, 2.5, false},
    {"walk/TLong/typed", "walk/TLong/vector", &WalkTypedFace<LongElements>, 2, false},
    {"walk/TString/vector", nullptr, &WalkVectorBaseline<StringElements>, 0, false},
    {"walk/TString/enumerator", "walk/TString/vector", &WalkEnumerator<StringElements>, 3, false},
    {"walk/TString/typed", "walk/TString/vector", &WalkTypedFace<StringElements>, 3, false},
    {"sort+slice/std::sort", nullptr, &SortSliceBaseline, 0, true},
    {"sort+slice/enumerator", "sort+slice/std::sort", &SortSliceEnumerator, 1.5, true},
    {"query/copy_if", nullptr, &QueryBaseline, 0, false},
    {"query/enumerator", "query/copy_if", &QueryEnumerator, 2, false},
    {"slice/range copy", nullptr, &SliceBaseline, 0, false},
    {"slice/enumerator", "slice/range copy", &SliceEnumerator<Objects>, 3, false},
    {"slice/TLong/range copy", nullptr, &SliceLongBaseline, 0, false},
    {"slice/TLong/enumerator", "slice/TLong/range copy", &SliceEnumerator<LongElements>, 0,
     false},
};

void RegisterTypedBenchmarks() {
  for (const TypedRow& row : kTypedRows) {
    auto* bench = benchmark::RegisterBenchmark(row.name, row.run);
    for (int64_t n : kSizes) bench->Arg(n);
    bench->Unit(benchmark::kMicrosecond);
  }
}

// ---- facets ----

constexpr int64_t kFacetSizes[] = {1000, 100000};

// The rows of the built-in table in the process-wide registry, once.
void RegisterBuiltinRowsOnce() {
  static const bool registered = [] {
    Processor::RegisterBuiltinInterfaces();
    return true;
  }();
  (void)registered;
}

using VariantElements = Elements<TVariant>;

template <typename F>
ResultRef<F> RegistryFacet(Enumerator* owner) {
  RegisterBuiltinRowsOnce();
  RefObject* root = owner;
  return InterfaceCast<F>(GetProcessInterfaceRegistry()->CreateSubinterface(
      F::kInterfaceId, Enumerator::kInterfaceId, root));
}

void FastWalkBaseline(benchmark::State& state) {
  auto list = SortedListEnumerator<LongElements>::Make(NativeItems<LongElements>(state.range(0)));
  Enumerator* enumerator = Opaque<Enumerator>(list.get());
  for (auto _ : state) {
    for (enumerator->Reset(); enumerator->IsValid(); enumerator->Next()) {
      Variant value = enumerator->Value();
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void FastWalk(benchmark::State& state) {
  auto list = SortedListEnumerator<LongElements>::Make(NativeItems<LongElements>(state.range(0)));
  ResultRef<Kestrum::FastEnumeratorEx> fast =
      RegistryFacet<Kestrum::FastEnumeratorEx>(Opaque<Enumerator>(list.get()));
  Kestrum::FastEnumeratorEx* facet = Opaque(fast.get());
  // One Variant made and let go per element, as the walk it is weighed
  // against does.
  for (auto _ : state) {
    Variant first = facet->ResetFast();
    bool more = !Kestrum::IsFastEnumeratorEndMarker(first);
    benchmark::DoNotOptimize(first);
    while (more) {
      Variant value = facet->NextOne();
      more = !Kestrum::IsFastEnumeratorEndMarker(value);
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Stands for the client proxy of a fast facet held elsewhere: forwards to
// a local one and counts the calls that would cross the connection.
class CountingFastEx final : public Kestrum::testing::EmptyEnumeratorOf<Kestrum::FastEnumeratorEx> {
 public:
  explicit CountingFastEx(Kestrum::FastEnumeratorEx* inner) : inner_(inner) {}
  Variant CurrentOne() override {
    calls++;
    return inner_->CurrentOne();
  }
  Variant NextOne() override {
    calls++;
    return inner_->NextOne();
  }
  Variant ResetFast() override {
    resets++;
    return inner_->ResetFast();
  }
  uint64_t calls = 0;
  uint64_t resets = 0;

 private:
  Kestrum::FastEnumeratorEx* inner_;
};

void FastAdaptorWalk(benchmark::State& state) {
  auto list = SortedListEnumerator<LongElements>::Make(NativeItems<LongElements>(state.range(0)));
  ResultRef<Kestrum::FastEnumeratorEx> fast =
      RegistryFacet<Kestrum::FastEnumeratorEx>(Opaque<Enumerator>(list.get()));
  auto proxy = ResultRef<CountingFastEx>::Adopt(new CountingFastEx(fast.get()));
  ResultRef<Enumerator> adaptor = Kestrum::FastEnumeratorExAdaptor::Make(proxy.get());
  Enumerator* enumerator = Opaque<Enumerator>(adaptor.get());
  for (auto _ : state) {
    for (enumerator->Reset(); enumerator->IsValid(); enumerator->Next()) {
      Variant value = enumerator->Value();
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["fast calls/element"] =
      static_cast<double>(proxy->calls) / static_cast<double>(state.iterations() * state.range(0));
}

// The people of the sort rows with a Name as well as an Age.
const std::vector<ResultRef<RefObject>>& NamedPeople(int64_t n) {
  static std::map<int64_t, std::vector<ResultRef<RefObject>>> made;
  auto& people = made[n];
  if (people.empty()) {
    for (int64_t i = 0; i < n; i++) {
      people.emplace_back(Processor::testing::TestPersonObject::Make(
                              "person " + std::to_string(i), Variant(static_cast<int32_t>(i)))
                              .get());
    }
  }
  return people;
}

uint64_t ReadsOf(const std::vector<ResultRef<RefObject>>& people) {
  uint64_t reads = 0;
  for (const auto& person : people) {
    reads += static_cast<uint64_t>(dynamic_cast<Processor::testing::TestPerson*>(person.get())->reads);
  }
  return reads;
}

void ProjectBaseline(benchmark::State& state) {
  const auto& people = NamedPeople(state.range(0));
  for (auto _ : state) {
    for (const auto& person : people) {
      ResultRef<InterfaceLookup> lookup =
          Processor::ToInterfaceLookup(MakeInterfaceVariant(MakeInterfaceRef(person.get())));
      Variant name = Processor::GetPropertyPath(lookup.get(), "Name");
      Variant age = Processor::GetPropertyPath(lookup.get(), "Age");
      benchmark::DoNotOptimize(name);
      benchmark::DoNotOptimize(age);
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void ProjectWalk(benchmark::State& state) {
  RegisterBuiltinRowsOnce();
  Kestrum::testing::SeamScope seams;
  const auto& people = NamedPeople(state.range(0));
  auto list = SortedListEnumerator<Objects>::Make(people);
  const InterfaceRef fields = Kestrum::testing::PathsOf({"Name", "Age"});
  const uint64_t readsBefore = ReadsOf(people);
  for (auto _ : state) {
    Kestrum::EnumeratorProjector* source = Opaque<Kestrum::EnumeratorProjector>(list.get());
    list->Reset();
    ResultRef<Enumerator> projected = source->Project(fields);
    for (; projected->IsValid(); projected->Next()) {
      Variant value = projected->Value();
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["path reads/element"] =
      static_cast<double>(ReadsOf(people) - readsBefore) /
      static_cast<double>(state.iterations() * state.range(0));
}

const std::vector<Variant>& LongVariants(int64_t n) {
  static std::map<int64_t, std::vector<Variant>> made;
  auto& values = made[n];
  if (values.empty()) values = VariantsOf<LongElements>(NativeItems<LongElements>(n));
  return values;
}

void ToLongPass(Enumerator* enumerator) __attribute__((noinline));
void ToLongPass(Enumerator* enumerator) {
  int64_t sum = 0;
  for (enumerator->Reset(); enumerator->IsValid(); enumerator->Next()) {
    sum += enumerator->Value().ToLong();
  }
  benchmark::DoNotOptimize(sum);
}

void TypedLongPass(Kestrum::TypedElement<LongElements>* face) __attribute__((noinline));
void TypedLongPass(Kestrum::TypedElement<LongElements>* face) {
  int64_t sum = 0;
  for (face->Reset(); face->IsValid(); face->Next()) sum += face->TypedValue();
  benchmark::DoNotOptimize(sum);
}

void TypedObjectBaseline(benchmark::State& state) {
  auto source = SortedListEnumerator<VariantElements>::Make(LongVariants(state.range(0)));
  Enumerator* enumerator = Opaque<Enumerator>(source.get());
  for (auto _ : state) ToLongPass(enumerator);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void TypedObjectWalk(benchmark::State& state) {
  auto source = SortedListEnumerator<VariantElements>::Make(LongVariants(state.range(0)));
  ResultRef<TypedEnumeratorBase<LongElements>> typed =
      Kestrum::CreateEnumeratorObject<LongElements>(Opaque<Enumerator>(source.get()));
  Kestrum::TypedElement<LongElements>* face = Opaque<Kestrum::TypedElement<LongElements>>(typed.get());
  for (auto _ : state) TypedLongPass(face);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

struct FacetRow {
  const char* name;
  const char* baseline;
  void (*run)(benchmark::State&);
  double goal;
  const char* counter;  // printed per element when set
};
const FacetRow kFacetRows[] = {
    {"fast/walk through Enumerator", nullptr, &FastWalkBaseline, 0, nullptr},
    {"fast/walk through FastEnumeratorEx", "fast/walk through Enumerator", &FastWalk, 1.5, nullptr},
    {"fast/adaptor over a fast facet", "fast/walk through FastEnumeratorEx", &FastAdaptorWalk, 0,
     "fast calls/element"},
    {"project/GetPropertyPath x2", nullptr, &ProjectBaseline, 0, nullptr},
    {"project/two paths", "project/GetPropertyPath x2", &ProjectWalk, 1.5, "path reads/element"},
    {"object/TVariant source with ToLong", nullptr, &TypedObjectBaseline, 0, nullptr},
    {"object/EnumeratorObject<TLong> TypedValue", "object/TVariant source with ToLong",
     &TypedObjectWalk, 1.5, nullptr},
};

void RegisterFacetBenchmarks() {
  for (const FacetRow& row : kFacetRows) {
    auto* bench = benchmark::RegisterBenchmark(row.name, row.run);
    for (int64_t n : kFacetSizes) bench->Arg(n);
    bench->Unit(benchmark::kMicrosecond);
  }
}

void PrintFacetGoals(const bench::RatioReporter& reporter) {
  std::printf("\nFacets (time per element against the row named beside it):\n");
  for (const FacetRow& row : kFacetRows) {
    if (row.baseline == nullptr) continue;
    for (int64_t n : kFacetSizes) {
      const std::string suffix = "/" + std::to_string(n);
      const double time = reporter.Time(row.name + suffix);
      const double base = reporter.Time(row.baseline + suffix);
      if (time <= 0 || base <= 0) continue;
      char goal[32] = "no goal";
      if (row.goal > 0) std::snprintf(goal, sizeof goal, "goal: at most %.1f", row.goal);
      std::printf("  %-42s n=%-7lld %6.3f ns  %5.2f x %s (%s)", row.name,
                  static_cast<long long>(n), time * 1000.0 / static_cast<double>(n), time / base,
                  row.baseline, goal);
      if (row.counter != nullptr) {
        std::printf(", %s %.3f", row.counter, reporter.Counter(row.name + suffix, row.counter));
      }
      std::printf("\n");
    }
  }
  std::printf("  fast calls/element goal: exactly 1; path reads/element: 2 (each path once)\n");
}

void PrintGoals(const bench::RatioReporter& reporter) {
  const double baseline = reporter.Time("BM_VirtualCallBaseline");
  if (baseline <= 0) return;
  std::printf("\nGoals (against a virtual call of %.2f ns):\n", baseline);
  for (const char* name : {"BM_OwnCast", "BM_FacetToEnumerator", "BM_CommonBaseToEnumerator",
                           "BM_RegistrySubinterface"}) {
    if (const double time = reporter.Time(name); time > 0) {
      std::printf("  %-28s %6.2f x virtual call, %.2f collector and %.2f heap allocations\n",
                  name, time / baseline, reporter.Counter(name, "collector/op"),
                  reporter.Counter(name, "heap/op"));
    }
  }
  std::printf("  own cast goal: at most 3 x; registry-made answer goal: 1 allocation\n");
  if (const double pair = reporter.Time("BM_CountPairBaseline"); pair > 0) {
    std::printf("  (a reference added and released alone: %.2f x virtual call)\n",
                pair / baseline);
  }
  if (const double step = reporter.Time("BM_ChainStep"); step > 0) {
    std::printf("  %-28s %6.2f x virtual call, %.2f heap allocations (goal: 0)\n", "BM_ChainStep",
                step / baseline, reporter.Counter("BM_ChainStep", "heap/op"));
  }
  std::printf("\nTyped results (time per element, per n log2 n for sorts):\n");
  for (const TypedRow& row : kTypedRows) {
    if (row.baseline == nullptr) continue;
    double first = 0;
    for (int64_t n : kSizes) {
      const std::string suffix = "/" + std::to_string(n);
      const double time = reporter.Time(row.name + suffix);
      const double base = reporter.Time(row.baseline + suffix);
      if (time <= 0 || base <= 0) continue;
      const double scale =
          row.perSort ? static_cast<double>(n) * std::log2(static_cast<double>(n)) : n;
      const double per = time * 1000.0 / scale;  // ns, the rows run in microseconds
      if (first == 0) first = per;
      char goal[32] = "no goal";
      if (row.goal > 0) std::snprintf(goal, sizeof goal, "goal: at most %.1f", row.goal);
      std::printf("  %-26s n=%-8lld %8.3f ns  %5.2f x baseline (%s)  %4.2f x n=1e3\n", row.name,
                  static_cast<long long>(n), per, time / base, goal, per / first);
    }
  }
  std::printf("  growth goal: below 2 x from n=1e3 to n=1e6\n");
  PrintFacetGoals(reporter);
}

constexpr int64_t kStreamItems = 10000;
using StreamULongs = Kestrum::StreamTypedEnumerator<Kestrum::Elements<Processor::TULong>>;

// A fresh stream-fed enumerator per run, walked to its end: the producer's
// start, every item and the end of the pass.
void BM_StreamFedWalk(benchmark::State& state) {
  Kestrum::testing::ChannelSeamScope seam(256);
  std::vector<uint32_t> items(kStreamItems);
  for (int64_t i = 0; i < kStreamItems; i++) items[i] = static_cast<uint32_t>(i);
  auto list = Kestrum::testing::ListOf<Kestrum::Elements<Processor::TULong>>(items);
  Processor::RefObject* root = static_cast<Kestrum::Enumerator*>(list.get());
  uint64_t sum = 0;
  for (auto _ : state) {
    // A finished marshaller stays finished, and its first pass starts where
    // the source stands: each run takes a new one over the rewound list.
    list->Reset();
    Processor::InterfaceRef marshaller =
        root->GetInterface(Kestrum::EnumeratorMarshaller::kInterfaceId);
    auto stream = Processor::ResultRef<StreamULongs>::Adopt(
        new StreamULongs(static_cast<Kestrum::EnumeratorMarshaller*>(marshaller.Object())));
    int64_t count = 0;
    for (; stream->IsValid(); stream->Next(), count++) sum += stream->TypedValue();
    if (count != kStreamItems) {
      state.SkipWithError("the walk lost elements");
      break;
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kStreamItems);
}
BENCHMARK(BM_StreamFedWalk)->UseRealTime();

// The same items through the same channel between two plain threads.
void BM_ChannelThreadsBaseline(benchmark::State& state) {
  using Kestrum::testing::Channel;
  uint64_t sum = 0;
  for (auto _ : state) {
    auto channel = std::make_shared<Channel>(256);
    std::thread writer([&] {
      for (int64_t i = 0; i < kStreamItems; i++) {
        channel->Push({Channel::kItem, Processor::Variant(static_cast<uint32_t>(i)), 0});
      }
      channel->Push({Channel::kEnd, {}, 0});
    });
    Channel::Entry entry;
    while (channel->Pop(entry) && entry.kind == Channel::kItem) sum += entry.value.ToULong();
    writer.join();
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kStreamItems);
}
BENCHMARK(BM_ChannelThreadsBaseline)->UseRealTime();

// Reset of a running stream-fed enumerator over one element.
void BM_StreamFedReset(benchmark::State& state) {
  Kestrum::testing::ChannelSeamScope seam(256);
  auto list = Kestrum::testing::ListOf<Kestrum::Elements<Processor::TULong>>({7});
  Processor::InterfaceRef marshaller = static_cast<Processor::RefObject*>(
      static_cast<Kestrum::Enumerator*>(list.get()))->GetInterface(
      Kestrum::EnumeratorMarshaller::kInterfaceId);
  auto stream = Processor::ResultRef<StreamULongs>::Adopt(
      new StreamULongs(static_cast<Kestrum::EnumeratorMarshaller*>(marshaller.Object())));
  if (!stream->IsValid()) state.SkipWithError("no element");
  for (auto _ : state) stream->Reset();
}
BENCHMARK(BM_StreamFedReset)->UseRealTime();

uint32_t EchoPlusOne(uint32_t argument) { return argument + 1; }

// A Send from the benchmark thread to a queue pumped by a worker.
void BM_MessageQueueSendBaseline(benchmark::State& state) {
  auto queue = Processor::ResultRef<Processor::MessageQueue>::Adopt(new Processor::MessageQueue);
  Processor::ThreadMessage pump(queue.get());
  if (!pump.StartPump()) {
    state.SkipWithError("no pump thread");
    return;
  }
  uint32_t value = 0;
  for (auto _ : state) value = queue->Send(&EchoPlusOne, value);
  benchmark::DoNotOptimize(value);
  pump.Stop(INFINITE);
}
BENCHMARK(BM_MessageQueueSendBaseline)->UseRealTime();

void PrintStreamGoals(const bench::RatioReporter& reporter) {
  std::printf("\nMarshalled stream (test channel):\n");
  reporter.PrintRatio("stream-fed walk per element", "BM_StreamFedWalk/real_time",
                      "BM_ChannelThreadsBaseline/real_time", 2.0);
  reporter.PrintRatio("stream-fed Reset", "BM_StreamFedReset/real_time",
                      "BM_MessageQueueSendBaseline/real_time", 3.0);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RegisterTypedBenchmarks();
  RegisterFacetBenchmarks();
  // Wall-clock time, so that the ratios stay comparable with those taken so far.
  bench::RatioReporter reporter(bench::RatioReporter::Clock::kReal);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintGoals(reporter);
  PrintStreamGoals(reporter);
  benchmark::Shutdown();
  return 0;
}
