// Costs of writing and searching tagged blocks against a plain copy of the
// same bytes measured in the same run, and of a Variant's round trip through
// its boundary record against a plain Variant copy. The writer's heap
// calls per block are reported as "heap/op"; blocks up to 256 bytes
// should show 0.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/bench_baseline.h"
#include "boundary/tagged_block.h"
#include "boundary/tagged_block_writer.h"
#include "boundary/value_record_variant.h"
#include "core/variant.h"

namespace {

constexpr uint32_t kBase = 0x03040000;

void WriteRequest(TaggedBlockWriter& w) {
  w.AddObjectRef(0x80000001, 0x2253ff6c);
  w.AddU32(KESTRUM_TAG_INTERFACE_ID, 0x2253ff6c);
  w.AddLong(kBase, -5);
  w.AddULong64(kBase, 9);
  w.AddObjectName("Kestrum.Enumerator");
}

void BM_WriteRequest(benchmark::State& state) {
  bench::HeapCallCounter heap(state);
  for (auto _ : state) {
    TaggedBlockWriter w(43004);
    WriteRequest(w);
    benchmark::DoNotOptimize(w.Data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_WriteRequest);
BENCH_GOAL({"a small block, no heap", "BM_WriteRequest", nullptr, 0, bench::Measure::kCounter});

// A block of range(0) bytes in elements of 256 bytes, written and let go:
// the cost per byte should not grow with the block (a large block's buffer
// is grown many times).
void BM_WriteBlockOfSize(benchmark::State& state) {
  const auto total = static_cast<size_t>(state.range(0));
  uint8_t payload[248];
  std::memset(payload, 0x5a, sizeof payload);
  for (auto _ : state) {
    TaggedBlockWriter w(43009);
    for (size_t written = 8; written + 256 <= total; written += 256) {
      w.AddElement(kBase | KestrumWireBinary, payload, sizeof payload);
    }
    benchmark::DoNotOptimize(w.Data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_WriteBlockOfSize)->Arg(1 << 10)->Arg(128 << 10)->Arg(256 << 10)->Arg(1 << 20);
BENCH_GOAL({"a 256 KiB block within 1.5x per byte of a 1 KiB one", "BM_WriteBlockOfSize/262144",
            "BM_WriteBlockOfSize/1024", 1.5, bench::Measure::kPerByte});
BENCH_GOAL({"a 1 MiB block within 1.5x per byte of a 1 KiB one", "BM_WriteBlockOfSize/1048576",
            "BM_WriteBlockOfSize/1024", 1.5, bench::Measure::kPerByte});

// Baseline: copying the finished request's bytes.
void BM_CopyRequestBytes(benchmark::State& state) {
  TaggedBlockWriter w(43004);
  WriteRequest(w);
  uint8_t out[kWriterInlineCapacity];
  for (auto _ : state) {
    std::memcpy(out, w.Data(), w.Size());
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CopyRequestBytes);

std::vector<uint8_t> BlockOf16() {
  TaggedBlockWriter w(43009);
  for (uint32_t i = 0; i < 15; ++i) w.AddULong(kBase | (i << 16), i);
  w.AddObjectRef(0x80000001, 0);
  return std::vector<uint8_t>(w.Data(), w.Data() + w.Size());
}

void BM_FindLastOf16(benchmark::State& state) {
  const std::vector<uint8_t> block = BlockOf16();
  for (auto _ : state) {
    TaggedElementView e;
    bool found = TaggedBlock::Find(TaggedBlockReader(block.data(), block.size()),
                                   KESTRUM_TAG_OBJECT_REF, e);
    benchmark::DoNotOptimize(found);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_FindLastOf16);

// Baseline: copying the same block.
void BM_CopyBlockOf16(benchmark::State& state) {
  const std::vector<uint8_t> block = BlockOf16();
  std::vector<uint8_t> out(block.size());
  for (auto _ : state) {
    std::memcpy(out.data(), block.data(), block.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CopyBlockOf16);

// A Variant to its boundary record and back; tag 0 long, 1 double, 2 string,
// 3 identifier. The record's copies come from KestrumAlloc and are released
// in the loop.
void BM_VariantRecordRoundTrip(benchmark::State& state) {
  const Processor::Variant values[] = {Processor::Variant(int32_t{-5}),
                                       Processor::Variant(2.5),
                                       Processor::Variant(u"Kestrum.Enumerator"),
                                       Processor::Variant(std::string("Kestrum.Global"))};
  const Processor::Variant& value = values[state.range(0)];
  for (auto _ : state) {
    ValueRecord r = VariantToWire(value);
    Processor::Variant back = VariantFromWire(r);
    ValueRecord::Release(r);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_VariantRecordRoundTrip)->ArgName("tag")->DenseRange(0, 3);

// Baseline: copying the same Variant.
void BM_VariantCopy(benchmark::State& state) {
  const Processor::Variant values[] = {Processor::Variant(int32_t{-5}),
                                       Processor::Variant(2.5),
                                       Processor::Variant(u"Kestrum.Enumerator"),
                                       Processor::Variant(std::string("Kestrum.Global"))};
  const Processor::Variant& value = values[state.range(0)];
  for (auto _ : state) {
    Processor::Variant copy(value);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_VariantCopy)->ArgName("tag")->DenseRange(0, 3);

// Appending a Variant element against appending the same scalar directly.
void BM_AddVariantLong(benchmark::State& state) {
  const Processor::Variant value(int32_t{-5});
  for (auto _ : state) {
    TaggedBlockWriter w(43009);
    AddVariant(w, kBase, value);
    benchmark::DoNotOptimize(w.Data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_AddVariantLong);

void BM_AddLongDirect(benchmark::State& state) {
  for (auto _ : state) {
    TaggedBlockWriter w(43009);
    w.AddLong(kBase, -5);
    benchmark::DoNotOptimize(w.Data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_AddLongDirect);

}  // namespace

