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
// Objects as values: `<` of two TInterface values whose objects implement
// ComparableObject on the serving side of the loopback at marshaller type
// 2 (one CompareWith request per comparison), against the same on local
// objects (reported); ToLong of an object with 3 and 30 readable default
// properties through ObjectValueConverter (the wanted member last, so every
// call walks them all; goal: time per member within 1.5 times from 3 to 30,
// heap calls per call reported); the interface factory's
// CreateInstanceByName row decoding a 16-byte name and a 4 KiB TString,
// against a memcpy of the request (goal: within 2 times).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_baseline.h"
#include "contexts/instance_constructor.h"
#include "core/startup_steps.h"
#include "interfaces/builtin_interfaces.h"
#include "interfaces/interface_variant.h"
#include "interfaces/value_conversion.h"
#include "remoting/loopback_fixture_test_support.h"
#include "global/global_members.h"
#include "global/logon.h"
#include "global/object_info.h"
#include "kesthub/kesthub.h"
#include "proxies/global_proxies.h"
#include "remoting/remoting_test_support.h"

namespace {

using namespace Processor;

ObjectTableHandler* gHandler = nullptr;

void ServeInvoke(const KestrumTaggedBlock* request, KestrumTaggedBlock** reply) {
  gHandler->Invoke(request, reply);
}

// A served object's bound face: entry 8 goes straight to the table's
// handler; context 0 is this process (a handle is asked for), 2 another.
class ServedTarget final : public Surrogate {
 public:
  ServedTarget(ObjectTableId id, uint32_t context) : id_(id), context_(context) {
    table_.invoke = &ServeInvoke;
  }
  ObjectTableId GetObjectId() override { return id_; }
  uint32_t TakeReference() override { return 0; }
  void AddReference() override {}
  uint32_t GetContext() override { return context_; }
  const KestrumHandlerTable* GetHandlerTable() override { return &table_; }
  ResultRef<RefObject> GetChunkOwner() override { return {}; }

 private:
  KestrumHandlerTable table_{};
  ObjectTableId id_;
  uint32_t context_;
};

struct Served {
  Served() {
    table = testing::FreshServedTable();
    gHandler = &testing::HandlerOf(table);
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

template <typename T>
ResultRef<T> Own(T* object) {
  return ResultRef<T>::Adopt(object);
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
  std::vector<uint8_t> b(52 + 2 * units + kName.size(), 0);
  auto put = [&](size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
  put(0, 43010);
  put(4, static_cast<uint32_t>(b.size()));
  put(16, Kestrum::GlobalIsMemberOf::kInterfaceId);
  put(20, Kestrum::Members::GlobalIsMemberOfMembers::IsMemberOf::kId);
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
  bench::HeapCallCounter heap(state);
  for (auto _ : state) {
    KestrumTaggedBlock* reply = nullptr;
    benchmark::DoNotOptimize(stub);
    stub(object, request.data(), static_cast<uint32_t>(request.size()), &reply);
    benchmark::DoNotOptimize(reply);
    KestrumFree(reply);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(request.size()));
}
BENCHMARK(BM_DecodeIsMemberOfRequest)->Arg(16)->Arg(2048);

void BM_CopyRequest(benchmark::State& state) {
  const std::vector<uint8_t> from = IsMemberOfRequest(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(from.size()));
}
BENCHMARK(BM_CopyRequest)->Arg(16)->Arg(2048);

// --- Objects as values ----------------------------------------------------------

class Ranked final : public virtual ComparableObject {
 public:
  static constexpr std::array<StubEntry, 2> kStubTable =
      Fast::StubRows<ValueMembers::ComparableObjectMembers::List>();
  explicit Ranked(int32_t n) noexcept : n_(n) {}
  InterfaceRef GetInterface(uint32_t id) override {
    if (id == kMemberDispatcherId) {
      auto d = ResultRef<MemberDispatcher>::Adopt(
          new HandlerTableDispatcher(this, kStubTable.data(), static_cast<uint32_t>(kStubTable.size())));
      return InterfaceRef::Adopt(d.Detach(), MetaClassOf<MemberDispatcher>());
    }
    return OwnCast<ComparableObject>(this, id);
  }
  MetaClass* GetMetaClass() const override { return MetaClassOf<ComparableObject>(); }
  uint32_t CompareWith(RefObject* other) override {
    auto* theirs = dynamic_cast<Ranked*>(other);
    return theirs != nullptr && n_ < theirs->n_ ? kCompareBefore : kCompareAfter;
  }

 private:
  int32_t n_;
};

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
  std::vector<uint8_t> b(52 + name.size() + 2 * units, 0);
  auto put = [&](size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
  put(0, 43010);
  put(4, static_cast<uint32_t>(b.size()));
  put(16, InterfaceFactory::kInterfaceId);
  put(20, InterfaceFactory::kCreateInstanceByNameId);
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
  bench::HeapCallCounter heap(state);
  for (auto _ : state) {
    KestrumTaggedBlock* reply = nullptr;
    benchmark::DoNotOptimize(stub);
    stub(object, request.data(), static_cast<uint32_t>(request.size()), &reply);
    benchmark::DoNotOptimize(reply);
    KestrumFree(reply);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(request.size()));
}
BENCHMARK(BM_DecodeCreateInstanceByName);

void BM_CopyByNameRequest(benchmark::State& state) {
  const std::vector<uint8_t> from = ByNameRequest();
  std::vector<uint8_t> to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(from.size()));
}
BENCHMARK(BM_CopyByNameRequest);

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
BENCH_GOAL({"< of two remote ComparableObject values at type 2, against local ones (reported)",
            "BM_RemoteCompare", "BM_LocalCompare", 1000});
BENCH_GOAL({"ToLong through the converter: time per member of 30 within 1.5x that of 3",
            "BM_ToLongOfMembers/30", "BM_ToLongOfMembers/3", 1.5, bench::Measure::kPerByte});
BENCH_GOAL({"ToLong of 30 members: heap calls per call (reported)", "BM_ToLongOfMembers/30",
            nullptr, 1000, bench::Measure::kCounter});
BENCH_GOAL({"CreateInstanceByName decoding of 4 KiB within 2x a memcpy of the request",
            "BM_DecodeCreateInstanceByName", "BM_CopyByNameRequest", 2, bench::Measure::kPerByte});
