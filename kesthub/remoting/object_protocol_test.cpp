// The protocol's numbers and writers: the entry-to-slot map, the
// supported-command list, value elements by kind, the block-check rule.
#include "remoting/object_protocol.h"

#include <gtest/gtest.h>

#include <string>

#include "boundary/block_test_util.h"
#include "boundary/value_record.h"
#include "remoting/block_check.h"
#include "remoting/element_writers.h"
#include "remoting/remoting_test_support.h"

namespace Processor::Protocol {
namespace {

using Processor::testing::Words;

// Skips the 12-byte block header, so that expectations list elements only.
std::string ElementsOf(const TaggedBlockWriter& writer) {
  return Hex(writer.Data() + 12, writer.Size() - 12);
}

// Spells the map out a second time by number, so a reordered slot or table entry fails here. The
// irregular rows are 4 to 13, 11 to 4 and 12 to 3.
TEST(ObjectProtocol, EachHandlerEntryReachesItsSlot) {
  const int expected[13][2] = {{0, kNoSlot}, {1, 0}, {2, 1},  {3, 2},  {4, 13}, {5, 5}, {6, 6},
                               {7, 7},       {8, 8}, {9, 9}, {10, 10}, {11, 4}, {12, 3}};
  for (const auto& row : expected) EXPECT_EQ(SlotForEntry(row[0]), row[1]) << row[0];
  // One past the last entry and a negative one must both miss the array.
  EXPECT_EQ(SlotForEntry(13), kNoSlot);
  EXPECT_EQ(SlotForEntry(-1), kNoSlot);
}

TEST(ObjectProtocol, ValueElementsAreToldByTheirUpperHalfExactly) {
  EXPECT_TRUE(IsValueElement(0x306000f, kArgumentBase));
  EXPECT_TRUE(IsValueElement(0x3060009, kArgumentBase));
  EXPECT_FALSE(IsValueElement(0x3020007, kArgumentBase));  // a parameter name
  // A test of bits instead of equality would accept this one, because 0x07060000 contains every
  // bit of 0x03060000.
  EXPECT_FALSE(IsValueElement(0x7060001, kArgumentBase));  // a wider group
  EXPECT_FALSE(IsValueElement(0x6060001, kArgumentBase));
  EXPECT_TRUE(IsValueElement(0x6060001, kResultBase));
  EXPECT_FALSE(IsValueElement(0x306000f, kResultBase));
}

// The order is part of what is checked, hence the literal codes: 43016 comes before 43011, and
// 43008 leads.
TEST(ObjectProtocol, TheSupportedCommandListIsWrittenInItsOrder) {
  TaggedBlockWriter writer(43008);
  AddSupportedCommands(writer);
  std::string expected;
  for (uint32_t code : {43008u, 43001u, 43002u, 43003u, 43004u, 43005u, 43006u, 43007u, 43009u,
                        43010u, 43016u, 43011u, 43012u, 43013u, 43015u}) {
    // Words puts a 12-byte header in front, which is 24 hex digits; cutting them leaves the bare
    // element.
    expected += Hex(Words(0).Word(0x71b0001, code).Bytes()).substr(24);
  }
  EXPECT_EQ(ElementsOf(writer), expected);
  CommandFlags flags = CommandFlags::None();
  ReadSupportedCommands(TaggedBlockReader(writer.Data()), flags);
  for (uint32_t code = 43001; code <= 43017; ++code) {
    // 43014 and 43017 lie inside the flagged range but are not in the list, so their flags must
    // stay clear.
    const bool listed = code != 43014 && code != 43017;
    EXPECT_EQ(flags.Accepts(code), listed) << code;
  }
}

TEST(ObjectProtocol, ACommandListClearsTheFlagsAndIgnoresUnknownCodes) {
  CommandFlags flags = CommandFlags::All();
  // 43018 is one past the last flagged code. It sets no bit, yet its presence counts as a list and
  // clears the rest.
  ReadSupportedCommands(TaggedBlockReader(Words(44002).Word(0x71b0001, 43018).Block()), flags);
  EXPECT_EQ(flags.Bits(), 0u);
  flags = CommandFlags::All();
  // A block with an object reference but no list element must leave the flags as they were.
  ReadSupportedCommands(TaggedBlockReader(Words(44002).Ref(1, 2).Block()), flags);
  EXPECT_EQ(flags.Bits(), CommandFlags::All().Bits());
  EXPECT_TRUE(CommandFlags::WithoutList().Accepts(43011));
  EXPECT_TRUE(CommandFlags::WithoutList().Accepts(43013));
  EXPECT_FALSE(CommandFlags::WithoutList().Accepts(43012));
  // An element that announces 7 bytes is shorter than its own 8-byte head, so the block is
  // refused.
  EXPECT_THROW(ReadSupportedCommands(TaggedBlockReader(Words(44002).U32(7).U32(0).Block()), flags),
               Common::Error);
}

// Each expected string is the element's size, its tag and its payload, all little-endian. For the
// long -2 that is 8 + 4 = 12 bytes (0c000000), tag 0x0306000f and feffffff. The text "ab" takes 4
// bytes plus a 2-byte terminator, so its size is 14 (0e).
TEST(ObjectProtocol, AddValueWritesEachKindUnderItsWireType) {
  const char16_t text[] = u"ab";
  const uint8_t bytes[] = {1, 2, 3};
  struct Case {
    const char* name;
    ValueRecord record;
    std::string hex;  // the element; empty: nothing written
  };
  const Case cases[] = {
      {"long", ValueRecord::MakeLong(-2), "0c0000000f000603feffffff"},
      {"ulong goes as 15", ValueRecord::MakeULong(7), "0c0000000f00060307000000"},
      {"date", ValueRecord::MakeDate(1.0), "10000000020006030000000000 00f03f"},
      {"double", ValueRecord::MakeDouble(2.0), "1000000003000603 0000000000000040"},
      {"text", ValueRecord::MakeString(text), "0e00000004000603 610062000000"},
      {"long64", ValueRecord::MakeLong64(1, 2), "1000000005000603 0100000002000000"},
      {"object id", ValueRecord::MakeObjectId({0x80000005, 9}), "1000000006000603 0500008009000000"},
      {"identifier", ValueRecord::MakeIdentifier("id"), "0b00000007000603 696400"},
      {"bool", ValueRecord::MakeBool(1), "0900000008000603 01"},
      {"empty is the flag", ValueRecord::MakeEmpty(), "0800000009000603"},
      {"binary", ValueRecord::MakeBinary(bytes, 3), "0b0000000a000603 010203"},
      {"error data", ValueRecord::MakeErrorData(bytes, 3), "0b0000000c000603 010203"},
      {"ulong64", ValueRecord::MakeULong64(3, 4), "100000000e000603 0300000004000000"},
  };
  // The case is copied because Release needs a record it may change.
  for (Case c : cases) {
    TaggedBlockWriter writer(0);
    AddValue(writer, c.record, kArgumentBase);
    EXPECT_EQ(ElementsOf(writer), Unspaced(c.hex)) << c.name;
    ValueRecord::Release(c.record);
  }
  for (uint32_t kind : {9u, 11u, 12u, 16u}) {
    KestrumValueRecord record{};
    record.kind = kind;
    TaggedBlockWriter writer(0);
    AddValue(writer, record, kArgumentBase);
    // Twelve bytes are the header alone: these kinds add no element and raise no error.
    EXPECT_EQ(writer.Size(), 12u) << kind;
  }
  // Bytes announced without a buffer are refused.
  KestrumValueRecord lying{};
  lying.kind = KestrumValueBinary;
  lying.value.bytes.count = 100;
  // The record was zeroed, so its count says 100 while its data pointer is null.
  TaggedBlockWriter writer(0);
  EXPECT_THROW(AddValue(writer, lying, kArgumentBase), Common::Error);
}

// The member object is written as a pair whose second word is zero, giving 8 + 8 = 16 bytes. The
// names are narrow text with a terminating NUL, so "Go" makes 8 + 3 = 11 bytes and "P" makes 10.
TEST(ObjectProtocol, MemberAndParameterWritersMatchTheirElements) {
  TaggedBlockWriter writer(0);
  AddMemberObject(writer, 0x80000003);
  AddMemberName(writer, "Go");
  AddParameterName(writer, "P");
  EXPECT_EQ(ElementsOf(writer),
            Unspaced("10000000 06000902 03000080 00000000 0b000000 07000202 476f00"
                     " 0a000000 07000203 5000"));
}

TEST(BlockCheck, OffsetsAndLengthsAreComparedWithoutWrapping) {
  EXPECT_TRUE(FitsWithin(0, 10, 10));
  // An empty range that starts exactly at the end still fits.
  EXPECT_TRUE(FitsWithin(10, 0, 10));
  EXPECT_FALSE(FitsWithin(11, 0, 10));
  // Starting at 4, only 6 bytes remain of 10.
  EXPECT_FALSE(FitsWithin(4, 7, 10));
  EXPECT_FALSE(FitsWithin(8, 0xfffffffc, 10));  // 8 + length wraps to 4
  EXPECT_THROW(RequireWithin(8, 0xfffffffc, 10), Common::Error);
}

TEST(BlockCheck, EveryElementIsCheckedBeforeAnyIsActedOn) {
  // A sound first element does not hide a fault behind it.
  const Words bad = Words(43011).Ref(1, 2).U32(9).U32(0x2010001).U32(0);
  try {
    CheckElements(bad.Block());
    FAIL();
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), 0x120018u);
  }
  const Words request = Words(43011).Ref(1, 2).Word(0x90e0001, 3);
  const CheckedBlock sound = CheckElements(request.Block());
  int seen = 0;
  sound.Walk([&](const TaggedElementView&) { ++seen; });
  EXPECT_EQ(seen, 2);
  Words fixed(43013);
  // Three words after the 12-byte header make 24 bytes, 4 short of the 28 asked for; the fourth
  // word added below completes the layout.
  fixed.U32(1).U32(2).U32(3);
  EXPECT_THROW(RequireFixedLayout(TaggedBlockReader(fixed.Block()), 28), Common::Error);
  fixed.U32(4);
  EXPECT_NE(RequireFixedLayout(TaggedBlockReader(fixed.Block()), 28), nullptr);
}

}  // namespace
}  // namespace Processor::Protocol
