/*
 * Checks a remote connection against scripted servers at the far end of its main and callback
 * channels. Scripts are registered with a fake connector before the connect: the main one answers
 * requests from a table and logs them, the callback one sends a cookie and then pushes records.
 * Promises tie the two together, so that request 1011 lets the callback script go on and request
 * 1010 lets it finish. The tests alter a reply, leave a script out or keep it silent, then compare
 * what the client returns, what its handler saw and what the server logged. What a script uses
 * must outlive the connector, which joins the scripts.
 */
#include "network/remote_connect.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "network/auth_handlers.h"
#include "network/connection_test_support.h"
#include "network/record_test_support.h"

namespace Processor::Network {
namespace {

using testing::FakeConnector;
using testing::RawRecord;
using testing::ReadRaw;
using testing::Words;
using testing::WriteRaw;

// Keeps packets besides states.
class RecordingHandler final : public testing::StateRecordingHandler {
 public:
  // Runs on the delivering thread, so it copies the bytes out under the lock that WaitFor also
  // takes.
  void PacketReceived(Connection*, TolvendPacket& packet) override {
    std::lock_guard<std::mutex> hold(lock);
    packets.emplace_back(packet.Bytes(), packet.Bytes() + packet.size());
    changed.notify_all();
  }
  // Evaluates `done` with the lock held, so a predicate may read states and packets directly but
  // must not take the lock itself. After ten seconds it gives the predicate's last value, so a
  // missing event fails the test instead of hanging it.
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(10), done);
  }
  std::vector<std::vector<uint8_t>> packets;
};

// A main-channel server answering each request by `replies` (code -> reply
// header) and keeping what it received; a code it has no reply for gets
// none. Signals `connected` at 1011.
struct MainServer {
  // The length of a reply counts as well as its value, since the client accepts only the exact
  // header size for each request. A 0 byte accepts the object at 1003, whereas a 1 byte reports a
  // packet as sent at 1004.
  std::map<uint16_t, std::vector<uint8_t>> replies = {
      {kRecordConnect, {0}},       {kRecordSend, {1}},
      {kRecordRun, {}},            {kRecordStop, {}},
      {kRecordGetId, Words({42})}, {kRecordGetLastError, Words({2000})},
      {kRecordCookie, {}},         {kRecordEndCallbacks, {}},
      {kRecordGetState, Words({0})}};
  std::mutex lock;
  std::vector<RawRecord> received;
  std::promise<void> connected;
  std::promise<void> ended;  // at 1010

  std::vector<uint16_t> Codes() {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<uint16_t> codes;
    for (const RawRecord& record : received) codes.push_back(record.code);
    return codes;
  }
  // Serves one connection until a read fails. The promises can be set only once, so a second 1011
  // or 1010 on the same server would throw; tests that connect repeatedly make a new server each
  // time.
  void Serve(int fd) {
    RawRecord record;
    while (ReadRaw(fd, record)) {
      {
        std::lock_guard<std::mutex> hold(lock);
        // Logged before the reply goes out: a client call that has its answer is therefore sure to
        // find its request in the log.
        received.push_back(record);
      }
      auto reply = replies.find(record.code);
      if (reply != replies.end()) WriteRaw(fd, record.code, reply->second);
      if (record.code == kRecordGetState) connected.set_value();
      if (record.code == kRecordEndCallbacks) ended.set_value();
    }
  }
};

class RemoteConnectTest : public ::testing::Test {
 protected:
  void ServeMain() {
    connector.On(21, [this](int fd) { main.Serve(fd); });
  }
  // The callback server: the cookie (7, 9), then `script` once connected,
  // then waits for the end of callbacks.
  void ServeCallbacks(std::function<void(int)> script = nullptr, bool honourEnd = true) {
    connector.On(22, [this, script, honourEnd](int fd) {
      RawRecord answer;
      // The client's answer to the cookie is read before waiting for 1011, because the client
      // needs the cookie for its 1009 request, which comes first.
      if (!WriteRaw(fd, kCallbackCookie, Words({7, 9})) || !ReadRaw(fd, answer)) return;
      std::shared_future<void> connected = connectedFuture;
      connected.wait();
      if (script) script(fd);
      // Staying here keeps the script from finishing early, as a failed read on the callback
      // channel would make the client close the connection. Without `honourEnd` the script ignores
      // 1010 and waits for the test to set `release`.
      if (honourEnd) endedFuture.wait();
      else release.get_future().wait();
    });
  }
  // Takes each future here, before a script can run, because get_future may be called only once
  // per promise; sharing them allows repeated waits.
  void SetUp() override {
    connectedFuture = main.connected.get_future().share();
    endedFuture = main.ended.get_future().share();
  }
  bool Connect(RemoteConnect& connection, ClientAuthProvider* provider = nullptr) {
    return connection.Connect(&connector, kProtocolMainChannel, 5, kProtocolCallbackChannel, provider);
  }

  // Declared ahead of the connector and so destroyed after it, since the scripts use these members
  // until they are joined.
  MainServer main;
  std::shared_future<void> connectedFuture;
  std::shared_future<void> endedFuture;
  std::promise<void> release;
  FakeConnector connector;  // joins the scripts first on destruction
};

TEST_F(RemoteConnectTest, ConnectPairsTheChannelsAndDeliversCallbacks) {
  ServeMain();
  ServeCallbacks([](int fd) {
    RawRecord answer;
    // Three words make 12 bytes, which matches both the packet's own size word and the length
    // announced in the record header.
    const std::vector<uint8_t> packet = Words({0x77, 12, 0xabcd});
    // Reading the answer after each record means the packet has been handled before the state is
    // pushed.
    if (!WriteRaw(fd, kCallbackPacket, Words({12}), packet) || !ReadRaw(fd, answer)) return;
    if (!WriteRaw(fd, kCallbackState, Words({kStateDeliveryStopped})) || !ReadRaw(fd, answer)) return;
  });
  auto handler = ResultRef<RecordingHandler>::Adopt(new RecordingHandler());
  {
    auto connection = ResultRef<RemoteConnect>::Adopt(new RemoteConnect());
    connection->AddHandler(handler.get());
    ASSERT_TRUE(Connect(*connection));
    EXPECT_EQ(main.Codes(), (std::vector<uint16_t>{kRecordConnect, kRecordCookie, kRecordGetState}));
    {
      std::lock_guard<std::mutex> hold(main.lock);
      // The object id passed to Connect arrives in 1003, and the cookie (7, 9) from the callback
      // channel comes back in 1009. Word takes a byte offset, so 4 is the second word.
      EXPECT_EQ(main.received[0].Word(), 5u);
      EXPECT_EQ(main.received[1].Word(0), 7u);
      EXPECT_EQ(main.received[1].Word(4), 9u);
    }
    EXPECT_EQ(connection->GetState(), kStateConnected);
    std::unique_ptr<ThreadObject> run = connection->StartRunThread();
    ASSERT_TRUE(handler->WaitFor([&] { return !handler->packets.empty(); }));
    EXPECT_EQ(handler->packets[0], Words({0x77, 12, 0xabcd}));
    ASSERT_TRUE(handler->WaitFor([&] {
      // Searches the whole list because other states may be recorded before or after this one.
      return std::find(handler->states.begin(), handler->states.end(), kStateDeliveryStopped) !=
             handler->states.end();
    }));
    EXPECT_EQ(connection->GetId(), 42u);
    EXPECT_EQ(connection->GetLastError(), 2000u);
    connection->Stop();
    run->Wait();
  }
  // Read after the connection is gone, when the request to end the callbacks must have been made.
  const std::vector<uint16_t> codes = main.Codes();
  EXPECT_NE(std::find(codes.begin(), codes.end(), kRecordEndCallbacks), codes.end());
}

TEST_F(RemoteConnectTest, SendChecksTheReplyAndSendsWholePackets) {
  struct Case {
    std::vector<uint8_t> reply;
    bool sent;
    uint32_t status;
  };
  // The single byte 1 means sent. A 0 is a well-formed refusal, so Send is false while the
  // exchange still succeeds. Two bytes fail on length alone, although the first is 1.
  const Case cases[] = {{{1}, true, kRecordSuccess}, {{0}, false, kRecordSuccess}, {{1, 1}, false, kRecordWrongSize}};
  for (const Case& test : cases) {
    MainServer server;
    server.replies[kRecordSend] = test.reply;
    FakeConnector only;
    only.On(21, [&server](int fd) { server.Serve(fd); });
    {
      auto connection = ResultRef<RemoteConnect>::Adopt(new RemoteConnect());
      ASSERT_TRUE(connection->Connect(&only, kProtocolMainChannel, 5, kProtocolCallbackChannel));
      const uint32_t bytes[2] = {0x99, 8};
      TolvendPacket packet = TolvendPacket::Over(bytes, 8);
      EXPECT_EQ(connection->Send(packet), test.sent);
      EXPECT_EQ(connection->LastStatus(), test.status);
    }
    std::lock_guard<std::mutex> hold(server.lock);
    // The send is still the last record after destruction: no callback channel was opened, so no
    // 1010 follows it.
    ASSERT_EQ(server.received.back().code, kRecordSend);
    EXPECT_EQ(server.received.back().Word(), 8u);  // an 8-byte packet keeps its code
    EXPECT_EQ(server.received.back().data, Words({0x99, 8}));
  }
}

TEST_F(RemoteConnectTest, BrokenPacketRecordsCloseTheConnection) {
  const std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> records = {
      {Words({16}), Words({1, 16})},          // fewer data bytes than announced
      {Words({16}), Words({1, 4, 0, 0})},     // size word below a packet head
      {Words({16}), Words({1, 32, 0, 0})},    // size word past the record
      {Words({0xfffff001}), Words({1, 8})},   // n that would wrap an allocation
      {{1, 2}, {}},                           // header of the wrong size
  };
  for (const auto& [header, data] : records) {
    MainServer server;
    std::shared_future<void> connected = server.connected.get_future().share();
    FakeConnector only;
    only.On(21, [&server](int fd) { server.Serve(fd); });
    only.On(22, [connected, header = header, data = data](int fd) {
      RawRecord answer;
      if (!WriteRaw(fd, kCallbackCookie, Words({1, 2})) || !ReadRaw(fd, answer)) return;
      // Holds the broken record back until 1011 has been answered, so that it hits a connection
      // that is already paired.
      connected.wait();
      WriteRaw(fd, kCallbackPacket, header, data);
      ::shutdown(fd, SHUT_WR);
      // Only the sending side is shut, so the client sees the stream end after the record while
      // this loop reads on until the client ends its side.
      while (ReadRaw(fd, answer)) {
      }
    });
    auto handler = ResultRef<RecordingHandler>::Adopt(new RecordingHandler());
    auto connection = ResultRef<RemoteConnect>::Adopt(new RemoteConnect());
    connection->AddHandler(handler.get());
    ASSERT_TRUE(connection->Connect(&only, kProtocolMainChannel, 5, kProtocolCallbackChannel));
    // The empty check comes first because back() on an empty vector is undefined.
    EXPECT_TRUE(handler->WaitFor([&] { return !handler->states.empty() && handler->states.back() == kStateClosed; }));
    EXPECT_TRUE(handler->packets.empty());
  }
}

// A packet record announcing far more than it carries allocates no more
// than it received: under a cap well below the announced size the record
// is read and refused as short.
TEST(RemoteConnectRecordTest, AnAnnouncedPacketSizeAloneAllocatesLittle) {
  // 48 MiB announced under a 24 MiB cap: a buffer sized from the header alone could not be
  // allocated, while the record really carries 16 bytes.
  constexpr uint32_t kAnnounced = 48u << 20;
  // The returned number names the step that failed: 10 no socket pair, 11 records not written, 12
  // the record was accepted, 13 it was refused with another status.
  const int code = testing::RunWithAddressSpaceCap(24u << 20, [] {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 10;
    // Both records are small enough to wait in the socket buffer, so one thread can write them
    // first and read them afterwards. The packet's size word repeats the announced size, leaving
    // the missing bytes as the only fault.
    if (!WriteRaw(pair[1], kCallbackCookie, Words({1, 2})) ||
        !WriteRaw(pair[1], kCallbackPacket, Words({kAnnounced}), Words({1, kAnnounced, 0, 0}))) {
      return 11;
    }
    ::shutdown(pair[1], SHUT_WR);
    testing::OneSocketConnector connector(22, pair[0]);
    // The constructor consumes the cookie record, so the ProcessRecord call below meets the packet
    // record.
    auto handler = ResultRef<RemoteConnectHandler>::Adopt(
        new RemoteConnectHandler(&connector, kProtocolCallbackChannel, nullptr, nullptr, 1000));
    RecordBuffer buffer;
    if (handler->ProcessRecord(buffer)) return 12;
    return buffer.status == kRecordDataShort ? 0 : 13;
  });
  EXPECT_EQ(code, 0) << "101: the allocation failed before the bytes came";
}

TEST_F(RemoteConnectTest, WithoutCallbackChannelTheCookieIsZero) {
  ServeMain();
  auto connection = ResultRef<RemoteConnect>::Adopt(new RemoteConnect());
  ASSERT_TRUE(Connect(*connection));
  EXPECT_EQ(connection->GetState(), kStateConnected);
  std::lock_guard<std::mutex> hold(main.lock);
  // 1009 is sent even without a callback channel, carrying zeros in place of a cookie.
  EXPECT_EQ(main.received[1].header, Words({0, 0}));
}

TEST_F(RemoteConnectTest, WithoutMainChannelRequestsGiveTheirDefaults) {
  auto connection = ResultRef<RemoteConnect>::Adopt(new RemoteConnect());
  EXPECT_FALSE(Connect(*connection));
  EXPECT_EQ(connection->GetLastError(), kConnectionFailed);
  EXPECT_EQ(connection->GetId(), 0u);
  TolvendPacket empty;
  EXPECT_FALSE(connection->Send(empty));
  EXPECT_EQ(connection->LastStatus(), kRecordNoChannel);
  EXPECT_EQ(connection->GetState(), kStateClosed);
}

TEST_F(RemoteConnectTest, RefusedObjectLeavesNoChannel) {
  main.replies[kRecordConnect] = {1};
  ServeMain();
  auto connection = ResultRef<RemoteConnect>::Adopt(new RemoteConnect());
  EXPECT_FALSE(Connect(*connection));
  // The server would answer 42 here, so 0 shows that the refused channel was dropped.
  EXPECT_EQ(connection->GetId(), 0u);
}

TEST_F(RemoteConnectTest, SecondConnectSendsNothingAndProvidersPassThrough) {
  ServeMain();
  ServeCallbacks();
  ClientAuthProvider* mine = reinterpret_cast<ClientAuthProvider*>(&connector);  // only compared
  auto connection = ResultRef<RemoteConnect>::Adopt(new RemoteConnect());
  ASSERT_TRUE(Connect(*connection, mine));
  const size_t before = main.Codes().size();
  EXPECT_TRUE(Connect(*connection, mine));
  EXPECT_EQ(main.Codes().size(), before);
  // One entry for each channel of the first connect; the second connect opened nothing.
  EXPECT_EQ(connector.providers, (std::vector<ClientAuthProvider*>{mine, mine}));
  connection.Reset();

  MainServer server;
  FakeConnector other;  // joins its script before the server goes
  other.On(21, [&server](int fd) { server.Serve(fd); });
  auto plain = ResultRef<RemoteConnect>::Adopt(new RemoteConnect());
  ASSERT_TRUE(plain->Connect(&other, kProtocolMainChannel, 5, kProtocolCallbackChannel));
  EXPECT_EQ(other.providers[0], GetDefaultClientAuthProvider());
}

// A server that accepts and never answers: the connect gives up after its
// wait instead of waiting for ever.
TEST_F(RemoteConnectTest, ASilentServerRefusesTheConnectAfterTheWait) {
  std::shared_future<void> released = release.get_future().share();
  connector.On(21, [released](int fd) {
    RawRecord request;
    if (ReadRaw(fd, request)) released.wait_for(std::chrono::seconds(30));
  });
  auto connection = ResultRef<RemoteConnect>::Adopt(new RemoteConnect());
  connection->SetConnectWait(200);
  // Runs on another thread so that a connect that never returns fails the check below rather than
  // blocking the test.
  auto connect = std::async(std::launch::async, [&] { return Connect(*connection); });
  const bool ended = connect.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  release.set_value();  // a connect still waiting sees the server close
  EXPECT_TRUE(ended) << "the connect still waits for the 1003 reply";
  EXPECT_FALSE(connect.get());
  EXPECT_EQ(connection->GetState(), kStateClosed);
  EXPECT_EQ(connection->GetId(), 0u) << "no channel kept";
}

// A callback server that never sends the cookie: the connect goes on with
// (0, 0) once the wait is over.
TEST_F(RemoteConnectTest, ACallbackChannelWithoutACookieLeavesItZero) {
  ServeMain();
  std::shared_future<void> released = release.get_future().share();
  connector.On(22, [released](int) { released.wait_for(std::chrono::seconds(30)); });
  auto connection = ResultRef<RemoteConnect>::Adopt(new RemoteConnect());
  connection->SetConnectWait(200);
  // The server stays silent to the end, so destruction would otherwise wait the default 5000 ms
  // for the callback thread.
  connection->SetCallbackEndWait(50);
  auto connect = std::async(std::launch::async, [&] { return Connect(*connection); });
  const bool ended = connect.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // A hanging connect is released at once, or get() below would block. Otherwise the release comes
  // after Reset, so destruction has to cope with a server that is still silent.
  if (!ended) release.set_value();
  EXPECT_TRUE(ended) << "the connect still waits for the cookie";
  EXPECT_TRUE(connect.get());
  {
    std::lock_guard<std::mutex> hold(main.lock);
    ASSERT_GE(main.received.size(), 2u);
    EXPECT_EQ(main.received[1].header, Words({0, 0}));
  }
  connection.Reset();
  if (ended) release.set_value();
}

TEST_F(RemoteConnectTest, DestructionEndsAServerThatIgnoresTheEnd) {
  ServeMain();
  ServeCallbacks(nullptr, false);
  auto connection = ResultRef<RemoteConnect>::Adopt(new RemoteConnect());
  ASSERT_TRUE(Connect(*connection));
  connection->SetCallbackEndWait(50);
  connection.Reset();  // returns after the bound: the callback socket was shut down
  // The script waits on this without a time limit, and the connector joins it at teardown, so it
  // has to be set.
  release.set_value();
}

}  // namespace
}  // namespace Processor::Network
