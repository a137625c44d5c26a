// The agent channel against raw loopback TCP, both between two threads of
// this process (the agent is an echo thread on the other end of the
// socket):
// - a packet's round trip over an AgentConnection (frame out, the agent's
//   echo delivered to the connection's handler) against a raw ping-pong of
//   the same frame bytes (goal: within 1.3 times);
// - frames per second with 16 logical connections on one socket against 1
//   (goal: at least 0.8 times, so time per frame within 1.25 times).
// The request channel's fast-invoke round trip and the remote connection's
// records are not measured here yet.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/bench_baseline.h"
#include "network/agent_channel.h"
#include "network/record_test_support.h"

namespace {

using namespace Processor;
using namespace Processor::Network;

constexpr uint32_t kPayload = 8;
constexpr uint32_t kFrameBytes = kFrameHeadSize + kPayload;

// Echoes every packet frame back as it came (open frames are taken, not
// answered) until the end frame or the peer's close.
void EchoAgent(int fd) {
  uint8_t frame[kFrameBytes];
  uint32_t head[3];
  while (testing::ReadFull(fd, head, sizeof head) && head[2] >= 8 && head[2] - 8 <= kPayload) {
    if (!testing::ReadFull(fd, frame + kFrameHeadSize, head[2] - 8)) break;
    if (head[1] == kFrameEnd) break;
    if (head[1] == kFrameOpen || head[1] == kFrameClose) continue;
    std::memcpy(frame, head, sizeof head);
    if (!testing::WriteFull(fd, frame, kFrameHeadSize + head[2] - 8)) break;
  }
  ::close(fd);
}

class EchoConnector final : public Connector {
 public:
  bool IsProtocolSupported(uint32_t, uint32_t, uint32_t) override { return true; }
  int Connect(uint32_t, uint32_t, uint32_t, ClientAuthProvider*) override {
    int client = -1;
    int server = -1;
    if (!testing::LoopbackPair(client, server)) return -1;
    int on = 1;
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    agent = std::thread(EchoAgent, server);
    return client;
  }
  std::thread agent;
};

// Counts delivered packets and wakes the waiting sender.
class CountingHandler final : public ConnectionHandler {
 public:
  InterfaceRef GetInterface(uint32_t id) override { return OwnCast<ConnectionHandler>(this, id); }
  MetaClass* GetMetaClass() const override { return MetaClassOf<ConnectionHandler>(); }
  void StateChanged(Connection*, uint32_t) override {}
  void PacketReceived(Connection*, TolvendPacket&) override {
    std::lock_guard<std::mutex> hold(lock);
    ++received;
    arrived.notify_one();
  }
  void WaitFor(uint64_t count) {
    std::unique_lock<std::mutex> hold(lock);
    arrived.wait(hold, [&] { return received >= count; });
  }
  std::mutex lock;
  std::condition_variable arrived;
  uint64_t received = 0;
};

void RawFramePingPong(benchmark::State& state) {
  int client = -1;
  int server = -1;
  if (!testing::LoopbackPair(client, server)) {
    state.SkipWithError("no loopback");
    return;
  }
  int on = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::thread agent(EchoAgent, server);
  uint8_t frame[kFrameBytes] = {1, 0, 0, 0, 0x55, 0, 0, 0, 16, 0, 0, 0};
  for (auto _ : state) {
    if (!testing::WriteFull(client, frame, sizeof frame) || !testing::ReadFull(client, frame, sizeof frame)) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  ::close(client);
  agent.join();
}

struct AgentSetup {
  explicit AgentSetup(uint32_t connections) {
    binder = OpenAgentChannel(&connector, nullptr, kProtocolAgent);
    handler = ResultRef<CountingHandler>::Adopt(new CountingHandler());
    for (uint32_t i = 0; binder && i < connections; ++i) {
      ResultRef<Connection> connection = binder->Connect(0);
      if (!connection) break;
      connection->AddHandler(handler.get());
      links.push_back(connection);
    }
  }
  ~AgentSetup() {
    links.clear();
    binder.Reset();  // the end frame; the echo agent ends on the close
    if (connector.agent.joinable()) connector.agent.join();
  }
  EchoConnector connector;
  ResultRef<AgentBinder> binder;
  ResultRef<CountingHandler> handler;
  std::vector<ResultRef<Connection>> links;
};

void AgentRoundTrip(benchmark::State& state) {
  AgentSetup setup(1);
  if (setup.links.empty()) {
    state.SkipWithError("no agent channel");
    return;
  }
  const uint32_t words[4] = {0x55, 16, 1, 2};
  uint64_t sent = 0;
  for (auto _ : state) {
    TolvendPacket packet = TolvendPacket::Over(words, 16);
    setup.links[0]->Send(packet);
    setup.handler->WaitFor(++sent);
  }
}

// Frames in flight on one socket, spread over the logical connections.
void AgentFrames(benchmark::State& state) {
  const uint32_t connections = static_cast<uint32_t>(state.range(0));
  AgentSetup setup(connections);
  if (setup.links.size() != connections) {
    state.SkipWithError("no agent channel");
    return;
  }
  constexpr uint32_t kBatch = 64;
  const uint32_t words[4] = {0x55, 16, 1, 2};
  uint64_t sent = 0;
  for (auto _ : state) {
    for (uint32_t i = 0; i < kBatch; ++i) {
      TolvendPacket packet = TolvendPacket::Over(words, 16);
      setup.links[i % connections]->Send(packet);
    }
    sent += kBatch;
    setup.handler->WaitFor(sent);
  }
  state.SetItemsProcessed(static_cast<int64_t>(sent));
}

BENCHMARK(RawFramePingPong)->UseRealTime();
BENCHMARK(AgentRoundTrip)->UseRealTime();
BENCHMARK(AgentFrames)->Arg(1)->Arg(16)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter(bench::RatioReporter::Clock::kReal);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("agent round trip / raw frame ping-pong", "AgentRoundTrip/real_time",
                      "RawFramePingPong/real_time", 1.3);
  reporter.PrintRatio("16 logical connections / 1, time per frame", "AgentFrames/16/real_time",
                      "AgentFrames/1/real_time", 1.25);
  benchmark::Shutdown();
  return 0;
}
