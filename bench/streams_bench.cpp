// The in-process stream pair and the marshalled stream's item writers and
// readers, against baselines in the same run (wall-clock time: all of them
// have two threads, one waiting for the other):
// - the pair at capacity 10240 between two threads, 256 MiB in 64 KiB
//   writes and reads, against memcpy of the same bytes in the same blocks
//   (goal: within 3 times); 4 KiB and 16-byte transfers reported;
// - 10^7 TULong through StreamItemWriter<TULong> (one Write(&v, 1) per
//   value, as the marshaller calls it), the pair and Read(values, 1024),
//   against the same bytes through the pair in 64 KiB writes (goal: at
//   least half its rate, so within 2 times); TString items of 16 units
//   reported; heap calls per item counted at malloc on both threads (goal:
//   none).
#include <benchmark/benchmark.h>

#include <cstring>
#include <thread>
#include <vector>

#include "bench/bench_baseline.h"
#include "streams/local_stream_pair.h"
#include "streams/stream_items.h"

namespace {

using Processor::CreateLocalStreamPair;
using Processor::LocalStreamPair;

constexpr uint64_t kCapacity = 10240;
constexpr uint64_t kTotal = 256ull << 20;
constexpr uint32_t kULongs = 10000000;
constexpr uint32_t kStrings = 1000000;

void MemcpyBaseline(benchmark::State& state) {
  const uint64_t block = static_cast<uint64_t>(state.range(0));
  std::vector<uint8_t> from(block, 0x5a);
  std::vector<uint8_t> to(block);
  const uint64_t total = state.range(1) != 0 ? kTotal : kTotal / 32;
  for (auto _ : state) {
    for (uint64_t at = 0; at < total; at += block) {
      std::memcpy(to.data(), from.data(), block);
      benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(to.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

// `block` bytes per Write and per Read, both exactly.
void PairTransfer(benchmark::State& state) {
  const uint64_t block = static_cast<uint64_t>(state.range(0));
  const uint64_t total = state.range(1) != 0 ? kTotal : kTotal / 32;
  std::vector<uint8_t> from(block, 0x5a);
  std::vector<uint8_t> to(block);
  for (auto _ : state) {
    LocalStreamPair pair = CreateLocalStreamPair(kCapacity);
    std::thread writer([&] {
      for (uint64_t at = 0; at < total; at += block) pair.writer->Write(from.data(), block, block);
      pair.writer = {};
    });
    uint64_t got = 0;
    while (got < total) {
      const uint64_t n = pair.reader->Read(to.data(), block, block);
      if (n < block) break;
      got += n;
    }
    writer.join();
    if (got != total) state.SkipWithError("bytes lost");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

// The ULong items' bytes through the pair in 64 KiB blocks: the baseline of
// the item writer and reader.
void ULongBytesInBlocks(benchmark::State& state) {
  constexpr uint64_t kBlock = 65536;
  const uint64_t total = uint64_t{4} * kULongs;
  std::vector<uint8_t> from(kBlock, 0x11);
  std::vector<uint8_t> to(kBlock);
  for (auto _ : state) {
    LocalStreamPair pair = CreateLocalStreamPair(kCapacity);
    std::thread writer([&] {
      for (uint64_t at = 0; at < total; at += kBlock) {
        const uint64_t n = std::min(kBlock, total - at);
        pair.writer->Write(from.data(), n, n);
      }
      pair.writer = {};
    });
    uint64_t got = 0;
    for (uint64_t n; (n = pair.reader->Read(to.data(), 1, kBlock)) > 0;) got += n;
    writer.join();
    if (got != total) state.SkipWithError("bytes lost");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kULongs));
}

void ULongItems(benchmark::State& state) {
  uint64_t heap = 0;
  for (auto _ : state) {
    LocalStreamPair pair = CreateLocalStreamPair(kCapacity);
    std::thread writer([&] {
      auto items = Kestrum::CreateItemWriter<Processor::TULong>(pair.writer.get());
      const uint64_t before = bench::ThreadHeapCalls();
      // Low bytes below 0xFE, as most counts and ids are: no escapes.
      for (uint32_t v = 0; v < kULongs; v++) {
        const uint32_t value = v & 0x7f;
        items->Write(&value, 1);
      }
      items->End();
      heap += bench::ThreadHeapCalls() - before;
      items = {};
      pair.writer = {};
    });
    auto reader = Kestrum::CreateULongItemReader(pair.reader.get());
    std::vector<uint32_t> values(1024);
    const uint64_t before = bench::ThreadHeapCalls();
    uint64_t got = 0;
    for (uint32_t n; (n = reader->Read(values.data(), 1024)) > 0;) got += n;
    heap += bench::ThreadHeapCalls() - before;
    writer.join();
    if (got != kULongs) state.SkipWithError("items lost");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kULongs));
  state.counters["heap/item"] =
      static_cast<double>(heap) / static_cast<double>(state.iterations() * kULongs);
}

// TString items of 16 units written one at a time; the reading side takes
// the bytes in 64 KiB blocks (no reader of strings is part of the stream).
void StringItems(benchmark::State& state) {
  const Processor::String text(u"sixteen units ok");
  uint64_t heap = 0;
  for (auto _ : state) {
    LocalStreamPair pair = CreateLocalStreamPair(kCapacity);
    std::thread writer([&] {
      auto items = Kestrum::CreateItemWriter<Processor::TString>(pair.writer.get());
      const uint64_t before = bench::ThreadHeapCalls();
      for (uint32_t i = 0; i < kStrings; i++) items->Write(&text, 1);
      items->End();
      heap += bench::ThreadHeapCalls() - before;
      items = {};
      pair.writer = {};
    });
    std::vector<uint8_t> to(65536);
    uint64_t got = 0;
    for (uint64_t n; (n = pair.reader->Read(to.data(), 1, to.size())) > 0;) got += n;
    writer.join();
    if (got != uint64_t{kStrings} * 36 + 4) state.SkipWithError("bytes lost");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kStrings));
  state.counters["heap/item"] =
      static_cast<double>(heap) / static_cast<double>(state.iterations() * kStrings);
}

BENCHMARK(MemcpyBaseline)->Args({65536, 1})->Args({4096, 1})->Args({16, 0})
    ->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(PairTransfer)->Args({65536, 1})->Args({4096, 1})->Args({16, 0})
    ->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ULongBytesInBlocks)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ULongItems)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(StringItems)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter(bench::RatioReporter::Clock::kReal);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("pair, 64 KiB transfers / memcpy", "PairTransfer/65536/1/iterations:3/real_time",
                      "MemcpyBaseline/65536/1/iterations:3/real_time", 3.0);
  reporter.PrintRatio("pair, 4 KiB transfers / memcpy", "PairTransfer/4096/1/iterations:3/real_time",
                      "MemcpyBaseline/4096/1/iterations:3/real_time", 0);
  reporter.PrintRatio("pair, 16-byte transfers / memcpy", "PairTransfer/16/0/iterations:3/real_time",
                      "MemcpyBaseline/16/0/iterations:3/real_time", 0);
  reporter.PrintRatio("TULong items one by one / their bytes in 64 KiB blocks",
                      "ULongItems/iterations:3/real_time",
                      "ULongBytesInBlocks/iterations:3/real_time", 2.0);
  const double heap = reporter.Counter("ULongItems/iterations:3/real_time", "heap/item");
  std::printf("%-58s %6.4f (goal <= 0) %s\n", "TULong items: heap calls per item", heap,
              heap == 0 ? "met" : "NOT MET");
  benchmark::Shutdown();
  return 0;
}
