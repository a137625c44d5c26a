// Costs of the Global object's services, each against an honest baseline
// in the same run:
// - a cast of the Global object to a service id and its release (the
//   released service parks and serves the next cast), against GetInterface
//   of the Global object's own id (goal: at most 8 times);
// - the Major stub of a file version (the getter called, its text written
//   into a fast reply from KestrumAlloc) against a Processor::String copy
//   of the same text plus KestrumAlloc of the same reply (at most 2 times).
// Each also reports its heap calls per operation.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/bench_baseline.h"
#include "global/file_version.h"
#include "global/global_services.h"
#include "interfaces/builtin_interfaces.h"
#include "kesthub/kesthub.h"

namespace {

using Processor::Global;
using Processor::InterfaceRef;
using Processor::ResultRef;

ResultRef<Global> TheGlobalObject() {
  static const bool registered = [] {
    Processor::RegisterBuiltinInterfaces();
    return true;
  }();
  (void)registered;
  return Processor::GetGlobalObject();
}

void BM_CastGlobalToService(benchmark::State& state) {
  const ResultRef<Global> global = TheGlobalObject();
  bench::HeapCallCounter heap(state);
  for (auto _ : state) {
    InterfaceRef service = global->GetInterface(Kestrum::GlobalCreateFileVersion::kInterfaceId);
    benchmark::DoNotOptimize(service.Object());
  }
}

// A service object made, bound and released (the shelf keeps one of its id
// already, so it is freed): what a cast cost before the shelf, without the
// registry's lookup of its factory; no goal.
void BM_NewServiceObjectAlone(benchmark::State& state) {
  const ResultRef<Global> global = TheGlobalObject();
  bench::HeapCallCounter heap(state);
  for (auto _ : state) {
    auto service = Kestrum::CreateGlobalService<Kestrum::GlobalCreateFileVersionImpl>(global.get());
    benchmark::DoNotOptimize(service.get());
  }
}

void BM_GlobalOwnIdGetInterface(benchmark::State& state) {
  const ResultRef<Global> global = TheGlobalObject();
  Processor::RefObject* object = global.get();
  bench::HeapCallCounter heap(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(object);
    InterfaceRef own = object->GetInterface(Global::kInterfaceId);
    benchmark::DoNotOptimize(own.Object());
  }
}

void BM_MajorStub(benchmark::State& state) {
  const ResultRef<Kestrum::FileVersion> version = Kestrum::CreateFileVersion("12.3.4");
  const Processor::StubHandler stub = Kestrum::FileVersion::kStubTable[3].handler;
  Processor::RefObject* object = version.get();
  bench::HeapCallCounter heap(state);
  for (auto _ : state) {
    KestrumTaggedBlock* reply = nullptr;
    stub(object, nullptr, 32, &reply);
    benchmark::DoNotOptimize(reply);
    KestrumFree(reply);
  }
}

// What the stub cannot do without: a copy of the text and a reply of its
// size from KestrumAlloc, filled.
void BM_StringCopyAndReplyAlloc(benchmark::State& state) {
  const Processor::String major(u"12");
  bench::HeapCallCounter heap(state);
  for (auto _ : state) {
    const Processor::String copy = major;
    const auto size = static_cast<uint32_t>(24 + 2 * copy.length());
    auto* reply = static_cast<uint8_t*>(KestrumAlloc(size));
    std::memset(reply, 0, 24);
    std::memcpy(reply + 24, copy.getBuffer(), 2 * static_cast<size_t>(copy.length()));
    benchmark::DoNotOptimize(reply);
    KestrumFree(reply);
  }
}

BENCHMARK(BM_CastGlobalToService);
BENCHMARK(BM_NewServiceObjectAlone);
BENCHMARK(BM_GlobalOwnIdGetInterface);
BENCHMARK(BM_MajorStub);
BENCHMARK(BM_StringCopyAndReplyAlloc);

}  // namespace

BENCH_GOAL({"cast to a service vs own-id GetInterface", "BM_CastGlobalToService",
            "BM_GlobalOwnIdGetInterface", 8.0});
BENCH_GOAL({"Major stub vs String copy + KestrumAlloc of the reply", "BM_MajorStub",
            "BM_StringCopyAndReplyAlloc", 2.0});
