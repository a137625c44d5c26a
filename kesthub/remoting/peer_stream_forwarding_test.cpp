// The requesting side's QueryStream through a peer handler: the request
// the peer gets, and what the handler makes of the peer's answer, golden,
// wrong, truncated and bit-flipped. The far end is a scripted peer on a
// loopback connection; the join is recorded, not connected.
#include <gtest/gtest.h>

#include <vector>

#include "boundary/block_readers.h"
#include "boundary/error_block.h"
#include "boundary/tagged_block_writer.h"
#include "bus/object_table.h"
#include "core/error_record.h"
#include "remoting/peer_stream_test_support.h"
#include "streams/exported_stream.h"

namespace Processor {
namespace {

using testing::Joins;
using testing::PeerStreamRoad;

uint32_t ErrorCodeOf(const KestrumTaggedBlock* reply) {
  try {
    ThrowIfErrorReply(reply);
  } catch (const Common::Error& e) {
    return e.Code();
  }
  return 0;
}

// Reads the caller's reply; gives back the stream object's registration.
struct Answer {
  uint32_t error = 0;
  TransportDescriptor descriptor;
  bool named = false;
  ResultRef<RefObject> stream;
};
Answer Take(KestrumTaggedBlock* reply) {
  Answer answer;
  if (reply == nullptr) return answer;
  answer.error = ErrorCodeOf(reply);
  if (answer.error == 0) {
    KestrumObjectRef ref{0, 0};
    answer.named = ReadTransportDescriptor(TaggedBlockReader(reply), answer.descriptor, &ref,
                                           DescriptorSource::kThisProcess);
    if (answer.named && (ref.id & kObjectKeyMask) != 0) {
      answer.stream = InterfaceRef::ToRefObject(ObjectTable::Default()->Resolve({ref.id, ref.high}));
    }
  }
  KestrumFree(reply);
  return answer;
}

class PeerStreamForwarding : public ::testing::Test {
 protected:
  void SetUp() override { Joins() = {}; }
  PeerStreamRoad road;
};

TEST_F(PeerStreamForwarding, ThePeerIsAskedForATransportAndItsEndpointIsJoinedHere) {
  road.peer->reply = PeerStreamRoad::GoldenReply();
  const Answer answer = Take(road.Ask(0x1300 | kTransportInProcess));
  ASSERT_EQ(answer.error, 0u);
  // What the peer was asked: its own endpoint, never entry functions.
  TransportDescriptor forwarded;
  KestrumObjectRef target{0, 0};
  ASSERT_TRUE(ReadTransportDescriptor(TaggedBlockReader(reinterpret_cast<const KestrumTaggedBlock*>(
                                                            road.peer->lastRequest.data())),
                                      forwarded, &target, DescriptorSource::kOutside));
  EXPECT_EQ(forwarded.kind, 0x1310u);
  EXPECT_EQ(target.id & kObjectKeyMask, testing::kPeerObject);
  // What was joined: the peer's endpoint and its object.
  ASSERT_EQ(Joins().calls, 1);
  EXPECT_EQ(Joins().answered.kind, 0x1310u);
  EXPECT_EQ(Joins().answered.name, "127.0.0.1");
  EXPECT_EQ(Joins().answered.value1, 40000u);
  EXPECT_EQ(Joins().answered.value5, 0x44444444u);
  EXPECT_TRUE(Joins().hadRemote);
  // What the caller gets: a stream of this process by its entries.
  EXPECT_EQ(answer.descriptor.kind, 0x302u);
  ASSERT_TRUE(answer.stream);
  const ResultRef<StreamEndpoint> endpoint =
      CreateStreamEndpoint(answer.descriptor, answer.stream.get(), EntrySource::kThisLibrary);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->Write("abc", 3, 3), 3u);
}

TEST_F(PeerStreamForwarding, AnswersThatOpenNothing) {
  struct Case {
    const char* what;
    std::vector<uint8_t> reply;
    uint32_t error;
  };
  TaggedBlockWriter noObject(44014);
  TransportDescriptor endpoint;
  endpoint.kind = 0x1310;
  endpoint.name = "127.0.0.1";
  endpoint.value1 = 40000;
  AddTransportDescriptor(noObject, endpoint);
  TaggedBlockWriter entries(44014);
  entries.AddObjectRef(0x80000000u | 0x0d00d003, 0);
  TransportDescriptor inProcess;
  inProcess.kind = 0x1302;
  inProcess.value1 = 0x1234;
  AddTransportDescriptor(entries, inProcess);
  ErrorRecordRef failure = MakeModuleError(1, 2, 0x120021, u"Failed to connect to TCP address.",
                                           nullptr, "");
  std::vector<uint8_t> error;
  {
    KestrumTaggedBlock* block = nullptr;
    ReportError(44014, failure.get(), &block);
    ASSERT_NE(block, nullptr);
    const auto* bytes = reinterpret_cast<const uint8_t*>(block);
    error.assign(bytes, bytes + block->size);
    KestrumFree(block);
  }
  const Case cases[] = {
      {"no endpoint object", {noObject.Data(), noObject.Data() + noObject.Size()}, 0},
      {"entry functions from the peer", {entries.Data(), entries.Data() + entries.Size()},
       0x120018},
      {"the peer's error", error, 0x120021},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Joins() = {};
    road.peer->reply = c.reply;
    const Answer answer = Take(road.Ask(0x1100));
    EXPECT_EQ(answer.error, c.error);
    EXPECT_EQ(Joins().calls, 0);
    EXPECT_FALSE(answer.stream);
    if (c.error == 0) {
      EXPECT_NE(answer.descriptor.kind & kTransportNone, 0u);
    }
  }
}

TEST_F(PeerStreamForwarding, WithoutAJoinerTheTransportIsUnavailable) {
  SetPeerStreamJoiner(nullptr);
  road.peer->reply = PeerStreamRoad::GoldenReply();
  EXPECT_EQ(Take(road.Ask(0x1100)).error, 0x12002du);
  EXPECT_TRUE(road.peer->lastRequest.empty()) << "nothing was sent";
}

// Every cut and every single-bit flip of the golden answer: an answer or an
// error, never a join of anything but a transport endpoint.
TEST_F(PeerStreamForwarding, TruncatedAndBitFlippedAnswersAreRefusedOrRead) {
  const std::vector<uint8_t> golden = PeerStreamRoad::GoldenReply();
  auto check = [&](std::vector<uint8_t> bytes) {
    Joins() = {};
    road.peer->reply = std::move(bytes);
    Take(road.Ask(0x1300));
    if (Joins().calls > 0) {
      EXPECT_NE(Joins().answered.kind & (kTransportHostPort | kTransportNamedMask), 0u);
      EXPECT_EQ(Joins().answered.kind & kTransportInProcess, 0u);
    }
  };
  for (size_t cut = 0; cut < golden.size(); ++cut) {
    check({golden.begin(), golden.begin() + static_cast<std::ptrdiff_t>(cut)});
  }
  for (size_t bit = 0; bit < golden.size() * 8; ++bit) {
    std::vector<uint8_t> flipped = golden;
    flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    check(std::move(flipped));
  }
}

}  // namespace
}  // namespace Processor
