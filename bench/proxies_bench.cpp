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
#include "boundary/object_ids.h"
#include "collections/collection_impl.h"
#include "enumerators/enumerator_test_support.h"
#include "global/export_members.h"
#include "interfaces/interface_impl.h"
#include "proxies/collection_proxies.h"
#include "remoting/loopback_fixture_test_support.h"
#include "remoting/remote_releases.h"
#include "core/startup_steps.h"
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
    size_t before = sides.Count(8);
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
          static_cast<double>(sides.Count(8) - before) / static_cast<double>(walked);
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
  std::vector<uint8_t> b(49 + 16 + 4 * units, 0);
  auto put = [&](size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
  put(0, 43010);
  put(4, static_cast<uint32_t>(b.size()));
  put(16, Kestrum::Collection::kInterfaceId);
  put(20, Kestrum::Members::CollectionMembers::Add::kId);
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
  bench::HeapCallCounter heap(state);
  for (auto _ : state) {
    KestrumTaggedBlock* reply = nullptr;
    benchmark::DoNotOptimize(stub);
    stub(object, request.data(), static_cast<uint32_t>(request.size()), &reply);
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(request.size()));
}
BENCHMARK(BM_DecodeAddRequest);

void BM_CopyAddRequest(benchmark::State& state) {
  const std::vector<uint8_t> from = AddRequest(2048);
  std::vector<uint8_t> to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(from.size()));
}
BENCHMARK(BM_CopyAddRequest);

// CreateExportInterfaceInfo {id, parent ids (none left after the first
// call), a description, false}: the 55-byte request, the info made and its
// reply registration given back each time.
std::vector<uint8_t> CreateInfoRequest(ObjectTableId parents, ObjectTableId description) {
  std::vector<uint8_t> b(55, 0);
  auto put = [&](size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
  put(0, 43010);
  put(4, 55);
  put(16, Kestrum::GlobalCreateExportInterfaceInfo::kInterfaceId);
  put(20, Kestrum::Members::GlobalCreateExportInterfaceInfoMembers::CreateExportInterfaceInfo::kId);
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
  bench::HeapCallCounter heap(state);
  for (auto _ : state) {
    KestrumTaggedBlock* reply = nullptr;
    stub(object, world->request.data(), 55, &reply);
    if (reply != nullptr && reply->size == 29) {
      KestrumObjectRef id;
      std::memcpy(&id, reinterpret_cast<const uint8_t*>(reply) + 21, 8);
      DestroyObjectId(id);
    }
    KestrumFree(reply);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 55);
}
BENCHMARK(BM_DecodeCreateExportInterfaceInfo);

void BM_CopyCreateInfoRequest(benchmark::State& state) {
  const std::vector<uint8_t> from = CreateInfoRequest({1, 2}, {3, 4});
  std::vector<uint8_t> to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 55);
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
BENCH_GOAL({"Contains through CollectionProxy at type 0 within 3x the local Contains",
            "BM_ProxyContains/0", "BM_LocalContains", 3});
BENCH_GOAL({"Contains through CollectionProxy at type 2, against the local Contains (reported)",
            "BM_ProxyContains/2", "BM_LocalContains", 1000});
BENCH_GOAL({"Add decoding of two 4 KiB TStrings within 2x a memcpy of the request",
            "BM_DecodeAddRequest", "BM_CopyAddRequest", 2, bench::Measure::kPerByte});
BENCH_GOAL({"CreateExportInterfaceInfo decoding within 2x a memcpy of the request",
            "BM_DecodeCreateExportInterfaceInfo", "BM_CopyCreateInfoRequest", 2,
            bench::Measure::kPerByte});
