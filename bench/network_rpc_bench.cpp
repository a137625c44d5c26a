// The request channel's round trip between two processes: a 40-byte fast
// invoke (43010) sent through RequestHandlerImpl, the reply queue and a
// ConnectionLRPC to the host program, whose minimal handler answers with a
// 24-byte fast reply (44011) under the request's id. Goals, as ratios in
// one run:
// - the round trip within 1.3 times a raw ping-pong of the same bytes over
//   a plain Unix socket to the same host process;
// - faster than Cap'n Proto RPC with a one-method interface and the same
//   payload over a Unix socket between two processes (when built with it);
// - from 8 client threads on one connection, at least 3 times the calls
//   per second of 1;
// - a nested call (the host calls back while it serves, and the callback
//   runs on the waiting thread) against a plain round trip: the ratio alone.
// The connection's own round trip (the same bytes, Send and a woken
// sender) shows what the channel and the queue add to it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "bench/bench_baseline.h"
#include "bench/socket_bench_support.h"
#include "core/current_thread.h"
#include "network/connection_lrpc.h"
#include "network/connection_pair_test_support.h"
#include "network/request_channel.h"
#include "siblings/callwire/callwire_test_support.h"
#include "siblings/memhost/memhost.h"

#ifdef KESTHUB_BENCH_CAPNP
#include "capnp_bench_support.h"
#endif

namespace {

using namespace Processor::Network;
using Processor::ResultRef;

constexpr uint32_t kRequestSize = 40;
constexpr uint32_t kReplySize = 24;

// The host, one connection and its channel for the whole run, with a
// serving side for the host's callbacks.
struct HostFixture {
  HostFixture() {
    if (!host.Ready()) return;
    connection = ConnectNamedEndpoint(endpoint, false);
    if (!connection) return;
    run = connection->StartRunThread();
    channel = CreateRequestChannel(connection.get());
    if (!channel) return;
    serving = ResultRef<testing::ServingHandler>::Adopt(new testing::ServingHandler(
        channel->Queue().get(), [this](const KestrumTaggedBlock*) -> KestrumTaggedBlock* {
          callbackThread.store(Processor::CurrentThreadId(), std::memory_order_relaxed);
          return testing::NewBlock(44003, 12);
        }));
    connection->AddHandler(serving.get());
    // It takes requests only, as the library's serving side does, so
    // replies take the direct road.
    MarkReplyBlind(connection.get(), serving.get());
    // A second connection without a channel, for the connection's own
    // round trip: no reply handler there sees its replies.
    plain = ConnectNamedEndpoint(endpoint, false);
    if (plain) plainRun = plain->StartRunThread();
  }
  Callwire::testing::ScopedRuntimeFolder folder;
  std::string endpoint = "rpc-bench-" + std::to_string(::getpid());
  std::string rawPath = folder.Path() + "/raw.sock";
  Callwire::testing::TestHost host{RPC_TEST_HOST, {endpoint, "--raw=" + rawPath}};
  ResultRef<Connection> connection;
  std::unique_ptr<Processor::ThreadObject> run;
  ResultRef<RequestHandlerImpl> channel;
  ResultRef<testing::ServingHandler> serving;
  std::atomic<uint32_t> callbackThread{0};
  ResultRef<Connection> plain;
  std::unique_ptr<Processor::ThreadObject> plainRun;
};

HostFixture& Host() {
  static HostFixture* fixture = new HostFixture();  // ends with the program
  return *fixture;
}

// One call; false when the reply is not what the host sends.
bool Call(RequestHandlerImpl& channel, const uint8_t* request, uint32_t replyCode) {
  KestrumTaggedBlock* reply = nullptr;
  channel.SendRequest(reinterpret_cast<const KestrumTaggedBlock*>(request), &reply);
  const bool good = reply != nullptr && reply->code == replyCode;
  KestrumFree(reply);
  return good;
}

void FastInvoke(uint8_t (&bytes)[kRequestSize]) {
  std::memset(bytes, 0, sizeof bytes);
  const uint32_t head[3] = {43010, kRequestSize, 0};
  std::memcpy(bytes, head, sizeof head);
}

void ChannelRoundTrip(benchmark::State& state) {
  HostFixture& host = Host();
  if (!host.channel) {
    state.SkipWithError("no channel to the host");
    return;
  }
  uint8_t request[kRequestSize];
  FastInvoke(request);
  for (auto _ : state) {
    if (!Call(*host.channel, request, 44011)) {
      state.SkipWithError("unexpected reply");
      break;
    }
  }
  state.counters["calls"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate);
}

void NestedCall(benchmark::State& state) {
  HostFixture& host = Host();
  if (!host.channel) {
    state.SkipWithError("no channel to the host");
    return;
  }
  const uint32_t head[3] = {43003, 12, 0};
  for (auto _ : state) {
    if (!Call(*host.channel, reinterpret_cast<const uint8_t*>(head), 44004)) {
      state.SkipWithError("unexpected reply");
      break;
    }
  }
  if (host.callbackThread.load() != Processor::CurrentThreadId()) {
    state.SkipWithError("the callback did not run on the waiting thread");
  }
}

void RawPingPongBaseline(benchmark::State& state) {
  uint8_t request[kRequestSize];
  FastInvoke(request);
  uint8_t reply[kReplySize];
  bench::RunUnixPingPong(state, Host().rawPath, request, sizeof request, reply, sizeof reply);
}

#ifdef KESTHUB_BENCH_CAPNP
// Cap'n Proto's two-party RPC to a host process of its own over a Unix
// socket, the same 40 bytes out and 24 back.
void CapnpRoundTrip(benchmark::State& state) {
  const uint8_t payload[kRequestSize] = {};
  bench::RunCapnpEcho(state, Host().folder.Path(), payload, sizeof payload, kReplySize);
}
BENCHMARK(CapnpRoundTrip)->UseRealTime();
#endif

// The connection alone: the same bytes sent with ConnectionLRPC::Send and
// the reply's delivery waking the sender, for the share of the channel and
// the reply queue in the round trip.
class WakingHandler final : public ConnectionHandler {
 public:
  Processor::InterfaceRef GetInterface(uint32_t id) override {
    return Processor::OwnCast<ConnectionHandler>(this, id);
  }
  Processor::MetaClass* GetMetaClass() const override {
    return Processor::MetaClassOf<ConnectionHandler>();
  }
  void StateChanged(Connection*, uint32_t) override {}
  void PacketReceived(Connection*, TolvendPacket& packet) override {
    if (packet.code() != 44011) return;
    received.fetch_add(1, std::memory_order_release);
    received.notify_one();
  }
  std::atomic<uint32_t> received{0};
};

void ConnectionRoundTrip(benchmark::State& state) {
  HostFixture& host = Host();
  if (!host.plain) {
    state.SkipWithError("no connection to the host");
    return;
  }
  auto handler = ResultRef<WakingHandler>::Adopt(new WakingHandler());
  host.plain->AddHandler(handler.get());
  uint8_t request[kRequestSize];
  FastInvoke(request);
  for (auto _ : state) {
    const uint32_t seen = handler->received.load(std::memory_order_acquire);
    TolvendPacket packet(43010, kRequestSize, request, request + 8);
    if (!host.plain->Send(packet)) {
      state.SkipWithError("send failed");
      break;
    }
    // The same bounded spin as the reply queue's waiters, then a sleep.
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    while (handler->received.load(std::memory_order_acquire) == seen &&
           std::chrono::steady_clock::now() < end) {
      __builtin_ia32_pause();
    }
    while (handler->received.load(std::memory_order_acquire) == seen) handler->received.wait(seen);
  }
  host.plain->RemoveHandler(handler.get());
}

BENCHMARK(RawPingPongBaseline)->UseRealTime();
BENCHMARK(ConnectionRoundTrip)->UseRealTime();
BENCHMARK(ChannelRoundTrip)->UseRealTime();
BENCHMARK(ChannelRoundTrip)->UseRealTime()->Threads(2)->Threads(4)->Threads(8);
BENCHMARK(NestedCall)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The round trips block in the kernel, so wall-clock time is their cost.
  bench::RatioReporter reporter(bench::RatioReporter::Clock::kReal);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("channel round trip / raw socket ping-pong", "ChannelRoundTrip/real_time",
                      "RawPingPongBaseline/real_time", 1.3);
#ifdef KESTHUB_BENCH_CAPNP
  reporter.PrintRatio("channel round trip / Cap'n Proto RPC round trip", "ChannelRoundTrip/real_time",
                      "CapnpRoundTrip/real_time", 1.0);
#endif
  reporter.PrintRatio("connection round trip / raw socket ping-pong", "ConnectionRoundTrip/real_time",
                      "RawPingPongBaseline/real_time", 1.2);
  reporter.PrintRatio("channel round trip / the connection's own round trip",
                      "ChannelRoundTrip/real_time", "ConnectionRoundTrip/real_time", 0);
  const double one = reporter.Counter("ChannelRoundTrip/real_time", "calls");
  for (int threads : {2, 4, 8}) {
    const double many =
        reporter.Counter(("ChannelRoundTrip/real_time/threads:" + std::to_string(threads)).c_str(), "calls");
    if (one <= 0 || many <= 0) continue;
    const double ratio = many / one;
    const double goal = threads == 4 ? 3 : threads == 8 ? 5 : 0;
    std::printf("calls per second, %d threads / 1 thread %24s %6.2f", threads, "", ratio);
    if (goal > 0) std::printf(" (goal >= %.0f) %s", goal, ratio >= goal ? "met" : "NOT MET");
    std::printf("\n");
  }
  reporter.PrintRatio("nested call (callback on the waiting thread) / round trip",
                      "NestedCall/real_time", "ChannelRoundTrip/real_time", 0);
  benchmark::Shutdown();
  return 0;
}
