/*
 * Runs the request channel inside one process over a pair of joined connections: side A sends
 * requests, and a handler on side B answers them with a function each test supplies. Tests then
 * compare three things: the reply A's caller gets, the error code it carries, and the frames that
 * A's connection recorded as sent. That record is how a test proves that a refused call stayed
 * local. The last groups feed damaged blocks to the readers directly and turn the direction round,
 * with A serving B.
 */
#include "network/request_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "boundary/error_block.h"
#include "core/error.h"
#include "network/connection_pair_test_support.h"
#include "siblings/memhost/memhost.h"

namespace Processor::Network {
namespace {

using namespace std::chrono_literals;
using testing::NewBlock;

struct FreeBlock {
  void operator()(KestrumTaggedBlock* block) const { KestrumFree(block); }
};
using Reply = std::unique_ptr<KestrumTaggedBlock, FreeBlock>;

// Turns the error inside a reply into its code by letting ThrowIfErrorReply raise it. The result 0
// means that nothing was raised, so tests compare with a nonzero code.
uint32_t CarriedCode(const KestrumTaggedBlock* reply) {
  try {
    ThrowIfErrorReply(reply);
  } catch (const Common::Error& error) {
    return error.Code();
  }
  return 0;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  // Room for two digits and the terminating null that snprintf writes; the byte 12 becomes "0c",
  // so each byte keeps its two places in the text.
  char two[3];
  for (uint8_t byte : bytes) {
    std::snprintf(two, sizeof two, "%02x", byte);
    text += two;
  }
  return text;
}

// A block of {code, size, 0} followed by u32 elements {12, tag, value}.
std::vector<uint8_t> BlockOf(uint32_t code, const std::vector<std::pair<uint32_t, uint32_t>>& elements) {
  // With no elements the block is the 12-byte header alone; four elements make 12 + 4 * 12 = 60
  // bytes. The bytes are copied out because the writer ends with this function.
  TaggedBlockWriter writer(code);
  for (const auto& [tag, value] : elements) writer.AddU32(tag, value);
  return std::vector<uint8_t>(writer.Data(), writer.Data() + writer.Size());
}
// Gives a view into the vector, not a copy: the vector has to outlive the pointer and must not be
// resized meanwhile.
const KestrumTaggedBlock* AsBlock(const std::vector<uint8_t>& bytes) {
  return reinterpret_cast<const KestrumTaggedBlock*>(bytes.data());
}

// Sends a bare header and takes ownership of the reply, which KestrumFree releases when the Reply
// ends. An empty reply comes back as a null Reply.
Reply Send(RequestHandlerImpl& channel, uint32_t code) {
  KestrumTaggedBlock request{code, 12, 0};
  KestrumTaggedBlock* reply = nullptr;
  channel.SendRequest(&request, &reply);
  return Reply(reply);
}

// A's channel over the pair; B's serving side answers with `serve`.
struct ChannelFixture {
  explicit ChannelFixture(testing::ServingHandler::Serve serve,
                          const KestrumTaggedBlock* negotiated = nullptr) {
    // A null `negotiated` leaves every code from 43001 to 43017 supported; a reply block narrows
    // the set before the first request.
    channel = CreateRequestChannel(pair.a.get(), negotiated);
    queueB = ResultRef<ReplyQueue>::Adopt(new ReplyQueue(ConnectionSide::kAccepting));
    serving = ResultRef<testing::ServingHandler>::Adopt(new testing::ServingHandler(queueB.get(), std::move(serve)));
    // Registered last, once the queue and the handler it uses both exist.
    pair.b->AddHandler(serving.get());
  }
  // Declared first so that it is destroyed last: the handler, the queue and the channel release
  // their references while both connections still exist.
  testing::ConnectionPair pair;
  ResultRef<RequestHandlerImpl> channel;
  ResultRef<ReplyQueue> queueB;
  ResultRef<testing::ServingHandler> serving;
};

// The plain answer to 43002, whose reply code is 44003; the tests use it both as B's answer and,
// through MakeTestServer, as A's.
KestrumTaggedBlock* Answer44003(const KestrumTaggedBlock*) { return NewBlock(44003, 12); }

TEST(RequestChannelTest, SupportedCodesFromTheNegotiation) {
  // The one element has a tag other than kTagSupportedCode, so this reply counts as naming no
  // codes and gets the default set.
  const auto withoutCodes = BlockOf(44002, {{0x7050001, 9}});
  // 43020 and 43000 lie just outside 43001..43017 and must be dropped, which leaves 43002 and
  // 43016.
  const auto someCodes = BlockOf(44002, {{kTagSupportedCode, 43002},
                                         {kTagSupportedCode, 43016},
                                         {kTagSupportedCode, 43020},
                                         {kTagSupportedCode, 43000}});
  struct Case {
    const char* name;
    const KestrumTaggedBlock* reply;
    std::set<uint32_t> supported;
  };
  std::set<uint32_t> all;
  for (uint32_t code = 43001; code <= 43017; ++code) all.insert(code);
  const Case cases[] = {
      {"no reply: every code", nullptr, all},
      {"a reply without codes: 43001..43011 and 43013", AsBlock(withoutCodes),
       {43001, 43002, 43003, 43004, 43005, 43006, 43007, 43008, 43009, 43010, 43011, 43013}},
      {"the codes named, inside 43001..43017", AsBlock(someCodes), {43002, 43016}},
  };
  for (const Case& c : cases) {
    testing::ConnectionPair pair;
    ResultRef<RequestHandlerImpl> channel = CreateRequestChannel(pair.a.get(), c.reply);
    ASSERT_TRUE(channel) << c.name;
    std::set<uint32_t> supported;
    // Probes past both ends of the protocol's range, so a code wrongly accepted outside it shows
    // up in the set.
    for (uint32_t code = 42990; code <= 43030; ++code) {
      if (channel->Supports(code)) supported.insert(code);
    }
    EXPECT_EQ(supported, c.supported) << c.name;
    // This operation answers whether 43008 is supported, and takes null pointers here: true for
    // the first two cases, false for the third, which names only 43002 and 43016.
    EXPECT_EQ(channel->Call(PeerOperation::kReserved11, nullptr, nullptr), c.supported.count(43008) == 1)
        << c.name;
  }
}

TEST(RequestChannelTest, RefusedCodesSendNothing) {
  // A reply naming no codes leaves 43012 and 43016 unsupported although both are inside the
  // protocol's range.
  const auto withoutCodes = BlockOf(44002, {});
  ChannelFixture fixture(&Answer44003, AsBlock(withoutCodes));
  // Slot 4 without 43016: false, nothing sent.
  KestrumTaggedBlock addReference{43016, 12, 0};
  // Starts null, so the check after the call shows that a refused operation hands back no block.
  KestrumTaggedBlock* reply = nullptr;
  EXPECT_FALSE(fixture.channel->Call(PeerOperation::kAddReference, &addReference, &reply));
  EXPECT_EQ(reply, nullptr);
  struct Case {
    const char* name;
    uint32_t code;
  };
  // SendRequest reports a refusal differently from Call: the caller gets an error block under the
  // reply code that belongs to its request, even for codes outside the range.
  for (const Case& c : {Case{"beyond the protocol", 43018}, Case{"not accepted by the peer", 43012},
                        Case{"below the protocol", 43000}}) {
    Reply refused = Send(*fixture.channel, c.code);
    ASSERT_TRUE(refused) << c.name;
    EXPECT_EQ(refused->code, ReplyCodeForRequest(c.code)) << c.name;
    EXPECT_EQ(CarriedCode(refused.get()), kErrorUnsupportedPacket) << c.name;
  }
  // With nothing sent, the three error replies can only have been made on this side.
  EXPECT_TRUE(fixture.pair.a->Sent().empty());
  // An accepted code goes out and comes back.
  Reply answered = Send(*fixture.channel, 43002);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->code, 44003u);
  EXPECT_EQ(fixture.pair.a->Sent().size(), 1u);
}

TEST(RequestChannelTest, TheCallersBlockIsNeverWritten) {
  ChannelFixture fixture(&Answer44003);
  // One block, shared by two sending threads; large enough for the heap
  // copy as well as small enough for the inline one.
  for (uint32_t size : {24u, 400u}) {
    std::vector<uint8_t> bytes(size, 0x5a);
    // The third word is where the id travels. A nonzero value there makes it visible if the
    // channel stamps its id into the caller's block instead of a copy.
    const uint32_t words[3] = {43002, size, 0x01020304};
    std::memcpy(bytes.data(), words, sizeof words);
    const std::vector<uint8_t> before = bytes;
    // The padding past the header is no element: a block the peer reads
    // as malformed is still sent as it is.
    const auto* request = AsBlock(bytes);
    // Both threads pass the same pointer at the same time, so a write to the shared block would
    // also mix up their ids.
    auto sender = [&] {
      for (int i = 0; i < 50; ++i) {
        KestrumTaggedBlock* reply = nullptr;
        fixture.channel->SendRequest(request, &reply);
        EXPECT_TRUE(reply != nullptr && reply->code == 44003);
        KestrumFree(reply);
      }
    };
    std::thread one(sender);
    std::thread two(sender);
    one.join();
    two.join();
    EXPECT_EQ(bytes, before) << size;
  }
  // The fixture outlives both rounds, so its record holds 2 sizes * 2 threads * 50 sends = 200
  // frames. The id is the word at byte 8, and a repeated one would make the set smaller.
  std::set<uint32_t> ids;
  for (const auto& sent : fixture.pair.a->Sent()) {
    uint32_t id = 0;
    std::memcpy(&id, sent.data() + 8, 4);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 200u) << "every send carries its own id";
}

TEST(RequestChannelTest, TheConnectionsCloseNoticesAndFailsTheWaiters) {
  // Declared before the fixture, so it outlives the handler that refers to it. It can be set only
  // once, which allows this handler a single request.
  std::promise<void> arrived;
  ChannelFixture fixture([&](const KestrumTaggedBlock*) -> KestrumTaggedBlock* {
    arrived.set_value();
    // Holds the answer back long enough for the state change below to find the caller still
    // waiting.
    std::this_thread::sleep_for(100ms);
    return nullptr;  // too late: the connection is gone by then
  });
  // Send blocks until it has a reply, so it needs a thread of its own.
  auto waiting = std::async(std::launch::async, [&] { return Send(*fixture.channel, 43002); });
  // Closing before the request has reached B could fail the call without a waiter, and the first
  // of the two expected frames might be absent.
  arrived.get_future().wait();
  fixture.pair.a->SetState(kStateClosed);
  Reply failed = waiting.get();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->code, kErrorReplyCode);
  EXPECT_EQ(CarriedCode(failed.get()), kErrorNetworkTerminated);
  const auto sent = fixture.pair.a->Sent();
  // The request itself and then the close notice, in that order.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Hex(sent[1]), "f7a700000c00000000000000") << "{42999, 12, 0}";
  EXPECT_TRUE(fixture.pair.runA->Wait(10000)) << "the connection was stopped: its run has ended";
  // The channel has let go of the connection.
  EXPECT_EQ(CarriedCode(Send(*fixture.channel, 43002).get()), kErrorNetworkTerminated);
  // Still two: the call after the close failed without sending a frame.
  EXPECT_EQ(fixture.pair.a->Sent().size(), 2u);
  // A connection that was never joined to a partner counts as closed here.
  auto closed = ResultRef<testing::PairedConnection>::Adopt(new testing::PairedConnection());
  EXPECT_FALSE(CreateRequestChannel(closed.get())) << "no channel over a closed connection";
}

TEST(RequestChannelTest, OpenSendsItsRequestAndReadsTheReply) {
  // The handler reads this by reference at each request, so the test changes B's next answer by
  // assigning to it between calls.
  std::vector<uint8_t> answer;
  ChannelFixture fixture([&](const KestrumTaggedBlock*) -> KestrumTaggedBlock* {
    auto* block = static_cast<KestrumTaggedBlock*>(KestrumAlloc(answer.size()));
    std::memcpy(block, answer.data(), answer.size());
    return block;
  });
  // Mixes a reference and usable codes with an unknown tag and a code above the range, to show
  // that Open passes over what it does not use and keeps reading.
  TaggedBlockWriter reply(44002);
  reply.AddU32(0x7050001, 9);  // skipped
  reply.AddObjectRef(0x80000005, 0x1234);
  reply.AddU32(kTagSupportedCode, 43001);
  reply.AddU32(kTagSupportedCode, 43002);
  reply.AddU32(kTagSupportedCode, 43099);  // ignored
  reply.AddU32(kTagSupportedCode, 43016);
  answer.assign(reply.Data(), reply.Data() + reply.Size());

  const KestrumObjectRef ref = fixture.channel->Open("Obj", 2);
  EXPECT_EQ(ref.id, 0x80000005u);
  EXPECT_EQ(ref.high, 0x1234u);
  const auto sent = fixture.pair.a->Sent();
  ASSERT_EQ(sent.size(), 1u);
  // Compares the whole request, so a changed order of elements fails as well as a changed value.
  // Numbers are written lowest byte first.
  EXPECT_EQ(Hex(sent[0]),
            "f9a70000d8000000010000c00c000000070002074f626a000c0000000100040702000000"
            "0c00000001001b0700a800000c00000001001b07f9a700000c00000001001b07faa70000"
            "0c00000001001b07fba700000c00000001001b07fca700000c00000001001b07fda70000"
            "0c00000001001b07fea700000c00000001001b07ffa700000c00000001001b0701a80000"
            "0c00000001001b0702a800000c00000001001b0708a800000c00000001001b0703a80000"
            "0c00000001001b0704a800000c00000001001b0705a800000c00000001001b0707a80000");
  // The channel began with every code supported. Only the three usable codes named in the reply
  // may remain.
  std::set<uint32_t> supported;
  for (uint32_t code = 43001; code <= 43017; ++code) {
    if (fixture.channel->Supports(code)) supported.insert(code);
  }
  EXPECT_EQ(supported, (std::set<uint32_t>{43001, 43002, 43016})) << "the first code element clears the rest";

  // A reply without a reference answers zero; an error element raises.
  answer = BlockOf(44002, {});
  const KestrumObjectRef none = fixture.channel->Open("Obj", 2);
  EXPECT_EQ(none.id, 0u);
  EXPECT_EQ(none.high, 0u);
  // Of the three numbers only the last, 0x120099, is the code that the raised error must answer.
  ErrorRecordRef error = MakeErrorWithText(0x11223344u, 0x55667788u, 0x120099, u"no such object");
  Reply failure(MakeErrorBlock(44002, error.get()));
  // Copies the error block into `answer`, so the handler can serve it independently of the block
  // that `failure` owns.
  answer.assign(reinterpret_cast<uint8_t*>(failure.get()),
                reinterpret_cast<uint8_t*>(failure.get()) + failure->size);
  // Stays 0 if Open returns normally, so a missing exception fails the check as well as a wrong
  // code.
  uint32_t raised = 0;
  try {
    fixture.channel->Open("Obj", 2);
  } catch (const Common::Error& e) {
    raised = e.Code();
  }
  EXPECT_EQ(raised, 0x120099u);
}

TEST(RequestChannelTest, OpenRefusesAMalformedReply) {
  std::vector<uint8_t> answer = BlockOf(44002, {{kTagSupportedCode, 43002}});
  // The sound block has 12 + 12 = 24 bytes; six more make 30, too few for the size and tag words
  // that begin an element.
  answer.resize(answer.size() + 6, 0);  // a truncated element head at the end
  const uint32_t size = static_cast<uint32_t>(answer.size());
  // The size word is raised to 30 too, so the header agrees with the length and the cut-off
  // element is the only thing wrong.
  std::memcpy(answer.data() + 4, &size, 4);
  ChannelFixture fixture([&](const KestrumTaggedBlock*) -> KestrumTaggedBlock* {
    auto* block = static_cast<KestrumTaggedBlock*>(KestrumAlloc(answer.size()));
    std::memcpy(block, answer.data(), answer.size());
    return block;
  });
  uint32_t raised = 0;
  try {
    fixture.channel->Open("Obj", 0);
  } catch (const Common::Error& e) {
    raised = e.Code();
  }
  EXPECT_EQ(raised, kErrorCorruptedPacket);
}

// The readers of the peer's blocks, given every truncation and every single
// bit flip of a sound reply in a buffer of exactly its bytes: each answers
// or raises Common::Error, never reads past the bytes.
TEST(RequestChannelReadersTest, TruncatedAndFlippedBlocks) {
  TaggedBlockWriter writer(44002);
  writer.AddObjectRef(0x80000005, 0x1234);
  writer.AddU32(kTagSupportedCode, 43001);
  writer.AddU32(kTagSupportedCode, 43016);
  writer.AddObjectName("tail");
  const std::vector<uint8_t> sound(writer.Data(), writer.Data() + writer.Size());
  // First shows that the undamaged block reads well, so the failures below come from the damage.
  const OpenReply read = ReadOpenReply(sound.data(), sound.size());
  EXPECT_EQ(read.ref.id, 0x80000005u);
  EXPECT_TRUE(read.namesCodes);
  // A code's index is its distance from 43001: 43001 is at 0, 43016 at 15, and 43002, which was
  // not named, at 1.
  EXPECT_TRUE(read.codes[0] && read.codes[15] && !read.codes[1]);
  auto queue = ResultRef<ReplyQueue>::Adopt(new ReplyQueue());
  // Gives one block to all three readers and answers whether ReadOpenReply accepted it.
  auto tryAll = [&](const std::vector<uint8_t>& bytes) {
    auto exact = std::make_unique<uint8_t[]>(bytes.size() + 1);  // never empty
    if (!bytes.empty()) std::memcpy(exact.get(), bytes.data(), bytes.size());
    // This reader and DeliverReply stand outside the try block: an exception from either would end
    // the test as a failure.
    ReadSupportedCodes(exact.get(), bytes.size());
    queue->DeliverReply(exact.get(), static_cast<uint32_t>(bytes.size()));
    try {
      ReadOpenReply(exact.get(), bytes.size());
      return true;
    } catch (const Common::Error& error) {
      EXPECT_NE(error.Code(), 0u);
      return false;
    }
  };
  // Every cut has to raise, even one that falls between two elements, because the size word still
  // gives the full length.
  for (size_t n = 0; n < sound.size(); ++n) {
    EXPECT_FALSE(tryAll(std::vector<uint8_t>(sound.begin(), sound.begin() + n))) << "truncated to " << n;
  }
  // Bit 35, for example, is bit 3 of byte 4, inside the size word.
  for (size_t bit = 0; bit < sound.size() * 8; ++bit) {
    std::vector<uint8_t> flipped = sound;
    flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    // The result is not checked: a flip in a value can leave a readable block, so either outcome
    // is allowed.
    tryAll(flipped);
  }
  // No caller is waiting on this queue, so no delivered block, sound or damaged, may leave an
  // entry behind.
  EXPECT_EQ(queue->EntryCount(), 0u);
}

// The serving side that the tests register in place of the object protocol's.
ResultRef<ConnectionHandler> MakeTestServer(ObjectHandler*, ReplyQueue* queue) {
  // Ignores the object handler and binds to the queue it is given, so it answers on the channel's
  // own side.
  return ResultRef<ConnectionHandler>::Adopt(new testing::ServingHandler(queue, &Answer44003));
}

TEST(RequestChannelTest, ServeNeedsTheServingSideAndAnnouncesTheCodes) {
  std::vector<std::vector<uint8_t>> announced;
  ChannelFixture fixture([&](const KestrumTaggedBlock* request) -> KestrumTaggedBlock* {
    const auto* bytes = reinterpret_cast<const uint8_t*>(request);
    // Copies the request's bytes, so the record does not depend on the block after the handler
    // returns.
    announced.emplace_back(bytes, bytes + request->size);
    return nullptr;
  });
  uint32_t raised = 0;
  try {
    // Without a registered factory there is nothing to serve with: Serve has to raise before it
    // announces any codes.
    fixture.channel->Serve(nullptr);
  } catch (const Common::Error& e) {
    raised = e.Code();
  }
  EXPECT_EQ(raised, kErrorCallbackUnsupported);
  EXPECT_TRUE(fixture.pair.a->Sent().empty());

  // The factory is a setting shared beyond this channel. The earlier one is put back after the
  // call so that later tests find it unchanged.
  ServerHandlerFactory previous = SetServerHandlerFactory(&MakeTestServer);
  fixture.channel->Serve(nullptr);
  SetServerHandlerFactory(previous);
  // Read without a lock, which relies on Serve returning only after B's handler has run.
  ASSERT_EQ(announced.size(), 1u);
  TaggedBlockWriter expected(kAnnounceCommandsCode);
  AppendSupportedCodes(expected);
  std::vector<uint8_t> want(expected.Data(), expected.Data() + expected.Size());
  // The sender chose the id, so it is copied into the expected block and the remaining bytes are
  // compared as they are.
  std::memcpy(want.data() + 8, announced[0].data() + 8, 4);  // the id
  EXPECT_EQ(announced[0], want);
  // B now reaches A's served side over the same connection.
  auto channelB = ResultRef<RequestHandlerImpl>::Adopt(
      new RequestHandlerImpl(fixture.pair.b.get(), nullptr, fixture.queueB.get()));
  // B's own handler answers null, so a 44003 can only come from the server that Serve installed on
  // A.
  Reply reply = Send(*channelB, 43002);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->code, 44003u);
}

}  // namespace
}  // namespace Processor::Network
