/*
 * Tests the block layout, the checked walk, the lookups, the copy and the mapping from tags to
 * handler table entries. Sound blocks are mostly built with the writer, while malformed ones are
 * spelled out as hex, because the writer keeps its sizes consistent. Hex words are little-endian
 * as they lie in memory, so 0c000000 is 12 and 01000403 is the tag 0x03040001.
 */
#include "boundary/tagged_block.h"

#include <gtest/gtest.h>

#include <cstring>

#include "boundary/block_test_util.h"
#include "boundary/tagged_block_writer.h"
#include "siblings/memhost/memhost.h"

// Defined in a module compiled as C; without C linkage here the names would be mangled and the
// link would fail.
extern "C" uint32_t KesthubCValueRecordSize(void);
extern "C" uint32_t KesthubCErrorTag(void);

namespace {

// A base tag with its low 8 bits clear, so that each test can OR in the wire type it needs.
constexpr uint32_t kBase = 0x03040000;

TEST(TaggedBlockLayout, PinnedSizesAndOffsets) {
  EXPECT_EQ(sizeof(KestrumTaggedBlock), 12u);
  EXPECT_EQ(sizeof(KestrumTaggedElement), 8u);
  // An 8-byte member may be aligned to 4 bytes inside a struct on i386, so the offset depends on
  // how the header declares the record. The C module's size is compared below because both
  // languages must agree on it.
  EXPECT_EQ(offsetof(KestrumValueRecord, value), 8u) << "not 4, as plain i386 would put it";
  EXPECT_EQ(KesthubCValueRecordSize(), 16u) << "as a C module sees it";
  EXPECT_EQ(KesthubCErrorTag(), 0x407000au);
}

TEST(TaggedBlockReader, NullBlockReadsAsEmpty) {
  TaggedBlockReader reader(nullptr);
  TaggedElementView e;
  EXPECT_TRUE(reader.IsNull());
  EXPECT_FALSE(reader.Next(e));
  EXPECT_EQ(reader.Fault(), BlockFault::kNone);
}

TEST(TaggedBlockReader, EmptyBlockHasNoElements) {
  // The smallest sound block: its size word is 12, the header alone, so the walk starts at its end
  // and stops without a fault.
  const Bytes block = FromHex("01000000 0c000000 00000000");
  TaggedBlockReader reader(block.data(), block.size());
  TaggedElementView e;
  EXPECT_FALSE(reader.Next(e));
  EXPECT_EQ(reader.Fault(), BlockFault::kNone);
  EXPECT_EQ(reader.Code(), 1u);
}

// Each malformed block, given exactly the bytes it holds, is refused with its
// fault; the walk never reads past them (the suite runs under ASan too).
TEST(TaggedBlockReader, MalformedBlocksAreRefused) {
  struct Case {
    const char* name;
    const char* hex;
    BlockFault fault;
  };
  // Each case passes the checks that come before the one it targets. In "u32 without its word" the
  // size 0x16 is 22, which leaves 10 bytes for an element of size 10; that fits, but its payload
  // is 2 bytes where 4 are needed. The last case has 29 bytes: 12 of header, a sound element of
  // 12, then 5 where a head needs 8.
  const Case cases[] = {
      {"header cut", "01000000 0c000000", BlockFault::kHeaderTruncated},
      {"size word below the header", "01000000 0b000000 00000000", BlockFault::kTotalSizeTooSmall},
      {"size word past the bytes", "01000000 18000000 00000000 0c000000",
       BlockFault::kTotalSizePastData},
      {"size word above the limit", "01000000 ffffffff 00000000", BlockFault::kTotalSizeTooLarge},
      {"element head cut", "01000000 10000000 00000000 08000000",
       BlockFault::kElementHeadTruncated},
      {"element size 0", "01000000 14000000 00000000 00000000 01000403",
       BlockFault::kElementTooSmall},
      {"element size 7", "01000000 14000000 00000000 07000000 09000403",
       BlockFault::kElementTooSmall},
      {"element past the end", "01000000 14000000 00000000 0c000000 09000403",
       BlockFault::kElementPastEnd},
      {"u32 without its word", "01000000 16000000 00000000 0a000000 01000403 0700",
       BlockFault::kPayloadTooShort},
      {"object reference of 4 bytes", "01000000 18000000 00000000 0c000000 06000801 05000000",
       BlockFault::kPayloadTooShort},
      {"bool without its byte", "01000000 14000000 00000000 08000000 08000403",
       BlockFault::kPayloadTooShort},
      {"narrow text without NUL", "01000000 17000000 00000000 0b000000 07000403 616263",
       BlockFault::kTextNotTerminated},
      {"UTF-16 text without NUL", "01000000 18000000 00000000 0c000000 04000403 61006200",
       BlockFault::kTextNotTerminated},
      {"UTF-16 text whose NUL is cut", "01000000 17000000 00000000 0b000000 04000403 610000",
       BlockFault::kTextNotTerminated},
      {"good element, then a bad one",
       "01000000 1d000000 00000000 0c000000 01000403 07000000 08000000 ff",
       BlockFault::kElementHeadTruncated},
  };
  for (const Case& c : cases) {
    const Bytes bytes = FromHex(c.hex);
    // An exact-size copy, so that ASan sees any read past the end.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
    std::memcpy(exact.get(), bytes.data(), bytes.size());
    TaggedBlockReader reader(exact.get(), bytes.size());
    TaggedElementView e;
    int elements = 0;
    while (reader.Next(e)) ++elements;
    EXPECT_EQ(reader.Fault(), c.fault) << c.name << ": " << BlockFaultName(reader.Fault());
    // Only the last case has a sound element before its fault, so one is the most a walk may
    // yield.
    EXPECT_LE(elements, 1) << c.name;
    TaggedElementView found;
    // Two of the bad elements, the one of size 7 and the one past the end, carry exactly this tag,
    // so a lookup that compared tags before checking sizes would find them.
    EXPECT_FALSE(TaggedBlock::Find(TaggedBlockReader(exact.get(), bytes.size()), kBase | 9, found))
        << c.name;
  }
}

TEST(TaggedBlock, FindTakesTheFirstExactTag) {
  TaggedBlockWriter w(1);
  w.AddULong(kBase, 1);
  w.AddULong(kBase | 0x10000, 2);
  w.AddULong(kBase | 0x10000, 3);
  TaggedElementView e;
  // AddULong ORs in wire type 1, so the tag to look for is the base with 1 added. Two elements
  // carry it, with values 2 and 3, and the first must win.
  ASSERT_TRUE(TaggedBlock::Find(w.Data(), kBase | 0x10001, e));
  EXPECT_EQ(e.PayloadU32(), 2u);
  // Same field but wire type 2: the whole tag is compared, not just its upper part.
  EXPECT_FALSE(TaggedBlock::Find(w.Data(), kBase | 0x10002, e));
  EXPECT_FALSE(TaggedBlock::Find(nullptr, kBase | 1, e));
}

TEST(TaggedBlock, FindObjectIdMasksInPlaceAtAnyOffset) {
  struct Case {
    const char* name;
    uint32_t tag;
  };
  for (const Case& c : {Case{"0x1080006", KESTRUM_TAG_OBJECT_REF},
                        Case{"0x2090006", KESTRUM_TAG_OBJECT_ID}}) {
    TaggedBlockWriter w(43006);
    w.AddNarrowText(kBase, "ab");  // puts the id at an odd offset
    // The text element takes 8 + 3 bytes, so this one starts at offset 23 and its id at 31. The
    // second id, added next, shows that the first match is used.
    w.AddObjectId(c.tag, 0xa0000005, 9);
    w.AddObjectId(c.tag, 0x80000006, 9);
    ObjectIdSlot slot = TaggedBlock::FindObjectId(w.MutableData(), w.Size());
    ASSERT_TRUE(slot.InBlock()) << c.name;
    EXPECT_EQ(slot.Get(), 0xa0000005u) << c.name;
    // 0xa0000005 & 0x1fffffff is 5: the top three bits go, and the high word 9 beside the id must
    // stay.
    slot.Mask();
    TaggedElementView e;
    ASSERT_TRUE(TaggedBlock::Find(w.Data(), c.tag, e));
    EXPECT_EQ(e.PayloadU32(), 5u) << c.name << ": written back into the block";
    EXPECT_EQ(e.PayloadU32(4), 9u);
  }
}

TEST(TaggedBlock, FindObjectIdWithoutIdSharesNothing) {
  TaggedBlockWriter w(43006);
  w.AddULong(kBase, 1);
  ObjectIdSlot none = TaggedBlock::FindObjectId(w.MutableData());
  EXPECT_FALSE(none.InBlock());
  EXPECT_EQ(none.Get(), 0u);
  none.Set(0xffffffff);  // a caller that writes its masked id back
  ObjectIdSlot later = TaggedBlock::FindObjectId(nullptr);
  EXPECT_EQ(later.Get(), 0u) << "the previous call's write is not seen";
  // The tag is that of an object reference but the element size is 0, so the walk refuses it
  // before the tag can match.
  const Bytes cut = FromHex("01000000 14000000 00000000 00000000 06000801");
  Bytes bad = cut;
  EXPECT_FALSE(TaggedBlock::FindObjectId(bad.data(), bad.size()).InBlock());
  EXPECT_EQ(bad, cut) << "a refused block is not written";
}

TEST(TaggedBlock, CopyIsTheWholeBlockInKestrumMemory) {
  TaggedBlockWriter w(44003);
  w.AddText("abc");
  KestrumTaggedBlock* copy = TaggedBlock::Copy(w.Data());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(Hex(reinterpret_cast<uint8_t*>(copy), copy->size), Hex(w.Data(), w.Size()));
  KestrumFree(copy);
  // The size word 5 is below the 12 bytes of a header, so the reader refuses the block and there
  // is nothing to copy.
  const Bytes bad = FromHex("01000000 05000000 00000000");
  EXPECT_EQ(TaggedBlock::Copy(bad.data()), nullptr);
  EXPECT_EQ(TaggedBlock::Copy(nullptr), nullptr);
}

TEST(TaggedBlock, HandlerTableEntries) {
  struct Case {
    uint32_t tag;
    int entry;
  };
  // Covers both ends of the consecutive run and of the separate tags. 0x513000b lies one step past
  // entry 8 and 0x520000b between entries 11 and 12, so neither may map; 0x50a0001 has the right
  // upper half but another wire type.
  const Case cases[] = {
      {0x50a000b, 0},  {0x50b000b, 1},  {0x510000b, 6},  {0x512000b, 8},  {0x51a000b, 9},
      {0x51e000b, 10}, {0x51f000b, 11}, {0x521000b, 12}, {0x513000b, -1}, {0x520000b, -1},
      {0x50a0001, -1}, {0x1080006, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HandlerTableEntryForTag(c.tag), c.entry) << std::hex << c.tag;
  }
}

}  // namespace
