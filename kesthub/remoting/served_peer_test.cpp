// The road a real connection's requests take into this process
// (ServeConnection, the peer handler, its table, the served object's
// handlers), driven by a fake peer on a connection: the golden requests of
// each kind, then every truncation and every bit flip of them. Whatever
// arrives, the host answers once, under the request's id, and keeps
// nothing for the peer once its connection closes.
#include "remoting/served_peer_test_support.h"

#include <gtest/gtest.h>

#include <string>

#include "boundary/error_block.h"
#include "bus/object_table.h"
#include "core/startup_steps.h"
#include "siblings/memhost/memhost.h"

namespace Processor {
namespace {

using testing::GoldenPeerRequests;
using testing::PlaceHeldId;
using testing::ServedPeer;

bool IsReplyCode(uint32_t code) {
  return code == 43000 || code == 42999 || (code >= 44002 && code <= 44016) || code < 43001;
}

uint32_t ErrorOf(const std::vector<uint8_t>& reply) {
  try {
    ThrowIfErrorReply(reinterpret_cast<const KestrumTaggedBlock*>(reply.data()));
  } catch (const Common::Error& error) {
    return error.Code();
  }
  return 0;
}

// What the host sent for one request: nothing for a reply or a packet
// without a whole header, else exactly one well-formed block under the
// request's id. The answer's error code, or 0.
uint32_t CheckAnswer(const std::vector<uint8_t>& request,
                     const std::vector<std::vector<uint8_t>>& sent, const std::string& what) {
  const uint32_t code = request.size() >= 4 ? LoadU32(request.data()) : 0;
  if (request.size() < 12 || IsReplyCode(code)) {
    EXPECT_TRUE(sent.empty()) << what;
    return 0;
  }
  // A close notice is answered, and then the connection closes with a
  // notice of its own.
  const size_t expected = code == 43015 && sent.size() == 2 && LoadU32(sent[1].data()) == 42999 ? 2 : 1;
  EXPECT_EQ(sent.size(), expected) << what;
  if (sent.empty() || sent.size() != expected) return 0;
  const std::vector<uint8_t>& reply = sent[0];
  EXPECT_GE(reply.size(), 12u) << what;
  if (reply.size() < 12) return 0;
  EXPECT_EQ(LoadU32(reply.data() + 4), reply.size()) << what;
  EXPECT_EQ(LoadU32(reply.data() + 8), testing::kPeerRequestId) << what;
  return ErrorOf(reply);
}

class ServedPeerRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(StartupObjectProtocol());
    ASSERT_TRUE(StartupDefaultObjectTable());
  }
  static uint32_t Exports() { return ObjectTable::Default()->ExportCount(); }

  // One request from a fresh peer that holds a tally: what came back.
  static std::vector<std::vector<uint8_t>> Run(std::vector<uint8_t> request, bool placeId = true) {
    ServedPeer peer;
    EXPECT_TRUE(peer.Ready());
    const KestrumObjectRef tally = peer.Connect("Tally");
    EXPECT_NE(tally.id, 0u);
    if (placeId) PlaceHeldId(request, tally.id);
    return peer.Send(std::move(request));
  }

  testing::ThreadStarterScope runAtOnce_{&testing::RunAtOnce};
};

TEST_F(ServedPeerRoad, GoldenRequestsAreAnsweredAndLeaveNothing) {
  const uint32_t before = Exports();
  for (const std::vector<uint8_t>& request : GoldenPeerRequests()) {
    const std::string what = "request " + std::to_string(LoadU32(request.data()));
    const uint32_t error = CheckAnswer(request, Run(request), what);
    // The road reaches the held object: never the gate's refusal, nor a
    // corrupted block.
    EXPECT_NE(error, 0x120023u) << what;
    EXPECT_NE(error, 0x120018u) << what;
    EXPECT_EQ(Exports(), before) << what;
  }
  // An Add reaches the tally and answers its sum.
  ServedPeer peer;
  const KestrumObjectRef tally = peer.Connect("Tally");
  TaggedBlockWriter add(43009);
  add.AddObjectRef(tally.id, tally.high);
  add.AddNarrowText(0x2020007, "Add");
  add.AddLong(0x3060000, 4);
  const auto sent = peer.Send(std::vector<uint8_t>(add.Data(), add.Data() + add.Size()));
  ASSERT_EQ(sent.size(), 1u);
  TaggedBlockReader reader(sent[0].data(), static_cast<uint32_t>(sent[0].size()));
  TaggedElementView element;
  int64_t result = -1;
  while (reader.Next(element)) {
    if ((element.tag & 0xffff0000u) == 0x6060000u) result = element.PayloadU32();
  }
  EXPECT_EQ(result, 4);
}

// Cut anywhere (the size word saying what arrived, as framing makes it, or
// still the whole length) and every single bit flipped: one answer each,
// and the host holds nothing for the peers afterwards.
TEST_F(ServedPeerRoad, TruncatedAndFlippedRequestsAreAnsweredAndLeaveNothing) {
  const uint32_t before = Exports();
  for (const std::vector<uint8_t>& golden : GoldenPeerRequests()) {
    const std::string name = "request " + std::to_string(LoadU32(golden.data()));
    for (size_t n = 0; n < golden.size(); ++n) {
      for (const bool framed : {true, false}) {
        std::vector<uint8_t> cut(golden.begin(), golden.begin() + static_cast<std::ptrdiff_t>(n));
        if (framed && n >= 8) StoreU32(cut.data() + 4, static_cast<uint32_t>(n));
        CheckAnswer(cut, Run(cut), name + " cut to " + std::to_string(n));
      }
    }
    for (size_t bit = 0; bit < golden.size() * 8; ++bit) {
      ServedPeer peer;
      const KestrumObjectRef tally = peer.Connect("Tally");
      std::vector<uint8_t> flipped = golden;
      PlaceHeldId(flipped, tally.id);
      flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      CheckAnswer(flipped, peer.Send(flipped), name + " bit " + std::to_string(bit));
    }
    EXPECT_EQ(Exports(), before) << name;
  }
}

// The result a reply to Invoke carries (a long), or -1.
int64_t ResultOf(const std::vector<std::vector<uint8_t>>& sent) {
  if (sent.size() != 1) return -1;
  TaggedBlockReader reader(sent[0].data(), static_cast<uint32_t>(sent[0].size()));
  TaggedElementView element;
  while (reader.Next(element)) {
    if ((element.tag & 0xffff0000u) == 0x6060000u) return element.PayloadU32();
  }
  return -1;
}

std::vector<uint8_t> BytesOf(const TaggedBlockWriter& writer) {
  return {writer.Data(), writer.Data() + writer.Size()};
}

// A member object from a QueryMembers reply calls its member until the
// peer gives it back; a request whose bytes break after its arguments
// calls nothing; after the release the id is refused, and nothing is left.
TEST_F(ServedPeerRoad, AListedMemberObjectServesUntilThePeerGivesItBack) {
  const uint32_t before = Exports();
  {
    ServedPeer peer;
    const KestrumObjectRef tally = peer.Connect("Tally");
    TaggedBlockWriter query(43003);
    query.AddObjectRef(tally.id, tally.high);
    const auto listed = peer.Send(BytesOf(query));
    ASSERT_EQ(listed.size(), 1u);
    uint32_t member = 0;
    bool atAdd = false;
    TaggedBlockReader walk(listed[0].data(), static_cast<uint32_t>(listed[0].size()));
    TaggedElementView e;
    while (walk.Next(e)) {
      if (e.tag == 0x2020007) atAdd = std::string(reinterpret_cast<const char*>(e.Payload())) == "Add";
      if (e.tag == 0x2090006 && atAdd) member = e.PayloadU32();
    }
    ASSERT_NE(member, 0u);
    const auto invoke = [&](int32_t amount) {
      TaggedBlockWriter call(43009);
      call.AddObjectId(0x2090006, member, 0);
      call.AddLong(0x3060000, amount);
      return BytesOf(call);
    };
    EXPECT_EQ(ResultOf(peer.Send(invoke(4))), 4);
    // A head that promises more than the block holds, after the argument.
    std::vector<uint8_t> broken = invoke(100);
    broken.insert(broken.end(), {40, 0, 0, 0, 0x0f, 0, 0x06, 0x03});
    StoreU32(broken.data() + 4, static_cast<uint32_t>(broken.size()));
    const auto refused = peer.Send(broken);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(ErrorOf(refused[0]), 0x120018u);
    EXPECT_EQ(ResultOf(peer.Send(invoke(3))), 7);
    TaggedBlockWriter release(43011);
    release.AddObjectId(0x2090006, member, 0);
    peer.Send(BytesOf(release));
    const auto after = peer.Send(invoke(1));
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(ErrorOf(after[0]), 0u);
    EXPECT_EQ(ResultOf(after), -1);
  }
  EXPECT_EQ(Exports(), before);
}

}  // namespace
}  // namespace Processor
