// Costs of the object bus against baselines in the same run, with the goals'
// ratios printed at the end:
//  - a fast invoke of a two-argument method through a thunked handler-table
//    entry and its request adapter, against a plain indirect call of the
//    same handler (goal: within 10 times);
//  - ObjectRegistry::Find on 1 and 8 threads, each thread on an id of its
//    own, against an uncontended std::mutex lock and unlock (goal: 8 threads
//    no worse per operation than 3 times 1 thread);
//  - registration and removal of an object once the table has grown,
//    counting heap calls at malloc (goal: none);
//  - KestrumResolveObject through dlopen of a copy of the library.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "bench/bench_baseline.h"
#include "bus/exported_object.h"
#include "bus/object_registry.h"
#include "bus/request_adapters.h"
#include "interfaces/interface_cast.h"
#include "kesthub/kesthub.h"

// Heap calls of the whole process, counted at malloc itself (operator new,
// the collector and memhost all end there).
namespace {
std::atomic<uint64_t> g_mallocs{0};
}
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* block, size_t size);
extern "C" void* malloc(size_t size) {
  g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
  g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* block, size_t size) {
  g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(block, size);
}

namespace {

using Processor::ResultRef;

// The method a fast invoke reaches: adds its two argument words into the
// request's result word. Out of line and behind a pointer the optimiser
// cannot see through.
__attribute__((noinline)) void AddArguments(const KestrumTaggedBlock* request,
                                            KestrumTaggedBlock** /*replyOut*/) {
  auto* bytes = reinterpret_cast<uint8_t*>(const_cast<KestrumTaggedBlock*>(request));
  uint32_t a, b;
  std::memcpy(&a, bytes + 32, 4);
  std::memcpy(&b, bytes + 36, 4);
  const uint32_t sum = a + b;
  std::memcpy(bytes + 40, &sum, 4);
}

struct FastRequest {
  alignas(4) uint8_t bytes[44] = {};
  FastRequest(uint32_t target) {
    const uint32_t words[] = {KESTRUM_REQUEST_FAST_INVOKE, 44, 0, target, 0, 0, 0, 0, 2, 40};
    std::memcpy(bytes, words, sizeof words);
  }
  const KestrumTaggedBlock* Block() const {
    return reinterpret_cast<const KestrumTaggedBlock*>(bytes);
  }
};

void BM_PlainIndirectCall(benchmark::State& state) {
  RequestHandler handler = &AddArguments;
  benchmark::DoNotOptimize(handler);
  FastRequest request(5);
  for (auto _ : state) {
    KestrumTaggedBlock* reply = nullptr;
    handler(request.Block(), &reply);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_PlainIndirectCall);

// A connection-side stub's table: entry 8 a thunk over the held-binding
// adapter, whose held table's entry 8 is the same handler.
void BM_ThunkedFastInvoke(benchmark::State& state) {
  HandlerTable held = DefaultHandlerTable();
  held.invoke = &AddArguments;
  HeldBindingAdapters adapters(&held, 5, nullptr);
  CallbackThunkTable pool(&adapters);
  HandlerTable table = DefaultHandlerTable();
  adapters.FillTable(pool, table);
  const HandlerTable* volatile published = &table;
  FastRequest request(5);
  for (auto _ : state) {
    KestrumTaggedBlock* reply = nullptr;
    published->invoke(request.Block(), &reply);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_ThunkedFastInvoke);

// An exported object for the registry benchmarks, whose count shares no
// cache line with another thread's object: the virtual RefObject part (and
// its count) comes after the padding in front and before the trailing one.
struct TrailingPad {
  char bytes[128] = {};
};
class BenchObject final : public virtual ExportableObject, public virtual TrailingPad {
 public:
  BenchObject() { FillDefaultHandlers(table_); }
  Processor::InterfaceRef GetInterface(uint32_t id) override {
    return Processor::OwnCast<ExportableObject>(this, id);
  }
  Processor::MetaClass* GetMetaClass() const override {
    return Processor::MetaClassOf<ExportableObject>();
  }
  const HandlerTable* GetHandlerTable() override { return &table_; }
  ResultRef<ExportedObject> GetExportTarget() override { return ResultRef<ExportedObject>(this); }
  ResultRef<ExportedObject> GetBoundObject() override { return ResultRef<ExportedObject>(this); }
  uint32_t GetContext() override { return 0; }
  ResultRef<Processor::RefObject> GetProvider() override { return {}; }

 private:
  char pad_[128] = {};
  HandlerTable table_;
};

void BM_MutexLockUnlock(benchmark::State& state) {
  std::mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    benchmark::ClobberMemory();
    mutex.unlock();
  }
}
BENCHMARK(BM_MutexLockUnlock);

void BM_RegistryFind(benchmark::State& state) {
  static ResultRef<ObjectRegistry> registry;
  static BenchObject* objects[64];
  static uint32_t ids[64];
  if (state.thread_index() == 0) {
    registry = ObjectRegistry::Instance();
    for (int i = 0; i < state.threads(); ++i) {
      objects[i] = new BenchObject();
      ids[i] = 0x100000u + static_cast<uint32_t>(i);  // one bucket per thread
      registry->Insert(ids[i], Processor::MakeInterfaceRef<ExportableObject>(objects[i]));
    }
  }
  // Google Benchmark starts the timed loops of all threads together, after
  // this set-up on thread 0.
  for (auto _ : state) {
    Processor::InterfaceRef found = registry->Find(ids[state.thread_index()]);
    benchmark::DoNotOptimize(found.Object());
  }
  if (state.thread_index() == 0) {
    for (int i = 0; i < state.threads(); ++i) {
      registry->Remove(ids[i]);
      objects[i]->Release();
    }
    registry.Reset();
  }
}
BENCHMARK(BM_RegistryFind)->Threads(1)->Threads(8);

void BM_RegisterNewAndRemove(benchmark::State& state) {
  ResultRef<ObjectRegistry> registry = ObjectRegistry::Instance();
  auto object = ResultRef<BenchObject>::Adopt(new BenchObject());
  // Grow the table (and draw a batch of ids) before counting: the table
  // keeps its free nodes by lock stripe, and fresh ids walk through all 256.
  for (int i = 0; i < 256; ++i) {
    registry->Remove(
        registry->RegisterNew(Processor::MakeInterfaceRef<ExportableObject>(object.get())));
  }
  const uint64_t before = g_mallocs.load();
  for (auto _ : state) {
    const uint32_t id =
        registry->RegisterNew(Processor::MakeInterfaceRef<ExportableObject>(object.get()));
    registry->Remove(id);
  }
  state.counters["mallocs/op"] = benchmark::Counter(static_cast<double>(g_mallocs.load() - before),
                                                    benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RegisterNewAndRemove);

#ifdef KESTHUB_BUS_PROBE_FILE
void BM_ResolveObjectThroughDlopen(benchmark::State& state) {
  void* library = dlopen(KESTHUB_BUS_PROBE_FILE, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    state.SkipWithError(dlerror());
    return;
  }
  auto make = reinterpret_cast<uint32_t (*)(uint32_t)>(dlsym(library, "BusProbeExportObject"));
  auto registerObject = reinterpret_cast<decltype(&KestrumRegisterObject)>(
      dlsym(library, "KestrumRegisterObject"));
  auto resolve = reinterpret_cast<decltype(&KestrumResolveObject)>(
      dlsym(library, "KestrumResolveObject"));
  auto unregisterObject = reinterpret_cast<decltype(&KestrumUnregisterObject)>(
      dlsym(library, "KestrumUnregisterObject"));
  const uint32_t owner = make(1);
  const uint32_t id = 0x1ffffff1u;
  registerObject(owner, id, nullptr);
  for (auto _ : state) {
    uint32_t context = 0;
    benchmark::DoNotOptimize(resolve(id, &context, nullptr));
  }
  unregisterObject(0, id, nullptr);
  unregisterObject(0, owner, nullptr);
}
BENCHMARK(BM_ResolveObjectThroughDlopen);
#endif

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("thunked fast invoke / plain indirect call", "BM_ThunkedFastInvoke",
                      "BM_PlainIndirectCall", 10);
  reporter.PrintRatio("Find, 8 threads / 1 thread", "BM_RegistryFind/threads:8",
                      "BM_RegistryFind/threads:1", 3);
  reporter.PrintRatio("Find, 1 thread / uncontended mutex", "BM_RegistryFind/threads:1",
                      "BM_MutexLockUnlock", 0);
  reporter.PrintRatio("KestrumResolveObject / uncontended mutex", "BM_ResolveObjectThroughDlopen",
                      "BM_MutexLockUnlock", 0);
  benchmark::Shutdown();
  return 0;
}
