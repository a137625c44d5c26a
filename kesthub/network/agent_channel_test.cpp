#include "network/agent_channel.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "core/trace.h"

#include "network/connection_test_support.h"
#include "network/record_test_support.h"

namespace Processor::Network {
namespace {

using testing::FakeConnector;
using testing::ReadFull;
using testing::WriteFull;

struct Frame {
  uint32_t id = 0;
  uint32_t code = 0;
  std::vector<uint8_t> payload;
  bool operator==(const Frame&) const = default;
};

bool ReadFrame(int fd, Frame& frame) {
  uint32_t head[3];
  if (!ReadFull(fd, head, 12) || head[2] < 8) return false;
  frame.id = head[0];
  frame.code = head[1];
  frame.payload.assign(head[2] - 8, 0);
  return ReadFull(fd, frame.payload.data(), frame.payload.size());
}

bool WriteFrame(int fd, uint32_t id, uint32_t code, const std::vector<uint8_t>& payload = {}) {
  const uint32_t head[3] = {id, code, static_cast<uint32_t>(8 + payload.size())};
  return WriteFull(fd, head, 12) && WriteFull(fd, payload.data(), payload.size());
}

class RecordingHandler : public testing::StateRecordingHandler {
 public:
  void PacketReceived(Connection*, TolvendPacket& packet) override {
    std::lock_guard<std::mutex> hold(lock);
    packets.push_back({0, packet.code(), std::vector<uint8_t>(packet.payload(), packet.payload() + packet.PayloadSize())});
    changed.notify_all();
  }
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(10), done);
  }
  bool Closed() { return !states.empty() && states.back() == kStateClosed; }
  std::vector<Frame> packets;
};

// The agent's side of the socket goes to the test, which keeps it until
// `done` is set.
class AgentChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    connector.On(19, [this](int fd) {
      agentSide.set_value(fd);
      done.get_future().wait();
    });
    binder = OpenAgentChannel(&connector, nullptr, kProtocolAgent);
    ASSERT_TRUE(binder);
    agent = agentSide.get_future().get();
  }
  void TearDown() override {
    if (!finished) done.set_value();
  }
  void Finish() {
    finished = true;
    done.set_value();
  }

  std::promise<int> agentSide;
  std::promise<void> done;
  // After the promises, so that its script threads are joined before the
  // promises they wait on go.
  FakeConnector connector;
  bool finished = false;
  int agent = -1;
  ResultRef<AgentBinder> binder;
};

TEST_F(AgentChannelTest, FramesReachTheirLogicalConnections) {
  ResultRef<Connection> first = binder->Connect(0);
  ASSERT_TRUE(first);
  // A packet sent right after the open frame.
  const uint32_t words[3] = {0x55, 12, 0xbeef};
  TolvendPacket packet = TolvendPacket::Over(words, 12);
  EXPECT_TRUE(first->Send(packet));
  ResultRef<Connection> second = binder->Connect(0);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->GetId(), 1u);
  EXPECT_EQ(second->GetId(), 2u);
  Frame frame;
  ASSERT_TRUE(ReadFrame(agent, frame));
  EXPECT_EQ(frame, (Frame{1, kFrameOpen, {}}));
  ASSERT_TRUE(ReadFrame(agent, frame));
  EXPECT_EQ(frame, (Frame{1, 0x55, {0xef, 0xbe, 0, 0}}));
  ASSERT_TRUE(ReadFrame(agent, frame));
  EXPECT_EQ(frame, (Frame{2, kFrameOpen, {}}));

  auto one = ResultRef<RecordingHandler>::Adopt(new RecordingHandler());
  auto two = ResultRef<RecordingHandler>::Adopt(new RecordingHandler());
  first->AddHandler(one.get());
  second->AddHandler(two.get());
  ASSERT_TRUE(WriteFrame(agent, 9, 0x66, {1, 2}));   // nobody's: dropped
  ASSERT_TRUE(WriteFrame(agent, 9, kFrameClose));     // nobody's: ignored
  ASSERT_TRUE(WriteFrame(agent, 1, 0x77, {1, 2, 3}));
  ASSERT_TRUE(WriteFrame(agent, 1, 0x78));            // an empty packet
  ASSERT_TRUE(WriteFrame(agent, 2, kFrameClose));
  ASSERT_TRUE(one->WaitFor([&] { return one->packets.size() == 2; }));
  EXPECT_EQ(one->packets[0], (Frame{0, 0x77, {1, 2, 3}}));
  EXPECT_EQ(one->packets[1], (Frame{0, 0x78, {}}));
  ASSERT_TRUE(two->WaitFor([&] { return two->Closed(); }));
  EXPECT_TRUE(two->packets.empty());
  EXPECT_EQ(second->GetState(), kStateClosed);
  EXPECT_EQ(first->GetState(), kStateConnected);

  first->Stop();
  ASSERT_TRUE(ReadFrame(agent, frame));
  EXPECT_EQ(frame, (Frame{1, kFrameClose, {}}));
  EXPECT_TRUE(one->Closed());
}

TEST_F(AgentChannelTest, TheChannelsEndClosesEveryConnectionAndFailsSends) {
  ResultRef<Connection> first = binder->Connect(0);
  ResultRef<Connection> second = binder->Connect(0);
  auto one = ResultRef<RecordingHandler>::Adopt(new RecordingHandler());
  auto two = ResultRef<RecordingHandler>::Adopt(new RecordingHandler());
  first->AddHandler(one.get());
  second->AddHandler(two.get());
  ASSERT_TRUE(WriteFrame(agent, 0, kFrameEnd));
  ASSERT_TRUE(one->WaitFor([&] { return one->Closed(); }));
  ASSERT_TRUE(two->WaitFor([&] { return two->Closed(); }));
  TolvendPacket packet = TolvendPacket::Over(std::vector<uint32_t>{1, 8}.data(), 8);
  EXPECT_FALSE(first->Send(packet));
  EXPECT_FALSE(binder->Connect(0));
}

TEST_F(AgentChannelTest, OversizedFrameEndsTheChannel) {
  ResultRef<Connection> first = binder->Connect(0);
  auto one = ResultRef<RecordingHandler>::Adopt(new RecordingHandler());
  first->AddHandler(one.get());
  const uint32_t head[3] = {1, 0x55, 0xfffffff0};
  ASSERT_TRUE(WriteFull(agent, head, 12));
  ASSERT_TRUE(one->WaitFor([&] { return one->Closed(); }));
  EXPECT_TRUE(one->packets.empty());
}

// The agent answers the open frame at once, before the caller could add a
// handler: the first handler still gets those packets, in order, up to the
// held bound, and later ones as they come.
TEST_F(AgentChannelTest, PacketsBeforeTheFirstHandlerAreHeldForIt) {
  ResultRef<Connection> early = binder->Connect(0);
  ResultRef<Connection> witness = binder->Connect(0);
  auto seen = ResultRef<RecordingHandler>::Adopt(new RecordingHandler());
  witness->AddHandler(seen.get());
  const uint32_t sent = kAgentHeldPackets + 6;
  for (uint32_t i = 0; i < sent; ++i) ASSERT_TRUE(WriteFrame(agent, 1, 0x100 + i, {static_cast<uint8_t>(i)}));
  // Frames of one channel are read in order: once the witness has its
  // packet, every early one has arrived.
  ASSERT_TRUE(WriteFrame(agent, 2, 0x42));
  ASSERT_TRUE(seen->WaitFor([&] { return seen->packets.size() == 1; }));
  auto first = ResultRef<RecordingHandler>::Adopt(new RecordingHandler());
  early->AddHandler(first.get());
  ASSERT_TRUE(WriteFrame(agent, 1, 0x999));
  ASSERT_TRUE(first->WaitFor([&] { return first->packets.size() == kAgentHeldPackets + 1; }));
  for (uint32_t i = 0; i < kAgentHeldPackets; ++i) {
    EXPECT_EQ(first->packets[i], (Frame{0, 0x100 + i, {static_cast<uint8_t>(i)}})) << i;
  }
  EXPECT_EQ(first->packets.back(), (Frame{0, 0x999, {}}));
  auto second = ResultRef<RecordingHandler>::Adopt(new RecordingHandler());
  early->AddHandler(second.get());
  ASSERT_TRUE(WriteFrame(agent, 1, 0x99a));
  ASSERT_TRUE(second->WaitFor([&] { return !second->packets.empty() && second->packets.back().code == 0x99a; }));
  // The reader may still have been handing 0x999 round when the handler
  // came, and then gives it that too; nothing held reaches it.
  for (const Frame& frame : second->packets) EXPECT_GE(frame.code, 0x999u) << "a later handler gets nothing held";
}

// A frame announcing far more than it carries allocates no more than it
// received: under a cap well below the announced size the reader reads
// the short frame and ends the channel as after any short read.
TEST(AgentReaderTest, AnAnnouncedFrameSizeAloneAllocatesLittle) {
  const int code = testing::RunWithAddressSpaceCap(24u << 20, [] {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 10;
    const uint32_t head[3] = {1, 0x55, 8 + (48u << 20)};
    const std::vector<uint8_t> some(100, 7);
    if (!WriteFull(pair[1], head, 12) || !WriteFull(pair[1], some.data(), some.size())) return 11;
    ::shutdown(pair[1], SHUT_WR);
    auto binder = ResultRef<AgentBinder>::Adopt(new AgentBinder(pair[0]));
    ResultRef<Connection> connection = binder->Connect(0);
    binder->SharedChannel()->ReadLoop();  // on this thread: no reader was started
    return connection->GetState() == kStateClosed ? 0 : 12;
  });
  EXPECT_EQ(code, 0) << "101: the allocation failed before the bytes came";
}

// Lets the last reference to its connection go from the reader thread.
class ReleasingHandler final : public RecordingHandler {
 public:
  void PacketReceived(Connection* connection, TolvendPacket& packet) override {
    held.Reset();
    RecordingHandler::PacketReceived(connection, packet);
  }
  ResultRef<Connection> held;
};

TEST_F(AgentChannelTest, DestructionOnTheReaderReturns) {
  auto handler = ResultRef<ReleasingHandler>::Adopt(new ReleasingHandler());
  {
    ResultRef<Connection> connection = binder->Connect(0);
    // Held before it is added, so that the handler list's lock orders the
    // write before the reader's release.
    handler->held = connection;
    connection->AddHandler(handler.get());
  }
  binder.Reset();  // the connection holds the binder now
  Frame frame;
  ASSERT_TRUE(ReadFrame(agent, frame));  // open
  ASSERT_TRUE(WriteFrame(agent, 1, 0x99));
  ASSERT_TRUE(ReadFrame(agent, frame));  // the end frame, sent from the reader
  EXPECT_EQ(frame, (Frame{0, kFrameEnd, {}}));
  ::shutdown(agent, SHUT_WR);             // the agent ends the channel
  EXPECT_FALSE(ReadFrame(agent, frame));  // and the reader closed the socket
}

TEST_F(AgentChannelTest, DestructionEndsAnAgentThatIgnoresTheEnd) {
  binder->SetEndWait(50);
  binder.Reset();
  Frame frame;
  ASSERT_TRUE(ReadFrame(agent, frame));
  EXPECT_EQ(frame, (Frame{0, kFrameEnd, {}}));
  EXPECT_FALSE(ReadFrame(agent, frame));
}

// The address space this process has mapped now, in bytes.
rlim_t MappedBytes() {
  FILE* file = std::fopen("/proc/self/status", "r");
  rlim_t kib = 0;
  char line[128];
  while (file != nullptr && std::fgets(line, sizeof line, file) != nullptr) {
    unsigned long value = 0;
    if (std::sscanf(line, "VmSize: %lu kB", &value) == 1) kib = value;
  }
  if (file != nullptr) std::fclose(file);
  return kib * 1024;
}

std::atomic<int> g_closedTraces{0};
void CountClosedTrace(void*, int32_t level, const ErrorRecordRef& record) {
  if (level >= kTraceError && record.Code() == 0x120016) ++g_closedTraces;
}
void IgnoreText(void*, int32_t, uint32_t, uint32_t, const Processor::String&) {}

// A reader that cannot start (too little address space left for its
// stack) ends the channel at once: the connection is closed, its handlers
// hear so, a line is traced, and the agent sees the socket close. Run in a
// child, which exits with the number of the first check that failed.
[[noreturn]] void ReaderStartChild() {
  int step = 0;
  int failed = 0;
  auto check = [&](bool held) {
    ++step;
    if (!held && failed == 0) failed = step;
  };
  int sockets[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) == 0);
  TraceListener listener{nullptr, &IgnoreText, nullptr, &CountClosedTrace};
  const uint32_t listening = AddTraceListener(listener);
  auto binder = ResultRef<AgentBinder>::Adopt(new AgentBinder(sockets[0]));
  ResultRef<Connection> connection = binder->Connect(0);
  check(static_cast<bool>(connection));
  auto handler = ResultRef<RecordingHandler>::Adopt(new RecordingHandler());
  connection->AddHandler(handler.get());
  rlimit saved{};
  ::getrlimit(RLIMIT_AS, &saved);
  rlimit tight = saved;
  tight.rlim_cur = MappedBytes() + 64 * 1024;
  check(::setrlimit(RLIMIT_AS, &tight) == 0);
  const bool started = binder->StartReader();
  ::setrlimit(RLIMIT_AS, &saved);
  check(!started);
  check(connection->GetState() == kStateClosed);
  check(handler->Closed());
  check(g_closedTraces.load() == 1);
  TolvendPacket packet = TolvendPacket::Over(std::vector<uint32_t>{1, 8}.data(), 8);
  check(!connection->Send(packet));
  Frame frame;
  check(ReadFrame(sockets[1], frame) && frame.code == kFrameOpen);
  uint8_t byte = 0;
  check(::read(sockets[1], &byte, 1) == 0);  // closed, not silent
  RemoveTraceListener(listening);
  std::_Exit(failed);
}

TEST(AgentReaderStartTest, AReaderThatCannotStartClosesTheChannelAtOnce) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator needs the address space the limit takes away";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ReaderStartChild(), ::testing::ExitedWithCode(0), "");
}

TEST(AgentRegistryTest, NewIdWrapsToOneAndSkipsIdsInUse) {
  struct Case {
    uint32_t last;
    bool wrapped;
    std::vector<uint32_t> used;
    uint32_t expected;
  };
  const Case cases[] = {
      {0, false, {}, 1},
      {5, false, {6}, 6},  // before the wrap ids are not looked up
      {0xffffffff, false, {}, 1},
      {0xffffffff, false, {1, 2, 4}, 3},
      {1, true, {2, 3}, 4},
      {0xfffffffe, true, {0xffffffff, 1, 2}, 3},
  };
  for (const Case& test : cases) {
    AgentConnectionRegistryImpl<7> registry;
    for (uint32_t id : test.used) registry.Register(id, reinterpret_cast<AgentConnection*>(uintptr_t{8}));
    registry.SetLastIdForTesting(test.last, test.wrapped);
    EXPECT_EQ(registry.NewId(), test.expected) << test.last;
  }
}

TEST(AgentOpenTest, NoConnectorOrSocketGivesNoBinder) {
  FakeConnector refusing;
  EXPECT_FALSE(OpenAgentChannel(nullptr, nullptr, kProtocolAgent));
  EXPECT_FALSE(OpenAgentChannel(&refusing, nullptr, kProtocolAgent));
}

}  // namespace
}  // namespace Processor::Network
