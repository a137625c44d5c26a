// Streams across a module boundary, each against a baseline in the same run:
// - 256 MiB read in 64 KiB reads through a stream endpoint (entry thunk,
//   exported stream, memory stream), against reading the memory stream
//   directly (goal: at most 1.2 times);
// - a synchronised read of 64 KiB windows (window opened on the serving
//   side's synchronizer, frames read through the endpoint), against memcpy
//   of the same bytes (goal: at most 3 times). The synchronizer is called
//   in-process here, not through a loopback sender.
// The two-process row (a host object's output stream over local RPC) waits
// for the stream transport between processes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/bench_baseline.h"
#include "bus/stream_synchronizer.h"
#include "streams/exported_stream.h"
#include "streams/synchronized_stream.h"

namespace {

using namespace Processor;

constexpr uint64_t kChunk = 64 * 1024;
constexpr int64_t kReads = 4096;  // 256 MiB

// Endless bytes: every read copies from one 64 KiB pattern.
class MemoryStream final : public DuplexRawStream {
 public:
  MemoryStream() : pattern_(kChunk) {
    for (size_t i = 0; i < pattern_.size(); ++i) pattern_[i] = static_cast<uint8_t>(i * 7);
  }
  uint64_t Read(void* buffer, uint64_t, uint64_t maxCount) override {
    uint64_t done = 0;
    auto* out = static_cast<uint8_t*>(buffer);
    while (done < maxCount) {
      const uint64_t n = std::min<uint64_t>(maxCount - done, kChunk - offset_);
      std::memcpy(out + done, pattern_.data() + offset_, n);
      offset_ = (offset_ + n) % kChunk;
      done += n;
    }
    return done;
  }
  uint64_t Write(const void*, uint64_t, uint64_t maxCount) override { return maxCount; }

 private:
  std::vector<uint8_t> pattern_;
  uint64_t offset_ = 0;
};

void BM_MemoryStreamDirect(benchmark::State& state) {
  auto stream = ResultRef<MemoryStream>::Adopt(new MemoryStream);
  RawInputStream* input = stream.get();
  std::vector<uint8_t> buffer(kChunk);
  for (auto _ : state) {
    benchmark::DoNotOptimize(input);
    benchmark::DoNotOptimize(input->Read(buffer.data(), kChunk, kChunk));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kChunk));
}

void BM_EndpointRead(benchmark::State& state) {
  auto stream = ResultRef<MemoryStream>::Adopt(new MemoryStream);
  TransportDescriptor d;
  d.kind = 0x1100;
  const ResultRef<RefObject> exported = OpenQueryStream(stream.get(), d);
  const ResultRef<StreamEndpoint> endpoint =
      CreateStreamEndpoint(d, exported.get(), EntrySource::kThisLibrary);
  RawInputStream* input = endpoint.get();
  std::vector<uint8_t> buffer(kChunk);
  bench::HeapCallCounter heap(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(input);
    benchmark::DoNotOptimize(input->Read(buffer.data(), kChunk, kChunk));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kChunk));
}

void BM_Memcpy(benchmark::State& state) {
  std::vector<uint8_t> from(kChunk, 1);
  std::vector<uint8_t> to(kChunk);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kChunk);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kChunk));
}

void BM_SynchronisedRead(benchmark::State& state) {
  auto stream = ResultRef<MemoryStream>::Adopt(new MemoryStream);
  TransportDescriptor d;
  d.kind = 0x1900;
  const ResultRef<RefObject> pair = OpenQueryStream(stream.get(), d);
  const ResultRef<StreamEndpoint> endpoint =
      CreateStreamEndpoint(d, pair.get(), EntrySource::kThisLibrary);
  const ResultRef<Kestrum::InputStreamSynchronizer> windows =
      QueryObject<Kestrum::InputStreamSynchronizer>(pair.get());
  auto synchronised = ResultRef<SynchronizedStream>::Adopt(
      new SynchronizedStream(endpoint.get(), windows.get(), nullptr));
  RawInputStream* input = synchronised.get();
  std::vector<uint8_t> buffer(kChunk);
  for (auto _ : state) {
    benchmark::DoNotOptimize(input->Read(buffer.data(), kChunk, kChunk));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kChunk));
}

}  // namespace

BENCHMARK(BM_MemoryStreamDirect)->Iterations(kReads);
BENCHMARK(BM_EndpointRead)->Iterations(kReads);
BENCHMARK(BM_Memcpy)->Iterations(kReads);
BENCHMARK(BM_SynchronisedRead)->Iterations(kReads);

BENCH_GOAL({"endpoint read / direct memory-stream read (64 KiB)", "BM_EndpointRead/iterations:4096",
            "BM_MemoryStreamDirect/iterations:4096", 1.2});
BENCH_GOAL({"synchronised 64 KiB window / memcpy", "BM_SynchronisedRead/iterations:4096",
            "BM_Memcpy/iterations:4096", 3});
