// Invoke on the serving side against the work it wraps: an element-form
// Invoke of a two-argument method through a member object (request in,
// reply out) against InvokeMethodById on the same record (goal: 5 times);
// and the collection stub Contains with a text of 16 units and of 4 KiB
// against the member call plus a memcpy of the bytes (goal: 2 times at
// 4 KiB). Heap calls per iteration are counted at malloc ("allocs").
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_baseline.h"
#include "bench/sum_object_bench_support.h"
#include "collections/collection_impl.h"
#include "interfaces/member_info.h"
#include "remoting/object_protocol.h"
#include "remoting/remoting_test_support.h"

namespace {

using namespace Processor;

using bench_sum::kSumId;
using bench_sum::kSumRecord;
using bench_sum::Sum;
using bench_sum::SumObject;

// Each benchmark does its setup first, reads the thread's heap count, runs its loop and hands the
// earlier count to CountHeap. Served registers one SumObject and asks the handler for "Sum" by
// name; the member number from that reply goes into the request BM_ServeInvokeElements sends. Both
// Contains benchmarks take their bytes from ContainsRequest, so the stub and its baseline work on
// the same text. The goals at the end pair the benchmarks by their registered names.
struct Served {
  Served() {
    table = testing::FreshServedTable();
    object = ResultRef<SumObject>::Adopt(new SumObject());
    // Must be the table's first registration, because the query below names the object by the
    // fixed word 0x80000001.
    table->Register(MakeInterfaceRef<Sum>(object.get()));  // key 1
    testing::Reply reply;
    testing::HandlerOf(table).QueryMemberByName(
        testing::Words(43005).Ref(0x80000001, kSumId).Text(0x2020007, "Sum").Block(),
        reply.Out());
    TaggedElementView e;
    if (reply.get() != nullptr && TaggedBlock::Find(reply.get(), Protocol::kTagMemberObject, e)) {
      member = e.PayloadU32();
    }
  }
  ~Served() {
    // The destructor body runs before the fields are destroyed, so the table is cleared while
    // `object` still holds its reference.
    table->Clear();
    SetObjectTableRequestHandlerMaker(nullptr);
  }
  ResultRef<ObjectTable> table;
  ResultRef<SumObject> object;
  uint32_t member = 0;
};

void CountHeap(benchmark::State& state, uint64_t before) {
  // kAvgIterations divides the difference by the iteration count: 200 heap calls over 100
  // iterations show as 2.
  state.counters["allocs"] = benchmark::Counter(
      static_cast<double>(bench::ThreadHeapCalls() - before), benchmark::Counter::kAvgIterations);
}

void BM_InvokeMethodById(benchmark::State& state) {
  SumObject object;
  const Variant arguments[] = {Variant(int32_t{2}), Variant(int32_t{3})};
  const uint64_t before = bench::ThreadHeapCalls();
  for (auto _ : state) {
    // Made anew in each iteration, so its construction and destruction are part of the measured
    // time.
    Variant result;
    InvokeMethodById(kSumRecord, static_cast<Sum*>(&object), 0x63000010, arguments, 2, result);
    benchmark::DoNotOptimize(result);
  }
  CountHeap(state, before);
}
BENCHMARK(BM_InvokeMethodById);

void BM_ServeInvokeElements(benchmark::State& state) {
  Served served;
  // Built once, outside the loop, with the same arguments 2 and 3 as the direct call.
  const testing::Words request =
      testing::Words(43009).Member(served.member).Word(0x306000f, 2).Word(0x306000f, 3);
  ObjectTableHandler& handler = testing::HandlerOf(served.table);
  const uint64_t before = bench::ThreadHeapCalls();
  for (auto _ : state) {
    KestrumTaggedBlock* reply = nullptr;
    handler.Invoke(request.Block(), &reply);
    benchmark::DoNotOptimize(reply);
    KestrumFree(reply);
  }
  CountHeap(state, before);
}
BENCHMARK(BM_ServeInvokeElements);

// A Contains request with a TString of `units` units.
std::vector<uint8_t> ContainsRequest(uint32_t units) {
  // The text starts at 48, after 32 bytes of head and a 16-byte record: 16 units make 80 bytes,
  // 2048 make 4144. Bytes 24 to 31 keep their zero fill.
  std::vector<uint8_t> bytes(48 + 2 * units, 0);
  const uint32_t head[] = {43010, static_cast<uint32_t>(bytes.size()), 0, 0x80000001,
                           Kestrum::Collection::kInterfaceId, 0x6994e6b8};
  std::memcpy(bytes.data(), head, sizeof head);
  const uint32_t record[] = {3, 0, units, 0};
  std::memcpy(bytes.data() + 32, record, sizeof record);
  // Writes only the low byte of each little-endian unit; the high byte is already zero. Letters
  // repeat after 26 units.
  for (uint32_t i = 0; i < units; i++) bytes[48 + 2 * i] = 'a' + i % 26;
  return bytes;
}

void BM_ContainsStub(benchmark::State& state) {
  const auto units = static_cast<uint32_t>(state.range(0));
  auto collection = Kestrum::CollectionImpl::Make();
  collection->Add(Variant(int32_t{1}), Variant());
  const std::vector<uint8_t> request = ContainsRequest(units);
  // Picked by position, so the index must stay that of the member whose id ContainsRequest writes.
  const Processor::StubEntry& stub = Kestrum::Collection::kStubTable[1];
  const uint64_t before = bench::ThreadHeapCalls();
  for (auto _ : state) {
    KestrumTaggedBlock* reply = nullptr;
    stub.handler(collection.get(), request.data(), static_cast<uint32_t>(request.size()), &reply);
    benchmark::DoNotOptimize(reply);
    KestrumFree(reply);
  }
  CountHeap(state, before);
}
BENCHMARK(BM_ContainsStub)->Arg(16)->Arg(2048);

void BM_ContainsCallAndCopy(benchmark::State& state) {
  const auto units = static_cast<uint32_t>(state.range(0));
  auto collection = Kestrum::CollectionImpl::Make();
  collection->Add(Variant(int32_t{1}), Variant());
  const std::vector<uint8_t> request = ContainsRequest(units);
  std::u16string text(units, u'\0');
  const uint64_t before = bench::ThreadHeapCalls();
  for (auto _ : state) {
    std::memcpy(text.data(), request.data() + 48, 2 * units);
    benchmark::DoNotOptimize(text.data());
    // Built inside the loop, so the baseline also pays for making the String and Variant.
    const Variant value(String(text.data(), static_cast<int32_t>(units)));
    benchmark::DoNotOptimize(collection->Contains(value));
  }
  CountHeap(state, before);
}
BENCHMARK(BM_ContainsCallAndCopy)->Arg(16)->Arg(2048);

}  // namespace

BENCH_GOAL({"element-form Invoke of a two-argument method within 5x InvokeMethodById",
            "BM_ServeInvokeElements", "BM_InvokeMethodById", 5});
// The suffix is the argument in units: 2048 units are 4096 bytes.
BENCH_GOAL({"Contains stub with 4 KiB of text within 2x the call and a memcpy",
            "BM_ContainsStub/2048", "BM_ContainsCallAndCopy/2048", 2});
