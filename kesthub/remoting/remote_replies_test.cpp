// The client's reply readers against damaged replies, the description
// binding, and two threads asking for one member.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "remoting/remote_class_info.h"
#include "remoting/remote_client_test_support.h"
#include "remoting/remote_member_proxy.h"

namespace Processor::Remoting {
namespace {

using Processor::testing::CopyReply;
using Processor::testing::LoopbackFixture;
using Processor::testing::TestTarget;
using Processor::testing::Wire;
using Processor::testing::Words;

constexpr uint32_t kBit31 = 0x80000000;

// A target whose server answers nothing, with releases recorded.
struct SilentServer {
  SilentServer() {
    Wire().sent.clear();
    Wire().record = true;
    Wire().refusedKeys.clear();
    // No reply and a false answer: unless a test replaces this, the readers see just the blocks
    // the test builds by hand.
    Wire().answer = [](int, const KestrumTaggedBlock*, KestrumTaggedBlock**) { return false; };
    SetMemberRebinderForTest(&Processor::testing::LoopbackRebinder);
    target = ResultRef<TestTarget>::Adopt(new TestTarget({kBit31 | 9, 0}));
  }
  ~SilentServer() {
    // The rebinder and the answer are shared state that outlives this object, so both are cleared
    // for the next test.
    SetMemberRebinderForTest(nullptr);
    Wire().answer = nullptr;
  }
  ResultRef<TestTarget> target;
};

// A reply with members, parameters and defaults of several kinds.
Words RichReply() {
  // Three members with ids 2, 3 and 4, each with bit 31 set, so each hands over a reference that
  // the reader must keep or release. "Call" also has two parameters, the first with a default
  // text.
  return Words(44004)
      .Text(0x1020007, "Test.Fixture")
      .Text(0x2020007, "Item").Member(kBit31 | 2).Word(0x2010001, 0x61000001)
      .Word(0x2040001, 0x17).Word(0x2050001, 0)
      .Text(0x2020007, "Call").Member(kBit31 | 3).Word(0x2010001, 0x61000010)
      .Word(0x2040001, 8).Word(0x2050001, 0)
      .Text(0x3020007, "Label").Word(0x3050001, 3).Flag(0x3030009)
      .Text(0x3060007, "default")
      .Text(0x3020007, "Peer").Word(0x3050001, 5).Word(0x3010001, 0x55560001)
      .Text(0x2020007, "Owner").Member(kBit31 | 4).Word(0x2050001, 5).Word(0x3010001, 7);
}

// Every member object of a reply is either kept by a holder or given back.
void ExpectEveryReferenceAccounted(RemoteClassInfo& info, uint32_t members) {
  // Adds what the cached holders own to the release requests sent. A refused reply with two
  // readable member objects gives 0 kept + 2 released = 2.
  uint32_t kept = 0;
  for (const MemberCache::Entry& e : info.Members().Snapshot()) kept += e.holder->ReferenceCount();
  EXPECT_EQ(kept + Wire().Count(43011), members);
}

TEST(ReplyReadersTest, AMalformedReplyGivesBackWhatItsReadablePartCarried) {
  SilentServer s;
  const std::vector<uint8_t> whole = RichReply().Bytes();
  // Cut inside the third member object: two member objects are readable.
  const uint32_t cut = static_cast<uint32_t>(whole.size()) - 50;
  // The reply ends with a 16-byte member object and two 12-byte words, 40 bytes together. Taking
  // 50 off therefore removes the third object and leaves the first two whole.
  Words cutWords = RichReply();
  cutWords.SetSize(cut);
  KestrumTaggedBlock* block = CopyReply(cutWords);
  ResultRef<RemoteClassInfo> info = RemoteClassInfo::Make({s.target.get(), 0, 0});
  try {
    ReadClassReply(block, *info, s.target.get());
    ADD_FAILURE() << "accepted";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x120018u);
  }
  KestrumFree(block);
  // The refusal covers the whole reply: nothing stays in the cache, not even the two readable
  // members. Their references go back one request each, with bit 31 cleared, so ids 2 and 3 are
  // named.
  EXPECT_EQ(info->Members().Size(), 0u);
  ASSERT_EQ(Wire().Count(43011), 2u);
  EXPECT_EQ(Wire().sent[0].bytes, Words(43011).Member(2).Bytes());
  EXPECT_EQ(Wire().sent[1].bytes, Words(43011).Member(3).Bytes());
}

TEST(ReplyReadersTest, TruncatedRepliesAreReadOrRefusedWithEveryReferenceAccounted) {
  SilentServer s;
  const std::vector<uint8_t> whole = RichReply().Bytes();
  // Starts at 12 bytes, the bare block header, and tries each length up to the full reply. A cut
  // between two elements may be accepted; any refusal must carry the malformed-reply code.
  for (uint32_t n = 12; n <= whole.size(); ++n) {
    Wire().sent.clear();
    auto* block = static_cast<KestrumTaggedBlock*>(KestrumAlloc(n));
    std::memcpy(block, whole.data(), n);
    // The size word must match the shorter allocation, or the block would claim bytes that are not
    // there.
    block->size = n;
    // Counts the member objects that can still be reached in the cut block, apart from the readers
    // under test. This is the total that the kept and released references must add up to.
    uint32_t members = 0;
    {
      TaggedBlockReader walk(block);
      TaggedElementView e;
      while (walk.Next(e)) members += e.tag == 0x2090006 ? 1 : 0;
    }
    ResultRef<RemoteClassInfo> info = RemoteClassInfo::Make({s.target.get(), 0, 0});
    try {
      ReadClassReply(block, *info, s.target.get(), "Asked");
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), 0x120018u) << "cut at " << n;
    }
    ExpectEveryReferenceAccounted(*info, members);
    // The second reader gets the same block, but here the error code alone is checked; the record
    // of sent requests is cleared at the start of the next round.
    ResultRef<MemberHolder> holder = ResultRef<MemberHolder>::Adopt(new MemberHolder("Asked"));
    try {
      ReadMemberReply(block, *holder, s.target.get());
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), 0x120018u) << "cut at " << n;
    }
    KestrumFree(block);
  }
}

TEST(ReplyReadersTest, BitFlippedRepliesNeverFault) {
  SilentServer s;
  Wire().record = false;
  const std::vector<uint8_t> whole = RichReply().Bytes();
  // One round per bit, with no expectation on the result: a damaged reply may be read or refused,
  // as long as the call comes back. Bit 13, for example, flips mask 0x20 in byte 1.
  for (size_t bit = 0; bit < whole.size() * 8; ++bit) {
    std::vector<uint8_t> bytes = whole;
    bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    // The size word is the transport's: it stays what arrived.
    const uint32_t n = static_cast<uint32_t>(bytes.size());
    // Bytes 4 to 7 hold the size. Writing it back undoes the flips of bits 32 to 63, so the
    // readers never get a size larger than the allocation.
    std::memcpy(bytes.data() + 4, &n, 4);
    auto* block = static_cast<KestrumTaggedBlock*>(KestrumAlloc(n));
    std::memcpy(block, bytes.data(), n);
    ResultRef<RemoteClassInfo> info = RemoteClassInfo::Make({s.target.get(), 0, 0});
    ResultRef<MemberHolder> holder = ResultRef<MemberHolder>::Adopt(new MemberHolder("Asked"));
    try {
      ReadClassReply(block, *info, s.target.get(), "Asked");
    } catch (const Common::Error&) {
    }
    try {
      ReadMemberReply(block, *holder, s.target.get());
    } catch (const Common::Error&) {
    }
    KestrumFree(block);
  }
  Wire().record = true;
}

TEST(ReplyReadersTest, ACarriedErrorIsRaised) {
  SilentServer s;
  Words reply(44006);
  ErrorRecordRef record = MakeError(uint64_t{0x1111222233334444}, 0x120012);
  TaggedBlockWriter writer(44006);
  AddErrorElement(writer, record.get());
  // Both readers are given this one block and leave it to the test, which frees it once at the
  // end. Each must raise the carried code 0x120012, not the one for a malformed reply.
  KestrumTaggedBlock* block = writer.CopyOut();
  ResultRef<MemberHolder> holder = ResultRef<MemberHolder>::Adopt(new MemberHolder("A"));
  ResultRef<RemoteClassInfo> info = RemoteClassInfo::Make({s.target.get(), 0, 0});
  try {
    ReadMemberReply(block, *holder, s.target.get());
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x120012u);
  }
  try {
    ReadClassReply(block, *info, s.target.get());
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x120012u);
  }
  KestrumFree(block);
}

TEST(RemoteClassInfoTest, BindingAnObjectsLookupIsTheClassInfoItself) {
  SilentServer s;
  ResultRef<RemoteClassInfo> info = RemoteClassInfo::Make({s.target.get(), 0, 0});
  EXPECT_EQ(info->BindToObject(nullptr).get(), static_cast<InterfaceLookup*>(info.get()));
  // Binding sends nothing for this description. The next test differs in the last value, 1 instead
  // of 0, and there BindToObject does send a request.
  EXPECT_TRUE(Wire().sent.empty());
}

TEST(RemoteClassInfoTest, ABindReplyTooShortForTheBoundIdIsRefused) {
  SilentServer s;
  Wire().answer = [](int entry, const KestrumTaggedBlock*, KestrumTaggedBlock** reply) {
    // 12 bytes of header and one 12-byte word: well formed, but without room for the bound id. The
    // entry answers false, and the reply is still read.
    if (entry == 1) *reply = CopyReply(Words(44015).Word(0x1010001, 5));  // 24 bytes
    return false;
  };
  ResultRef<RemoteClassInfo> info = RemoteClassInfo::Make({s.target.get(), 0, 1});
  try {
    info->BindToObject(nullptr);
    ADD_FAILURE() << "accepted";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x120018u);
  }
  // The request went out once and was not repeated after its reply was refused.
  ASSERT_EQ(Wire().sent.size(), 1u);
  EXPECT_EQ(Wire().sent[0].code, 43013u);
  EXPECT_EQ(Wire().sent[0].bytes.size(), 28u);
}

TEST(MemberHolderTest, TwoThreadsAskingForOneMemberMakeOneRequestAndOneProxy) {
  LoopbackFixture f;
  Wire().record = false;
  ResultRef<RemoteClassInfo> info = RemoteClassInfo::Make({f.target.get(), 0, 0});
  ResultRef<MemberHolder> holder = info->Members().Add("Value");
  // Read after the set-up, so that requests made by then do not count.
  const uint32_t before = Wire().requests.load();
  std::atomic<int> ready{0};
  ResultRef<RemoteProxy> got[2];
  auto ask = [&](int i) {
    // Each thread reports in and spins until both have, which brings the two lookups as close
    // together as possible. They write to separate slots, and the slots are read after the joins.
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    got[i] = holder->GetMemberByName("Value", f.target.get(), info.get(), 0);
  };
  std::thread a(ask, 0);
  std::thread b(ask, 1);
  a.join();
  b.join();
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(got[0].get(), got[1].get());
  // One QueryMemberByName; its reply describes the member.
  EXPECT_EQ(Wire().requests.load() - before, 1u);
  Wire().record = true;
}

}  // namespace
}  // namespace Processor::Remoting
