/*
 * Runs both TCP transports over real loopback sockets, within one process or against a child
 * process that is sent the descriptor. The listening side is made first, because that call writes
 * the bound port and the token into the descriptor, and the same descriptor then lets the other
 * side connect. Sources and sinks are held by an adopted reference beside the raw pointer, so a
 * reference count back at 1 shows that the endpoint and its pumps have let go. Tests that shorten
 * a timeout do so before making the listener or connection it governs and put the default back
 * with 0 at their end.
 */
#include "network/tcp_stream_transport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include "network/stream_test_support.h"
#include "streams/local_stream_pair.h"

namespace Processor::Network {
namespace {

using testing_streams::ChecksumSink;
using testing_streams::ChildProcess;
using testing_streams::PatternChecksum;
using testing_streams::PatternSource;

// Gives 0 when the call raises nothing, so expecting a nonzero code also fails for a call that
// wrongly succeeds. Exceptions of other types pass through.
uint32_t CodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Common::Error& e) {
    return e.Code();
  }
  return 0;
}

// Port 0 lets the system pick a free port, and the listening side then overwrites it. The token
// words start at 0 too, so nonzero values later can only come from publishing.
TransportDescriptor Loopback(uint32_t kind) { return {kind, "127.0.0.1", 0, 0, 0, 0, 0}; }

// A source fed by the test: Read blocks until bytes were pushed or the
// feed ended.
class FedSource final : public RawInputStream {
 public:
  InterfaceRef GetInterface(uint32_t id) override { return AnswerOneOf<RawInputStream>(this, id); }
  // Ignores the minimum and returns whatever is queued up to maxCount: with ten bytes queued and
  // room for four it gives four and keeps six. For a nonzero maxCount, 0 comes back only once the
  // queue is empty and the feed has ended, so bytes pushed before End are still delivered.
  uint64_t Read(void* buffer, uint64_t, uint64_t maxCount) override {
    std::unique_lock guard(lock_);
    // The wait gives up the lock, which lets Push and End in from the test's thread. A pump caught
    // here with an empty queue stays until one of them is called, which is why tests using this
    // source end it before they return.
    changed_.wait(guard, [&] { return !bytes_.empty() || ended_; });
    uint64_t n = 0;
    auto* out = static_cast<uint8_t*>(buffer);
    while (n < maxCount && !bytes_.empty()) {
      out[n++] = bytes_.front();
      bytes_.pop_front();
    }
    return n;
  }
  void Push(const std::string& text) {
    std::lock_guard guard(lock_);
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    changed_.notify_all();
  }
  void End() {
    std::lock_guard guard(lock_);
    ended_ = true;
    changed_.notify_all();
  }

 private:
  // Guards the queue and the end flag, which the test's thread and the reading pump share.
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<uint8_t> bytes_;
  bool ended_ = false;
};

TEST(TcpStreamTransportTest, KindSixteenPublishesAndTheChildReadsExactlyTheBytes) {
  constexpr uint64_t kTotal = 1 << 20;
  // Each failed step returns a code of its own, so the value from Wait tells which one broke. The
  // body gets the descriptor only through Send, after the endpoint has filled it in.
  ChildProcess child([](const TransportDescriptor& d) {
    if (d.name != "127.0.0.1" || d.value1 == 0) return 1;
    ResultRef<StreamAdapter> stream = ConnectStream(d, nullptr);
    std::vector<uint8_t> buffer(kTotal);
    // Minimum and maximum are equal, so this one call has to gather the whole mebibyte, however
    // many pieces the socket delivers it in.
    if (stream->Read(buffer.data(), kTotal, kTotal) != kTotal) return 2;
    testing_streams::Checksum sum;
    sum.Add(buffer.data(), kTotal);
    if (sum.value != PatternChecksum(kTotal, 3).value) return 3;
    uint8_t more;
    // One more read must raise the end. A surplus byte would make it succeed, CodeOf would give 0
    // and the child would return 4.
    return CodeOf([&] { stream->Read(&more, 1, 1); }) == kErrorUnexpectedEnd ? 0 : 4;
  });
  ResultRef<RawInputStream> source =
      ResultRef<RawInputStream>::Adopt(new PatternSource(kTotal, 3));
  TransportDescriptor d = Loopback(kStreamTcpEndpointListens | kStreamHasSource);
  ResultRef<StreamChannel> endpoint = CreateTransportEndpoint(source.get(), nullptr, d);
  ASSERT_TRUE(endpoint);
  // Publishing must leave the kind and its flags alone, since the connecting side learns from them
  // which directions the stream has.
  EXPECT_EQ(d.kind, kStreamTcpEndpointListens | kStreamHasSource);
  EXPECT_NE(d.value1, 0u);
  // The words are combined because a valid token may have a zero in some of them; only all four at
  // zero mean that there is none.
  EXPECT_NE(d.value2 | d.value3 | d.value4 | d.value5, 0u) << "the one-time token";
  child.Send(d);
  EXPECT_EQ(child.Wait(), 0);
}

TEST(TcpStreamTransportTest, KindEightsFirstReadWaitsForTheChildsConnection) {
  ChildProcess child([](const TransportDescriptor& d) {
    // The parent's first read is already waiting when the connection comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto* source = new PatternSource(5, 9);
    ResultRef<RawInputStream> sourceRef = ResultRef<RawInputStream>::Adopt(source);
    // The endpoint call takes a descriptor it may change, while the child's is const.
    TransportDescriptor copy = d;
    ResultRef<StreamChannel> endpoint = CreateTransportEndpoint(source, nullptr, copy);
    if (!endpoint) return 1;
    // The send pump lets the source go once it has sent it all.
    for (int i = 0; i < 1000 && source->RefCount() > 1; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return source->RefCount() == 1 ? 0 : 2;
  });
  TransportDescriptor d = Loopback(kStreamTcpStreamListens | kStreamHasSource);
  ResultRef<StreamAdapter> stream = ListenStream(d);
  ASSERT_EQ(d.name, "127.0.0.1");
  ASSERT_NE(d.value1, 0u);
  child.Send(d);
  const auto start = std::chrono::steady_clock::now();
  uint8_t got[5] = {};
  EXPECT_EQ(stream->Read(got, 5, 5), 5u);
  // The child starts its 100 ms sleep on receiving the descriptor, possibly just before the clock
  // is read here, so the bound leaves 10 ms of slack.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  for (uint64_t i = 0; i < 5; i++) EXPECT_EQ(got[i], testing_streams::PatternByte(i, 9));
  uint8_t more;
  // The source held exactly five bytes. Once the send pump has finished with it, the reader meets
  // the end instead of waiting for more.
  EXPECT_EQ(CodeOf([&] { stream->Read(&more, 1, 1); }), kErrorUnexpectedEnd);
  EXPECT_EQ(child.Wait(), 0);
}

TEST(TcpStreamTransportTest, KindEightWithoutAConnectionTimesOut) {
  // Set before the listener is made, so that its wait lasts 100 ms and not a minute.
  SetStreamConnectionTimeoutForTesting(100);
  TransportDescriptor d = Loopback(kStreamTcpStreamListens | kStreamHasSource);
  ResultRef<StreamAdapter> stream = ListenStream(d);
  uint8_t byte;
  EXPECT_EQ(CodeOf([&] { stream->Read(&byte, 1, 1); }), kErrorConnectionTimeout);
  SetStreamConnectionTimeoutForTesting(0);
}

TEST(TcpStreamTransportTest, AReaderAndAWriterWaitingTogetherBothProceed) {
  TransportDescriptor d = Loopback(kStreamTcpStreamListens | kStreamHasSource | kStreamHasSink);
  ResultRef<StreamAdapter> stream = ListenStream(d);
  std::atomic<uint64_t> read{0}, written{0};
  char text[2] = {};
  // Both calls start before there is a connection and share the wait for it. If its arrival woke
  // only one of them, the other would stay until the timeout and its join below would be late.
  std::thread reader([&] { read = stream->Read(text, 2, 2); });
  std::thread writer([&] { written = stream->Write("ok", 2, 2); });
  // Makes it likely, though not certain, that both threads are already waiting; the expected
  // counts hold either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto* source = new FedSource;
  ResultRef<RawInputStream> sourceRef = ResultRef<RawInputStream>::Adopt(source);
  source->Push("go");
  auto* sink = new ChecksumSink;
  ResultRef<RawOutputStream> sinkRef = ResultRef<RawOutputStream>::Adopt(sink);
  ResultRef<StreamChannel> endpoint = CreateTransportEndpoint(source, sink, d);
  ASSERT_TRUE(endpoint);
  reader.join();
  writer.join();
  EXPECT_EQ(read.load(), 2u);
  EXPECT_EQ(written.load(), 2u);
  EXPECT_EQ(sink->WaitFor(2).count, 2u);
  // After sending "go" the send pump asks the source for more and blocks; the end lets it finish.
  source->End();
}

TEST(TcpStreamTransportTest, MinimumEqualToMaximumWaitsAndBelowReturnsEarly) {
  auto* source = new FedSource;
  ResultRef<RawInputStream> sourceRef = ResultRef<RawInputStream>::Adopt(source);
  TransportDescriptor d = Loopback(kStreamTcpEndpointListens | kStreamHasSource);
  ResultRef<StreamChannel> endpoint = CreateTransportEndpoint(source, nullptr, d);
  ASSERT_TRUE(endpoint);
  ResultRef<StreamAdapter> stream = ConnectStream(d, endpoint.get());
  source->Push("0123456789");
  char buffer[100];
  // Push queues the ten bytes under one lock, so the pump can take them in a single read. Asking
  // for at least 5 then returns all 10, without waiting for the buffer's 100 to fill.
  EXPECT_EQ(stream->Read(buffer, 5, 100), 10u) << "as soon as the minimum is there";
  std::atomic<uint64_t> got{0};
  std::thread reader([&] { got = stream->Read(buffer, 20, 20); });
  source->Push("abcdefghij");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The count is stored only when Read returns, so 0 shows the call still waiting with 10 of its
  // 20 bytes sent.
  EXPECT_EQ(got.load(), 0u);
  source->Push("klmnopqrst");
  reader.join();
  EXPECT_EQ(got.load(), 20u);
  EXPECT_EQ(std::string(buffer, 20), "abcdefghijklmnopqrst");
  source->End();
}

TEST(TcpStreamTransportTest, ASinkAloneGivesAStreamThatIsNotReadable) {
  auto* sink = new ChecksumSink;
  ResultRef<RawOutputStream> sinkRef = ResultRef<RawOutputStream>::Adopt(sink);
  TransportDescriptor d = Loopback(kStreamTcpEndpointListens | kStreamHasSink);
  ResultRef<StreamChannel> endpoint = CreateTransportEndpoint(nullptr, sink, d);
  ASSERT_TRUE(endpoint);
  ResultRef<StreamAdapter> stream = ConnectStream(d, endpoint.get());
  // The descriptor has the sink flag alone, so the stream offers only the writing interface.
  EXPECT_TRUE(stream->GetInterface(RawInputStream::kInterfaceId).Empty());
  EXPECT_FALSE(stream->GetInterface(RawOutputStream::kInterfaceId).Empty());
  uint8_t byte;
  // Reading in the missing direction fails at once with the end error; it does not wait for bytes
  // that cannot come.
  EXPECT_EQ(CodeOf([&] { stream->Read(&byte, 1, 1); }), kErrorUnexpectedEnd);
  EXPECT_EQ(stream->Write("abc", 3, 3), 3u);
  EXPECT_EQ(sink->WaitFor(3).count, 3u);
}

TEST(TcpStreamTransportTest, AThrowingSourceGivesTheReaderItsError) {
  constexpr uint32_t kSourceError = 0x4321;
  ResultRef<RawInputStream> source =
      ResultRef<RawInputStream>::Adopt(new PatternSource(100, 1, kSourceError));
  TransportDescriptor d = Loopback(kStreamTcpEndpointListens | kStreamHasSource);
  ResultRef<StreamChannel> endpoint = CreateTransportEndpoint(source.get(), nullptr, d);
  ASSERT_TRUE(endpoint);
  // Passing the endpoint as target is what lets the reader fetch the source's error. With a null
  // target, as in other tests, the end shows up as the plain unexpected end.
  ResultRef<StreamAdapter> stream = ConnectStream(d, endpoint.get());
  std::vector<uint8_t> buffer(100);
  // The bytes produced before the failure must arrive in full; the error takes effect only after
  // them.
  EXPECT_EQ(stream->Read(buffer.data(), 100, 100), 100u);
  EXPECT_EQ(CodeOf([&] { stream->Read(buffer.data(), 1, 1); }), kSourceError);
}

TEST(TcpStreamTransportTest, UnconnectedKindSixteenLetsItsStreamsGo) {
  SetStreamConnectionTimeoutForTesting(50);
  auto* source = new PatternSource(10, 1);
  ResultRef<RawInputStream> sourceRef = ResultRef<RawInputStream>::Adopt(source);
  TransportDescriptor d = Loopback(kStreamTcpEndpointListens | kStreamHasSource);
  ResultRef<StreamChannel> endpoint = CreateTransportEndpoint(source, nullptr, d);
  ASSERT_TRUE(endpoint);
  // Allows 5 seconds for a timeout of 50 ms, so a slow machine does not fail the test.
  for (int i = 0; i < 500 && source->RefCount() > 1; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(source->RefCount(), 1u) << "the endpoint let the source go";
  // The endpoint is still held here, so the refusal comes from the timeout having closed the
  // listener and not from the endpoint's destruction.
  EXPECT_THROW(ConnectStream(d, nullptr), Common::Error) << "no longer listening";
  SetStreamConnectionTimeoutForTesting(0);
}

// A connection to the published address as anyone may make it, sending
// `first` and then closing its sending side; how many bytes it gets back
// (-1 without a connection).
long Intrude(const TransportDescriptor& d, const std::string& first) {
  SocketAddress address = ResolveHost(d.name.c_str(), 0);
  address.SetPort(static_cast<uint16_t>(d.value1));
  const int fd = ConnectTo(address.storage, address.length);
  if (fd < 0) return -1;
  // MSG_NOSIGNAL keeps a send to an already closed connection from killing the test with SIGPIPE.
  if (!first.empty()) ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  long got = 0;
  char buffer[256];
  // Stops at an orderly close (0) as well as at an error (-1), so a listener that refuses by
  // resetting the connection also counts as having given no bytes.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) got += n;
  ::close(fd);
  return got;
}

// Whoever reaches the port first is not the peer: only the connection that
// sends the descriptor's token gets (or gives) the stream's bytes.
TEST(TcpStreamTransportTest, OnlyThePeerWithTheTokenGetsTheStream) {
  // Has the full length of a token, so a refusal must come from comparing its contents and not
  // from counting bytes.
  const std::string wrongToken(kPeerTokenSize, 'x');
  {
    SCOPED_TRACE("kind 16");
    ResultRef<RawInputStream> source = ResultRef<RawInputStream>::Adopt(new PatternSource(1000, 5));
    TransportDescriptor d = Loopback(kStreamTcpEndpointListens | kStreamHasSource);
    ResultRef<StreamChannel> endpoint = CreateTransportEndpoint(source.get(), nullptr, d);
    ASSERT_TRUE(endpoint);
    // Expects 0 and not -1: the connection itself succeeds, but nothing is sent over it.
    EXPECT_EQ(Intrude(d, wrongToken), 0) << "refused before any byte";
    // Too few bytes for a token, followed by the end of sending, so the listener cannot go on
    // hoping for the rest.
    EXPECT_EQ(Intrude(d, "short"), 0);
    EXPECT_EQ(Intrude(d, ""), 0);
    // The listener must have survived three refusals and still take the real peer.
    ResultRef<StreamAdapter> stream = ConnectStream(d, endpoint.get());
    std::vector<uint8_t> buffer(1000);
    ASSERT_EQ(stream->Read(buffer.data(), 1000, 1000), 1000u);
    for (uint64_t i = 0; i < 1000; i++) ASSERT_EQ(buffer[i], testing_streams::PatternByte(i, 5)) << i;
  }
  {
    SCOPED_TRACE("kind 8");
    TransportDescriptor d = Loopback(kStreamTcpStreamListens | kStreamHasSource | kStreamHasSink);
    ResultRef<StreamAdapter> stream = ListenStream(d);
    // The text behind the wrong token must not leak into the stream; the read below has to start
    // with "good".
    EXPECT_EQ(Intrude(d, wrongToken + "evil"), 0);
    auto* source = new FedSource;
    ResultRef<RawInputStream> sourceRef = ResultRef<RawInputStream>::Adopt(source);
    source->Push("good");
    ResultRef<StreamChannel> endpoint = CreateTransportEndpoint(source, nullptr, d);
    ASSERT_TRUE(endpoint);
    char got[4] = {};
    EXPECT_EQ(stream->Read(got, 4, 4), 4u);
    EXPECT_EQ(std::string(got, 4), "good");
    source->End();
  }
}

// A sink whose writes wait at a gate the test opens; it counts and sums
// what it was given.
class GatedSink final : public RawOutputStream {
 public:
  InterfaceRef GetInterface(uint32_t id) override { return AnswerOneOf<RawOutputStream>(this, id); }
  // Announces its entry before waiting, so the test can know that a pump is stuck inside. The gate
  // never closes again, so later writes pass straight through, and each call accepts everything it
  // is given.
  uint64_t Write(const void* buffer, uint64_t, uint64_t maxCount) override {
    std::unique_lock guard(lock_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(guard, [&] { return open_; });
    sum_.Add(static_cast<const uint8_t*>(buffer), maxCount);
    changed_.notify_all();
    return maxCount;
  }
  void WaitEntered() {
    std::unique_lock guard(lock_);
    // The result of the wait is dropped: after 30 seconds the caller simply goes on, and a failure
    // shows only in its later checks.
    changed_.wait_for(guard, std::chrono::seconds(30), [&] { return entered_; });
  }
  void Open() {
    std::lock_guard guard(lock_);
    open_ = true;
    changed_.notify_all();
  }
  // Returns the sum as it stands even when the wait ran out, so the caller's comparison reports
  // how many bytes are missing.
  testing_streams::Checksum WaitFor(uint64_t count) {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, std::chrono::seconds(30), [&] { return sum_.count >= count; });
    return sum_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  testing_streams::Checksum sum_;
  bool entered_ = false;
  bool open_ = false;
};

// The pattern's first `total` bytes in one write, then the end.
void WritePattern(ResultRef<StreamAdapter> stream, uint64_t total, uint8_t seed) {
  std::vector<uint8_t> bytes(total);
  for (uint64_t i = 0; i < total; i++) bytes[i] = testing_streams::PatternByte(i, seed);
  // An exception leaving a thread's function would terminate the whole test program.
  try {
    stream->Write(bytes.data(), total, total);
  } catch (const Common::Error&) {
    // The sink's count shows what went.
  }
}

// A peer lets go of the endpoint once it has written, while its bytes may
// still be on their way: behind a reader that has fallen behind (more than
// the connection's buffers hold), or before the listener took the
// connection at all. Either way they all reach the sink, and then it goes.
TEST(TcpStreamTransportTest, AnEndpointLetGoStillDeliversWhatItsPeerSent) {
  {
    SCOPED_TRACE("behind a slow reader");
    constexpr uint64_t kTotal = 1 << 20;
    auto* sink = new GatedSink;
    ResultRef<RawOutputStream> sinkRef = ResultRef<RawOutputStream>::Adopt(sink);
    TransportDescriptor d = Loopback(kStreamTcpEndpointListens | kStreamHasSink);
    ResultRef<StreamChannel> endpoint = CreateTransportEndpoint(nullptr, sink, d);
    ASSERT_TRUE(endpoint);
    std::thread peer(WritePattern, ConnectStream(d, nullptr), kTotal, 7);
    // A write held at the gate proves that the connection was taken and the receive pump is
    // running before the endpoint goes.
    sink->WaitEntered();
    // Must return while the pump is still stuck at the gate. If it waited for the pump, the gate
    // on the next line would never open.
    endpoint.Reset();
    sink->Open();
    peer.join();
    const testing_streams::Checksum sum = sink->WaitFor(kTotal);
    EXPECT_EQ(sum.count, kTotal);
    EXPECT_EQ(sum.value, PatternChecksum(kTotal, 7).value);
    // The count drops only after the pump has seen the peer's end, which can be a little after the
    // last byte was summed.
    for (int i = 0; i < 1000 && sink->RefCount() > 1; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(sink->RefCount(), 1u) << "the receive pump ends at the peer's end";
  }
  {
    SCOPED_TRACE("before the listener took the connection");
    constexpr uint64_t kTotal = 1000;
    auto* sink = new ChecksumSink;
    ResultRef<RawOutputStream> sinkRef = ResultRef<RawOutputStream>::Adopt(sink);
    TransportDescriptor d = Loopback(kStreamTcpEndpointListens | kStreamHasSink);
    ResultRef<StreamChannel> endpoint = CreateTransportEndpoint(nullptr, sink, d);
    ASSERT_TRUE(endpoint);
    SocketAddress address = ResolveHost(d.name.c_str(), 0);
    address.SetPort(static_cast<uint16_t>(d.value1));
    // Connects by hand because ConnectStream would send the token at once, and this case has to
    // hold it back.
    const int fd = ConnectTo(address.storage, address.length);
    ASSERT_GE(fd, 0);
    // Let go while the connection has not yet shown its token, so that the
    // listener cannot have taken it.
    std::thread release([&] { endpoint.Reset(); });
    // Gives the release time to begin before the token arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const PeerToken token = DescriptorToken(d);
    EXPECT_EQ(::send(fd, token.data(), token.size(), MSG_NOSIGNAL), static_cast<ssize_t>(token.size()));
    std::vector<uint8_t> bytes(kTotal);
    for (uint64_t i = 0; i < kTotal; i++) bytes[i] = testing_streams::PatternByte(i, 4);
    EXPECT_EQ(::send(fd, bytes.data(), kTotal, MSG_NOSIGNAL), static_cast<ssize_t>(kTotal));
    ::close(fd);
    release.join();
    const testing_streams::Checksum sum = sink->WaitFor(kTotal);
    EXPECT_EQ(sum.count, kTotal);
    EXPECT_EQ(sum.value, PatternChecksum(kTotal, 4).value);
  }
}

// The peer goes while the send pump waits on a stream pair for bytes to
// send: the pair's writer learns that its reader is gone, whether the
// peer's connection ends or the peer lets go of the endpoint.
TEST(TcpStreamTransportTest, APeerGoneWhileTheSendPumpWaitsOnAPairTellsThePairsWriter) {
  SetStreamDrainIdleForTesting(100);
  for (const bool closesItsConnection : {true, false}) {
    SCOPED_TRACE(closesItsConnection ? "the connection ends" : "the endpoint is let go");
    LocalStreamPair pair = CreateLocalStreamPair(64);
    // Taken from the writer's side and signalled once the pair's reader is gone.
    const HANDLE gone = LocalStreamReaderGone(pair.writer.get());
    TransportDescriptor d = Loopback(kStreamTcpEndpointListens | kStreamHasSource);
    ResultRef<StreamChannel> endpoint = CreateTransportEndpoint(pair.reader.get(), nullptr, d);
    ASSERT_TRUE(endpoint);
    // A reference kept here would hold the reader alive, and its writer would never learn that the
    // pump had let it go.
    pair.reader = {};  // the endpoint's now
    ResultRef<StreamAdapter> stream = ConnectStream(d, nullptr);
    ASSERT_EQ(pair.writer->Write("abc", 3, 3), 3u);
    char got[3] = {};
    // The round trip shows that the pump has taken the connection and the pair's reader. Nothing
    // more is written to the pair, so the pump has no later send that could reveal the loss of its
    // peer.
    ASSERT_EQ(stream->Read(got, 3, 3), 3u);
    // A wait of 0 only polls: the reader must still be there, or the signal checked below would
    // prove nothing.
    EXPECT_EQ(WaitForSingleObject(gone, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    if (closesItsConnection) {
      stream.Reset();
    } else {
      endpoint.Reset();
    }
    EXPECT_EQ(WaitForSingleObject(gone, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
  }
  SetStreamDrainIdleForTesting(0);
}

// Let go while its peer stays connected and silent, a kind-16 endpoint
// ends its receive pump once the peer stayed silent for the drain bound,
// which lets the sink go, and the peer sees the end.
TEST(TcpStreamTransportTest, ReleasingAnEndpointEndsItsPumps) {
  SetStreamDrainIdleForTesting(100);
  auto* sink = new ChecksumSink;
  ResultRef<RawOutputStream> sinkRef = ResultRef<RawOutputStream>::Adopt(sink);
  TransportDescriptor d = Loopback(kStreamTcpEndpointListens | kStreamHasSink | kStreamHasSource);
  auto* source = new FedSource;
  ResultRef<RawInputStream> sourceRef = ResultRef<RawInputStream>::Adopt(source);
  ResultRef<StreamChannel> endpoint = CreateTransportEndpoint(source, sink, d);
  ASSERT_TRUE(endpoint);
  ResultRef<StreamAdapter> stream = ConnectStream(d, nullptr);
  EXPECT_EQ(stream->Write("abc", 3, 3), 3u);
  EXPECT_EQ(sink->WaitFor(3).count, 3u);
  // The stream stays open and silent, so nothing but the shortened drain bound can end the receive
  // pump.
  endpoint.Reset();
  for (int i = 0; i < 1000 && sink->RefCount() > 1; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(sink->RefCount(), 1u) << "the receive pump still runs";
  uint8_t byte;
  // The source has not ended yet, so this end comes from the release shutting the endpoint's
  // sending side.
  EXPECT_EQ(CodeOf([&] { stream->Read(&byte, 1, 1); }), kErrorUnexpectedEnd);
  // Frees a send pump that may still be waiting inside the source's Read.
  source->End();
  SetStreamDrainIdleForTesting(0);
}

TEST(TcpStreamTransportTest, AnUnresolvableHostMakesNoEndpoint) {
  // The .invalid domain is reserved and does not resolve, so the test depends on no real host.
  TransportDescriptor d{kStreamTcpEndpointListens | kStreamHasSource, "no-such-host.invalid", 0,
                        0, 0, 0, 0};
  ResultRef<RawInputStream> source = ResultRef<RawInputStream>::Adopt(new PatternSource(1, 1));
  EXPECT_FALSE(CreateTransportEndpoint(source.get(), nullptr, d));
  TransportDescriptor listen{kStreamTcpStreamListens, "no-such-host.invalid", 0, 0, 0, 0, 0};
  // The same failure is told differently by each side: the endpoint call returns null, while the
  // stream call raises an error.
  EXPECT_EQ(CodeOf([&] { ListenStream(listen); }), kErrorConnectFailed);
}

}  // namespace
}  // namespace Processor::Network
