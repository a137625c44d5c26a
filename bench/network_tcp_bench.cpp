// The agent channel against raw loopback TCP, both between two threads of
// this process (the agent is an echo thread on the other end of the
// socket):
// - a packet's round trip over an AgentConnection (frame out, the agent's
//   echo delivered to the connection's handler) against a raw ping-pong of
//   the same frame bytes (goal: within 1.3 times);
// - a fast-invoke round trip: a request sent through a request channel and
//   its reply queue over an AgentConnection, the agent answering it under
//   its id, against a raw ping-pong of the same frame bytes (goal: within
//   1.3 times);
// - frames per second with 16 logical connections on one socket against 1
//   (goal: at least 0.8 times, so time per frame within 1.25 times);
// - a RemoteConnect round trip (1004 out, its reply and a 2006 back)
//   against a raw ping-pong of those records over the same two sockets
//   (goal: within 1.3 times).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/bench_baseline.h"
#include "kesthub/kesthub.h"
#include "network/agent_channel.h"
#include "network/record_test_support.h"
#include "network/remote_connect.h"
#include "network/request_channel.h"

namespace {

using namespace Processor;
using namespace Processor::Network;

constexpr uint32_t kPayload = 8;
constexpr uint32_t kFrameBytes = kFrameHeadSize + kPayload;

// The request the fast-invoke rows send, and the reply code the agent
// answers it with.
constexpr uint32_t kRequestCode = 43003;
constexpr uint32_t kReplyCode = 44003;

// Echoes every packet frame back as it came (open frames are taken, not
// answered) until the end frame or the peer's close; a request frame is
// answered by its reply code under the same id, which is all a request
// channel needs of its peer.
void EchoAgent(int fd) {
  uint8_t frame[kFrameBytes];
  uint32_t head[3];
  while (testing::ReadFull(fd, head, sizeof head) && head[2] >= 8 && head[2] - 8 <= kPayload) {
    if (!testing::ReadFull(fd, frame + kFrameHeadSize, head[2] - 8)) break;
    if (head[1] == kFrameEnd) break;
    if (head[1] == kFrameOpen || head[1] == kFrameClose) continue;
    if (head[1] == kRequestCode) head[1] = kReplyCode;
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

// Sends `frame` and reads back as many bytes per iteration.
void RawPingPong(benchmark::State& state, uint8_t* frame, size_t size) {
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
  for (auto _ : state) {
    if (!testing::WriteFull(client, frame, size) || !testing::ReadFull(client, frame, size)) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  ::close(client);
  agent.join();
}

void RawFramePingPong(benchmark::State& state) {
  uint8_t frame[kFrameBytes] = {1, 0, 0, 0, 0x55, 0, 0, 0, 16, 0, 0, 0};
  RawPingPong(state, frame, sizeof frame);
}

// The frame a request channel sends for an empty request: {connection,
// code, size 12, request id}; the agent's answer has the same length.
void RawRequestPingPong(benchmark::State& state) {
  const uint32_t words[4] = {1, kRequestCode, 12, 0xc0000001u};
  uint8_t frame[sizeof words];
  std::memcpy(frame, words, sizeof words);
  RawPingPong(state, frame, sizeof frame);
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

void FastInvokeRoundTrip(benchmark::State& state) {
  AgentSetup setup(1);
  ResultRef<RequestHandlerImpl> channel;
  if (!setup.links.empty()) channel = CreateRequestChannel(setup.links[0].get());
  if (!channel) {
    state.SkipWithError("no agent channel");
    return;
  }
  const KestrumTaggedBlock request{kRequestCode, sizeof(KestrumTaggedBlock), 0};
  for (auto _ : state) {
    KestrumTaggedBlock* reply = nullptr;
    channel->SendRequest(&request, &reply);
    if (reply == nullptr || reply->code != kReplyCode) {
      KestrumFree(reply);
      state.SkipWithError("no reply");
      break;
    }
    KestrumFree(reply);
  }
  channel->Close();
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

// The server side of a remote connection for the round-trip rows: the
// main channel answers every record (1004 with its 1-byte reply) and, for
// each 1004, sends the packet back as a 2006 on the callback channel, whose
// answers the callback script reads. 1010 ends the callback channel.
class EchoRecordServer {
 public:
  explicit EchoRecordServer(testing::FakeConnector& connector) {
    connector.On(kProtocolMainChannel.id, [this](int fd) { ServeMain(fd); });
    connector.On(kProtocolCallbackChannel.id, [this](int fd) { ServeCallbacks(fd); });
  }

 private:
  void ServeMain(int fd) {
    testing::RawRecord record;
    while (testing::ReadRaw(fd, record)) {
      std::vector<uint8_t> reply;
      if (record.code == kRecordConnect) reply = {0};
      if (record.code == kRecordSend) reply = {1};
      if (record.code == kRecordGetState) reply = testing::Words({kStateConnected});
      if (record.code == kRecordGetId || record.code == kRecordGetLastError) reply = testing::Words({0});
      if (!testing::WriteRaw(fd, record.code, reply)) break;
      // The callback channel is opened before the connection's first send,
      // but its thread may not have taken it up yet: the packet must not be
      // dropped (the round trip would wait for it for ever).
      int callbacks = callbacks_.load();
      for (int i = 0; record.code == kRecordSend && callbacks < 0 && i < 5000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        callbacks = callbacks_.load();
      }
      if (record.code == kRecordSend && callbacks >= 0) {
        testing::WriteRaw(callbacks, kCallbackPacket, testing::Words({record.Word()}), record.data);
      }
      if (record.code == kRecordEndCallbacks && callbacks >= 0) ::shutdown(callbacks, SHUT_RDWR);
    }
  }
  void ServeCallbacks(int fd) {
    testing::RawRecord answer;
    if (!testing::WriteRaw(fd, kCallbackCookie, testing::Words({7, 9})) || !testing::ReadRaw(fd, answer)) return;
    callbacks_.store(fd);
    while (testing::ReadRaw(fd, answer)) {
    }
  }

  std::atomic<int> callbacks_{-1};
};

void RemoteConnectRoundTrip(benchmark::State& state) {
  testing::FakeConnector connector;
  EchoRecordServer server(connector);
  auto handler = ResultRef<CountingHandler>::Adopt(new CountingHandler());
  {
    auto connection = ResultRef<RemoteConnect>::Adopt(new RemoteConnect());
    connection->AddHandler(handler.get());
    if (!connection->Connect(&connector, kProtocolMainChannel, 5, kProtocolCallbackChannel, nullptr)) {
      state.SkipWithError("no remote connection");
      return;
    }
    std::unique_ptr<ThreadObject> run = connection->StartRunThread();
    const uint32_t words[4] = {0x55, 16, 1, 2};
    uint64_t sent = 0;
    for (auto _ : state) {
      TolvendPacket packet = TolvendPacket::Over(words, 16);
      if (!connection->Send(packet)) {
        state.SkipWithError("send failed");
        break;
      }
      handler->WaitFor(++sent);
    }
    connection->Stop();
    if (run) run->Wait();
  }
}

// The same records by hand: 1004 {n} + packet out on the main socket, its
// 1-byte reply back; the 2006 {n} + packet in on the callback socket and
// its empty answer out.
void RawRecordPingPong(benchmark::State& state) {
  int mainClient = -1;
  int mainServer = -1;
  int backClient = -1;
  int backServer = -1;
  if (!testing::LoopbackPair(mainClient, mainServer)) {
    state.SkipWithError("no loopback");
    return;
  }
  if (!testing::LoopbackPair(backClient, backServer)) {
    ::close(mainClient);
    ::close(mainServer);
    state.SkipWithError("no loopback");
    return;
  }
  int on = 1;
  for (int fd : {mainClient, mainServer, backClient, backServer}) {
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  std::thread mainThread([mainServer, backServer] {
    testing::RawRecord record;
    while (testing::ReadRaw(mainServer, record)) {
      if (!testing::WriteRaw(mainServer, record.code, {1})) break;
      if (!testing::WriteRaw(backServer, kCallbackPacket, testing::Words({record.Word()}), record.data)) break;
    }
    ::close(mainServer);
  });
  std::thread backThread([backServer] {
    testing::RawRecord answer;
    while (testing::ReadRaw(backServer, answer)) {
    }
  });
  const std::vector<uint8_t> packet = testing::Words({0x55, 16, 1, 2});
  const std::vector<uint8_t> n = testing::Words({16});
  testing::RawRecord reply;
  testing::RawRecord callback;
  for (auto _ : state) {
    if (!testing::WriteRaw(mainClient, kRecordSend, n, packet) || !testing::ReadRaw(mainClient, reply) ||
        !testing::ReadRaw(backClient, callback) || !testing::WriteRaw(backClient, kCallbackPacket, {})) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  ::close(mainClient);
  mainThread.join();
  ::shutdown(backServer, SHUT_RDWR);
  backThread.join();
  ::close(backServer);
  ::close(backClient);
}

BENCHMARK(RawFramePingPong)->UseRealTime();
BENCHMARK(RawRequestPingPong)->UseRealTime();
BENCHMARK(FastInvokeRoundTrip)->UseRealTime();
BENCHMARK(RawRecordPingPong)->UseRealTime();
BENCHMARK(RemoteConnectRoundTrip)->UseRealTime();
BENCHMARK(AgentRoundTrip)->UseRealTime();
BENCHMARK(AgentFrames)->Arg(1)->Arg(16)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter(bench::RatioReporter::Clock::kReal);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("agent round trip / raw frame ping-pong", "AgentRoundTrip/real_time",
                      "RawFramePingPong/real_time", 1.3);
  reporter.PrintRatio("fast-invoke round trip / raw request frame ping-pong", "FastInvokeRoundTrip/real_time",
                      "RawRequestPingPong/real_time", 1.3);
  reporter.PrintRatio("remote connection round trip / raw record ping-pong", "RemoteConnectRoundTrip/real_time",
                      "RawRecordPingPong/real_time", 1.3);
  reporter.PrintRatio("16 logical connections / 1, time per frame", "AgentFrames/16/real_time",
                      "AgentFrames/1/real_time", 1.25);
  benchmark::Shutdown();
  return 0;
}
