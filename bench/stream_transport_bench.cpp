// The stream transports against raw baselines in the same run:
// - shared memory: a 64-byte message out through one ring and back through
//   the other, echoed by a second process that opened the section by name,
//   against a raw futex ping-pong of two processes (goal: within 1.5 times);
// - ring throughput: 64 KiB writes through a 4096-byte ring from one thread
//   to another, against a memcpy of the same bytes (goal: within 4 times),
//   and against a bare ring of the same size between two threads, the
//   floor that the bytes' crossing between processors sets;
// - TCP kind 16: 64 MiB from an endpoint's source to the stream side over
//   loopback, against a raw loopback copy in 64 KiB writes (goal: within
//   1.3 times).
// The ratios are printed at the end (wall-clock time: all of them wait).
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_baseline.h"
#include "core/error.h"
#include "interfaces/interface_cast.h"
#include "network/shared_memory_ring.h"
#include "network/socket.h"
#include "network/tcp_stream_transport.h"

namespace {

using namespace Processor;
using namespace Processor::Network;

constexpr uint32_t kMessage = 64;
constexpr uint64_t kBlock = 65536;
constexpr uint64_t kTcpTotal = 64ull << 20;

void Futex(uint32_t* word, int op, uint32_t value) {
  syscall(SYS_futex, word, op, value, nullptr, nullptr, 0);
}

// --- two-process ping-pongs ---

// The raw baseline: a shared word that the parent sets to 1 and the child
// answers with 2, each side sleeping on the word.
void RawFutexPingPong(benchmark::State& state) {
  auto* word = static_cast<uint32_t*>(
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  *word = 0;
  const pid_t child = fork();
  if (child == 0) {
    for (;;) {
      uint32_t seen;
      while ((seen = __atomic_load_n(word, __ATOMIC_SEQ_CST)) != 1 && seen != 3) {
        Futex(word, FUTEX_WAIT, seen);
      }
      if (seen == 3) _exit(0);
      __atomic_store_n(word, 2, __ATOMIC_SEQ_CST);
      Futex(word, FUTEX_WAKE, INT_MAX);
    }
  }
  for (auto _ : state) {
    __atomic_store_n(word, 1, __ATOMIC_SEQ_CST);
    Futex(word, FUTEX_WAKE, INT_MAX);
    uint32_t seen;
    while ((seen = __atomic_load_n(word, __ATOMIC_SEQ_CST)) != 2) Futex(word, FUTEX_WAIT, seen);
  }
  __atomic_store_n(word, 3, __ATOMIC_SEQ_CST);
  Futex(word, FUTEX_WAKE, INT_MAX);
  waitpid(child, nullptr, 0);
  munmap(word, 4096);
}

// The parent writes ring 0 and reads ring 1 of a named section; the child,
// forked before any object exists, opens the section itself and echoes.
void SharedMemoryRoundTrip(benchmark::State& state) {
  int down[2];
  if (pipe(down) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  const pid_t child = fork();
  if (child == 0) {
    close(down[1]);
    char name[128] = {};
    if (read(down[0], name, sizeof name - 1) <= 0) _exit(1);
    try {
      ResultRef<SharedMemoryRegion> region = OpenRegion(name);
      if (!region) _exit(2);
      ResultRef<RingReader> in = MakeRingReader(region->Allocate(kRingAreaSize), false);
      ResultRef<RingWriter> out = MakeRingWriter(region->Allocate(kRingAreaSize), false);
      if (!in || !out) _exit(3);
      uint8_t message[kMessage];
      for (;;) {
        in->Read(message, kMessage, kMessage);
        out->Write(message, kMessage, kMessage);
      }
    } catch (...) {
    }
    _exit(0);
  }
  close(down[0]);
  const std::string name = "Tolvend.bench." + std::to_string(getpid());
  {
    ResultRef<SharedMemoryRegion> region = CreateRegion(name, 2 * kRingAreaSize);
    ResultRef<RingWriter> out = MakeRingWriter(region->Allocate(kRingAreaSize), true);
    ResultRef<RingReader> in = MakeRingReader(region->Allocate(kRingAreaSize), true);
    if (write(down[1], name.c_str(), name.size()) != static_cast<ssize_t>(name.size())) {
      state.SkipWithError("write");
    }
    uint8_t message[kMessage] = {1, 2, 3};
    for (auto _ : state) {
      out->Write(message, kMessage, kMessage);
      in->Read(message, kMessage, kMessage);
    }
    // Closing the rings ends the child's echo.
  }
  close(down[1]);
  waitpid(child, nullptr, 0);
}

// --- one ring between two threads ---

void MemcpyBaseline(benchmark::State& state) {
  std::vector<uint8_t> from(kBlock, 7), to(kBlock);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kBlock);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

// The floor of a ring of the same size between two threads: two positions
// in one line, spinning for each other without any check, close or sleep.
// What the ring costs above it is its own; what this costs above memcpy is
// the bytes crossing from one processor's cache to the other's.
void RawRingBaseline(benchmark::State& state) {
  constexpr uint32_t kCapacity = kRingAreaSize - kRingHeaderSize;
  struct alignas(64) Positions {
    std::atomic<uint32_t> read{0};
    std::atomic<uint32_t> write{0};
  };
  Positions positions;
  std::vector<uint8_t> data(kCapacity);
  std::atomic<bool> done{false};
  std::thread drain([&] {
    std::vector<uint8_t> to(kBlock);
    uint32_t r = 0;
    for (;;) {
      for (uint64_t got = 0; got < kBlock;) {
        uint32_t w;
        while ((w = positions.write.load(std::memory_order_acquire)) == r) {
          if (done.load(std::memory_order_relaxed)) return;
          __builtin_ia32_pause();
        }
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(w > r ? w - r : kCapacity - r, kBlock - got));
        std::memcpy(to.data() + got, data.data() + r, n);
        got += n;
        r = (r + n) % kCapacity;
        positions.read.store(r, std::memory_order_release);
      }
    }
  });
  std::vector<uint8_t> from(kBlock, 7);
  uint32_t w = 0;
  for (auto _ : state) {
    for (uint64_t put = 0; put < kBlock;) {
      uint32_t limit;
      for (;;) {
        const uint32_t r = positions.read.load(std::memory_order_acquire);
        limit = r == 0 ? kCapacity - 1 : r - 1;
        if (limit != w) break;
        __builtin_ia32_pause();
      }
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(limit > w ? limit - w : kCapacity - w, kBlock - put));
      std::memcpy(data.data() + w, from.data() + put, n);
      put += n;
      w = (w + n) % kCapacity;
      positions.write.store(w, std::memory_order_release);
    }
  }
  // The drain ends once it has taken the last block.
  while (positions.read.load(std::memory_order_acquire) != w) __builtin_ia32_pause();
  done.store(true);
  drain.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

void RingThroughput(benchmark::State& state) {
  void* memory =
      mmap(nullptr, kRingAreaSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ResultRef<SharedMemoryRegion> region = ResultRef<SharedMemoryRegion>::Adopt(
      new SharedMemoryRegion(memory, kRingAreaSize, "Tolvend.bench.ring." + std::to_string(getpid())));
  ResultRef<RingArea> area = region->Allocate(kRingAreaSize);
  ResultRef<RingWriter> writer = MakeRingWriter(area, true);
  ResultRef<RingReader> reader = MakeRingReader(area, true);
  std::thread drain([&] {
    std::vector<uint8_t> to(kBlock);
    try {
      for (;;) reader->Read(to.data(), kBlock, kBlock);
    } catch (const Common::Error&) {
    }
  });
  std::vector<uint8_t> from(kBlock, 7);
  for (auto _ : state) writer->Write(from.data(), kBlock, kBlock);
  // The last block may still be on its way: the reader's ring end is what
  // the next benchmark's setup would wait for.
  writer->Close();
  drain.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
  reader.Reset();
  writer.Reset();
  area.Reset();
  region.Reset();
  munmap(memory, kRingAreaSize);
}

// --- TCP ---

// A source that is already full: the cost measured is the transport's.
class FreeSource final : public RawInputStream {
 public:
  explicit FreeSource(uint64_t total) : left_(total) {}
  InterfaceRef GetInterface(uint32_t id) override { return AnswerOneOf<RawInputStream>(this, id); }
  uint64_t Read(void*, uint64_t, uint64_t maxCount) override {
    const uint64_t n = std::min(maxCount, left_);
    left_ -= n;
    return n;
  }

 private:
  uint64_t left_;
};

void RawLoopbackCopy(benchmark::State& state) {
  std::vector<uint8_t> buffer(kBlock);
  for (auto _ : state) {
    const int listener = CreateSocket(AF_INET, SOCK_STREAM, 0);
    SocketAddress address = ResolveHost("127.0.0.1", 0);
    bind(listener, reinterpret_cast<sockaddr*>(address.storage), address.length);
    listen(listener, 1);
    socklen_t size = sizeof address.storage;
    getsockname(listener, reinterpret_cast<sockaddr*>(address.storage), &size);
    std::thread sender([&] {
      const int handle = accept(listener, nullptr, nullptr);
      std::vector<uint8_t> out(kBlock);
      for (uint64_t at = 0; at < kTcpTotal; at += kBlock) {
        if (send(handle, out.data(), kBlock, MSG_NOSIGNAL) != static_cast<ssize_t>(kBlock)) break;
      }
      close(handle);
    });
    const int client = ConnectTo(address.storage, address.length);
    uint64_t got = 0;
    for (;;) {
      const ssize_t n = recv(client, buffer.data(), kBlock, 0);
      if (n <= 0) break;
      got += static_cast<uint64_t>(n);
    }
    sender.join();
    close(client);
    close(listener);
    if (got != kTcpTotal) state.SkipWithError("short copy");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTcpTotal));
}

void TcpKindSixteen(benchmark::State& state) {
  std::vector<uint8_t> buffer(kBlock);
  for (auto _ : state) {
    ResultRef<RawInputStream> source = ResultRef<RawInputStream>::Adopt(new FreeSource(kTcpTotal));
    TransportDescriptor d{kStreamTcpEndpointListens | kStreamHasSource, "127.0.0.1", 0, 0, 0, 0, 0};
    ResultRef<StreamChannel> endpoint = CreateTransportEndpoint(source.get(), nullptr, d);
    ResultRef<StreamAdapter> stream = ConnectStream(d, nullptr);
    uint64_t got = 0;
    try {
      for (;;) got += stream->Read(buffer.data(), 1, kBlock);
    } catch (const Common::Error&) {
    }
    if (got != kTcpTotal) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTcpTotal));
}

BENCHMARK(RawFutexPingPong)->UseRealTime();
BENCHMARK(SharedMemoryRoundTrip)->UseRealTime();
BENCHMARK(MemcpyBaseline)->UseRealTime();
BENCHMARK(RawRingBaseline)->UseRealTime();
BENCHMARK(RingThroughput)->UseRealTime();
BENCHMARK(RawLoopbackCopy)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(TcpKindSixteen)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter(bench::RatioReporter::Clock::kReal);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("shared-memory round trip / raw futex ping-pong",
                      "SharedMemoryRoundTrip/real_time", "RawFutexPingPong/real_time", 1.5);
  reporter.PrintRatio("ring throughput / memcpy", "RingThroughput/real_time",
                      "MemcpyBaseline/real_time", 4.0);
  reporter.PrintRatio("ring throughput / a bare two-thread ring of the same size", "RingThroughput/real_time",
                      "RawRingBaseline/real_time", 0);
  reporter.PrintRatio("TCP kind 16 / raw loopback copy", "TcpKindSixteen/real_time",
                      "RawLoopbackCopy/real_time", 1.3);
  benchmark::Shutdown();
  return 0;
}
