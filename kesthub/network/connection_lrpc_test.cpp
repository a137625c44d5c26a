/*
 * Runs local RPC connections against a test host that each test starts under its own endpoint
 * name. Most tests go through LRPCBinder or ConnectNamedEndpoint, drive the blocking connect from
 * a std::async task and check how it ends: connected, failed, interrupted or refused. Traffic is
 * seen through a handler that the connection calls while the test waits on it. All endpoint names
 * carry the process id, and the fixture's tests share one runtime folder and the process-wide
 * count of held buffers.
 */
#include "network/connection_lrpc.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network/connection_test_support.h"
#include "siblings/callwire/callwire.h"
#include "siblings/callwire/callwire_test_support.h"

namespace Processor::Network {
namespace {

using namespace std::chrono_literals;
using Callwire::testing::ScopedRuntimeFolder;
using Callwire::testing::TestHost;

// Built on the first call and kept until the program exits, so every test of the fixture uses the
// same folder.
ScopedRuntimeFolder& Folder() {
  static ScopedRuntimeFolder folder;
  return folder;
}

// An endpoint name of this test program alone.
std::string Endpoint(const char* name) { return std::string(name) + "-" + std::to_string(::getpid()); }

// Adds packets to the recorded states, under the base's lock and condition variable, so one wait
// can watch both.
class WaitingHandler final : public testing::StateRecordingHandler {
 public:
  void PacketReceived(Connection*, TolvendPacket& packet) override {
    // The bytes are copied, so a test can compare them after this callback has returned.
    std::lock_guard<std::mutex> hold(lock);
    packets.emplace_back(packet.header(), packet.header() + packet.size());
    changed.notify_all();
  }
  template <typename P>
  bool WaitFor(P done) {
    // The predicate runs with the lock held: it may read `packets` and `states` directly but must
    // not take the lock again. After 10 s the predicate's last value is the answer.
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, 10s, done);
  }
  std::vector<std::vector<uint8_t>> packets;
};

class ConnectionLRPCTest : public ::testing::Test {
 protected:
  // Called only for its effect: the folder has to exist before a test starts a host or connects.
  void SetUp() override { Folder(); }
};

TEST_F(ConnectionLRPCTest, NoHostFailsTheConnect) {
  auto binder = ResultRef<LRPCBinder>::Adopt(new LRPCBinder(Endpoint("absent")));
  ResultRef<Connection> connection = binder->Connect(0);
  // A failed connect without a wait still gives an object, closed and carrying its error.
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->GetState(), kStateClosed);
  EXPECT_EQ(connection->GetLastError(), kConnectionFailed);
  // The second read finds no error because the first one cleared it.
  EXPECT_EQ(connection->GetLastError(), kConnectionNoError);
  // Here the same failure comes out as null, since this function hands out no closed connection.
  EXPECT_FALSE(ConnectNamedEndpoint(Endpoint("absent"), false));
  auto second = binder->CreateConnection();
  EXPECT_FALSE(second->Open(nullptr));
  EXPECT_FALSE(second->Open(nullptr)) << "a closed connection is not opened again";
}

TEST_F(ConnectionLRPCTest, PacketsRoundTripAndTheHostsEndIsTold) {
  const std::string endpoint = Endpoint("echo");
  TestHost host(CALLWIRE_TEST_HOST, {endpoint});
  ASSERT_TRUE(host.Ready());
  ResultRef<Connection> connection = ConnectNamedEndpoint(endpoint, false);
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->GetState(), kStateConnected);
  EXPECT_NE(connection->GetId(), 0u);
  auto handler = ResultRef<WaitingHandler>::Adopt(new WaitingHandler());
  // Added before the run thread starts, so the handler is in place for the first delivery.
  connection->AddHandler(handler.get());
  std::unique_ptr<ThreadObject> run = connection->StartRunThread();
  std::vector<uint8_t> payload(56, 0xa5);
  // 64 is the whole packet: 8 bytes of header and the 56 of payload.
  TolvendPacket packet(43010, 64, nullptr, payload.data());
  ASSERT_TRUE(connection->Send(packet));
  ASSERT_TRUE(handler->WaitFor([&] { return !handler->packets.empty(); }));
  EXPECT_EQ(handler->packets[0], std::vector<uint8_t>(packet.Bytes(), packet.Bytes() + 64));
  host.Kill();
  // Closed (3) is told; the end of the run loop that the close stops may
  // follow it with 2.
  ASSERT_TRUE(handler->WaitFor([&] {
    return std::find(handler->states.begin(), handler->states.end(), kStateClosed) != handler->states.end();
  }));
  // Joined before counting, so no delivery is still using a buffer when the count is read.
  run->Wait();
  EXPECT_EQ(ConnectionLRPC::ReceivedBuffersHeld(), 0u);
}

TEST_F(ConnectionLRPCTest, WaitingConnectBlocksUntilTheServerIsUp) {
  const std::string endpoint = Endpoint("late");
  auto binder = ResultRef<LRPCBinder>::Adopt(new LRPCBinder(endpoint));
  auto first = std::async(std::launch::async, [&] { return binder->Connect(1); });
  // Gives the first connect time to take the binder's single waiting place, which the second call
  // must find occupied.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout);
  EXPECT_FALSE(binder->Connect(1)) << "one waiting connect at a time";
  TestHost host(CALLWIRE_TEST_HOST, {endpoint, "--event=200"});
  ASSERT_TRUE(host.Ready());
  ResultRef<Connection> connection = first.get();
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->GetState(), kStateConnected);
}

TEST_F(ConnectionLRPCTest, ReleaseInterruptsAWaitingConnect) {
  // No host is started for this name, so only Release can end the wait.
  auto binder = ResultRef<LRPCBinder>::Adopt(new LRPCBinder(Endpoint("never")));
  auto waiting = std::async(std::launch::async, [&] { return binder->Connect(1); });
  // From the first moment a wait is held, also before its thread waits.
  while (waiting.wait_for(1ms) == std::future_status::timeout) binder->Release();
  EXPECT_FALSE(waiting.get());
}

TEST_F(ConnectionLRPCTest, StopEndsAConnectWhoseKeyIsWithheld) {
  const std::string endpoint = Endpoint("withheld");
  TestHost host(CALLWIRE_TEST_HOST, {endpoint, "--withhold"});
  ASSERT_TRUE(host.Ready());
  auto binder = ResultRef<LRPCBinder>::Adopt(new LRPCBinder(endpoint));
  ResultRef<ConnectionLRPC> connection = binder->CreateConnection();
  auto open = std::async(std::launch::async, [&] { return connection->Open(nullptr); });
  // Lets Open get as far as waiting for the key, so that Stop meets a connect in progress.
  std::this_thread::sleep_for(200ms);
  const auto start = std::chrono::steady_clock::now();
  while (open.wait_for(10ms) == std::future_status::timeout) connection->Stop();
  EXPECT_FALSE(open.get());
  // Timed from after the sleep, so the 2 s cover only what Stop needs to end the connect.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The connection thread lets go of its reference as it ends.
  for (int i = 0; i < 200 && connection->RefCount() > 1; ++i) std::this_thread::sleep_for(5ms);
  // The one left is this test's own; the loop above allows the thread about 1 s (200 times 5 ms).
  EXPECT_EQ(connection->RefCount(), 1u);
}

// Nobody stops it: a host that withholds the key fails the Open once the
// key wait is over (last error 2003).
TEST_F(ConnectionLRPCTest, OpenAgainstAHostThatWithholdsTheKeyEnds) {
  const std::string endpoint = Endpoint("withheld-wait");
  TestHost host(CALLWIRE_TEST_HOST, {endpoint, "--withhold"});
  ASSERT_TRUE(host.Ready());
  // Shortens the key wait for the whole process, which is why the test sets it again at its end.
  RPCClientSetKeyWait(300);
  auto binder = ResultRef<LRPCBinder>::Adopt(new LRPCBinder(endpoint));
  ResultRef<ConnectionLRPC> connection = binder->CreateConnection();
  auto open = std::async(std::launch::async, [&] { return connection->Open(nullptr); });
  // Recorded before the Stop loop below, so an Open that only Stop could end still counts as a
  // failure. The loop is needed because the future's get would otherwise block.
  const bool ended = open.wait_for(20s) == std::future_status::ready;
  while (open.wait_for(10ms) == std::future_status::timeout) connection->Stop();
  EXPECT_TRUE(ended) << "Open still waits for the key";
  EXPECT_FALSE(open.get());
  EXPECT_EQ(connection->GetState(), kStateClosed);
  EXPECT_EQ(connection->GetLastError(), kConnectionFailed);
  RPCClientSetKeyWait(0);
}

TEST_F(ConnectionLRPCTest, RefusedDeliveriesGiveTheirBuffersBack) {
  const std::string endpoint = Endpoint("refused");
  TestHost host(CALLWIRE_TEST_HOST, {endpoint});
  ASSERT_TRUE(host.Ready());
  ResultRef<Connection> connection = ConnectNamedEndpoint(endpoint, false);
  ASSERT_TRUE(connection);
  ConnectionBase* base = static_cast<ConnectionLRPC*>(connection.get());
  // The qualified call skips the override in ConnectionLRPC: only the delivery queue stops, and
  // the sends below still succeed.
  base->ConnectionBase::Stop();  // the own queue refuses every post from now
  std::vector<uint8_t> payload(8, 1);
  for (int i = 0; i < 5; ++i) {
    TolvendPacket packet(1, 16, nullptr, payload.data());
    ASSERT_TRUE(connection->Send(packet));
  }
  // Sleeps the full second instead of polling for zero, because the count is also zero before the
  // first answer arrives.
  for (int i = 0; i < 200; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ConnectionLRPC::ReceivedBuffersHeld(), 0u);
}

// A status event name taken by another user never tells this user's client
// that a server is up: the waiting connect answers null at once.
TEST_F(ConnectionLRPCTest, StatusEventOfAnotherUserIsRefused) {
  // Only root can give a file away with fchown.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  const std::string endpoint = Endpoint("squatted");
  // Must be the file that stands for the event's name; with another path the event would be usable
  // and the test would prove nothing.
  const std::string file = "/dev/shm/kesthub.TOLVEND_SERVER_STATUS_EVENT_" + endpoint;
  // O_EXCL makes a file left by an earlier run fail the test instead of being reused.
  const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
  ::close(fd);
  EXPECT_FALSE(ServerStatusEvent(endpoint).Usable());
  auto binder = ResultRef<LRPCBinder>::Adopt(new LRPCBinder(endpoint));
  auto waiting = std::async(std::launch::async, [&] { return binder->Connect(1); });
  // The time limit tells a refusal from a wait, as no server ever sets this event.
  EXPECT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  ::unlink(file.c_str());
}

TEST(ServerStatusEventTest, NameCarriesTheGlobalPrefix) {
  // The doubled backslash is one character in the name.
  EXPECT_EQ(ServerStatusEvent::NameFor("ep"), "Global\\TOLVEND_SERVER_STATUS_EVENT_ep");
}

}  // namespace
}  // namespace Processor::Network
