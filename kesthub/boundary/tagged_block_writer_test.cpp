/*
 * Pins the byte layout that TaggedBlockWriter produces and checks that the block reader and
 * ValueRecordFromElement get the same values back. A block is a 12-byte header (code, total size,
 * one more word) followed by elements, each with its own size, a tag whose low half carries the
 * wire type, and a payload. The later tests cover the buffer behind the block: inline storage, the
 * move to the heap, a large buffer kept per thread, reserving, truncating and the size limit.
 * Expected bytes are little-endian hex, spaced only for reading.
 */
#include "boundary/tagged_block_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "boundary/block_test_util.h"
#include "boundary/value_record.h"
#include "core/error.h"
#include "siblings/memhost/memhost.h"

namespace {

// The low half is left 0 so that an Add call can put its wire type there: AddULong turns this into
// 0x03040001, which lies in the block as 01 00 04 03.
constexpr uint32_t kBase = 0x03040000;  // group 3, field 4, wire type 0

// Dumps Size() bytes, the total held in the header, so room made by Grow does not show until
// SetSize has counted it.
std::string BlockHex(const TaggedBlockWriter& w) { return Hex(w.Data(), w.Size()); }
std::string ElementsHex(const TaggedBlockWriter& w) {
  return Hex(w.Data() + kBlockHeaderSize, w.Size() - kBlockHeaderSize);
}

// The code 44002 is 0xabe2, stored low byte first as e2 ab 00 00. The size word counts the header
// itself, so an empty block says 12, not 0.
TEST(TaggedBlockWriter, StartsAsTheBareHeader) {
  TaggedBlockWriter w(44002);
  EXPECT_EQ(BlockHex(w), Unspaced("e2ab0000 0c000000 00000000"));
  EXPECT_EQ(w.Length(), 12u);
}

// One row per wire type: the bytes the writer makes, and the value record
// that ValueRecordFromElement reads back from them.
struct Golden {
  const char* name;
  std::function<void(TaggedBlockWriter&)> write;
  // Starts with the element's own size, which includes its 8 bytes of size and tag: "abc" as
  // UTF-16 is 8 + 6 + 2 for the terminator, 16 or 0x10.
  const char* element;
  uint32_t kind;
  // Runs before the record is released, so it may follow the record's pointers but must not keep
  // them.
  std::function<void(const KestrumValueRecord&)> check;
};

TEST(TaggedBlockWriter, GoldenElementPerWireType) {
  const uint8_t three[] = {1, 2, 3};
  const uint8_t form[] = {0x01};
  const Golden rows[] = {
      {"0 base tag", [](auto& w) { w.AddElement(kBase, nullptr, 0); }, "08000000 00000403",
       KestrumValueEmpty, [](auto&) {}},
      {"1 u32", [](auto& w) { w.AddULong(kBase, 7); }, "0c000000 01000403 07000000",
       KestrumValueULong, [](auto& r) { EXPECT_EQ(r.value.asULong, 7u); }},
      {"2 date", [](auto& w) { w.AddDate(kBase, 1.5); }, "10000000 02000403 000000000000f83f",
       KestrumValueDate, [](auto& r) { EXPECT_EQ(r.value.asDouble, 1.5); }},
      {"3 double", [](auto& w) { w.AddDouble(kBase, -2.0); },
       "10000000 03000403 00000000000000c0", KestrumValueDouble,
       [](auto& r) { EXPECT_EQ(r.value.asDouble, -2.0); }},
      {"4 UTF-16 text", [](auto& w) { w.AddWideText(kBase, u"abc"); },
       "10000000 04000403 6100620063000000", KestrumValueWideText,
       [](auto& r) { EXPECT_EQ(std::u16string(r.value.text), u"abc"); }},
      {"4 empty UTF-16 text", [](auto& w) { w.AddWideText(kBase, u""); }, "0a000000 04000403 0000",
       KestrumValueWideText, [](auto& r) { EXPECT_EQ(std::u16string(r.value.text), u""); }},
      {"5 signed 64-bit", [](auto& w) { w.AddLong64(kBase, -2); },
       "10000000 05000403 feffffffffffffff", KestrumValueLong64,
       [](auto& r) { EXPECT_EQ(r.value.asLong64, -2); }},
      {"6 object reference", [](auto& w) { w.AddObjectId(kBase, 0x80000005, 0xa1522d26); },
       "10000000 06000403 05000080 262d52a1", KestrumValueObjectId,
       [](auto& r) {
         EXPECT_EQ(r.value.objectId.id, 0x80000005u);
         EXPECT_EQ(r.value.objectId.high, 0xa1522d26u);
       }},
      {"7 narrow text", [](auto& w) { w.AddNarrowText(kBase, "abc"); },
       "0c000000 07000403 61626300", KestrumValueIdentifier,
       [](auto& r) { EXPECT_STREQ(r.value.identifier, "abc"); }},
      {"7 null narrow text", [](auto& w) { w.AddNarrowText(kBase, nullptr); },
       "09000000 07000403 00", KestrumValueIdentifier,
       [](auto& r) { EXPECT_STREQ(r.value.identifier, ""); }},
      {"8 bool", [](auto& w) { w.AddBool(kBase, true); }, "09000000 08000403 01",
       KestrumValueBool, [](auto& r) { EXPECT_EQ(r.value.asBool, 1); }},
      {"9 flag", [](auto& w) { w.AddFlag(kBase); }, "08000000 09000403", KestrumValueEmpty,
       [](auto&) {}},
      {"10 binary", [&](auto& w) { w.AddBinary(kBase, three, 3); }, "0b000000 0a000403 010203",
       KestrumValueBinary,
       [](auto& r) {
         // The count has to be asserted first: a shorter copy would make the Hex call below read
         // past its end.
         ASSERT_EQ(r.value.bytes.count, 3u);
         EXPECT_EQ(Hex(static_cast<const uint8_t*>(r.value.bytes.data), 3), "010203");
       }},
      {"11 function pointer", [](auto& w) { w.AddFunctionPointer(0x50b000b, 0x12345678); },
       "0c000000 0b00 0b05 78563412", KestrumValueEmpty, [](auto&) {}},
      {"12 error data", [&](auto& w) { w.AddErrorData(kBase, form, 1); }, "09000000 0c000403 01",
       KestrumValueErrorData, [](auto& r) { EXPECT_EQ(r.value.bytes.count, 1u); }},
      {"13 empty marker", [](auto& w) { w.AddEmpty(kBase); }, "08000000 0d000403",
       KestrumValueEmpty, [](auto&) {}},
      {"14 unsigned 64-bit", [](auto& w) { w.AddULong64(kBase, 0x0102030405060708ull); },
       "10000000 0e000403 0807060504030201", KestrumValueULong64,
       [](auto& r) { EXPECT_EQ(r.value.asULong64, 0x0102030405060708ull); }},
      {"15 signed 32-bit", [](auto& w) { w.AddLong(kBase, 7); }, "0c000000 0f000403 07000000",
       KestrumValueLong, [](auto& r) { EXPECT_EQ(r.value.asLong, 7); }},
      {"15 negative", [](auto& w) { w.AddLong(kBase, -1); }, "0c000000 0f000403 ffffffff",
       KestrumValueLong, [](auto& r) { EXPECT_EQ(r.value.asLong, -1); }},
  };
  for (const Golden& row : rows) {
    SCOPED_TRACE(row.name);
    TaggedBlockWriter w(43009);
    row.write(w);
    EXPECT_EQ(ElementsHex(w), Unspaced(row.element));
    EXPECT_EQ(w.Size(), w.Length()) << "the total size follows the bytes written";

    // The reader gets the writer's own memory, so the writer must stay alive and unchanged while
    // elements are being read.
    TaggedBlockReader reader(w.Data(), w.Size());
    TaggedElementView e;
    ASSERT_TRUE(reader.Next(e));
    ValueRecord r = ValueRecordFromElement(e);
    EXPECT_EQ(r.kind, row.kind);
    EXPECT_EQ(r.unused, 0u);
    row.check(r);
    // Text and binary records own a heap copy, and only this call gives it back. For the other
    // kinds it just resets the record.
    ValueRecord::Release(r);
    // Next answers false both at the end and on a malformed element, so Fault() is what shows that
    // the walk stopped because the block was used up.
    EXPECT_FALSE(reader.Next(e));
    EXPECT_EQ(reader.Fault(), BlockFault::kNone);
  }
}

// The block size 0x24 is 36: the header and two 12-byte elements. Both records hold plain numbers,
// so neither needs a Release.
TEST(TaggedBlockWriter, WireTypeOneAndFifteenReadDifferently) {
  // The same payload 7: kind 15 (ulong) for wire type 1, kind 0 (long) for 15.
  const Bytes block = FromHex("01000000 24000000 00000000 0c000000 01000403 07000000"
                              "0c000000 0f000403 07000000");
  TaggedBlockReader reader(block.data(), block.size());
  TaggedElementView e;
  ASSERT_TRUE(reader.Next(e));
  EXPECT_EQ(ValueRecordFromElement(e).kind, uint32_t{KestrumValueULong});
  ASSERT_TRUE(reader.Next(e));
  ValueRecord r = ValueRecordFromElement(e);
  EXPECT_EQ(r.kind, uint32_t{KestrumValueLong});
  EXPECT_EQ(r.value.asLong, 7);
}

// Since sizes are not rounded up, an element can start at an odd offset. Code that reads payloads
// must copy bytes or load them bytewise instead of casting to a wider type.
TEST(TaggedBlockWriter, ElementsAreNotPadded) {
  TaggedBlockWriter w(1);
  w.AddNarrowText(kBase, "ab");  // 11 bytes: the next element starts at 23
  w.AddULong(kBase, 0xdeadbeef);
  EXPECT_EQ(ElementsHex(w), Unspaced("0b000000 07000403 616200 0c000000 01000403 efbeadde"));
  TaggedBlockReader reader(w.Data(), w.Size());
  TaggedElementView e;
  ASSERT_TRUE(reader.Next(e));
  ASSERT_TRUE(reader.Next(e));
  EXPECT_EQ(e.offset, 23u);
  EXPECT_EQ(ValueRecordFromElement(e).value.asULong, 0xdeadbeefu);
}

// The count element is written only when the count is not 1. Three references give 12 + 16 + 12 =
// 40 bytes (0x28), while a single one stops at 28 (0x1c).
TEST(TaggedBlockWriter, ReferenceCountingRequests) {
  struct Case {
    const char* name;
    TaggedBlockWriter (*make)();
    const char* hex;
  };
  const Case cases[] = {
      {"AddReference", [] { return MakeAddReferenceRequest(0x80000007); },
       "08a80000 1c000000 00000000 10000000 06000801 07000080 00000000"},
      {"ReleaseReference, count 1",
       [] { return MakeReleaseReferenceRequest({0x80000007, 0x1234}, 1); },
       "03a80000 1c000000 00000000 10000000 06000801 07000080 34120000"},
      {"ReleaseReference, count 3",
       [] { return MakeReleaseReferenceRequest({0x80000007, 0x1234}, 3); },
       "03a80000 28000000 00000000 10000000 06000801 07000080 34120000"
       "0c000000 01000e09 03000000"},
  };
  for (const Case& c : cases) {
    TaggedBlockWriter w = c.make();
    EXPECT_EQ(BlockHex(w), Unspaced(c.hex)) << c.name;
  }
}

// Neither the empty nor the null text leaves a trace: the object name follows directly after the
// 11 bytes of "ab".
TEST(TaggedBlockWriter, NamedTextElements) {
  TaggedBlockWriter w(1);
  w.AddText("ab");
  w.AddTextIfNotEmpty("");
  w.AddTextIfNotEmpty(nullptr);
  w.AddObjectName("x");
  EXPECT_EQ(ElementsHex(w), Unspaced("0b000000 07000208 616200 0a000000 07000207 7800"));
}

TEST(TaggedBlockWriter, GrowLeavesTheHeaderToTheCaller) {
  TaggedBlockWriter w(1);
  // Grow appends zeroed bytes and answers where they start. Length() moves to 24 at once, while
  // the header's size word still says 12.
  uint8_t* at = w.Grow(12);
  EXPECT_EQ(w.Size(), 12u);
  EXPECT_EQ(w.Length(), 24u);
  EXPECT_EQ(Hex(at, 12), std::string(24, '0'));
  StoreU32(at, 12);
  StoreU32(at + 4, kBase | KestrumWireU32);
  StoreU32(at + 8, 5);
  // Without this call the header would leave out the 12 bytes filled in by hand, and a reader
  // would stop before them. The flag added next shows that appending carries on after them.
  w.SetSize(24);
  w.AddFlag(kBase);
  EXPECT_EQ(ElementsHex(w), Unspaced("0c000000 01000403 05000000 08000000 09000403"));
}

TEST(TaggedBlockWriter, SmallBlocksStayInline) {
  // A request of four scalar elements and one text fits the inline buffer.
  TaggedBlockWriter w(43010);
  // With the header, these five elements come to 12 + 16 + 12 + 12 + 16 + 27 = 95 bytes. The loop
  // further down then adds 12-byte elements for as long as the next one still fits inline.
  w.AddObjectRef(0x80000001, 0);
  w.AddU32(KESTRUM_TAG_INTERFACE_ID, 0x2253ff6c);
  w.AddLong(kBase, -5);
  w.AddULong64(kBase, 9);
  w.AddObjectName("Kestrum.Enumerator");
  EXPECT_FALSE(w.OnHeap());
  while (w.Size() + 12 <= kWriterInlineCapacity) w.AddULong(kBase, 1);
  EXPECT_FALSE(w.OnHeap()) << "exactly " << kWriterInlineCapacity << " bytes fit";
}

TEST(TaggedBlockWriter, LargeBlocksMoveToTheHeapIntact) {
  TaggedBlockWriter w(2);
  for (uint32_t i = 0; i < 200; ++i) w.AddULong(kBase, i);
  EXPECT_TRUE(w.OnHeap());
  // That is 2412 bytes, so the elements written before the move to the heap had to be copied
  // across. Reading the values 0 to 199 back in order proves that none was lost.
  ASSERT_EQ(w.Size(), 12u + 200 * 12);
  // The heap buffer goes to the new writer, and the source falls back to a bare 12-byte header
  // instead of pointing at memory it no longer owns.
  TaggedBlockWriter moved(std::move(w));
  EXPECT_EQ(w.Size(), 12u) << "the source is left as a fresh block";
  TaggedBlockReader reader(moved.Data(), moved.Size());
  TaggedElementView e;
  for (uint32_t i = 0; i < 200; ++i) {
    ASSERT_TRUE(reader.Next(e));
    ASSERT_EQ(e.PayloadU32(), i);
  }
  EXPECT_FALSE(reader.Next(e));
}

// A large buffer let go of is taken by the thread's next large block: what
// the earlier block left in it must not show, and two writers alive at
// once must not share it.
TEST(TaggedBlockWriter, ReusedLargeBuffersCarryNothingOver) {
  // Builds a block of 208-byte elements (8 + 200), so 400 of them take about 81 KiB. The fill byte
  // differs between blocks to make leftovers visible.
  auto build = [](uint32_t code, uint32_t elements, uint8_t fill) {
    TaggedBlockWriter w(code);
    std::string payload(200, static_cast<char>(fill));
    for (uint32_t i = 0; i < elements; ++i) w.AddBinary(kBase, payload.data(), payload.size());
    // Grow promises zeroes even when the buffer held another block before. The 64 bytes are
    // checked here because SetSize is not called, which keeps them out of BlockHex.
    uint8_t* zeroed = w.Grow(64);
    EXPECT_EQ(Hex(zeroed, 64), std::string(128, '0'));
    return w;
  };
  // The temporary writer is gone at the end of this statement, so its buffer is free again before
  // the next block is built.
  const std::string expectedSmall = BlockHex(build(3, 400, 0x11));
  { TaggedBlockWriter big = build(4, 2000, 0xee); }  // about 400 KiB, kept
  TaggedBlockWriter first = build(3, 400, 0x11);
  TaggedBlockWriter second = build(3, 400, 0x11);
  EXPECT_EQ(BlockHex(first), expectedSmall);
  EXPECT_EQ(BlockHex(second), expectedSmall);
  // Both writers are still alive here. Handing the kept buffer to the second one as well would let
  // it overwrite the first.
  EXPECT_NE(first.Data(), second.Data());
}

// A block past its inline room but far below the kept sizes leaves the
// thread's kept buffer alone: touching it registers a destructor with the
// thread, and a library whose thread holds one cannot be unloaded (the
// default table's storage block, on the loading thread, is such a block).
TEST(TaggedBlockWriter, SmallGrowthsLeaveTheKeptBufferAlone) {
  // A new thread starts with no kept buffer, so blocks from other tests cannot affect which
  // address is handed out.
  std::thread([] {
    const std::string payload(200, 'x');
    const uint8_t* kept = nullptr;
    {
      TaggedBlockWriter big(4);
      for (int i = 0; i < 2000; ++i) big.AddBinary(kBase, payload.data(), payload.size());
      // The address is only compared after big is gone, never read through.
      kept = big.Data();
    }
    {
      TaggedBlockWriter small(5);
      // Two 208-byte elements and the header make 428 bytes, enough to leave the inline buffer.
      // The kept buffer is free at this point, so small would show its address if it had taken it.
      small.AddBinary(kBase, payload.data(), payload.size());
      small.AddBinary(kBase, payload.data(), payload.size());
      ASSERT_TRUE(small.OnHeap());
      EXPECT_NE(small.Data(), kept);
    }
    TaggedBlockWriter again(6);
    for (int i = 0; i < 400; ++i) again.AddBinary(kBase, payload.data(), payload.size());
    // Getting the same address back shows both that big's buffer was kept and that releasing small
    // did not replace it.
    EXPECT_EQ(again.Data(), kept);
  }).join();
}

// Reserving writes nothing and keeps what was written; the room it made
// takes the elements that follow without moving the buffer again.
TEST(TaggedBlockWriter, ReserveGrowsOnceAndWritesNothing) {
  struct Case {
    uint32_t before;  // elements written first
    size_t room;
    bool heap;  // on the heap after the reserve
  };
  // The rows cover no room at all, room that still fits inline (12 + 36 + 100 = 148 bytes), and
  // room that needs the heap with few or many elements already written.
  const Case cases[] = {
      {0, 0, false}, {3, 100, false}, {0, 4096, true}, {5, 4096, true}, {30, 100, true},
  };
  for (const Case& c : cases) {
    TaggedBlockWriter plain(7);
    TaggedBlockWriter reserved(7);
    for (uint32_t i = 0; i < c.before; ++i) {
      plain.AddULong(kBase, i);
      reserved.AddULong(kBase, i);
    }
    reserved.Reserve(c.room);
    EXPECT_EQ(BlockHex(reserved), BlockHex(plain)) << c.before << " " << c.room;
    EXPECT_EQ(reserved.OnHeap(), c.heap) << c.before << " " << c.room;
    const uint8_t* at = reserved.Data();
    // Adds as many 12-byte elements as the reserved room holds: 8 for 100 bytes, 341 for 4096,
    // none for 0. One more could move the buffer and break the address check below.
    for (uint32_t i = 0; (i + 1) * 12 <= c.room; ++i) {
      plain.AddULong(kBase, i);
      reserved.AddULong(kBase, i);
    }
    EXPECT_EQ(reserved.Data(), at) << c.before << " " << c.room;
    EXPECT_EQ(BlockHex(reserved), BlockHex(plain)) << c.before << " " << c.room;
  }
  TaggedBlockWriter w(1);
  // The room comes on top of the 12 header bytes, so asking for the whole maximum already goes
  // past it. The failed call must leave the block as it was.
  EXPECT_THROW(w.Reserve(size_t{kMaxBlockSize}), Common::Error);
  EXPECT_EQ(w.Size(), 12u);
}

TEST(TaggedBlockWriter, CopyOutIsAKestrumAllocBlock) {
  TaggedBlockWriter w(44005);
  w.AddObjectRef(3, 4);
  // The copy belongs to the caller, does not depend on the writer and has to be given back with
  // KestrumFree.
  KestrumTaggedBlock* copy = w.CopyOut();
  EXPECT_EQ(Hex(reinterpret_cast<const uint8_t*>(copy), copy->size), BlockHex(w));
  KestrumFree(copy);
}

TEST(TaggedBlockWriter, TruncateKeepsTheHeaderWords) {
  TaggedBlockWriter w(44010);
  // The third header word sits at offset 8. It must survive as 77 (0x4d), while the size word goes
  // from 24 back to 12.
  StoreU32(w.MutableData() + 8, 77);
  w.AddULong(kBase, 1);
  w.Truncate(kBlockHeaderSize);
  EXPECT_EQ(BlockHex(w), Unspaced("eaab0000 0c000000 4d000000"));
}

TEST(TaggedBlockWriter, OversizedElementRaisesInsteadOfWrapping) {
  TaggedBlockWriter w(1);
  const uint8_t byte = 0;
  try {
    // Only one byte stands behind this pointer, so the writer has to refuse the length before it
    // copies anything.
    w.AddBinary(kBase, &byte, size_t{kMaxBlockSize});
    FAIL() << "no error";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), kErrorCodeOutOfMemory);
  }
  EXPECT_EQ(w.Size(), 12u);
}

}  // namespace
