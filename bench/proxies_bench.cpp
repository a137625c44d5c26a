// The Global family's typed proxies against the calls they stand for:
// "Kestrum.ObjectInfo" IsMemberOf("Kestrum.Global") through ObjectInfoProxy
// in this process once its direct dispatch handle is captured (goal: within
// 4 times the call on the local object), and through the handler table
// into the served table's handler as a call from another process takes it
// on this side (reported). Heap calls per call are counted at malloc
// ("heap/op"): the request and the reply. The GlobalIsMemberOf invoker
// decoding a request whose obj is a TString of 16 units and of 4 KiB,
// against a memcpy of the request (goal at 4 KiB: within 2 times).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_baseline.h"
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
