// Costs of a chunk context, each against an AddRef+Release pair of the same
// chunk in the same run (two locked operations on its count, through a
// pointer the optimiser cannot see through):
// - FindChunk of a live chunk, the hit path of every proxy cast (goal: at
//   most 3 times);
// - a park-and-revive cycle: the chunk's last release (it offers itself,
//   HoldChunk parks it), then FindChunk, which revives it (goal: at most
//   10 times, and no heap call once its id has its slots).
#include <benchmark/benchmark.h>

#include "bench/bench_baseline.h"
#include "contexts/chunk_context.h"
#include "contexts/chunk_link.h"
#include "interfaces/interface_cast.h"

namespace {

using Processor::ChunkContextImpl;
using Processor::ChunkLinkBase;
using Processor::ContextChunkLink;
using Processor::InterfaceRef;
using Processor::ResultRef;

constexpr uint32_t kChunkId = 0x6d000001;

class Context final : public ChunkContextImpl {};

class Chunk final : public ChunkLinkBase {
 public:
  Chunk() : ChunkLinkBase(nullptr, kChunkId) {}
};

void BM_AddRefReleasePair(benchmark::State& state) {
  auto chunk = ResultRef<Chunk>::Adopt(new Chunk());
  Processor::RefObject* object = chunk.get();
  bench::HeapCallCounter heap(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(object);
    object->AddRef();
    benchmark::DoNotOptimize(object);
    object->Release();
  }
}

void BM_FindLiveChunk(benchmark::State& state) {
  auto context = ResultRef<Context>::Adopt(new Context());
  auto* chunk = new Chunk();
  const InterfaceRef client = Processor::MakeInterfaceRef<ContextChunkLink>(chunk);
  context->AddChunk(kChunkId, client);
  chunk->Release();  // the client's reference keeps it live
  bench::HeapCallCounter heap(state);
  for (auto _ : state) {
    InterfaceRef found = context->GetChunk(kChunkId);
    benchmark::DoNotOptimize(found.Object());
  }
}

void BM_ParkAndRevive(benchmark::State& state) {
  auto context = ResultRef<Context>::Adopt(new Context());
  // Registered with its creation reference only: it parks at once, and the
  // id has both its slots from here on.
  context->AddChunk(kChunkId, InterfaceRef::Adopt(static_cast<ContextChunkLink*>(new Chunk()),
                                                  Processor::MetaClassOf<ContextChunkLink>()));
  bench::HeapCallCounter heap(state);
  for (auto _ : state) {
    InterfaceRef revived = context->GetChunk(kChunkId);
    benchmark::DoNotOptimize(revived.Object());
    // The last client reference: the chunk parks again.
  }
}

}  // namespace

BENCHMARK(BM_AddRefReleasePair);
BENCHMARK(BM_FindLiveChunk);
BENCHMARK(BM_ParkAndRevive);

BENCH_GOAL({"FindChunk of a live chunk / AddRef+Release", "BM_FindLiveChunk", "BM_AddRefReleasePair", 3});
BENCH_GOAL({"park-and-revive cycle / AddRef+Release", "BM_ParkAndRevive", "BM_AddRefReleasePair", 10});
BENCH_GOAL({"park-and-revive cycle, no heap", "BM_ParkAndRevive", nullptr, 0, bench::Measure::kCounter});
