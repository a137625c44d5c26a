/*
 * Runs the socket layer against the real system: address conversions, and connections over
 * loopback. ConnectedPair joins a client and a server socket in one process, and tests send on one
 * end and receive on the other. Where the peer must act while a receive waits, or a send could
 * outgrow the kernel's buffers, the sender runs on its own thread and is joined before the test
 * ends.
 */
#include "network/socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace Processor::Network {
namespace {

SocketAddress Loopback4(uint16_t port = 0) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return SocketAddress::From(&a, sizeof a);
}

SocketAddress Six(const char* text, uint16_t port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  EXPECT_EQ(inet_pton(AF_INET6, text, &a.sin6_addr), 1);
  return SocketAddress::From(&a, sizeof a);
}

// A listening plain socket on loopback and one connection to it, both
// ends as TCPSockets.
struct ConnectedPair {
  ConnectedPair() {
    const int listener = CreateSocket(AF_INET, SOCK_STREAM, 0);
    SocketAddress address = Loopback4();
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(address.storage), address.length), 0);
    EXPECT_EQ(listen(listener, 1), 0);
    socklen_t size = sizeof address.storage;
    // Port 0 let the system choose a free port; this reads back which one, for the client to
    // connect to.
    getsockname(listener, reinterpret_cast<sockaddr*>(address.storage), &size);
    // Connects before accept is called: the kernel completes the connection for the listening
    // queue, so one thread is enough.
    client = std::make_unique<TCPSocket>("127.0.0.1", address.Port());
    server = std::make_unique<TCPSocket>(DuplicateAcceptedSocket(accept(listener, nullptr, nullptr)));
    close(listener);
  }
  std::unique_ptr<TCPSocket> client;
  std::unique_ptr<TCPSocket> server;
};

TEST(SocketTest, AnUnknownNameResolvesToNothing) {
  EXPECT_EQ(ResolveHost("no-such-host.invalid", 0).length, 0u);
  const SocketAddress numeric = ResolveHost("127.0.0.1", 0);
  EXPECT_EQ(numeric.Family(), AF_INET);
  EXPECT_EQ(numeric.Port(), 0);
}

TEST(SocketTest, MappedAddressesUnmapAndOthersStay) {
  struct Case {
    const char* text;
    bool unmaps;
    const char* shown;
  };
  const Case cases[] = {
      {"::ffff:127.0.0.1", true, "127.0.0.1"},
      {"::1", false, "::1"},
      {"fe80::ffff:7f00:1", false, "fe80::ffff:7f00:1"},
  };
  for (const Case& c : cases) {
    SocketAddress a = Six(c.text, 4242);
    EXPECT_EQ(a.UnmapIPv4(), c.unmaps) << c.text;
    EXPECT_EQ(a.Port(), 4242) << c.text;
    EXPECT_EQ(a.Family(), c.unmaps ? AF_INET : AF_INET6) << c.text;
    char text[128];
    ASSERT_TRUE(a.ToText(text, sizeof text)) << c.text;
    EXPECT_STREQ(text, c.shown);
  }
  SocketAddress shortOne = SocketAddress::From("\x02\x00", 2);
  EXPECT_FALSE(shortOne.UnmapIPv4());
  EXPECT_EQ(shortOne.Port(), 0);
}

TEST(SocketTest, ThreeEmptyLengthsSendAndSucceed) {
  ConnectedPair pair;
  ASSERT_NE(pair.client->Handle(), -1);
  // An empty send puts nothing in the stream, so the receive below starts at "ab".
  EXPECT_TRUE(pair.client->Send(nullptr, 0, nullptr, 0, nullptr, 0));
  EXPECT_TRUE(pair.client->Send("ab", 2, "c", 1, "def", 3));
  char got[6];
  EXPECT_EQ(pair.server->Receive(got, 6, false), 6u);
  EXPECT_EQ(std::string(got, 6), "abcdef");
}

TEST(SocketTest, AFullReceiveWaitsForAllOrForTheClose) {
  ConnectedPair pair;
  std::thread sender([&] {
    std::string hundred(100, 'x');
    pair.client->Send(hundred.data(), 40);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    pair.client->Send(hundred.data(), 60);
    pair.client->Send(hundred.data(), 30);
    pair.client->Close();
  });
  char buffer[100];
  // Spans the pause: 40 and 60 bytes make up the 100. The next receive asks for 100 again, gets
  // 30, and the close ends it.
  EXPECT_EQ(pair.server->Receive(buffer, 100, false), 100u);
  EXPECT_EQ(pair.server->Receive(buffer, 100, false), 30u) << "the peer closed first";
  sender.join();
  EXPECT_EQ(pair.server->Receive(buffer, 100, true), 0u);
}

TEST(SocketTest, TwoBuffersFillInOrder) {
  ConnectedPair pair;
  pair.client->Send("0123456789", 10);
  char a[4], b[6];
  EXPECT_EQ(pair.server->Receive(a, 4, b, 6, false), 10u);
  EXPECT_EQ(std::string(a, 4) + std::string(b, 6), "0123456789");
}

// Parts sent together in one write come back exactly as asked for: the
// read-ahead serves small parts from one receive, a part larger than its
// buffer continues past what it held, and the close ends the last part short.
TEST(SocketTest, AReadAheadGivesEachPartExactlyWhatWasSent) {
  ConnectedPair pair;
  // 4096 is the read-ahead's buffer size, so the sizes lie on both sides of it, and 9000 needs
  // more than two buffers.
  const uint32_t parts[] = {4, 4, 1, 9000, 12, 4096, 4095, 7};
  std::vector<uint8_t> wire;
  for (uint32_t size : parts) {
    // A part starts from its own size times 7, so bytes handed to the wrong part show up: 4 starts
    // at 28, 12 at 84.
    for (uint32_t i = 0; i < size; ++i) wire.push_back(static_cast<uint8_t>(size * 7 + i));
  }
  std::thread sender([&] {
    pair.client->Send(wire.data(), static_cast<uint32_t>(wire.size()), "tail", 4);
    pair.client->Close();
  });
  SocketReadAhead ahead;
  for (uint32_t size : parts) {
    std::vector<uint8_t> got(size);
    ASSERT_EQ(ahead.ReadFull(*pair.server, got.data(), size), size) << size;
    bool same = true;
    for (uint32_t i = 0; i < size; ++i) same = same && got[i] == static_cast<uint8_t>(size * 7 + i);
    EXPECT_TRUE(same) << size;
  }
  char tail[8] = {};
  EXPECT_EQ(ahead.ReadFull(*pair.server, tail, sizeof tail), 4u) << "the peer closed first";
  EXPECT_EQ(std::string(tail, 4), "tail");
  sender.join();
  EXPECT_EQ(ahead.ReadFull(*pair.server, tail, 1), 0u);
}

TEST(SocketTest, AChildProcessHoldsNoneOfTheSockets) {
  ConnectedPair pair;
  const int listener = CreateSocket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  std::string check;
  // One handle from each way of making one: connecting, accepting and CreateSocket. The shell
  // exits with 1 if its own /proc entry shows any of these numbers open.
  for (int fd : {pair.client->Handle(), pair.server->Handle(), listener}) {
    check += "[ -e /proc/$$/fd/" + std::to_string(fd) + " ] && exit 1; ";
  }
  check += "exit 0";
  const pid_t child = fork();
  if (child == 0) {
    // Fork alone copies the handles; exec is the step that drops those marked close-on-exec.
    execl("/bin/sh", "sh", "-c", check.c_str(), static_cast<char*>(nullptr));
    // Reached only when exec failed; 2 keeps that apart from the 1 of a handle found open.
    _exit(2);
  }
  int status = 0;
  waitpid(child, &status, 0);
  close(listener);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SocketTest, NoHandleMeansNothingWorks) {
  TCPSocket none(-1);
  char byte;
  EXPECT_FALSE(none.Send("a", 1));
  EXPECT_EQ(none.Receive(&byte, 1, false), 0u);
  EXPECT_EQ(none.ShutdownSend(), -1);
  EXPECT_FALSE(none.SetNoDelay(true));
  EXPECT_EQ(none.Close(), -1);
  // Counts on nothing listening on loopback port 1, so the connection is refused.
  TCPSocket unreachable("127.0.0.1", 1);
  EXPECT_EQ(unreachable.Handle(), -1);
}

}  // namespace
}  // namespace Processor::Network
