// The Global family's typed proxies against the calls they stand for:
// "Kestrum.ObjectInfo" IsMemberOf("Kestrum.Global") through ObjectInfoProxy
// in this process once its direct dispatch handle is captured (goal: within
// 4 times the call on the local object), and through the handler table
// into the served table's handler as a call from another process takes it
// on this side (reported). Heap calls per call are counted at malloc
// ("heap/op"): the request and the reply. The GlobalIsMemberOf invoker
// decoding a request whose obj is a TString of 16 units and of 4 KiB,
// against a memcpy of the request (goal at 4 KiB: within 2 times).
//
// The enumerator family: one element of a served list of 1e4 through
// EnumeratorProxy (IsValid, Value, Next: three calls) and through the fast
// adaptor over FastEnumeratorExProxy (NextOne: one call), with the handle
// (type 0) and through the table (type 2), against the same walks of the
// local list (goal: the fast walk at type 0 within 8 times its local walk,
// one heap call per element, the reply). Decoding Sequence.Variable with a
// 16-byte name and a 4 KiB TString, and Marshal with 4 KiB of client data,
// against a memcpy of the request (goal: within 2 times).
//
// Objects as values: `<` of two TInterface values whose objects implement
// ComparableObject on the serving side of the loopback at marshaller type
// 2 (one CompareWith request per comparison), against the same on local
// objects (reported); ToLong of an object with 3 and 30 readable default
// properties through ObjectValueConverter (the wanted member last, so every
// call walks them all; goal: time per member within 1.5 times from 3 to 30,
// heap calls per call reported); the interface factory's
// CreateInstanceByName row decoding a 16-byte name and a 4 KiB TString,
// against a memcpy of the request (goal: within 2 times).
//
// The collection and export families: Contains of a 16-unit TString in a
// served collection of 16 entries through CollectionProxy over the
// loopback at marshaller types 0 and 2, against Contains on the local
// collection (goal at type 0: within 3 times; type 2 reported); a walk of
// 1e4 pairs from GetPairsEnumerator at type 2, calls per element reported
// (skipped while the factory's adapter route has no "Kestrum.Enumerator"
// proxy to walk); the decoding of Add with two 4 KiB TStrings and of
// CreateExportInterfaceInfo against a memcpy of the request (goal: within
// 2 times).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_baseline.h"
#include "bench/served_target_bench_support.h"
#include "boundary/fast_reply.h"
#include "collections/collection_impl.h"
#include "enumerators/enumerator_test_support.h"
#include "global/export_members.h"
#include "interfaces/interface_impl.h"
#include "proxies/collection_proxies.h"
#include "remoting/loopback_fixture_test_support.h"
#include "remoting/remote_releases.h"
#include "contexts/instance_constructor.h"
#include "core/startup_steps.h"
#include "enumerators/element_types.h"
#include "enumerators/fast_enumerator_adaptor.h"
#include "enumerators/generic_facets.h"
#include "enumerators/list_enumerator.h"
#include "expressions/expression_members.h"
#include "boundary/object_ids.h"
#include "bus/raw_stream.h"
#include "proxies/enumerator_proxies.h"
#include "interfaces/builtin_interfaces.h"
#include "interfaces/interface_variant.h"
#include "interfaces/value_conversion.h"
#include "global/global_members.h"
#include "global/logon.h"
#include "global/object_info.h"
#include "kesthub/kesthub.h"
#include "proxies/global_proxies.h"
#include "remoting/remote_test_objects.h"
#include "remoting/remoting_test_support.h"

namespace {

using namespace Processor;

using bench::Own;
using bench::ServedTarget;

struct Served {
  Served() {
    table = testing::FreshServedTable();
    bench::ServedHandler() = &testing::HandlerOf(table);
    logon = Kestrum::CreateLogon(String(u"u"), String(u"p"));
    info = ResultRef<Kestrum::ObjectInfo>::Adopt(new Kestrum::ObjectInfoImpl(logon.get()));
    infoId = table->Register(MakeInterfaceRef<Kestrum::ObjectInfo>(info.get()));
    global = GetGlobalObject();
    isMemberOf = Kestrum::CreateGlobalService<Kestrum::GlobalIsMemberOfImpl>(global.get());
  }
  ResultRef<ObjectTable> table;
  ResultRef<Kestrum::Logon> logon;
  ResultRef<Kestrum::ObjectInfo> info;
  ObjectTableId infoId{};
  ResultRef<Global> global;
  ResultRef<Kestrum::GlobalIsMemberOfImpl> isMemberOf;
};

Served& TheServed() {
  static Served* served = new Served();
  return *served;
}

const std::string kName = "Kestrum.Global";

void BM_LocalIsMemberOf(benchmark::State& state) {
  Kestrum::ObjectInfo* info = TheServed().info.get();
  bench::HeapCallCounter heap(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(info);
    benchmark::DoNotOptimize(info->IsMemberOf(kName));
  }
}
BENCHMARK(BM_LocalIsMemberOf);

void BM_ProxyIsMemberOfInThisProcess(benchmark::State& state) {
  Served& served = TheServed();
  auto target = Own(new ServedTarget(served.infoId, 0));
  auto proxy = Own(new Proxies::ObjectInfoProxy(target.get()));
  proxy->IsMemberOf(kName);  // captures the handle
  if (proxy->DirectHandle() == 0) state.SkipWithError("no direct dispatch handle");
  bench::HeapCallCounter heap(state);
  for (auto _ : state) benchmark::DoNotOptimize(proxy->IsMemberOf(kName));
}
BENCHMARK(BM_ProxyIsMemberOfInThisProcess);

void BM_ProxyIsMemberOfThroughTable(benchmark::State& state) {
  Served& served = TheServed();
  auto target = Own(new ServedTarget(served.infoId, 2));
  auto proxy = Own(new Proxies::ObjectInfoProxy(target.get()));
  bench::HeapCallCounter heap(state);
  for (auto _ : state) benchmark::DoNotOptimize(proxy->IsMemberOf(kName));
}
BENCHMARK(BM_ProxyIsMemberOfThroughTable);

// {Variant TString of n units, clsname "Kestrum.Global"}, as a peer sends it.
std::vector<uint8_t> IsMemberOfRequest(size_t units) {
  std::vector<uint8_t> b = bench::RequestBlock(52 + 2 * units + kName.size(),
                                               Kestrum::GlobalIsMemberOf::kInterfaceId,
                                               Kestrum::Members::GlobalIsMemberOfMembers::IsMemberOf::kId);
  auto put = [&](size_t at, uint32_t v) { bench::PutWord(b, at, v); };
  b[24] = 20;
  put(32, 3);
  put(40, static_cast<uint32_t>(units));
  put(48, static_cast<uint32_t>(kName.size()));
  for (size_t i = 0; i < units; i++) b[52 + 2 * i] = 'x';
  std::memcpy(b.data() + 52 + 2 * units, kName.data(), kName.size());
  return b;
}

void BM_DecodeIsMemberOfRequest(benchmark::State& state) {
  Served& served = TheServed();
  const std::vector<uint8_t> request = IsMemberOfRequest(static_cast<size_t>(state.range(0)));
  RefObject* object = static_cast<Kestrum::GlobalIsMemberOf*>(served.isMemberOf.get());
  const StubHandler stub = Kestrum::GlobalIsMemberOf::kStubTable[0].handler;
  bench::DecodeLoop(state, object, stub, request);
}
BENCHMARK(BM_DecodeIsMemberOfRequest)->Arg(16)->Arg(2048);

void BM_CopyRequest(benchmark::State& state) {
  bench::CopyLoop(state, IsMemberOfRequest(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_CopyRequest)->Arg(16)->Arg(2048);

// --- The enumerator family ----------------------------------------------------------

using ULongList = Kestrum::SortedListEnumerator<Kestrum::Elements<TULong>>;

struct ServedList {
  ServedList() {
    Served& served = TheServed();
    std::vector<uint32_t> items(10000);
    for (uint32_t i = 0; i < items.size(); i++) items[i] = i;
    list = ULongList::Make(std::move(items));
    fast = InterfaceCast<Kestrum::FastEnumeratorEx>(Kestrum::CreateFastEnumeratorEx(list.get()));
    listId = served.table->Register(MakeInterfaceRef<Kestrum::Enumerator>(list.get()));
    fastId = served.table->Register(MakeInterfaceRef<Kestrum::FastEnumeratorEx>(fast.get()));
    marshaller = Own(new Marshaller);
    sequence = Own(new NullSequence);
    stream = Own(new Stream);
    ServingTableScope scope(*served.table);
    streamId = RegisterObjectId(MakeInterfaceRef<RawOutputStream>(stream.get()));
    // Read, not taken: the bench's requests never consume the reference.
    streamId.id &= ~KESTRUM_OBJECT_ID_COUNTED;
  }
  // Takes the bytes and lets them go: what the decoding costs is the bench.
  class Marshaller final : public InterfaceImpl<Kestrum::EnumeratorMarshaller> {
   public:
    void Marshal(const BinaryRef& data, const InterfaceRef&) override {
      benchmark::DoNotOptimize(data->Data());
    }
    void Restart() override {}
    void Finish() override {}
    InterfaceRef QueryRaw(const InterfaceRef&) override { return {}; }
    InterfaceRef SortRaw(const InterfaceRef&) override { return {}; }
    InterfaceRef SliceRaw(uint32_t, Kestrum::OptionalULong, Kestrum::OptionalULong) override {
      return {};
    }
  };
  ResultRef<ULongList> list;
  ResultRef<Kestrum::FastEnumeratorEx> fast;
  ObjectTableId listId{};
  ObjectTableId fastId{};
  // Answers every operator with itself and keeps nothing, so that a
  // bench loop does not grow a tree.
  class NullSequence final : public InterfaceImpl<Kestrum::Sequence> {
   public:
    ResultRef<Kestrum::Enumerator> Variables() override { return {}; }
    bool IsEmpty() override { return true; }
    Ref Self() { return Ref(this); }
    Ref Clear() override { return Self(); }
    Ref Variable(const std::string& name, Variant value) override {
      benchmark::DoNotOptimize(name.data());
      benchmark::DoNotOptimize(value.Tag());
      return Self();
    }
    Ref Constant(Variant) override { return Self(); }
    Ref And() override { return Self(); }
    Ref Or() override { return Self(); }
    Ref Not() override { return Self(); }
    Ref Less() override { return Self(); }
    Ref Greater() override { return Self(); }
    Ref LessEqual() override { return Self(); }
    Ref GreaterEqual() override { return Self(); }
    Ref Equal() override { return Self(); }
    Ref ToUpper() override { return Self(); }
    Ref Contains() override { return Self(); }
    Ref Match() override { return Self(); }
    Ref MatchNoCase() override { return Self(); }
    Ref StartsWith() override { return Self(); }
    Ref EndsWith() override { return Self(); }
    Variant Evaluate() override { return {}; }
    void Convert(Kestrum::Sequence*) override {}
    void Append(Kestrum::Sequence*) override {}
  };
  class Stream final : public InterfaceImpl<RawOutputStream> {
   public:
    uint64_t Write(const void*, uint64_t, uint64_t maxCount) override { return maxCount; }
  };
  ResultRef<Marshaller> marshaller;
  ResultRef<NullSequence> sequence;
  ResultRef<Stream> stream;
  KestrumObjectRef streamId{};
};

ServedList& TheList() {
  static ServedList* list = new ServedList();
  return *list;
}

// One element: the three calls of a walk, back to the start at the end.
void Step(Kestrum::Enumerator* e) {
  if (!e->IsValid()) {
    e->Reset();
    return;
  }
  benchmark::DoNotOptimize(e->Value());
  e->Next();
}

void BM_LocalWalk(benchmark::State& state) {
  Kestrum::Enumerator* e = TheList().list.get();
  e->Reset();
  bench::HeapCallCounter heap(state);
  for (auto _ : state) Step(e);
}
BENCHMARK(BM_LocalWalk);

void BM_LocalFastWalk(benchmark::State& state) {
  ResultRef<Kestrum::Enumerator> e = Kestrum::FastEnumeratorExAdaptor::Make(TheList().fast.get());
  e->Reset();
  bench::HeapCallCounter heap(state);
  for (auto _ : state) Step(e.get());
}
BENCHMARK(BM_LocalFastWalk);

// Arg: the context, 0 this process (the handle), 2 another (the table).
void BM_ProxyWalk(benchmark::State& state) {
  ServedList& list = TheList();
  auto target = Own(new ServedTarget(list.listId, static_cast<uint32_t>(state.range(0))));
  auto proxy = Own(new Proxies::EnumeratorProxy(target.get()));
  proxy->Reset();
  proxy->IsValid();  // a member with a reply: the handle comes with it
  if (state.range(0) == 0 && proxy->DirectHandle() == 0) state.SkipWithError("no direct dispatch handle");
  bench::HeapCallCounter heap(state);
  for (auto _ : state) Step(proxy.get());
}
BENCHMARK(BM_ProxyWalk)->Arg(0)->Arg(2);

void BM_ProxyFastWalk(benchmark::State& state) {
  ServedList& list = TheList();
  auto target = Own(new ServedTarget(list.fastId, static_cast<uint32_t>(state.range(0))));
  auto proxy = Own(new Proxies::FastEnumeratorExProxy(target.get()));
  ResultRef<Kestrum::Enumerator> e = Kestrum::FastEnumeratorExAdaptor::Make(proxy.get());
  e->Reset();
  if (state.range(0) == 0 && proxy->DirectHandle() == 0) state.SkipWithError("no direct dispatch handle");
  bench::HeapCallCounter heap(state);
  for (auto _ : state) Step(e.get());
}
BENCHMARK(BM_ProxyFastWalk)->Arg(0)->Arg(2);

// Sequence.Variable(16-byte name, a TString of 2048 units).
std::vector<uint8_t> VariableRequest() {
  const std::string name(16, 'n');
  constexpr uint32_t kUnits = 2048;
  std::vector<uint8_t> b = bench::RequestBlock(37 + name.size() + 16 + 2 * kUnits,
                                               Kestrum::Sequence::kInterfaceId,
                                               Kestrum::Members::SequenceMembers::Variable::kId);
  auto put = [&](size_t at, uint32_t v) { bench::PutWord(b, at, v); };
  b[24] = 5;
  put(32, static_cast<uint32_t>(name.size()));
  std::memcpy(b.data() + 37, name.data(), name.size());
  const size_t record = 37 + name.size();
  put(record, KestrumValueWideText);
  put(record + 8, kUnits);
  for (uint32_t i = 0; i < kUnits; i++) b[record + 16 + 2 * i] = 'x';
  return b;
}

// Marshal with 4 KiB of client data to a stream of this process.
std::vector<uint8_t> MarshalRequest() {
  constexpr uint32_t kBytes = 4096;
  std::vector<uint8_t> b = bench::RequestBlock(45 + kBytes, Kestrum::EnumeratorMarshaller::kInterfaceId,
                                               Kestrum::Members::MarshallerMembers::Marshal::kId, 'd');
  auto put = [&](size_t at, uint32_t v) { bench::PutWord(b, at, v); };
  b[24] = 5;
  b[27] = 1;
  put(32, kBytes);
  b[36] = 0;
  const KestrumObjectRef id = TheList().streamId;
  std::memcpy(b.data() + 37, &id, 8);
  return b;
}

// An object reply's id, registered for the caller: given back, so that a
// bench loop does not grow the table.
void GiveBackReplyId(const KestrumTaggedBlock* reply) {
  if (reply->size != kFastObjectReplySize) return;
  KestrumObjectRef id;
  std::memcpy(&id, reinterpret_cast<const uint8_t*>(reply) + 21, 8);
  DestroyObjectId(id);
}

// As the served table's handler runs a stub: ids resolve and register in
// that table.
void Decode(benchmark::State& state, RefObject* object, StubHandler stub,
            const std::vector<uint8_t>& request) {
  ServingTableScope scope(*TheServed().table);
  bench::DecodeLoop(state, object, stub, request, &GiveBackReplyId);
}

void BM_DecodeSequenceVariable(benchmark::State& state) {
  ServedList& list = TheList();
  const std::vector<uint8_t> request = VariableRequest();
  RefObject* object = static_cast<Kestrum::Sequence*>(list.sequence.get());
  StubHandler stub = nullptr;
  for (const StubEntry& row : Kestrum::Sequence::kStubTable) {
    if (row.memberId == Kestrum::Members::SequenceMembers::Variable::kId) stub = row.handler;
  }
  Decode(state, object, stub, request);
}
BENCHMARK(BM_DecodeSequenceVariable);

void BM_DecodeMarshal(benchmark::State& state) {
  ServedList& list = TheList();
  Decode(state, static_cast<Kestrum::EnumeratorMarshaller*>(list.marshaller.get()),
         Kestrum::EnumeratorMarshaller::kStubTable[0].handler, MarshalRequest());
}
BENCHMARK(BM_DecodeMarshal);

void BM_CopyFamilyRequest(benchmark::State& state) {
  bench::CopyLoop(state, state.range(0) == 0 ? VariableRequest() : MarshalRequest());
}
BENCHMARK(BM_CopyFamilyRequest)->Arg(0)->Arg(1);

// --- Objects as values ----------------------------------------------------------

using Ranked = testing::RankedObject;

void BM_LocalCompare(benchmark::State& state) {
  auto one = Own(new Ranked(1));
  auto two = Own(new Ranked(2));
  const Variant a = MakeInterfaceVariant(MakeInterfaceRef<ComparableObject>(one.get()));
  const Variant b = MakeInterfaceVariant(MakeInterfaceRef<ComparableObject>(two.get()));
  bench::HeapCallCounter heap(state);
  for (auto _ : state) benchmark::DoNotOptimize(a < b);
}
BENCHMARK(BM_LocalCompare);

void BM_RemoteCompare(benchmark::State& state) {
  StartupObjectProtocol();
  StartupDefaultObjectTable();
  StartupProxyMakers();
  auto one = Own(new Ranked(1));
  auto two = Own(new Ranked(2));
  {
    testing::LoopbackSides sides(2);
    const Variant a = MakeInterfaceVariant(sides.Import(MakeInterfaceRef<ComparableObject>(one.get())));
    const Variant b = MakeInterfaceVariant(sides.Import(MakeInterfaceRef<ComparableObject>(two.get())));
    if (!(a < b)) state.SkipWithError("the comparison did not reach the served objects");
    const size_t before = sides.Count(8);
    bench::HeapCallCounter heap(state);
    for (auto _ : state) benchmark::DoNotOptimize(a < b);
    state.counters["requests/op"] = benchmark::Counter(
        static_cast<double>(sides.Count(8) - before) / static_cast<double>(state.iterations()));
  }
  Remoting::FlushRemoteReleases();
}
BENCHMARK(BM_RemoteCompare);

// Objects whose 3 or 30 readable default properties are TString but the
// last, a TLong.
Variant* GetText(Variant* r, void*) {
  *r = Variant(u"x");
  return r;
}
Variant* GetNumber(Variant* r, void*) {
  *r = Variant(int32_t{7});
  return r;
}
struct Names {
  char names[30][4];
  constexpr Names() : names{} {
    for (int i = 0; i < 30; i++) {
      names[i][0] = 'M';
      names[i][1] = static_cast<char>('0' + i / 10);
      names[i][2] = static_cast<char>('0' + i % 10);
      names[i][3] = 0;
    }
  }
};
constexpr Names kNames;
template <uint32_t kCount>
struct Properties {
  PropertyRecord rows[kCount];
  constexpr Properties() : rows{} {
    for (uint32_t i = 0; i < kCount; i++) {
      const bool last = i + 1 == kCount;
      rows[i] = {kNames.names[i], 0x64000000 + i, 0, last ? TLong : TString, 0,
                 last ? &GetNumber : &GetText, nullptr, 1};
    }
  }
};
constexpr Properties<3> kThree;
constexpr Properties<30> kThirty;
constexpr InterfaceRecord kThreeRecord = {kThree.rows, 3, nullptr, 0, nullptr, 0, "Bench.Three"};
constexpr InterfaceRecord kThirtyRecord = {kThirty.rows, 30, nullptr, 0, nullptr, 0, "Bench.Thirty"};

class Members : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x55590001;
};
class MembersObject final : public Members {
 public:
  explicit MembersObject(const InterfaceRecord& record) noexcept : record_(record) {}
  InterfaceRef GetInterface(uint32_t id) override {
    if (id == kInterfaceLookupId) {
      ResultRef<InterfaceLookup> lookup = MakeRecordDescription(kInterfaceId, record_)->BindToObject(this);
      return InterfaceRef::Adopt(lookup.Detach(), MetaClassOf<InterfaceLookup>());
    }
    return OwnCast<Members>(this, id);
  }
  MetaClass* GetMetaClass() const override { return MetaClassOf<Members>(); }

 private:
  const InterfaceRecord& record_;
};

void BM_ToLongOfMembers(benchmark::State& state) {
  const bool thirty = state.range(0) == 30;
  auto object = Own(new MembersObject(thirty ? kThirtyRecord : kThreeRecord));
  const ResultRef<ObjectValueConverter> converter = CreateObjectValueConverter(object.get());
  if (!converter || converter->GetValue(TLong).ToLong() != 7) state.SkipWithError("no value");
  bench::HeapCallCounter heap(state);
  for (auto _ : state) benchmark::DoNotOptimize(converter->GetValue(TLong));
  // "Bytes" are members here, so the goal compares time per member.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ToLongOfMembers)->Arg(3)->Arg(30);

// CreateInstanceByName of an unknown 16-byte name from a 4 KiB TString.
std::vector<uint8_t> ByNameRequest() {
  const std::string name = "Bench.NoSuchName";
  const size_t units = 2048;
  std::vector<uint8_t> b = bench::RequestBlock(52 + name.size() + 2 * units, InterfaceFactory::kInterfaceId,
                                               InterfaceFactory::kCreateInstanceByNameId);
  auto put = [&](size_t at, uint32_t v) { bench::PutWord(b, at, v); };
  b[24] = 20;
  put(32, static_cast<uint32_t>(name.size()));
  put(36, 3);
  put(44, static_cast<uint32_t>(units));
  std::memcpy(b.data() + 52, name.data(), name.size());
  for (size_t i = 0; i < units; i++) b[52 + name.size() + 2 * i] = 'x';
  return b;
}

void BM_DecodeCreateInstanceByName(benchmark::State& state) {
  const ResultRef<InterfaceFactory> factory = GetInterfaceFactory();
  const std::vector<uint8_t> request = ByNameRequest();
  RefObject* object = factory.get();
  const StubHandler stub = LocalInterfaceFactory::kStubTable[1].handler;
  bench::DecodeLoop(state, object, stub, request);
}
BENCHMARK(BM_DecodeCreateInstanceByName);

void BM_CopyByNameRequest(benchmark::State& state) {
  bench::CopyLoop(state, ByNameRequest());
}
BENCHMARK(BM_CopyByNameRequest);

// --- The collection and export families -------------------------------------------------

const String kSixteen(u"0123456789abcdef");

ResultRef<Kestrum::CollectionImpl> SixteenEntries() {
  auto collection = Kestrum::CollectionImpl::Make();
  for (int i = 0; i < 16; i++) {
    String text(u"0123456789abcde");
    text.append(static_cast<char16_t>(u'A' + i));
    collection->Add(Variant(text), Variant(int32_t{i}));
  }
  // The last entry is the one asked for: every Contains compares all 16.
  collection->RemoveByKey(Variant(int32_t{15}));
  collection->Add(Variant(kSixteen), Variant(int32_t{15}));
  return collection;
}

void BM_LocalContains(benchmark::State& state) {
  const auto collection = SixteenEntries();
  Kestrum::Collection* face = collection.get();
  const Variant wanted(kSixteen);
  bench::HeapCallCounter heap(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(face);
    benchmark::DoNotOptimize(face->Contains(wanted));
  }
}
BENCHMARK(BM_LocalContains);

void BM_ProxyContains(benchmark::State& state) {
  StartupObjectProtocol();
  StartupDefaultObjectTable();
  StartupProxyMakers();
  const auto collection = SixteenEntries();
  {
    testing::LoopbackSides sides(static_cast<uint32_t>(state.range(0)));
    const InterfaceRef imported = sides.Import(MakeInterfaceRef<Kestrum::Collection>(collection.get()));
    const ResultRef<Kestrum::Collection> proxy = QueryInterface<Kestrum::Collection>(imported);
    const Variant wanted(kSixteen);
    if (!proxy || !proxy->Contains(wanted)) state.SkipWithError("no proxy answered");
    bench::HeapCallCounter heap(state);
    for (auto _ : state) benchmark::DoNotOptimize(proxy->Contains(wanted));
  }
  Remoting::FlushRemoteReleases();
}
BENCHMARK(BM_ProxyContains)->Arg(0)->Arg(2);

// Remote calls per element of a walk of 1e4 pairs at type 2.
void BM_PairWalk(benchmark::State& state) {
  StartupObjectProtocol();
  StartupDefaultObjectTable();
  StartupProxyMakers();
  auto collection = Kestrum::CollectionImpl::Make();
  for (int i = 0; i < 10000; i++) collection->Add(Variant(int32_t{i}), Variant(int32_t{i}));
  {
    testing::LoopbackSides sides(2);
    const InterfaceRef imported = sides.Import(MakeInterfaceRef<Kestrum::Collection>(collection.get()));
    const ResultRef<Kestrum::Collection> proxy = QueryInterface<Kestrum::Collection>(imported);
    // Every call of the walk crosses the peer handlers: packets counted there.
    const size_t before = sides.PeerPackets();
    size_t walked = 0;
    for (auto _ : state) {
      ResultRef<Kestrum::Enumerator> pairs;
      try {
        pairs = proxy->GetPairsEnumerator();
      } catch (const Common::Error&) {
      }
      if (!pairs) {
        state.SkipWithError("the adapter route has no \"Kestrum.Enumerator\" proxy to walk");
        break;
      }
      for (; pairs->IsValid(); pairs->Next()) benchmark::DoNotOptimize(pairs->Value()), ++walked;
    }
    if (walked != 0) {
      state.counters["calls/element"] =
          static_cast<double>(sides.PeerPackets() - before) / static_cast<double>(walked);
    }
  }
  Remoting::FlushRemoteReleases();
}
BENCHMARK(BM_PairWalk)->Unit(benchmark::kMillisecond);

// A collection whose writes are dropped: the decoding is measured, not the
// entry list.
class DroppingCollection final : public InterfaceImpl<Kestrum::Collection> {
 public:
  ResultRef<Kestrum::KeyEnumerator> Enumerator() override { return {}; }
  uint32_t Count() override { return 0; }
  ResultRef<Kestrum::KeyEnumerator> GetEnumerator() override { return {}; }
  ResultRef<Kestrum::Enumerator> GetPairsEnumerator() override { return {}; }
  bool Contains(const Variant&) override { return false; }
  Variant Value(const Variant&) override { return {}; }
  void Add(const Variant& value, Variant key) override {
    benchmark::DoNotOptimize(&value);
    benchmark::DoNotOptimize(&key);
  }
  void Remove(const Variant&) override {}
  void RemoveByKey(const Variant&) override {}
  void Clear() override {}
};

// Add(value, key) with two TStrings of `units` each: 49 + 16 + 4 * units.
std::vector<uint8_t> AddRequest(size_t units) {
  std::vector<uint8_t> b = bench::RequestBlock(49 + 16 + 4 * units, Kestrum::Collection::kInterfaceId,
                                               Kestrum::Members::CollectionMembers::Add::kId);
  auto put = [&](size_t at, uint32_t v) { bench::PutWord(b, at, v); };
  b[24] = 17;
  put(32, 3);
  put(40, static_cast<uint32_t>(units));
  b[48] = 0;
  for (size_t i = 0; i < units; i++) b[49 + 2 * i] = 'v';
  const size_t key = 49 + 2 * units;
  put(key, 3);
  put(key + 8, static_cast<uint32_t>(units));
  for (size_t i = 0; i < units; i++) b[key + 16 + 2 * i] = 'k';
  return b;
}

void BM_DecodeAddRequest(benchmark::State& state) {
  const std::vector<uint8_t> request = AddRequest(2048);
  auto dropping = ResultRef<DroppingCollection>::Adopt(new DroppingCollection);
  RefObject* object = static_cast<Kestrum::Collection*>(dropping.get());
  const StubHandler stub = Kestrum::Collection::kStubTable[6].handler;
  bench::DecodeLoop(state, object, stub, request);
}
BENCHMARK(BM_DecodeAddRequest);

void BM_CopyAddRequest(benchmark::State& state) {
  bench::CopyLoop(state, AddRequest(2048));
}
BENCHMARK(BM_CopyAddRequest);

// CreateExportInterfaceInfo {id, parent ids (none left after the first
// call), a description, false}: the 55-byte request, the info made and its
// reply registration given back each time.
std::vector<uint8_t> CreateInfoRequest(ObjectTableId parents, ObjectTableId description) {
  std::vector<uint8_t> b = bench::RequestBlock(
      55, Kestrum::GlobalCreateExportInterfaceInfo::kInterfaceId,
      Kestrum::Members::GlobalCreateExportInterfaceInfoMembers::CreateExportInterfaceInfo::kId);
  auto put = [&](size_t at, uint32_t v) { bench::PutWord(b, at, v); };
  b[24] = 7;
  b[27] = 2;
  put(32, 0x4444);
  put(39, parents.objectWord & 0x1fffffff);
  put(43, parents.interfaceId);
  put(47, description.objectWord & 0x1fffffff);
  put(51, description.interfaceId);
  return b;
}

struct ExportWorld {
  ExportWorld() {
    StartupObjectProtocol();
    StartupDefaultObjectTable();
    global = GetGlobalObject();
    creator = Kestrum::CreateGlobalService<Kestrum::GlobalCreateExportInterfaceInfoImpl>(global.get());
    description = MakeRecordDescription(0x1234, Kestrum::kExportRecord);
    const ResultRef<ObjectTable> table = ObjectTable::Default();
    parents = Kestrum::testing::VectorEnumerator::Make({});
    request = CreateInfoRequest(table->Register(MakeInterfaceRef<Kestrum::Enumerator>(parents.get())),
                                table->Register(MakeInterfaceRef<InterfaceDescription>(description.get())));
  }
  ResultRef<Global> global;
  ResultRef<Kestrum::GlobalCreateExportInterfaceInfoImpl> creator;
  ResultRef<InterfaceDescription> description;
  ResultRef<Kestrum::testing::VectorEnumerator> parents;
  std::vector<uint8_t> request;
};

void BM_DecodeCreateExportInterfaceInfo(benchmark::State& state) {
  static ExportWorld* world = new ExportWorld;
  RefObject* object = static_cast<Kestrum::GlobalCreateExportInterfaceInfo*>(world->creator.get());
  const StubHandler stub = Kestrum::GlobalCreateExportInterfaceInfo::kStubTable[0].handler;
  bench::DecodeLoop(state, object, stub, world->request, &GiveBackReplyId);
}
BENCHMARK(BM_DecodeCreateExportInterfaceInfo);

void BM_CopyCreateInfoRequest(benchmark::State& state) {
  bench::CopyLoop(state, CreateInfoRequest({1, 2}, {3, 4}));
}
BENCHMARK(BM_CopyCreateInfoRequest);

BENCHMARK(bench::VirtualCallBaseline);

}  // namespace

BENCH_GOAL({"IsMemberOf through the captured handle within 4x the local call",
            "BM_ProxyIsMemberOfInThisProcess", "BM_LocalIsMemberOf", 4});
BENCH_GOAL({"IsMemberOf through the captured handle: two heap calls (request, reply)",
            "BM_ProxyIsMemberOfInThisProcess", nullptr, 2, bench::Measure::kCounter});
BENCH_GOAL({"IsMemberOf through the table, against the local call (reported)",
            "BM_ProxyIsMemberOfThroughTable", "BM_LocalIsMemberOf", 1000});
BENCH_GOAL({"IsMemberOf through the table: heap calls (reported)",
            "BM_ProxyIsMemberOfThroughTable", nullptr, 1000, bench::Measure::kCounter});
BENCH_GOAL({"GlobalIsMemberOf decoding of 16 units against a memcpy (reported)",
            "BM_DecodeIsMemberOfRequest/16", "BM_CopyRequest/16", 1000, bench::Measure::kPerByte});
BENCH_GOAL({"GlobalIsMemberOf decoding of 4 KiB within 2x a memcpy of the request",
            "BM_DecodeIsMemberOfRequest/2048", "BM_CopyRequest/2048", 2, bench::Measure::kPerByte});
BENCH_GOAL({"Enumerator walk through the proxy with the handle, against the local walk (reported)",
            "BM_ProxyWalk/0", "BM_LocalWalk", 1000});
BENCH_GOAL({"Enumerator walk through the table, against the local walk (reported)",
            "BM_ProxyWalk/2", "BM_LocalWalk", 1000});
BENCH_GOAL({"Fast walk through FastEnumeratorExProxy with the handle within 8x the local fast walk",
            "BM_ProxyFastWalk/0", "BM_LocalFastWalk", 8});
BENCH_GOAL({"Fast walk with the handle: one heap call per element (the reply; a Reset per 1e4)",
            "BM_ProxyFastWalk/0", nullptr, 1.01, bench::Measure::kCounter});
BENCH_GOAL({"Fast walk through the table, against the local fast walk (reported)",
            "BM_ProxyFastWalk/2", "BM_LocalFastWalk", 1000});
BENCH_GOAL({"Sequence.Variable decoding of a 4 KiB text within 2x a memcpy of the request",
            "BM_DecodeSequenceVariable", "BM_CopyFamilyRequest/0", 2, bench::Measure::kPerByte});
BENCH_GOAL({"Marshal decoding of 4 KiB within 2x a memcpy of the request",
            "BM_DecodeMarshal", "BM_CopyFamilyRequest/1", 2, bench::Measure::kPerByte});
BENCH_GOAL({"< of two remote ComparableObject values at type 2, against local ones (reported)",
            "BM_RemoteCompare", "BM_LocalCompare", 1000});
BENCH_GOAL({"ToLong through the converter: time per member of 30 within 1.5x that of 3",
            "BM_ToLongOfMembers/30", "BM_ToLongOfMembers/3", 1.5, bench::Measure::kPerByte});
BENCH_GOAL({"ToLong of 30 members: heap calls per call (reported)", "BM_ToLongOfMembers/30",
            nullptr, 1000, bench::Measure::kCounter});
BENCH_GOAL({"CreateInstanceByName decoding of 4 KiB within 2x a memcpy of the request",
            "BM_DecodeCreateInstanceByName", "BM_CopyByNameRequest", 2, bench::Measure::kPerByte});
BENCH_GOAL({"Contains through CollectionProxy at type 0 within 3x the local Contains",
            "BM_ProxyContains/0", "BM_LocalContains", 3});
BENCH_GOAL({"Contains through CollectionProxy at type 2, against the local Contains (reported)",
            "BM_ProxyContains/2", "BM_LocalContains", 1000});
BENCH_GOAL({"Add decoding of two 4 KiB TStrings within 2x a memcpy of the request",
            "BM_DecodeAddRequest", "BM_CopyAddRequest", 2, bench::Measure::kPerByte});
BENCH_GOAL({"CreateExportInterfaceInfo decoding within 2x a memcpy of the request",
            "BM_DecodeCreateExportInterfaceInfo", "BM_CopyCreateInfoRequest", 2,
            bench::Measure::kPerByte});
