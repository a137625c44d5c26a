// Streams across a module boundary, each against a baseline in the same run:
// - 256 MiB read in 64 KiB reads through a stream endpoint (entry thunk,
//   exported stream, memory stream), against reading the memory stream
//   directly (goal: at most 1.2 times);
// - a synchronised read of 64 KiB windows (window opened on the serving
//   side's synchronizer, frames read through the endpoint), against memcpy
//   of the same bytes (goal: at most 3 times). The synchronizer is called
//   in-process here, not through a loopback sender.
// - two processes over a local-RPC connection to stream_test_host: 256 MiB
//   written in 64 KiB writes to a host object's plain output stream (the
//   endpoint of this side, the stream transport, the host's sink), the last
//   write followed by one flush that waits until the host has them all,
//   against a raw Unix-socket copy of the same bytes in 64 KiB writes to the
//   same host, acknowledged once all arrived (goal: at least half its rate,
//   per-byte time at most 2 times, wall clock). The transport is printed
//   as the row's label.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_baseline.h"
#include "boundary/transport_descriptor.h"
#include "bus/connection_providers.h"
#include "bus/object_table.h"
#include "bus/stream_synchronizer.h"
#include "core/startup_steps.h"
#include "interfaces/bound_metaclass.h"
#include "remoting/remote_test_host_support.h"
#include "remoting/serve_connection.h"
#include "siblings/callwire/callwire_test_support.h"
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

// --- Two processes ------------------------------------------------------------

constexpr int64_t kWrites = 4096;  // 256 MiB

// The host program, this side's connection to it, and the raw socket of the
// baseline. Made on first use, kept to the end of the program.
struct StreamHostFixture {
  StreamHostFixture() {
    StartupObjectProtocol();
    StartupDefaultObjectTable();
    StartupProxyMakers();
    if (!host.Ready()) return;
    connection = ConnectLocalEndpoint(endpoint);
    if (!connection) return;
    client = ConnectClient(connection.get());
    provider = CreatePeerHandlerObject(client.get());
  }
  ~StreamHostFixture() {
    if (client) client->Close();
  }
  // The host's sink, its output opened with the synchronizers beside it so
  // that one flush tells when the host has every byte; the writes
  // themselves are the plain stream's.
  ResultRef<SynchronizedStream> OpenSink() {
    if (!provider) return {};
    const KestrumObjectRef ref = provider->GetObject("Sink");
    const ResultRef<ObjectTable> table = ObjectTable::Default();
    const ResultRef<RefObject> entry = InterfaceRef::ToRefObject(table->Resolve({ref.id, ref.high}));
    auto* surrogate = dynamic_cast<Surrogate*>(entry.get());
    if (surrogate == nullptr) return {};
    const ObjectTableId id = surrogate->GetObjectId();
    const ResultRef<RefObject> stream =
        OpenRemoteStream(surrogate->GetHandlerTable(), {id.objectWord, id.interfaceId},
                         kTransportOutput | kTransportAdapter, table.get(), EntrySource::kThisLibrary);
    return ResultRef<SynchronizedStream>(dynamic_cast<SynchronizedStream*>(stream.get()));
  }
  int ConnectRaw() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, rawPath.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    return fd;
  }

  Callwire::testing::ScopedRuntimeFolder folder;
  std::string endpoint = "stream-bench-" + std::to_string(::getpid());
  std::string rawPath = folder.Path() + "/raw.sock";
  testing::HostProgram host{STREAM_TEST_HOST, {"--local=" + endpoint, "--raw=" + rawPath}};
  ResultRef<Network::Connection> connection;
  ResultRef<ConnectionClient> client;
  ResultRef<ObjectProvider> provider;
};

StreamHostFixture& StreamHost() {
  static StreamHostFixture fixture;
  return fixture;
}

void BM_TwoProcessStreamWrite(benchmark::State& state) {
  const ResultRef<SynchronizedStream> sink = StreamHost().OpenSink();
  if (!sink) {
    state.SkipWithError("no stream to the host's sink");
    return;
  }
  RawOutputStream* output = sink.get();
  std::vector<uint8_t> buffer(kChunk, 3);
  int64_t written = 0;
  for (auto _ : state) {
    output->Write(buffer.data(), kChunk, kChunk);
    // The last write waits until the host has taken every byte.
    if (++written == kWrites) sink->Flush();
  }
  state.SetLabel("TCP loopback stream transport (kind 0x10) under a local-RPC connection");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kChunk));
}

void BM_TwoProcessRawSocketWrite(benchmark::State& state) {
  const int fd = StreamHost().ConnectRaw();
  if (fd < 0) {
    state.SkipWithError("no raw socket to the host");
    return;
  }
  const uint64_t total = static_cast<uint64_t>(kWrites) * kChunk;
  ::send(fd, &total, sizeof total, MSG_NOSIGNAL);
  std::vector<uint8_t> buffer(kChunk, 3);
  int64_t written = 0;
  for (auto _ : state) {
    size_t sent = 0;
    while (sent < kChunk) {
      const ssize_t n = ::send(fd, buffer.data() + sent, kChunk - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    if (++written == kWrites) {
      uint8_t done = 0;
      benchmark::DoNotOptimize(::recv(fd, &done, 1, MSG_WAITALL));
    }
  }
  ::close(fd);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kChunk));
}

}  // namespace

BENCHMARK(BM_MemoryStreamDirect)->Iterations(kReads);
BENCHMARK(BM_EndpointRead)->Iterations(kReads);
BENCHMARK(BM_Memcpy)->Iterations(kReads);
BENCHMARK(BM_SynchronisedRead)->Iterations(kReads);
BENCHMARK(BM_TwoProcessRawSocketWrite)->Iterations(kWrites)->UseRealTime();
BENCHMARK(BM_TwoProcessStreamWrite)->Iterations(kWrites)->UseRealTime();

BENCH_GOAL({"endpoint read / direct memory-stream read (64 KiB)", "BM_EndpointRead/iterations:4096",
            "BM_MemoryStreamDirect/iterations:4096", 1.2});
BENCH_GOAL({"synchronised 64 KiB window / memcpy", "BM_SynchronisedRead/iterations:4096",
            "BM_Memcpy/iterations:4096", 3});
BENCH_GOAL({"two processes: stream write / raw Unix-socket write (per byte)",
            "BM_TwoProcessStreamWrite/iterations:4096/real_time",
            "BM_TwoProcessRawSocketWrite/iterations:4096/real_time", 2,
            bench::Measure::kPerByte});
