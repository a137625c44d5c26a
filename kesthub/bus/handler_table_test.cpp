/*
 * Checks what the default handler entries answer, the serialised element form of a handler table,
 * the reader that takes that form back, and the release path through entries 12 and 4.
 * NumberedTable gives the serialising and reading tests a distinct address per entry, so that a
 * mix-up shows. The release tests put a fake object into the registry under a fresh id, then look
 * at which entry was recorded and whether the id is still registered.
 */
#include "bus/handler_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bus/object_bus_test_support.h"
#include "bus/request_adapters.h"

namespace {

using bus_test::ErrorCodeOf;

TEST(HandlerTable, EveryDefaultEntryAnswersNotRegisteredWithItsRequestsReplyCode) {
  const HandlerTable table = DefaultHandlerTable();
  // The reply codes follow no single offset from the request codes, so each pair is written out:
  // 43009 gives 44010 (+1001), 43010 gives 44010 as well (+1000), and 43012 gives 44014 (+1002).
  struct Case {
    RequestHandler entry;
    uint32_t request;
    uint32_t reply;
  } cases[] = {
      {table.connect, 43008, 44009},         {table.queryClassInfo, 43002, 44003},
      {table.queryClassInfo, 43013, 44003},  {table.queryMembers, 43003, 44004},
      {table.queryInterface, 43004, 44005},  {table.forwardRelease, 43011, 44012},
      {table.queryMemberByName, 43005, 44006}, {table.queryMemberInfo, 43006, 44007},
      {table.queryMethodParameters, 43007, 44008}, {table.invoke, 43009, 44010},
      {table.invoke, 43010, 44010},          {table.queryStream, 43012, 44014},
  };
  for (const Case& c : cases) {
    const auto request = bus_test::RequestFor(c.request, 5);
    // Starts null, so that a reply found after the call must have been set by the entry. The block
    // then belongs to the test, which frees it.
    KestrumTaggedBlock* reply = nullptr;
    c.entry(bus_test::AsBlock(request), &reply);
    ASSERT_NE(reply, nullptr) << c.request;
    EXPECT_EQ(reply->code, c.reply) << c.request;
    EXPECT_EQ(ErrorCodeOf(reply), 0x120024u) << c.request;
    KestrumFree(reply);
  }
  // The two reference entries return a bool and so cannot stand in the array above. 43011 is also
  // the request of forwardRelease, with the same reply code 44012.
  for (auto [entry, request, replyCode] : {std::tuple{table.addReference, 43016u, 44016u},
                                           std::tuple{table.releaseReference, 43011u, 44012u}}) {
    const auto block = bus_test::RequestFor(request, 5);
    KestrumTaggedBlock* reply = nullptr;
    EXPECT_FALSE(entry(bus_test::AsBlock(block), &reply));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->code, replyCode);
    EXPECT_EQ(ErrorCodeOf(reply), 0x120024u);
    KestrumFree(reply);
  }
  // No reply pointer and no request: nothing to write, nothing thrown.
  table.invoke(nullptr, nullptr);
  table.detach();
  // Null and the default function both count as not set; a function of another kind, such as the
  // recording one, counts as set.
  EXPECT_FALSE(IsReferenceEntrySet(table.addReference));
  EXPECT_FALSE(IsReferenceEntrySet(nullptr));
  EXPECT_TRUE(IsReferenceEntrySet(&bus_test::RecordingReference<11>));
}

// Entry i gets the address 0x1000 + i, so a value read back names its entry: 0x100b is entry 11.
// The addresses are only compared and must not be called, since no function lies there.
HandlerTable NumberedTable() {
  HandlerTable table;
  for (int i = 0; i < kHandlerTableEntries; ++i) SetHandlerEntryAddress(table, i, 0x1000 + i);
  return table;
}

TEST(HandlerTable, SerialisedFormIs13FunctionElementsInEntryOrder) {
  TaggedBlockWriter writer(44002);
  SerializeHandlerTable(NumberedTable(), writer);
  ASSERT_EQ(writer.Size(), kBlockHeaderSize + kSerialisedHandlerTableBytes);
  // Each row is one element of 12 bytes: its length, its tag and the entry's address, 13 * 12 =
  // 156 bytes in all. The order is not that of the indexes: entry 11 (0x100b) comes after entry 3,
  // and entry 12 (0x100c) after entry 4.
  const uint32_t expected[][3] = {
      {12, 0x50a000b, 0x1000}, {12, 0x50b000b, 0x1001}, {12, 0x50c000b, 0x1002},
      {12, 0x50d000b, 0x1003}, {12, 0x51f000b, 0x100b}, {12, 0x50e000b, 0x1004},
      {12, 0x521000b, 0x100c}, {12, 0x50f000b, 0x1005}, {12, 0x510000b, 0x1006},
      {12, 0x511000b, 0x1007}, {12, 0x512000b, 0x1008}, {12, 0x51a000b, 0x1009},
      {12, 0x51e000b, 0x100a},
  };
  EXPECT_EQ(std::memcmp(writer.Data() + kBlockHeaderSize, expected, sizeof expected), 0);

  // A default table: 156 bytes after the header, the defaults' addresses.
  TaggedBlockWriter defaults(44002);
  // The filling function changes nothing, so the elements must carry the addresses that the table
  // starts with.
  SerializeHandlerTable([](HandlerTable&) {}, defaults);
  EXPECT_EQ(defaults.Size() - kBlockHeaderSize, 156u);
  EXPECT_EQ(LoadU32(defaults.Data() + kBlockHeaderSize + 8),
            reinterpret_cast<uintptr_t>(&DefaultRequestHandler));
  // Skips four elements to the address word of the fifth, 4 * 12 + 8 = 56. That is entry 11, a
  // reference entry, so it has the other default function.
  EXPECT_EQ(LoadU32(defaults.Data() + kBlockHeaderSize + 4 * 12 + 8),
            reinterpret_cast<uintptr_t>(&DefaultReferenceHandler));
}

TEST(HandlerTable, ReaderTakesElementsInAnyOrderAndKeepsWhatIsAbsent) {
  TaggedBlockWriter writer(43008);
  // Entry 12 is written before entry 0, so the reader has to go by tag and not by position.
  writer.AddFunctionPointer(0x521000b, 0x2012);
  writer.AddU32(KESTRUM_TAG_INTERFACE_ID, 77);  // not an entry: ignored
  writer.AddFunctionPointer(0x50a000b, 0x2000);
  // Numbered addresses beforehand let the loop below tell an entry left alone (0x1000 + i) from
  // one that was overwritten or reset to its default.
  HandlerTable table = NumberedTable();
  ReadHandlerTable(writer.Data(), table);
  EXPECT_EQ(HandlerEntryAddress(table, 0), 0x2000u);
  EXPECT_EQ(HandlerEntryAddress(table, 12), 0x2012u);
  for (int i = 1; i < 12; ++i) EXPECT_EQ(HandlerEntryAddress(table, i), 0x1000u + i) << i;

  TaggedBlockWriter round(43008);
  SerializeHandlerTable(NumberedTable(), round);
  // Starts from the defaults, so an entry that the reader missed would keep a default address and
  // fail the comparison.
  HandlerTable read = DefaultHandlerTable();
  ReadHandlerTable(round.Data(), read);
  for (int i = 0; i < kHandlerTableEntries; ++i) {
    EXPECT_EQ(HandlerEntryAddress(read, i), 0x1000u + i) << i;
  }
}

TEST(HandlerTable, ReaderRaisesCarriedErrorsAndRefusesBrokenBlocks) {
  TaggedBlockWriter carrying(43008);
  carrying.AddFunctionPointer(0x50a000b, 0x2000);
  AddErrorElement(carrying, MakeError(1, 2, 0x777).get());
  HandlerTable table = DefaultHandlerTable();
  try {
    ReadHandlerTable(carrying.Data(), table);
    // Reached only when the read returns normally; without it a reader that overlooked the error
    // element would pass.
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x777u);
  }

  // Every truncation of the size word and every bit flip of a serialised
  // table is read or refused, never read past its end.
  TaggedBlockWriter good(43008);
  SerializeHandlerTable(NumberedTable(), good);
  std::vector<uint8_t> bytes(good.Data(), good.Data() + good.Size());
  for (uint32_t size = 0; size < bytes.size(); ++size) {
    // A copy of exactly `size` bytes, instead of a shorter view of the whole, puts a read past the
    // cut outside the vector, where a memory checker can notice it.
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + size);
    HandlerTable t = DefaultHandlerTable();
    try {
      // Returning normally is accepted too, so no failure is added after the call; only the code
      // of a raised error is checked.
      ReadHandlerTable(TaggedBlockReader(cut.data(), cut.size()), t);
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), kErrorCorruptedPacket) << size;
    }
  }
  for (size_t bit = 0; bit < bytes.size() * 8; ++bit) {
    std::vector<uint8_t> flipped = bytes;
    // Byte bit / 8, bit bit % 8: number 19 flips 0x08 in byte 2. A flip inside an address word
    // still leaves a well-formed block, which is why a normal return passes here as well.
    flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    HandlerTable t = DefaultHandlerTable();
    try {
      ReadHandlerTable(TaggedBlockReader(flipped.data(), flipped.size()), t);
    } catch (const Common::Error& e) {
      EXPECT_TRUE(e.Code() == kErrorCorruptedPacket) << bit;
    }
  }
}

class ReleaseThroughTableTest : public testing::Test {
 protected:
  // The recorder is shared by the tests, and each of them expects exactly one call in it; calls
  // left from an earlier test would break that count.
  void SetUp() override { bus_test::Reset(); }
};

TEST_F(ReleaseThroughTableTest, Entry12ThatAnswersTrueUnregistersTheId) {
  auto registry = ObjectRegistry::Instance();
  uint32_t id = 0;
  KestrumAllocHandles(&id, 1);
  // `object` keeps the fake alive after the registry has let go of the id, so the table passed by
  // address below stays valid throughout the call.
  auto object = Processor::ResultRef<bus_test::FakeExported>::Adopt(
      new bus_test::FakeExported(bus_test::RecordingTable()));
  registry->Insert(id, bus_test::AsExportable(object.get()));
  const auto request = bus_test::RequestFor(43011, id);
  KestrumTaggedBlock* reply = nullptr;
  EXPECT_TRUE(ReleaseThroughHandlerTable(&object->table_, id, bus_test::AsBlock(request), &reply));
  EXPECT_TRUE(registry->Find(id).Empty());
  ASSERT_EQ(bus_test::TheRecorder().calls.size(), 1u);
  EXPECT_EQ(bus_test::TheRecorder().calls[0].entry, kEntryReleaseReference);
}

TEST_F(ReleaseThroughTableTest, ADefaultEntry12GoesToEntry4AndUnregistersNothing) {
  auto registry = ObjectRegistry::Instance();
  uint32_t id = 0;
  KestrumAllocHandles(&id, 1);
  HandlerTable table = bus_test::RecordingTable();
  // With the default in entry 12 that entry counts as not set, so the release has to go through
  // forwardRelease instead.
  table.releaseReference = &DefaultReferenceHandler;
  auto object =
      Processor::ResultRef<bus_test::FakeExported>::Adopt(new bus_test::FakeExported(table));
  registry->Insert(id, bus_test::AsExportable(object.get()));
  const auto request = bus_test::RequestFor(43011, id);
  EXPECT_FALSE(ReleaseThroughHandlerTable(&object->table_, id, bus_test::AsBlock(request), nullptr));
  EXPECT_FALSE(registry->Find(id).Empty());
  ASSERT_EQ(bus_test::TheRecorder().calls.size(), 1u);
  EXPECT_EQ(bus_test::TheRecorder().calls[0].entry, kEntryForwardRelease);
  // The release left the id registered, so the test removes it itself; the registry would
  // otherwise keep the entry after the test.
  EXPECT_TRUE(registry->Remove(id));
}

TEST_F(ReleaseThroughTableTest, ANullTableIsUnsupportedCallback) {
  try {
    // Id 1 was not registered here and the request is null, so the expected code shows that the
    // missing table is what decides.
    ReleaseThroughHandlerTable(nullptr, 1, nullptr, nullptr);
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), kErrorCallbackUnsupported);
  }
}

}  // namespace
