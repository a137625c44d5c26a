/*
 * These tests pin the bytes of error blocks, string elements and fast replies, and the exceptions
 * that replies raise. Expected blocks are written as little-endian hex or built word by word, and
 * compared as hex text through BlockHex or Hex. Errors mostly start from WithSubError, so that a
 * lost cause shows up as well as a lost top record. Malformed replies go through ThrownCode, which
 * turns an exception into a code that can be compared. Blocks received from the library are freed
 * with KestrumFree at the end of each test.
 */
#include "boundary/error_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boundary/block_test_util.h"
#include "core/trace.h"
#include "siblings/memhost/memhost.h"

namespace {

// The length comes from the block's own size word, so a wrong size word changes the text or reads
// past the allocation.
std::string BlockHex(const KestrumTaggedBlock* b) {
  return Hex(reinterpret_cast<const uint8_t*>(b), b->size);
}

// The local reference to the cause ends on return; the tests reach the cause only through the top
// record's subError.
ErrorRecordRef WithSubError() {
  ErrorRecordRef top = MakeErrorWithText(0x11111111, 0x22222222, 0x120012, u"Object not found");
  ErrorRecordRef cause = MakeError(0x33333333, 0x44444444, 0x10001);
  SetSubError(top, cause.get());
  return top;
}

TEST(ErrorBlock, ReplyCodeOfEachRequest) {
  struct Row {
    uint32_t request;
    uint32_t reply;
  };
  // The table covers three shapes: pairs that share a reply (43002 and 43013, 43009 and 43010),
  // numbers between or beyond the mapped ones (43014, 43015, 43017) that fall to 44002, and values
  // that are no request code at all, such as 0 and 44002 itself.
  const Row rows[] = {
      {43001, 44002}, {43002, 44003}, {43013, 44003}, {43003, 44004}, {43004, 44005},
      {43005, 44006}, {43006, 44007}, {43007, 44008}, {43008, 44009}, {43009, 44010},
      {43010, 44010}, {43011, 44012}, {43012, 44014}, {43016, 44016}, {43014, 44002},
      {43015, 44002}, {43017, 44002}, {0, 44002},     {44002, 44002},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(ReplyCodeForRequest(r.request), r.reply) << r.request;
  }
}

TEST(ErrorBlock, BlockOfARecordWithASubError) {
  ErrorRecordRef error = WithSubError();
  const std::vector<uint8_t> form = ErrorRecord::Serialize(error.get());
  // A form of one byte would mean that no record was serialized, and the size checks below would
  // prove nothing.
  ASSERT_GT(form.size(), 1u);
  KestrumTaggedBlock* block = MakeErrorBlock(44002, error.get());
  const auto n = static_cast<uint32_t>(form.size());
  Bytes expected(20);
  StoreU32(&expected[0], 44002);
  StoreU32(&expected[4], n + 20);
  StoreU32(&expected[8], 0);
  StoreU32(&expected[12], n + 8);
  StoreU32(&expected[16], 0x407000a);
  expected.insert(expected.end(), form.begin(), form.end());
  // This comparison checks only the framing, since both sides take the chain from the same
  // serializer. The golden bytes after it also catch a change in the serializer: there n is 45, so
  // the total is 0x41 = 65 and the element 0x35 = 53.
  EXPECT_EQ(BlockHex(block), Hex(expected));
  // The same as golden bytes: header, error element, then the byte form of
  // the record and its cause.
  EXPECT_EQ(BlockHex(block), Unspaced("e2ab0000 41000000 00000000 35000000 0a000704"
                                      "01120012 00111111 11222222 224f626a 65637420"
                                      "6e6f7420 666f756e 64000001 00010033 33333344"
                                      "44444400 00"));
  // Reading the element back shows that the bytes can be decoded and not merely that they match.
  // The block stays allocated until the element view is no longer needed.
  TaggedElementView e;
  ASSERT_TRUE(TaggedBlock::Find(block, KESTRUM_TAG_ERROR, e));
  ErrorRecordRef back = ErrorFromElement(e);
  ASSERT_TRUE(back);
  EXPECT_EQ(back.Code(), 0x120012u);
  ASSERT_NE(back->subError, nullptr);
  EXPECT_EQ(back->subError->code, 0x10001u);
  KestrumFree(block);
}

TEST(ErrorBlock, NoErrorIsTheOneByteForm) {
  // With n = 1 the total is 21 (0x15) and the element size is 9, its 8-byte head plus the single
  // byte 01.
  KestrumTaggedBlock* block = MakeErrorBlock(44010, nullptr);
  EXPECT_EQ(BlockHex(block), Unspaced("eaab0000 15000000 00000000 09000000 0a000704 01"));
  KestrumFree(block);
}

struct TraceLine {
  uint32_t level;
  uint32_t code;
};
// The listener below is a lambda without captures, so it records into this global, which SetUp
// empties before each test.
std::vector<TraceLine> g_traced;

class ReportErrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_traced.clear();
    // The trace level outlives a single test, so it is saved here and put back in TearDown;
    // otherwise a test that raises it would change the outcome of those that rely on the default.
    savedLevel_ = GetTraceLevel();
    TraceListener listener{};
    listener.error = [](void*, int32_t level, const ErrorRecordRef& e) {
      // A null record is noted as code 0, which keeps a call without an error visible as a line of
      // its own.
      g_traced.push_back({static_cast<uint32_t>(level), e ? e->code : 0});
    };
    listener_ = AddTraceListener(listener);
  }
  void TearDown() override {
    RemoveTraceListener(listener_);
    SetTraceLevel(savedLevel_);
  }

  int32_t savedLevel_ = 0;
  uint32_t listener_ = 0;
};

TEST_F(ReportErrorTest, NullOutGoesToTheTraceAtLevelOne) {
  // The threshold has to be raised first, because at the default one a level 1 error never reaches
  // the listener.
  SetTraceLevel(1);
  ErrorRecordRef error = WithSubError();
  ReportError(44002, error.get(), nullptr);
  ASSERT_EQ(g_traced.size(), 1u);
  EXPECT_EQ(g_traced[0].level, 1u);
  EXPECT_EQ(g_traced[0].code, 0x120012u);
}

// No level is set here on purpose: the test depends on the one in force when the fixture starts.
TEST_F(ReportErrorTest, TheDefaultThresholdDropsIt) {
  ErrorRecordRef error = WithSubError();
  ReportError(44002, error.get(), nullptr);
  EXPECT_TRUE(g_traced.empty());
}

TEST_F(ReportErrorTest, RequestCodeChoosesTheStatus) {
  ErrorRecordRef error = WithSubError();
  struct Case {
    const char* name;
    const char* request;  // hex, or null
    uint32_t status;
  };
  // The first word of each request is its code in little-endian order: 05 a8 00 00 is 0xa805,
  // which is 43013.
  const Case cases[] = {
      {"43013", "05a80000 0c000000 00000000", 44003},
      {"43017", "09a80000 0c000000 00000000", 44002},
      {"43012", "04a80000 0c000000 00000000", 44014},
      {"null request", nullptr, 44002},
  };
  for (const Case& c : cases) {
    const Bytes request = c.request == nullptr ? Bytes() : FromHex(c.request);
    KestrumTaggedBlock* out = nullptr;
    // The null case passes a real null pointer instead of the data pointer of an empty vector, and
    // the vector lives until the call has returned.
    ReportRequestError(c.request == nullptr ? nullptr : request.data(), error.get(), &out);
    ASSERT_NE(out, nullptr) << c.name;
    EXPECT_EQ(out->code, c.status) << c.name;
    KestrumFree(out);
  }
  EXPECT_TRUE(g_traced.empty());
}

// The object reference goes in first, so the error is the second element and a reader that looks
// only at the first would miss it. The bytes are copied out because the writer is local.
Bytes ErrorReply(uint32_t code, const ErrorRecord* error) {
  TaggedBlockWriter w(code);
  w.AddObjectRef(0x80000001, 0);
  AddErrorElement(w, error);
  return Bytes(w.Data(), w.Data() + w.Size());
}

// Returns 0 when nothing is thrown, which no expected error uses. It calls the overload that takes
// the available length, and sets hadRecord only when an exception was caught.
uint32_t ThrownCode(const Bytes& reply, bool* hadRecord = nullptr) {
  try {
    ThrowIfErrorReply(reply.data(), reply.size());
  } catch (const Common::Error& e) {
    if (hadRecord != nullptr) *hadRecord = e.get() != nullptr;
    return e.Code();
  }
  return 0;
}

TEST(ThrowIfErrorReply, RepliesWithoutErrors) {
  EXPECT_NO_THROW(ThrowIfErrorReply(nullptr));
  const Bytes bare = FromHex("e3ab0000 0c000000 00000000");
  EXPECT_NO_THROW(ThrowIfErrorReply(bare.data()));
  EXPECT_EQ(ThrownCode(bare), 0u);
  TaggedBlockWriter w(44005);
  w.AddObjectRef(0x80000001, 0x2253ff6c);
  EXPECT_NO_THROW(ThrowIfErrorReply(w.Data()));
  // The word at offset 12 of a fast reply is 16, which a walk over elements would take for an
  // element size; the code has to be checked before any walk.
  KestrumTaggedBlock* fast = nullptr;
  MakeFastReply(0, &fast);
  EXPECT_NO_THROW(ThrowIfErrorReply(fast)) << "a fast reply has a fixed layout, not elements";
  KestrumFree(fast);
}

TEST(ThrowIfErrorReply, TheSecondElementCarriesTheError) {
  ErrorRecordRef error = WithSubError();
  const Bytes reply = ErrorReply(44010, error.get());
  // A hand-written try block is used because the caught error itself is inspected, down to its
  // cause.
  try {
    ThrowIfErrorReply(reply.data());
    FAIL() << "no error";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x120012u);
    ASSERT_NE(e.get()->subError, nullptr);
    EXPECT_EQ(e.get()->subError->code, 0x10001u);
  }
}

TEST(ThrowIfErrorReply, UnreadableRepliesRaiseAClearError) {
  struct Case {
    const char* name;
    const char* hex;
  };
  // Each row breaks one rule. An element claims 0x20 = 32 bytes where 9 remain; a size of 0 would
  // keep a walk from ever advancing; a total of 8 is less than the 12-byte header; and a total of
  // 0x40 = 64 exceeds the 21 bytes given, which only the overload with a length can notice.
  const Case cases[] = {
      {"error element without a chain", "eaab0000 14000000 00000000 08000000 0a000704"},
      {"error element with a bad version", "eaab0000 15000000 00000000 09000000 0a000704 7f"},
      {"error element past the end", "eaab0000 15000000 00000000 20000000 0a000704 01"},
      {"element of size 0", "eaab0000 14000000 00000000 00000000 0a000704"},
      {"size word below the header", "eaab0000 08000000 00000000"},
      {"size word past the bytes", "eaab0000 40000000 00000000 09000000 0a000704 01"},
  };
  for (const Case& c : cases) {
    bool hadRecord = false;
    EXPECT_EQ(ThrownCode(FromHex(c.hex), &hadRecord), kErrorCorruptedPacket) << c.name;
    EXPECT_TRUE(hadRecord) << c.name << ": never an exception without a record";
  }
}

TEST(AppendErrorElement, LeavesOnlyTheHeaderAndTheError) {
  ErrorRecordRef error = WithSubError();
  TaggedBlockWriter packet(44004);
  StoreU32(packet.MutableData() + 8, 0x55);  // the request id of a connection
  // Two elements are added so that the cut back to the header has something to remove.
  packet.AddObjectRef(1, 2);
  packet.AddText("member");
  AppendErrorElement(packet, error.get());
  KestrumTaggedBlock* expected = MakeErrorBlock(44004, error.get());
  // MakeErrorBlock writes 0 as the third word, so the id is patched in before comparing; it must
  // survive the cut.
  StoreU32(reinterpret_cast<uint8_t*>(expected) + 8, 0x55);
  EXPECT_EQ(Hex(packet.Data(), packet.Size()), BlockHex(expected));
  KestrumFree(expected);
}

TEST(AppendString, InterfaceNameElement) {
  TaggedBlockWriter packet(43004);
  AppendString(packet, "Kestrum.X");
  // The first 12 bytes are the block header. The element size is 9 characters + 9 = 18 (0x12): the
  // 8-byte head, the text and its NUL.
  EXPECT_EQ(Hex(packet.Data() + 12, packet.Size() - 12),
            Unspaced("12000000 07000201 4b657374 72756d2e 5800"));
}

TEST(MakeFastReply, NewReply) {
  KestrumTaggedBlock* reply = nullptr;
  MakeFastReply(0xcafe0001, &reply);
  ASSERT_NE(reply, nullptr);
  // The word lands at offset 36, behind the 16-byte value record, with its low byte first:
  // 0xcafe0001 becomes 01 00 fe ca.
  EXPECT_EQ(BlockHex(reply), Unspaced("ebab0000 28000000 00000000 10000000 02000000"
                                      "08000000 00000000 00000000 00000000 0100feca"));
  KestrumFree(reply);
  MakeFastReply(1, nullptr);  // no slot: nothing to do
}

TEST(MakeFastReply, ExtendingKeepsTheSizeWordInStep) {
  // A 44011 reply without the trailing word (flags bit 1 clear), 36 bytes.
  const Bytes old = FromHex("ebab0000 24000000 00000000 10000000 01000000"
                            "0f000000 00000000 07000000 00000000");
  // The block comes from KestrumAlloc because MakeFastReply may replace it, and whichever block
  // ends up in the slot is given to KestrumFree.
  auto* block = static_cast<KestrumTaggedBlock*>(KestrumAlloc(old.size()));
  std::memcpy(block, old.data(), old.size());
  MakeFastReply(0x11223344, &block);
  // The flags go from 1 to 3, so bit 0 is kept while bit 1 is added. The size goes from 0x24 to
  // 0x28, and the word starts at 36, the old end.
  EXPECT_EQ(BlockHex(block), Unspaced("ebab0000 28000000 00000000 10000000 03000000"
                                      "0f000000 00000000 07000000 00000000 44332211"));
  // Now it has the word: a second call leaves it as it is.
  KestrumTaggedBlock* same = block;
  MakeFastReply(0x55, &block);
  EXPECT_EQ(block, same);
  EXPECT_EQ(block->size, 40u);
  KestrumFree(block);
}

TEST(MakeFastReply, OtherBlocksStay) {
  ErrorRecordRef error = WithSubError();
  KestrumTaggedBlock* reply = MakeErrorBlock(44010, error.get());
  const std::string before = BlockHex(reply);
  KestrumTaggedBlock* same = reply;
  MakeFastReply(1, &reply);
  EXPECT_EQ(reply, same);
  EXPECT_EQ(BlockHex(reply), before);
  KestrumFree(reply);
  // A 44011 block too short to hold its flags word.
  const Bytes shortReply = FromHex("ebab0000 10000000 00000000 00000000");
  // The 16 bytes end exactly where the flags word would begin, so the length must be checked
  // before the flags are read.
  auto* small = static_cast<KestrumTaggedBlock*>(KestrumAlloc(shortReply.size()));
  std::memcpy(small, shortReply.data(), shortReply.size());
  KestrumTaggedBlock* kept = small;
  MakeFastReply(1, &small);
  EXPECT_EQ(small, kept);
  KestrumFree(small);
}

}  // namespace
