// The serving side of one connection over a recording connection, each
// request run at once: what every request code is answered with, under
// which id, before and after the close; the peer's announcement; the
// requests' marks; and ConnectObject.
#include "remoting/server_connection_handler.h"

#include <gtest/gtest.h>

#include <string>

#include "boundary/error_block.h"
#include "boundary/tagged_block_writer.h"
#include "remoting/object_table_handler.h"
#include "remoting/remoting_test_support.h"
#include "remoting/server_connection_test_support.h"
#include "siblings/memhost/memhost.h"

namespace Processor {
namespace {

using Network::ReplyQueue;
using testing::RecordingConnection;

// Nonzero, so a reply that kept the zero FakeTarget puts in its reserved word would fail the id
// checks.
constexpr uint32_t kId = 0xc0001234;

// Builds the three header words (code at +0, length at +4, id at +8) and leaves the rest zero. The
// size must be at least 12, or the store of the id runs past the vector.
std::vector<uint8_t> Request(uint32_t code, uint32_t size = 12, uint32_t id = kId) {
  std::vector<uint8_t> bytes(size, 0);
  StoreU32(bytes.data(), code);
  StoreU32(bytes.data() + 4, size);
  StoreU32(bytes.data() + 8, id);
  return bytes;
}

// The error code an error reply carries, 0 for none.
uint32_t ErrorOf(const std::vector<uint8_t>& reply) {
  // Goes through the reader that requesters use, so a reply counts as an error only if that reader
  // raises one, whatever its block code.
  try {
    ThrowIfErrorReply(reply.data(), reply.size());
  } catch (const Common::Error& error) {
    return error.Code();
  }
  return 0;
}

// The target: records what reaches it, answers 44010 to Invoke and 44003
// to the class queries, nothing to the rest.
class FakeTarget final : public virtual ObjectHandler {
 public:
  InterfaceRef GetInterface(uint32_t id) override { return OwnCast<ObjectHandler>(this, id); }
  bool Call(PeerOperation operation, const KestrumTaggedBlock* request,
            KestrumTaggedBlock** replyOut) override {
    // The handler may run requests on several queue threads at once, so the records are kept under
    // a lock. The tests read the plain fields without it because their requests have finished by
    // the time Deliver returns.
    std::lock_guard hold(lock);
    operations.push_back(operation);
    // Sampled during the call, because ProcessRequest's scope object ends the mark when it
    // returns.
    outside = OutsideRequestScope::Active();
    // Byte 28 exists only in requests longer than 28 bytes, the same bound ProcessRequest uses. A
    // shorter request leaves the value of an earlier one.
    if (request != nullptr && request->size > 28) flags = reinterpret_cast<const uint8_t*>(request)[28];
    uint32_t code = 0;
    if (operation == PeerOperation::kInvoke) code = 44010;
    if (operation == PeerOperation::kQueryClassInfo) code = 44003;
    if (code != 0 && replyOut != nullptr) {
      // Must come from KestrumAlloc, since ProcessRequest releases the reply with KestrumFree once
      // it is sent. SendBlock writes the request's id over the zero reserved word.
      auto* reply = static_cast<KestrumTaggedBlock*>(KestrumAlloc(12));
      reply->code = code;
      reply->size = 12;
      reply->reserved = 0;
      *replyOut = reply;
    }
    // Dispatch ignores this result; whether a reply goes out depends on the pointer stored in
    // replyOut.
    return false;
  }
  size_t Count(PeerOperation operation) {
    std::lock_guard hold(lock);
    return static_cast<size_t>(std::count(operations.begin(), operations.end(), operation));
  }

  std::mutex lock;
  std::vector<PeerOperation> operations;
  bool outside = false;
  uint8_t flags = 0;
};

class FakeConnect final : public ConnectObjectHandler {
 public:
  KestrumObjectRef ConnectObject(const char* name, uint32_t mode) override {
    // Recorded before the name is checked, so a refused name leaves its mode here too.
    lastMode = mode;
    if (std::string(name) != "Counter") {
      // Raised inside Dispatch; ProcessRequest catches it and turns it into the 44002 error block.
      throw Common::Error(uint64_t{1}, 0x120012, u"Object not found");
    }
    return {0x80000042, 0x4321};
  }
  uint32_t lastMode = 0;
};

class ServerConnection : public ::testing::Test {
 protected:
  // Called by each test rather than by the fixture, because the handler takes its ConnectObject
  // answerer only at construction.
  void Make(ConnectObjectHandler* connect = nullptr) {
    handler_ = ResultRef<ServerConnectionHandler>::Adopt(
        new ServerConnectionHandler(target_.get(), queue_.get(), connect));
    connection_->AddHandler(handler_.get());
  }
  void TearDown() override {
    // The connection's handler list holds a reference of its own, which has to be dropped before
    // the fixture's members go.
    if (handler_) connection_->RemoveHandler(handler_.get());
  }
  // The one block sent for `request` (as received: `size` bytes said).
  std::vector<uint8_t> Answer(const std::vector<uint8_t>& request, uint32_t size = 0) {
    // The size passed here is what the packet claims to be, apart from the length word inside the
    // bytes; the corrupt-packet test sets the two against each other. The request runs within this
    // call, so its reply is already recorded when Take is called.
    testing::Deliver(*handler_, connection_.get(), request,
                     size != 0 ? size : static_cast<uint32_t>(request.size()));
    std::vector<std::vector<uint8_t>> sent = connection_->Take();
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
    EXPECT_EQ(sent.size(), 1u) << "request " << LoadU32(request.data());
    return sent.empty() ? std::vector<uint8_t>() : sent.back();
  }

  // Declared first so that it is destroyed last: the handler's destructor runs Close, which still
  // calls the target, and the other members go before the thread starter is put back.
  testing::ThreadStarterScope inline_{&testing::RunAtOnce};
  ResultRef<RecordingConnection> connection_ = ResultRef<RecordingConnection>::Adopt(new RecordingConnection);
  ResultRef<ReplyQueue> queue_ =
      ResultRef<ReplyQueue>::Adopt(new ReplyQueue(Network::ConnectionSide::kAccepting));
  ResultRef<FakeTarget> target_ = ResultRef<FakeTarget>::Adopt(new FakeTarget);
  ResultRef<ServerConnectionHandler> handler_;
};

TEST_F(ServerConnection, EveryRequestGetsOneReplyUnderItsId) {
  Make();
  struct Case {
    uint32_t code;
    uint32_t replyCode;
    uint32_t error;
  };
  // IsQueued admits 43002 to 43013, 43015 and 43016, and 43001 only with a ConnectObject answerer.
  // So 43014 and 43017 are refused on the delivery thread, while 43003 reaches the target, gets no
  // reply block and is answered with EmptyReply.
  const Case cases[] = {
      {43002, 44003, 0},       // the target's reply
      {43013, 44003, 0},
      {43010, 44010, 0},
      {43003, 43000, 0},       // the target stored nothing: EmptyReply
      {43016, 43000, 0},
      {43011, 43000, 0},
      {43014, 44002, 0x12001f},  // not served: answered, not ignored
      {43017, 44002, 0x12001f},
      {43018, 44002, 0x12001f},
      {45000, 44002, 0x12001f},
      {43001, 44002, 0x12001f},  // no ConnectObject answer here
  };
  for (const Case& c : cases) {
    // At 32 bytes a 43010 request is long enough to hold the flag byte at 28, so that path of
    // ProcessRequest runs as well.
    const std::vector<uint8_t> reply = Answer(Request(c.code, 32));
    ASSERT_GE(reply.size(), 12u) << c.code;
    EXPECT_EQ(LoadU32(reply.data()), c.replyCode) << c.code;
    EXPECT_EQ(LoadU32(reply.data() + 4), reply.size()) << c.code;
    EXPECT_EQ(LoadU32(reply.data() + 8), kId) << c.code;
    EXPECT_EQ(ErrorOf(reply), c.error) << c.code;
  }
}

TEST_F(ServerConnection, RepliesAndNoticesAreNeverAnswered) {
  Make();
  // 42999 and 2000 lie below the first request code and the others are reply or notice codes.
  // PacketReceived drops both kinds before it reads an id; answering a reply would send the peer
  // something it never asked for.
  for (uint32_t code : {43000u, 42999u, 44002u, 44011u, 44016u, 2000u}) {
    testing::Deliver(*handler_, connection_.get(), Request(code), 12);
    EXPECT_TRUE(connection_->Take().empty()) << code;
  }
  EXPECT_TRUE(target_->operations.empty());
}

TEST_F(ServerConnection, ASizeWordThatDisagreesWithTheBytesIsACorruptPacket) {
  Make();
  // The length word says 36, then 44, while 40 bytes are delivered: a mismatch in either direction
  // is refused.
  for (int off : {-4, 4}) {
    std::vector<uint8_t> request = Request(43010, 40);
    StoreU32(request.data() + 4, static_cast<uint32_t>(40 + off));
    const std::vector<uint8_t> reply = Answer(request, 40);
    EXPECT_EQ(LoadU32(reply.data() + 8), kId);
    EXPECT_EQ(ErrorOf(reply), kErrorCorruptedPacket);
  }
  // The length is compared before the request is queued, so the target is not called at all.
  EXPECT_EQ(target_->Count(PeerOperation::kInvoke), 0u);
}

TEST_F(ServerConnection, AfterCloseTheTargetIsGoneButReleasesAreEmptyReplies) {
  Make();
  // Close empties the target and peer links but leaves the queue link, so later requests are still
  // taken up and answered under their ids.
  handler_->StateChanged(connection_.get(), Network::kStateClosed);
  EXPECT_EQ(target_->Count(PeerOperation::kDisconnected), 1u);
  // These go through GetTarget, which raises the terminated error once the link is empty.
  for (uint32_t code : {43002u, 43003u, 43010u, 43012u, 43016u}) {
    const std::vector<uint8_t> reply = Answer(Request(code, 32));
    EXPECT_EQ(LoadU32(reply.data()), 44002u) << code;
    EXPECT_EQ(LoadU32(reply.data() + 8), kId) << code;
    EXPECT_EQ(ErrorOf(reply), Network::kErrorNetworkTerminated) << code;
  }
  // A release finds no target and stores no reply, which becomes EmptyReply. The close notice is
  // answered before its Close, which returns at once because closed_ is already set.
  for (uint32_t code : {43011u, 43015u}) {
    const std::vector<uint8_t> reply = Answer(Request(code, 28));
    EXPECT_EQ(LoadU32(reply.data()), 43000u) << code;
    EXPECT_EQ(LoadU32(reply.data() + 8), kId) << code;
  }
  // The close reached the target once, however often it was asked for.
  EXPECT_EQ(target_->Count(PeerOperation::kDisconnected), 1u);
}

TEST_F(ServerConnection, TheCloseNoticeIsAnsweredThenDisconnectsTheTarget) {
  Make();
  // A bare 12-byte header is enough: ProcessRequest handles 43015 before Dispatch and reads only
  // its code and id.
  const std::vector<uint8_t> reply = Answer(Request(43015));
  EXPECT_EQ(LoadU32(reply.data()), 43000u);
  EXPECT_EQ(target_->Count(PeerOperation::kDisconnected), 1u);
}

TEST_F(ServerConnection, ARequestNoThreadTakesUpIsAnsweredAtOnce) {
  Make();
  // Takes the place of the fixture's run-at-once starter, so DeliverRequest raises and
  // PacketReceived's inner catch sends the error itself.
  testing::ThreadStarterScope refusing(&testing::RefuseToStart);
  const std::vector<uint8_t> reply = Answer(Request(43010, 32));
  EXPECT_EQ(LoadU32(reply.data() + 8), kId);
  EXPECT_EQ(ErrorOf(reply), 0x12003au);
  EXPECT_EQ(target_->Count(PeerOperation::kInvoke), 0u);
}

TEST_F(ServerConnection, RequestsAreMarkedAsFromOutsideAndNeverAskForDirectDispatch) {
  Make();
  std::vector<uint8_t> request = Request(43010, 32);
  // Bits 0 and 1 are set. ProcessRequest clears only bit 0, the direct-dispatch ask: 0x03 & ~1 =
  // 0x02, so the other flag must come through unchanged.
  request[28] = 0x03;
  Answer(request);
  EXPECT_TRUE(target_->outside);
  EXPECT_EQ(target_->flags, 0x02);
  EXPECT_FALSE(OutsideRequestScope::Active());
}

TEST_F(ServerConnection, TheFaceReachesThePeerOnlyAfterItAnnouncedItself) {
  Make();
  KestrumTaggedBlock* reply = nullptr;
  // The block pointer below points into this vector, which must stay alive and unresized for the
  // whole test.
  const std::vector<uint8_t> invoke = Request(43010, 32, 0);
  const auto* block = reinterpret_cast<const KestrumTaggedBlock*>(invoke.data());
  try {
    // With no channel and peerAttached_ still false, GetPeer reports that callbacks are
    // unsupported.
    handler_->Call(PeerOperation::kInvoke, block, &reply);
    ADD_FAILURE() << "no peer yet";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), Network::kErrorCallbackUnsupported);
  }
  // The peer's release without a peer does nothing.
  EXPECT_FALSE(handler_->Call(PeerOperation::kReleaseReference, block, nullptr));

  TaggedBlockWriter announce(43008);
  // The announcement names a single code, so the new channel supports 43010 and refuses 43002.
  announce.AddU32(Network::kTagSupportedCode, 43010);
  std::vector<uint8_t> bytes(announce.Data(), announce.Data() + announce.Size());
  StoreU32(bytes.data() + 8, kId);
  const std::vector<uint8_t> answer = Answer(bytes);
  EXPECT_EQ(LoadU32(answer.data()), 43000u);
  ASSERT_TRUE(handler_->PeerAttached());
  // Keeps the first channel alive after it is replaced, so that it can be asked again below.
  ResultRef<Network::RequestHandlerImpl> first = handler_->Peer();
  EXPECT_TRUE(first->Supports(43010));
  EXPECT_FALSE(first->Supports(43002));

  // Sent and forgotten (no reply out): the request goes over the connection.
  handler_->Call(PeerOperation::kInvoke, block, nullptr);
  std::vector<std::vector<uint8_t>> sent = connection_->Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(LoadU32(sent[0].data()), 43010u);

  // A later announcement replaces the channel; the old one leaves the
  // connection, which stays.
  Answer(bytes);
  EXPECT_NE(handler_->Peer().get(), first.get());
  KestrumTaggedBlock* gone = nullptr;
  // A detached channel answers with an error block instead of waiting for a peer. The block
  // belongs to the caller, who frees it.
  first->SendRequest(block, &gone);
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(ErrorOf(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(gone),
                                         reinterpret_cast<uint8_t*>(gone) + gone->size)),
            Network::kErrorNetworkTerminated);
  KestrumFree(gone);
  EXPECT_NE(connection_->GetState(), Network::kStateClosed);

  handler_->Close();
  try {
    // The same call as at the start, with another error: Close emptied the peer link but
    // peerAttached_ stays true, and that is how GetPeer tells a peer that left from one that never
    // came.
    handler_->Call(PeerOperation::kInvoke, block, &reply);
    ADD_FAILURE() << "the peer is gone";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), Network::kErrorNetworkTerminated);
  }
}

TEST_F(ServerConnection, ConnectObjectAnswersTheReferenceAndTheCodes) {
  auto connect = ResultRef<FakeConnect>::Adopt(new FakeConnect);
  Make(connect.get());
  auto ask = [&](const char* name) {
    TaggedBlockWriter open(43001);
    open.AddObjectName(name);
    open.AddU32(Network::kTagOpenMode, 3);
    std::vector<uint8_t> bytes(open.Data(), open.Data() + open.Size());
    StoreU32(bytes.data() + 8, kId);
    return Answer(bytes);
  };
  const std::vector<uint8_t> found = ask("Counter");
  // Success uses the same block code as an error, 44002, so the code alone doesn't tell them
  // apart; the reference inside does.
  EXPECT_EQ(LoadU32(found.data()), 44002u);
  EXPECT_EQ(LoadU32(found.data() + 8), kId);
  EXPECT_EQ(connect->lastMode, 3u);
  const Network::OpenReply read = Network::ReadOpenReply(found.data(), found.size());
  EXPECT_EQ(read.ref.id, 0x80000042u);
  EXPECT_EQ(read.ref.high, 0x4321u);
  EXPECT_TRUE(read.namesCodes);
  // The codes are indexed from 43001, so 43010 is entry 9.
  EXPECT_TRUE(read.codes[43010 - 43001]);

  EXPECT_EQ(ErrorOf(ask("Nothing")), 0x120012u);
  // A name without its terminating zero is a corrupt request.
  std::vector<uint8_t> bytes = Request(43001, 24);
  // One element fills the 24-byte request after its header: length 12 at +12, tag at +16 and four
  // payload bytes at +20. The last of them is 'd', not zero, so Connect raises a malformed-block
  // error before it looks the name up.
  StoreU32(bytes.data() + 12, 12);
  StoreU32(bytes.data() + 16, KESTRUM_TAG_OBJECT_NAME);
  std::memcpy(bytes.data() + 20, "abcd", 4);
  EXPECT_EQ(ErrorOf(Answer(bytes)), kErrorCorruptedPacket);
}

// Damaged requests against the real table handler: every cut and every
// flipped bit of a few sound requests still gets at most one reply, under
// the request's id whenever its header is whole, and never a crash.
TEST(ServerConnectionDamage, CutAndFlippedRequestsAreAnsweredOnceOrDropped) {
  testing::ThreadStarterScope inline_(&testing::RunAtOnce);
  ResultRef<ObjectTable> table = testing::FreshServedTable();
  ResultRef<testing::FixtureObject> fixture = testing::MakeFixture();
  auto connection = ResultRef<RecordingConnection>::Adopt(new RecordingConnection);
  auto queue = ResultRef<ReplyQueue>::Adopt(new ReplyQueue(Network::ConnectionSide::kAccepting));
  auto target = ResultRef<testing::SharedTarget>::Adopt(new testing::SharedTarget(&testing::HandlerOf(table)));
  // Counts the replies that carry no error, to show at the end that the loops also reached
  // requests that were served.
  size_t answered = 0;

  std::vector<std::vector<uint8_t>> sound;
  {
    TaggedBlockWriter invoke(43009);
    invoke.AddObjectRef(0, testing::kFixtureId);
    invoke.AddNarrowText(0x2020007, "Value");
    invoke.AddLong(0x3060000, 5);
    sound.emplace_back(invoke.Data(), invoke.Data() + invoke.Size());
    TaggedBlockWriter members(43003);
    members.AddObjectRef(0, testing::kFixtureId);
    sound.emplace_back(members.Data(), members.Data() + members.Size());
    std::vector<uint8_t> fast = Request(43010, 32);
    sound.push_back(fast);
  }
  // The target id sits at +12 in the fast form, in the first element's
  // payload (+20) otherwise.
  auto run = [&](std::vector<uint8_t> bytes, uint32_t size, size_t at) {
    // Registered in every run, so the id written into the request names a live entry whatever the
    // run before did.
    const uint32_t key = table->Register(testing::FixtureRef(fixture)).objectWord & kObjectKeyMask;
    // A cut that ends before the id word has no room for it and is sent as it is.
    if (bytes.size() >= at + 4) StoreU32(bytes.data() + at, key);
    // A fresh handler each time: a flipped code may be a close.
    auto handler = ResultRef<ServerConnectionHandler>::Adopt(
        new ServerConnectionHandler(target.get(), queue.get()));
    bytes.resize(std::max<size_t>(bytes.size(), 8));
    testing::Deliver(*handler, connection.get(), bytes, size);
    const std::vector<std::vector<uint8_t>> sent = connection->Take();
    ASSERT_LE(sent.size(), 1u);
    for (const auto& reply : sent) {
      if (ErrorOf(reply) == 0) ++answered;
      ASSERT_GE(reply.size(), 12u);
      EXPECT_EQ(LoadU32(reply.data() + 4), reply.size());
      // Compared with the bytes as sent, so a flip inside the id word must come back flipped. A
      // reply implies that the whole header arrived, so the word at +8 exists.
      EXPECT_EQ(LoadU32(reply.data() + 8), LoadU32(bytes.data() + 8));
    }
  };
  for (const std::vector<uint8_t>& request : sound) {
    const size_t at = LoadU32(request.data()) == 43010 ? 12 : 20;
    // The length word keeps the full size. A 32-byte request cut to 20 still says 32 and is
    // refused as corrupt, while cuts of 8 to 11 bytes lack a whole id and are dropped unanswered.
    for (size_t cut = 8; cut < request.size(); ++cut) {
      std::vector<uint8_t> bytes(request.begin(), request.begin() + static_cast<long>(cut));
      run(bytes, static_cast<uint32_t>(cut), at);
    }
    for (size_t bit = 0; bit < request.size() * 8; ++bit) {
      // The code word's flips are the other codes' cases; the rest are
      // damage inside a request.
      if (bit < 32) continue;
      std::vector<uint8_t> bytes = request;
      // Bit 100, for example, is bit 4 of byte 12. Bits 32 to 63 fall in the length word, so each
      // of those flips makes it disagree with the packet's size.
      bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      run(bytes, static_cast<uint32_t>(bytes.size()), at);
    }
  }
  // Some damage (in a value, say) leaves a request that still serves.
  EXPECT_GT(answered, 0u);
}

}  // namespace
}  // namespace Processor
