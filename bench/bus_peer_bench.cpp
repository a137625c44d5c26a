// Costs of what a connection to another process adds on this side, each
// against a baseline in the same run, with the goals' ratios printed at the
// end:
//  - a fast invoke through a peer handler, the loopback connection and the
//    far side's handler (ids translated both ways) against the same call
//    through the served object's plain handler table (goal: at most 3 times);
//  - a peer table's export + import + release of one id against an
//    unordered_map insert + find + erase of the same key;
//  - the stream synchronizer's framed copy of 1 MiB in 64 KiB windows against
//    a memcpy of 1 MiB (goal: within 2 times);
//  - the idle hand-over flush against a relaxed atomic load (goal: one load).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_baseline.h"
#include "bus/handle_registry.h"
#include "bus/loopback_connection.h"
#include "bus/peer_handler.h"
#include "bus/stream_synchronizer.h"
#include "boundary/tagged_block_writer.h"
#include "interfaces/interface_cast.h"
#include "kesthub/kesthub.h"
#include "siblings/memhost/memhost.h"

namespace {

using Processor::ResultRef;

// The served object: its invoke entry answers nothing, so both paths pay
// only for reaching it.
class Served final : public virtual ExportableObject {
 public:
  Served() : table_(DefaultHandlerTable()) {
    table_.invoke = [](const KestrumTaggedBlock* request, KestrumTaggedBlock**) {
      benchmark::DoNotOptimize(request);
    };
  }
  Processor::InterfaceRef GetInterface(uint32_t id) override {
    return Processor::OwnCast<ExportableObject>(this, id);
  }
  const HandlerTable* GetHandlerTable() override { return &table_; }
  ResultRef<ExportedObject> GetExportTarget() override { return ResultRef<ExportedObject>(this); }
  ResultRef<ExportedObject> GetBoundObject() override { return ResultRef<ExportedObject>(this); }
  uint32_t GetContext() override { return 0; }
  ResultRef<Processor::RefObject> GetProvider() override { return {}; }
  HandlerTable table_;
};

std::vector<uint8_t> FastInvoke(uint32_t target) {
  std::vector<uint8_t> request(32, 0);
  const uint32_t words[] = {KESTRUM_REQUEST_FAST_INVOKE, 32, 0, target, 0x1234};
  std::memcpy(request.data(), words, sizeof words);
  return request;
}

// The served object registered under `id`, as a module of this process
// makes it reachable; answers the owner that UnregisterServed removes.
uint32_t RegisterServed(ObjectRegistry& registry, Served* served, uint32_t id) {
  const uint32_t owner =
      registry.RegisterNew(Processor::MakeInterfaceRef<ExportableObject>(served));
  KestrumRegisterObject(owner, id, nullptr);
  return owner;
}

void UnregisterServed(ObjectRegistry& registry, uint32_t owner, uint32_t id) {
  KestrumUnregisterObject(0, id, nullptr);
  registry.Remove(owner);
}

void BM_PeerFastInvoke(benchmark::State& state) {
  ResultRef<ObjectRegistry> registry = ObjectRegistry::Instance();
  auto served = ResultRef<Served>::Adopt(new Served);
  constexpr uint32_t kServedId = 0x0bbb0101;
  const uint32_t owner = RegisterServed(*registry, served.get(), kServedId);
  auto ends = LoopbackConnection::MakePair();
  ends.first->record = false;
  ResultRef<PeerHandler> nearSide = PeerHandler::Create(ends.first.get());
  ResultRef<PeerHandler> farSide = PeerHandler::Create(ends.second.get());
  nearSide->SetUp();
  farSide->SetUp();
  farSide->Table().RecordImported(kServedId);
  const uint32_t handle =
      nearSide->Table().Export(kServedId, nearSide.get()) & KESTRUM_OBJECT_ID_KEY_MASK;
  const HandlerTable* table = nearSide->GetHandlerTable();
  std::vector<uint8_t> request = FastInvoke(handle);
  for (auto _ : state) {
    StoreU32(request.data() + 12, handle);  // the adapters translate it in place
    KestrumTaggedBlock* reply = nullptr;
    table->invoke(reinterpret_cast<const KestrumTaggedBlock*>(request.data()), &reply);
    if (reply != nullptr) KestrumFree(reply);
  }
  nearSide->Disconnect();
  uint32_t remote = 0, local = 0;
  nearSide->Table().ReleaseExported(handle, 1, remote, local);
  UnregisterServed(*registry, owner, kServedId);
}
BENCHMARK(BM_PeerFastInvoke);

// Baseline: the served object's own entry, reached through its table.
void BM_PlainTableInvoke(benchmark::State& state) {
  auto served = ResultRef<Served>::Adopt(new Served);
  const HandlerTable* volatile table = served->GetHandlerTable();
  std::vector<uint8_t> request = FastInvoke(0x0bbb0101);
  for (auto _ : state) {
    KestrumTaggedBlock* reply = nullptr;
    table->invoke(reinterpret_cast<const KestrumTaggedBlock*>(request.data()), &reply);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_PlainTableInvoke);

// A second baseline: the same call to an object of this process found by
// its id, as an in-process module reaches it (lookup, then the entry).
void BM_RegistryTableInvoke(benchmark::State& state) {
  ResultRef<ObjectRegistry> registry = ObjectRegistry::Instance();
  auto served = ResultRef<Served>::Adopt(new Served);
  constexpr uint32_t kServedId = 0x0bbb0202;
  const uint32_t owner = RegisterServed(*registry, served.get(), kServedId);
  std::vector<uint8_t> request = FastInvoke(kServedId);
  for (auto _ : state) {
    const HandlerTable* table = ObjectRegistry::GetHandlerTable(kServedId);
    KestrumTaggedBlock* reply = nullptr;
    table->invoke(reinterpret_cast<const KestrumTaggedBlock*>(request.data()), &reply);
    benchmark::DoNotOptimize(reply);
  }
  UnregisterServed(*registry, owner, kServedId);
}
BENCHMARK(BM_RegistryTableInvoke);

void BM_PeerTableExportImportRelease(benchmark::State& state) {
  ResultRef<ObjectRegistry> registry = ObjectRegistry::Instance();
  auto ends = LoopbackConnection::MakePair();
  ResultRef<PeerHandler> handler = PeerHandler::Create(ends.first.get());
  handler->SetUp();
  PeerObjectTable& table = handler->Table();
  uint32_t remote = 0x0bbc0000;
  for (auto _ : state) {
    const uint32_t handle = table.Export(++remote & 0xffff, handler.get());
    benchmark::DoNotOptimize(table.ImportId(handle & KESTRUM_OBJECT_ID_KEY_MASK));
    uint32_t id = 0, local = 0;
    table.ReleaseExported(handle & KESTRUM_OBJECT_ID_KEY_MASK, 1, id, local);
  }
  handler->Disconnect();
}
BENCHMARK(BM_PeerTableExportImportRelease);

// Baseline: the same key through a hash map.
void BM_HashMapInsertFindErase(benchmark::State& state) {
  std::unordered_map<uint32_t, uint32_t> map;
  map.reserve(64);
  uint32_t key = 0;
  for (auto _ : state) {
    map.emplace(++key & 0xffff, key);
    benchmark::DoNotOptimize(map.find(key & 0xffff));
    map.erase(key & 0xffff);
  }
}
BENCHMARK(BM_HashMapInsertFindErase);

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kWindow = 64 * 1024;

// An object's input that never ends: copies from one buffer.
class MemoryInput final : public Processor::RawInputStream {
 public:
  MemoryInput() : data_(kMiB, 0x5a) {}
  Processor::InterfaceRef GetInterface(uint32_t id) override {
    return Processor::OwnCast<RawInputStream>(this, id);
  }
  uint64_t Read(void* buffer, uint64_t, uint64_t maxCount) override {
    const uint64_t n = maxCount < kMiB ? maxCount : kMiB;
    std::memcpy(buffer, data_.data(), n);
    return n;
  }

 private:
  std::vector<uint8_t> data_;
};

void BM_SynchronizerFramedCopy(benchmark::State& state) {
  auto input = ResultRef<MemoryInput>::Adopt(new MemoryInput);
  auto sync = Processor::CreateStreamSynchronizer(input.get(), nullptr);
  std::vector<uint8_t> buffer(kWindow + 2 * Processor::kSyncFrameHeaderSize);
  for (auto _ : state) {
    for (uint64_t done = 0; done < kMiB; done += kWindow) {
      sync->StartReading(kWindow, kWindow);
      benchmark::DoNotOptimize(sync->Read(buffer.data(), 0, buffer.size()));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_SynchronizerFramedCopy);

// Baseline: the source's copy alone, the same 1 MiB in the same pieces.
void BM_Memcpy1MiB(benchmark::State& state) {
  std::vector<uint8_t> from(kMiB, 0x5a);
  std::vector<uint8_t> to(kWindow);
  for (auto _ : state) {
    for (uint64_t done = 0; done < kMiB; done += kWindow) {
      benchmark::DoNotOptimize(done);
      // From where the source reads too, so that both copy warm bytes.
      std::memcpy(to.data(), from.data(), kWindow);
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_Memcpy1MiB);

void BM_IdleHandleFlush(benchmark::State& state) {
  for (auto _ : state) HandleRegistry::FlushThreadHandlesIfEnabled(nullptr);
}
BENCHMARK(BM_IdleHandleFlush);

// Baseline: one relaxed load the optimiser cannot drop.
std::atomic<uint32_t> g_word{0};
void BM_RelaxedLoad(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(g_word.load(std::memory_order_relaxed));
}
BENCHMARK(BM_RelaxedLoad);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("peer fast invoke / plain table call", "BM_PeerFastInvoke",
                      "BM_PlainTableInvoke", 3);
  reporter.PrintRatio("peer fast invoke / registry lookup and call", "BM_PeerFastInvoke",
                      "BM_RegistryTableInvoke", 0);
  reporter.PrintRatio("peer table round trip / hash map", "BM_PeerTableExportImportRelease",
                      "BM_HashMapInsertFindErase", 0);
  reporter.PrintRatio("synchronizer 1 MiB in 64 KiB frames / memcpy", "BM_SynchronizerFramedCopy",
                      "BM_Memcpy1MiB", 2);
  reporter.PrintRatio("idle handle flush / relaxed load", "BM_IdleHandleFlush", "BM_RelaxedLoad",
                      0);
  benchmark::Shutdown();
  return 0;
}
