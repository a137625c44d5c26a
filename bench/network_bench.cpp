// The local RPC round trip: a 64-byte packet sent over a ConnectionLRPC,
// echoed by the host program and delivered on the connection's run thread
// to a handler that wakes the sender, against a raw ping-pong of the same
// 64 bytes over a plain Unix socket to the same host process. Goal: the
// round trip within 1.2 times the raw one. The ratio is printed at the end.
// The sender spins up to 200 us for its echo (NETWORK_BENCH_SPIN_US), as
// the delivery pump does; the raw side blocks in the kernel.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "bench/bench_baseline.h"
#include "bench/socket_bench_support.h"
#include "network/connection_lrpc.h"
#include "siblings/callwire/callwire.h"
#include "siblings/callwire/callwire_test_support.h"
#include "win32/rpc.h"

namespace {

using namespace Processor::Network;
using Processor::ResultRef;

constexpr uint32_t kPacketSize = 64;
// How long the sender spins for its echo before it sleeps, as the delivery
// pump does.
int spinMicroseconds = 200;

struct HostFixture {
  Callwire::testing::ScopedRuntimeFolder folder;
  std::string endpoint = "bench-" + std::to_string(::getpid());
  std::string rawPath = folder.Path() + "/raw.sock";
  Callwire::testing::TestHost host{CALLWIRE_TEST_HOST, {endpoint, "--raw=" + rawPath}};
};

HostFixture& Host() {
  static HostFixture* fixture = new HostFixture();  // ends with the program
  return *fixture;
}

// Wakes the sender from the delivery thread.
class WakingHandler final : public ConnectionHandler {
 public:
  Processor::InterfaceRef GetInterface(uint32_t id) override {
    return Processor::OwnCast<ConnectionHandler>(this, id);
  }
  Processor::MetaClass* GetMetaClass() const override {
    return Processor::MetaClassOf<ConnectionHandler>();
  }
  void StateChanged(Connection*, uint32_t) override {}
  void PacketReceived(Connection*, TolvendPacket&) override {
    received.fetch_add(1, std::memory_order_release);
    received.notify_one();
  }
  std::atomic<uint32_t> received{0};
};

void WaitPast(std::atomic<uint32_t>& counter, uint32_t seen) {
  // A bounded spin first: the echo usually comes back within it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(spinMicroseconds);
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 256; ++i) {
      if (counter.load(std::memory_order_acquire) != seen) return;
      __builtin_ia32_pause();
    }
  }
  while (counter.load(std::memory_order_acquire) == seen) counter.wait(seen);
}

void LrpcRoundTrip(benchmark::State& state) {
  HostFixture& host = Host();
  ResultRef<Connection> connection = ConnectNamedEndpoint(host.endpoint, false);
  if (!connection) {
    state.SkipWithError("no connection to the host");
    return;
  }
  auto handler = ResultRef<WakingHandler>::Adopt(new WakingHandler());
  connection->AddHandler(handler.get());
  std::unique_ptr<Processor::ThreadObject> run = connection->StartRunThread();
  uint8_t payload[kPacketSize - 8] = {};
  for (auto _ : state) {
    const uint32_t seen = handler->received.load(std::memory_order_acquire);
    TolvendPacket packet(43010, kPacketSize, nullptr, payload);
    if (!connection->Send(packet)) {
      state.SkipWithError("send failed");
      break;
    }
    WaitPast(handler->received, seen);
  }
  connection->RemoveHandler(handler.get());
  connection->Stop();
  run->Wait();
}

// callwire alone, the receive callback waking the sender: the share of the
// round trip that the library's frames and threads take.
std::atomic<uint32_t> callwireReceived{0};
std::atomic<uint32_t> callwireKey{0};
void CallwireContext(uint32_t key) {
  callwireKey.store(key);
  callwireKey.notify_all();
}
void CallwireReceive(uint32_t, uint32_t, void* bytes) {
  RPCFree(bytes);
  callwireReceived.fetch_add(1, std::memory_order_release);
  callwireReceived.notify_one();
}

void CallwireRoundTrip(benchmark::State& state) {
  HostFixture& host = Host();
  unsigned char* text = nullptr;
  RpcStringBindingComposeA(nullptr, (unsigned char*)"ncalrpc", nullptr,
                           (unsigned char*)host.endpoint.data(), nullptr, &text);
  RPC_BINDING_HANDLE binding = nullptr;
  RpcBindingFromStringBindingA(text, &binding);
  RpcStringFreeA(&text);
  callwireKey.store(0);
  static const CallwireCallbacks callbacks{&CallwireContext, &CallwireReceive};
  std::thread reader([&] { RPCClientConnect(binding, &callbacks); });
  while (callwireKey.load() == 0) callwireKey.wait(0);
  uint8_t bytes[kPacketSize] = {};
  for (auto _ : state) {
    const uint32_t seen = callwireReceived.load(std::memory_order_acquire);
    if (RPCClientSend(binding, callwireKey.load(), kPacketSize, bytes) != 0) break;
    WaitPast(callwireReceived, seen);
  }
  RpcBindingFree(&binding);
  reader.join();
}

void RawPingPongBaseline(benchmark::State& state) {
  uint8_t bytes[kPacketSize] = {};
  bench::RunUnixPingPong(state, Host().rawPath, bytes, sizeof bytes, bytes, sizeof bytes);
}

BENCHMARK(RawPingPongBaseline)->UseRealTime();
BENCHMARK(CallwireRoundTrip)->UseRealTime();
BENCHMARK(LrpcRoundTrip)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (const char* spin = std::getenv("NETWORK_BENCH_SPIN_US")) spinMicroseconds = std::atoi(spin);
  benchmark::Initialize(&argc, argv);
  // The round trips block in the kernel or spin, so wall-clock time is their cost.
  bench::RatioReporter reporter(bench::RatioReporter::Clock::kReal);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("local RPC round trip / raw socket ping-pong", "LrpcRoundTrip/real_time",
                      "RawPingPongBaseline/real_time", 1.2);
  reporter.PrintRatio("callwire alone / raw socket ping-pong", "CallwireRoundTrip/real_time",
                      "RawPingPongBaseline/real_time", 0);
  benchmark::Shutdown();
  return 0;
}
