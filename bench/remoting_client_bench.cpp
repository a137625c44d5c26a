// The client's member layer in one process against the serving handler
// (the loopback of remote_client_test_support.h): a call by name of a
// two-argument method through a warm class info, with the member proxy
// kept and with it dropped after each call, against InvokeMethodById on
// the same record and against the serving side's own Invoke of the same
// request; the requests each call sends ("requests/op": one
// Invoke when the proxy is kept; QueryMemberByName, Invoke and one
// release when it is dropped); the serving table's growth over the run
// ("exports grown": none after the first call); and a class info made
// and dropped with a warm pool ("heap/op": none).
#include <benchmark/benchmark.h>

#include "bench/bench_baseline.h"
#include "bench/sum_object_bench_support.h"
#include "interfaces/member_info.h"
#include "remoting/remote_class_info.h"
#include "remoting/remote_client_test_support.h"

namespace {

using namespace Processor;

using bench_sum::kSumId;
using bench_sum::kSumRecord;
using bench_sum::Sum;
using bench_sum::SumObject;

// The served object behind the loopback and a warm class info over it.
struct Served {
  Served() {
    testing::Wire().record = false;
    testing::Wire().SetAnswer(nullptr);
    table = testing::FreshServedTable();
    testing::Wire().SetHandler(&testing::HandlerOf(table));
    object = ResultRef<SumObject>::Adopt(new SumObject());
    const ObjectTableId id = table->Register(MakeInterfaceRef<Sum>(object.get()));
    target = ResultRef<testing::TestTarget>::Adopt(
        new testing::TestTarget({id.objectWord, id.interfaceId}));
    Remoting::SetMemberRebinderForTest([](uint32_t) {});
    info = Remoting::RemoteClassInfo::Make({target.get(), kInterfaceLookupId, 0});
  }
  ~Served() {
    info = {};
    Remoting::FlushMemberReleases();
    Remoting::SetMemberRebinderForTest(nullptr);
    testing::Wire().SetHandler(nullptr);
    table->Clear();
    SetObjectTableRequestHandlerMaker(nullptr);
  }
  ResultRef<ObjectTable> table;
  ResultRef<SumObject> object;
  ResultRef<testing::TestTarget> target;
  ResultRef<Remoting::RemoteClassInfo> info;
};

int32_t CallSum(MethodInvoker& method) {
  method.FindArgument("a", false)->SetValue(Variant(int32_t{2}));
  method.FindArgument("b", false)->SetValue(Variant(int32_t{3}));
  Variant result;
  method.Call(result);
  return result.ToLong();
}

void CountRequests(benchmark::State& state, uint32_t before) {
  state.counters["requests/op"] =
      benchmark::Counter(static_cast<double>(testing::Wire().requests.load() - before),
                         benchmark::Counter::kAvgIterations);
}

void BM_VirtualCallBaseline(benchmark::State& state) { bench::VirtualCallBaseline(state); }
BENCHMARK(BM_VirtualCallBaseline);

void BM_InvokeMethodById(benchmark::State& state) {
  SumObject object;
  const Variant arguments[] = {Variant(int32_t{2}), Variant(int32_t{3})};
  bench::HeapCallCounter heap(state);
  for (auto _ : state) {
    Variant result;
    InvokeMethodById(kSumRecord, static_cast<Sum*>(&object), 0x63000010, arguments, 2, result);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_InvokeMethodById);

// The serving side's own part of the same call: the element-form Invoke
// the proxy sends, handed to the handler directly.
void BM_ServedInvokeAlone(benchmark::State& state) {
  Served served;
  ResultRef<MethodInvoker> method =
      QueryObject<MethodInvoker>(served.info->QueryMemberByName("Sum", false).get());
  ResultRef<Remoting::MemberHolder> holder = served.info->Members().FindByName("Sum", false);
  if (!method || !holder || CallSum(*method) != 5) {
    state.SkipWithError("the call by name failed");
    return;
  }
  // The proxy holds the member object now; the holder remembers its key.
  const uint32_t key = holder->MemberObject();
  const testing::Words request =
      testing::Words(43009).Member(key).Word(0x306000f, 2).Word(0x306000f, 3);
  ObjectTableHandler& handler = testing::HandlerOf(served.table);
  bench::HeapCallCounter heap(state);
  for (auto _ : state) {
    KestrumTaggedBlock* reply = nullptr;
    handler.Invoke(request.Block(), &reply);
    benchmark::DoNotOptimize(reply);
    KestrumFree(reply);
  }
}
BENCHMARK(BM_ServedInvokeAlone);

void BM_CallByNameProxyKept(benchmark::State& state) {
  Served served;
  ResultRef<MethodInvoker> method =
      QueryObject<MethodInvoker>(served.info->QueryMemberByName("Sum", false).get());
  if (!method || CallSum(*method) != 5) {
    state.SkipWithError("the call by name failed");
    return;
  }
  const uint32_t before = testing::Wire().requests.load();
  bench::HeapCallCounter heap(state);
  for (auto _ : state) benchmark::DoNotOptimize(CallSum(*method));
  CountRequests(state, before);
}
BENCHMARK(BM_CallByNameProxyKept);

void BM_CallByNameProxyDropped(benchmark::State& state) {
  Served served;
  auto once = [&] {
    ResultRef<MethodInvoker> method =
        QueryObject<MethodInvoker>(served.info->QueryMemberByName("Sum", false).get());
    const int32_t sum = method ? CallSum(*method) : 0;
    method = {};
    Remoting::FlushMemberReleases();
    return sum;
  };
  if (once() != 5) {
    state.SkipWithError("the call by name failed");
    return;
  }
  const size_t exports = served.table->ExportCount();
  const uint32_t before = testing::Wire().requests.load();
  for (auto _ : state) benchmark::DoNotOptimize(once());
  CountRequests(state, before);
  state.counters["exports grown"] =
      static_cast<double>(served.table->ExportCount()) - static_cast<double>(exports);
}
BENCHMARK(BM_CallByNameProxyDropped)->Iterations(10000);

void BM_ClassInfoMadeAndDropped(benchmark::State& state) {
  Served served;
  // Warm the pool.
  for (int i = 0; i < 2; ++i) Remoting::RemoteClassInfo::Make({served.target.get(), kSumId, 0});
  bench::HeapCallCounter heap(state);
  for (auto _ : state) {
    ResultRef<Remoting::RemoteClassInfo> info =
        Remoting::RemoteClassInfo::Make({served.target.get(), kSumId, 0});
    benchmark::DoNotOptimize(info.get());
  }
}
BENCHMARK(BM_ClassInfoMadeAndDropped)->Iterations(10000);

}  // namespace

// Reported against the local call; the serving side's own Invoke is most
// of it (BM_ServedInvokeAlone), so the client's part has the goal of its own.
BENCH_GOAL({"call by name, proxy kept, / InvokeMethodById (reported)", "BM_CallByNameProxyKept",
            "BM_InvokeMethodById", 150});
BENCH_GOAL({"call by name, proxy kept, within 2x the served Invoke alone",
            "BM_CallByNameProxyKept", "BM_ServedInvokeAlone", 2});
BENCH_GOAL({"call by name, proxy kept: one Invoke", "BM_CallByNameProxyKept", nullptr, 1,
            bench::Measure::kCounter, "requests/op"});
BENCH_GOAL({"call by name, proxy dropped: lookup, Invoke, one release",
            "BM_CallByNameProxyDropped/iterations:10000", nullptr, 3, bench::Measure::kCounter, "requests/op"});
BENCH_GOAL({"serving table after 10,000 calls as after one", "BM_CallByNameProxyDropped/iterations:10000",
            nullptr, 0, bench::Measure::kCounter, "exports grown"});
BENCH_GOAL({"class info made and dropped, warm pool, no heap", "BM_ClassInfoMadeAndDropped/iterations:10000",
            nullptr, 0, bench::Measure::kCounter});
