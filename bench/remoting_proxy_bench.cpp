// A typed proxy's member call in this process, against what it wraps:
// "Kestrum.KeyEnumerator" IsValid through the proxy and the handler table
// (entry 8 into the served table's handler) against the virtual call of
// the member (reported) and against the same proxy once its direct
// dispatch handle is captured (goal: 3 times); the captured path against
// the member's stub called through a plain function pointer with the same
// stack request (goal: 3 times). Contains with a TString of 16 units and
// of 4 KiB (request built, reply read) against a memcpy of its bytes.
// Heap calls per call are counted at malloc ("heap/op"): the reply is the
// one allocation of a call without arguments.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_baseline.h"
#include "bench/served_target_bench_support.h"
#include "collections/collection_impl.h"
#include "kesthub/kesthub.h"
#include "remoting/proxy_test_support.h"
#include "remoting/remoting_test_support.h"

namespace {

using namespace Processor;
using Kestrum::Collection;
using Kestrum::KeyEnumerator;

using bench::Own;
using bench::ServedTarget;

struct Served {
  Served() {
    table = testing::FreshServedTable();
    bench::ServedHandler() = &testing::HandlerOf(table);
    collection = Kestrum::CollectionImpl::Make();
    collection->Add(Variant(int32_t{1}), Variant());
    enumerator = collection->Enumerator();
    collectionId = table->Register(MakeInterfaceRef<Collection>(collection.get()));
    enumeratorId = table->Register(MakeInterfaceRef<KeyEnumerator>(enumerator.get()));
  }
  ~Served() {
    table->Clear();
    SetObjectTableRequestHandlerMaker(nullptr);
  }
  ResultRef<ObjectTable> table;
  ResultRef<Kestrum::CollectionImpl> collection;
  ResultRef<KeyEnumerator> enumerator;
  ObjectTableId collectionId{};
  ObjectTableId enumeratorId{};
};

Served& TheServed() {
  static Served* served = new Served();
  return *served;
}

void BM_VirtualIsValid(benchmark::State& state) {
  KeyEnumerator* enumerator = TheServed().enumerator.get();
  bench::HeapCallCounter heap(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(enumerator);
    benchmark::DoNotOptimize(enumerator->IsValid());
  }
}
BENCHMARK(BM_VirtualIsValid);

void BM_ProxyIsValidThroughTable(benchmark::State& state) {
  Served& served = TheServed();
  auto target = Own(new ServedTarget(served.enumeratorId, 1));
  auto proxy = Own(new testing::KeyEnumeratorTestProxy(target.get()));
  bench::HeapCallCounter heap(state);
  for (auto _ : state) benchmark::DoNotOptimize(proxy->IsValid());
}
BENCHMARK(BM_ProxyIsValidThroughTable);

void BM_ProxyIsValidDirect(benchmark::State& state) {
  Served& served = TheServed();
  auto target = Own(new ServedTarget(served.enumeratorId, 0));
  auto proxy = Own(new testing::KeyEnumeratorTestProxy(target.get()));
  proxy->IsValid();  // captures the handle
  if (proxy->DirectHandle() == 0) state.SkipWithError("no direct dispatch handle");
  bench::HeapCallCounter heap(state);
  for (auto _ : state) benchmark::DoNotOptimize(proxy->IsValid());
}
BENCHMARK(BM_ProxyIsValidDirect);

// The member's stub through a plain function pointer, with the request a
// proxy builds on its stack; the reply it writes is freed.
void BM_StubThroughFunctionPointer(benchmark::State& state) {
  Served& served = TheServed();
  StubHandler stub = nullptr;
  for (const StubEntry& entry : KeyEnumerator::kStubTable) {
    if (entry.memberId == testing::KeyEnumeratorTestProxy::kIsValid) stub = entry.handler;
  }
  RefObject* object = served.enumerator.get();
  bench::HeapCallCounter heap(state);
  for (auto _ : state) {
    Remoting::FastRequest request(served.enumeratorId.objectWord, KeyEnumerator::kInterfaceId,
                                  testing::KeyEnumeratorTestProxy::kIsValid);
    KestrumTaggedBlock* reply = nullptr;
    benchmark::DoNotOptimize(stub);
    stub(object, request.Data(), request.Size(), &reply);
    benchmark::DoNotOptimize(Remoting::ReadBoolFromReply(reply));
    KestrumFree(reply);
  }
}
BENCHMARK(BM_StubThroughFunctionPointer);

void BM_ContainsThroughProxy(benchmark::State& state) {
  Served& served = TheServed();
  auto target = Own(new ServedTarget(served.collectionId, 0));
  auto proxy = Own(new testing::CollectionTestProxy(target.get()));
  const Variant text(String(std::u16string(static_cast<size_t>(state.range(0)), u'x').c_str()));
  proxy->Contains(text);
  bench::HeapCallCounter heap(state);
  for (auto _ : state) benchmark::DoNotOptimize(proxy->Contains(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(BM_ContainsThroughProxy)->Arg(16)->Arg(2048);

void BM_CopyTextBytes(benchmark::State& state) {
  bench::CopyLoop(state, std::vector<uint8_t>(static_cast<size_t>(state.range(0)) * 2, 'x'));
}
BENCHMARK(BM_CopyTextBytes)->Arg(16)->Arg(2048);

BENCHMARK(bench::VirtualCallBaseline);

}  // namespace

BENCH_GOAL({"IsValid through the table, against the virtual call (reported)",
            "BM_ProxyIsValidThroughTable", "BM_VirtualIsValid", 1000});
BENCH_GOAL({"IsValid through the table within 3x the captured direct path",
            "BM_ProxyIsValidThroughTable", "BM_ProxyIsValidDirect", 3});
BENCH_GOAL({"IsValid through the table: one heap call (the reply)",
            "BM_ProxyIsValidThroughTable", nullptr, 1, bench::Measure::kCounter});
BENCH_GOAL({"captured direct IsValid within 3x the stub through a pointer",
            "BM_ProxyIsValidDirect", "BM_StubThroughFunctionPointer", 3});
BENCH_GOAL({"captured direct IsValid: one heap call (the reply)", "BM_ProxyIsValidDirect",
            nullptr, 1, bench::Measure::kCounter});
BENCH_GOAL({"Contains of 16 units against a memcpy of its bytes (reported)",
            "BM_ContainsThroughProxy/16", "BM_CopyTextBytes/16", 1000, bench::Measure::kPerByte});
BENCH_GOAL({"Contains of 4 KiB against a memcpy of its bytes (reported)",
            "BM_ContainsThroughProxy/2048", "BM_CopyTextBytes/2048", 1000, bench::Measure::kPerByte});
