/*
 * Checks the block readers against blocks built with TaggedBlockWriter, one hand-written malformed
 * block and a damaged sample. The first tests pin down which element wins, what an absent element
 * leaves alone and which error code is raised. The Mangled fixture then sends every truncation and
 * every single-bit flip of Sample() through RunAll, where a reader may answer or throw
 * Common::Error but do nothing else.
 */
#include "boundary/block_readers.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "boundary/block_test_util.h"
#include "boundary/tagged_block_writer.h"
#include "boundary/value_record.h"

namespace {

// Group 3, field 4 with the wire bits clear: the readers under test act on no tag with this base,
// so such elements serve as filler.
constexpr uint32_t kBase = 0x03040000;

// A handler table as the readers see one: 13 entry words.
struct TestTable {
  std::array<uint32_t, kHandlerTableEntries> entry{};
};

// The reader templates find this overload through the namespace of TestTable, by
// argument-dependent lookup when they are instantiated. A negative index marks a tag that names no
// entry.
void ReadHandlerTableField(const TaggedElementView& e, TestTable& table) {
  const int index = HandlerTableEntryForTag(e.tag);
  if (index >= 0) table.entry[static_cast<size_t>(index)] = e.PayloadU32();
}

ErrorRecordRef SomeError() { return MakeError(0x1, 0x2, 0x120023); }

// Returns 0 when nothing is thrown; an exception other than Common::Error escapes and fails the
// test.
uint32_t CodeOf(void (*read)(const void*), const void* block) {
  try {
    read(block);
  } catch (const Common::Error& e) {
    return e.Code();
  }
  return 0;
}

TEST(ReadReferenceRequest, FixedRequests) {
  struct Case {
    const char* name;
    TaggedBlockWriter (*make)();
    KestrumObjectRef ref;
    uint32_t count;
  };
  const Case cases[] = {
      {"AddReference", [] { return MakeAddReferenceRequest(0x80000009); }, {0x80000009, 0}, 1},
      {"ReleaseReference, count 1", [] { return MakeReleaseReferenceRequest({5, 6}, 1); }, {5, 6},
       1},
      {"ReleaseReference, count 3", [] { return MakeReleaseReferenceRequest({5, 6}, 3); }, {5, 6},
       3},
  };
  for (const Case& c : cases) {
    TaggedBlockWriter w = c.make();
    KestrumObjectRef ref{0, 0};
    // The reader writes count only when the element 0x90e0001 is present, and a release of 1
    // leaves it out, so this preset supplies the 1.
    uint32_t count = 1;
    ReadReferenceRequest(w.Data(), ref, count);
    EXPECT_EQ(ref.id, c.ref.id) << c.name;
    EXPECT_EQ(ref.high, c.ref.high) << c.name;
    EXPECT_EQ(count, c.count) << c.name;
  }
}

TEST(ReadReferenceRequest, LaterIdElementWinsWithHighWordZero) {
  TaggedBlockWriter w(KESTRUM_REQUEST_RELEASE_REFERENCE);
  w.AddObjectRef(1, 2);
  // The high word 8 must be read as 0, and the 2 stored by the earlier element must not survive.
  w.AddObjectId(KESTRUM_TAG_OBJECT_ID, 7, 8);
  KestrumObjectRef ref{0, 0};
  uint32_t count = 1;
  ReadReferenceRequest(w.Data(), ref, count);
  EXPECT_EQ(ref.id, 7u);
  EXPECT_EQ(ref.high, 0u);
}

TEST(ReadReferenceRequest, NullBlockChangesNothing) {
  KestrumObjectRef ref{3, 4};
  uint32_t count = 1;
  ReadReferenceRequest(nullptr, ref, count);
  EXPECT_EQ(ref.id, 3u);
  EXPECT_EQ(count, 1u);
}

TEST(BlockReaders, ErrorElementsAndMalformedBlocksRaise) {
  ErrorRecordRef error = SomeError();
  TaggedBlockWriter carrying(44012);
  carrying.AddObjectRef(1, 0);
  AddErrorElement(carrying, error.get());
  // Code 43011 and a total of 20 bytes, which is consistent, but the one element claims 4 bytes,
  // less than its own 8-byte head.
  const Bytes malformed = FromHex("03a80000 14000000 00000000 04000000 06000801");

  using Read = void (*)(const void*);
  struct Case {
    const char* name;
    Read read;
  };
  const Case cases[] = {
      {"ReadReferenceRequest",
       [](const void* b) {
         KestrumObjectRef r{};
         uint32_t n = 1;
         ReadReferenceRequest(b, r, n);
       }},
      {"FindObjectRef",
       [](const void* b) {
         KestrumObjectRef r{};
         FindObjectRef(b, r);
       }},
      {"ReadPluginConnectBlock",
       [](const void* b) {
         TestTable t;
         KestrumObjectRef r{};
         ReadPluginConnectBlock(b, t, r);
       }},
      {"ReadStorageBlock",
       [](const void* b) {
         TestTable t;
         Processor::String name;
         ReadStorageBlock(b, t, name);
       }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodeOf(c.read, carrying.Data()), 0x120023u) << c.name;
    EXPECT_EQ(CodeOf(c.read, malformed.data()), kErrorCorruptedPacket) << c.name;
    EXPECT_EQ(CodeOf(c.read, nullptr), 0u) << c.name;
  }
}

TEST(FindObjectRef, TheLastReferenceIsCopied) {
  TaggedBlockWriter w(44005);
  KestrumObjectRef ref{0, 0};
  EXPECT_FALSE(FindObjectRef(w.Data(), ref));
  w.AddObjectRef(1, 2);
  w.AddULong(kBase, 5);
  w.AddObjectRef(3, 4);
  EXPECT_TRUE(FindObjectRef(w.Data(), ref));
  EXPECT_EQ(ref.id, 3u);
  EXPECT_EQ(ref.high, 4u);
}

TEST(ReadPluginConnectBlock, FillsTheEntriesPresent) {
  TaggedBlockWriter w(43008);
  // Entry numbers do not follow from tag distance: 0x51a000b is 16 fields past 0x50a000b yet lands
  // in entry 9, and 0x521000b in entry 12.
  w.AddFunctionPointer(0x521000b, 0x1200);  // elements in any order
  w.AddFunctionPointer(0x50a000b, 0x1000);
  w.AddObjectRef(0x80000002, 0xacc68426);
  w.AddFunctionPointer(0x51a000b, 0x1090);
  w.AddU32(kBase | 1, 99);  // not an entry: ignored
  TestTable table;
  // A non-zero fill tells an entry left alone from one overwritten with 0.
  table.entry.fill(0xdef);
  KestrumObjectRef ref{0, 0};
  ReadPluginConnectBlock(w.Data(), table, ref);
  EXPECT_EQ(table.entry[0], 0x1000u);
  EXPECT_EQ(table.entry[9], 0x1090u);
  EXPECT_EQ(table.entry[12], 0x1200u);
  EXPECT_EQ(table.entry[1], 0xdefu) << "an absent entry keeps what it held";
  EXPECT_EQ(ref.id, 0x80000002u);
  EXPECT_EQ(ref.high, 0xacc68426u);
}

TEST(ReadStorageBlock, NameAtAnOddOffset) {
  TaggedBlockWriter w(43001);
  // The header takes 12 bytes and this element 8 + 3 with its NUL, so the next one starts at
  // offset 23 and its UTF-16 payload at 31.
  w.AddNarrowText(kBase, "ab");
  w.AddWideText(KESTRUM_TAG_STORAGE_NAME, u"Store\u00e9");
  w.AddFunctionPointer(0x50b000b, 0x1010);
  TestTable table;
  Processor::String name;
  ReadStorageBlock(w.Data(), table, name);
  EXPECT_TRUE(name == Processor::String(u"Store\u00e9"));
  EXPECT_EQ(table.entry[1], 0x1010u);
}

// Every reader over every cut and every one-bit change of a block that holds
// each wire type: a fault is an answer or a Common::Error, never a read past
// the bytes (each run gets an exact-size copy, and the suite runs under ASan)
// or a hang.
class Mangled : public ::testing::Test {
 protected:
  static Bytes Sample() {
    TaggedBlockWriter w(44010);
    const uint8_t bytes[] = {1, 2, 3};
    w.AddObjectRef(0x80000001, 0x2253ff6c);
    w.AddULong(kBase, 7);
    w.AddDate(kBase, 2.5);
    w.AddDouble(kBase, 3.5);
    w.AddWideText(KESTRUM_TAG_STORAGE_NAME, u"abc");
    w.AddLong64(kBase, -9);
    w.AddObjectId(KESTRUM_TAG_OBJECT_ID, 5, 0);
    w.AddNarrowText(kBase, "xyz");
    w.AddBool(kBase, true);
    w.AddFlag(kBase);
    w.AddBinary(kBase, bytes, 3);
    w.AddFunctionPointer(0x50a000b, 0x1234);
    w.AddErrorData(kBase, bytes, 1);
    w.AddEmpty(kBase);
    w.AddULong64(kBase, 11);
    w.AddLong(kBase, -3);
    w.AddU32(KESTRUM_TAG_REFERENCE_COUNT, 2);
    // The error element goes last, so in the whole sample the readers handle the other elements
    // before it ends the walk.
    ErrorRecordRef error = SomeError();
    AddErrorElement(w, error.get());
    return Bytes(w.Data(), w.Data() + w.Size());
  }

  static void RunAll(const uint8_t* data, size_t size) {
    // An array new of size 0 still returns a non-null pointer, so the empty cut is tested apart
    // from the null block.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[size]);
    if (size != 0) std::memcpy(exact.get(), data, size);
    uint8_t* b = exact.get();

    TaggedBlockReader reader(b, size);
    TaggedElementView e;
    size_t steps = 0;
    while (reader.Next(e)) {
      ASSERT_LE(e.offset + e.size, reader.Size());
      ValueRecord r = ValueRecordFromElement(e);
      ValueRecord::Release(r);
      // Each element has at least its 8-byte head, so a walk that advances takes fewer steps than
      // there are bytes.
      ASSERT_LT(++steps, size) << "the walk always moves forward";
    }
    TaggedElementView found;
    TaggedBlock::Find(TaggedBlockReader(b, size), KESTRUM_TAG_ERROR, found);
    ObjectIdSlot slot = TaggedBlock::FindObjectId(b, size);
    slot.Mask();
    try {
      ThrowIfErrorReply(b, size);
    } catch (const Common::Error& error) {
      ASSERT_NE(error.get(), nullptr);
    }
    try {
      KestrumObjectRef ref{};
      uint32_t count = 1;
      ReadReferenceRequest(TaggedBlockReader(b, size), ref, count);
      TestTable table;
      ReadPluginConnectBlock(TaggedBlockReader(b, size), table, ref);
    } catch (const Common::Error& error) {
      ASSERT_NE(error.get(), nullptr);
    }
    // The pointer-only readers trust the header's size word; they get a block
    // whose word matches the bytes present, as a module boundary would.
    if (size >= kBlockHeaderSize && LoadU32(b + 4) <= size) {
      // A size word smaller than the byte count passes as well, since it keeps the reader inside
      // the copy.
      try {
        KestrumObjectRef ref{};
        uint32_t count = 1;
        ReadReferenceRequest(b, ref, count);
        TestTable table;
        Processor::String name;
        ReadStorageBlock(b, table, name);
      } catch (const Common::Error& error) {
        ASSERT_NE(error.get(), nullptr);
      }
    }
  }
};

TEST_F(Mangled, EveryTruncation) {
  const Bytes sample = Sample();
  for (size_t n = 0; n < sample.size(); ++n) {
    RunAll(sample.data(), n);
    // The same cut with its size word set to the bytes that remain.
    Bytes cut(sample.begin(), sample.begin() + static_cast<ptrdiff_t>(n));
    // The size word occupies bytes 4 to 7, so shorter cuts have none to set.
    if (n >= 8) StoreU32(&cut[4], static_cast<uint32_t>(n));
    RunAll(cut.data(), cut.size());
    if (n >= kBlockHeaderSize) {
      TaggedBlockReader reader(cut.data(), cut.size());
      TaggedElementView e;
      while (reader.Next(e)) {
      }
      // The size word now equals the bytes present, so a cut inside an element may be reported,
      // but not as a total running past the data.
      EXPECT_NE(reader.Fault(), BlockFault::kTotalSizePastData) << n;
    }
  }
}

TEST_F(Mangled, EveryBitFlip) {
  const Bytes sample = Sample();
  Bytes flipped = sample;
  for (size_t i = 0; i < sample.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      flipped[i] = static_cast<uint8_t>(sample[i] ^ (1u << bit));
      RunAll(flipped.data(), flipped.size());
      // A failed ASSERT inside RunAll returns only from RunAll, so the sweep has to stop itself
      // here.
      if (HasFatalFailure()) return;
    }
    // Restores the byte, so each run differs from the sample in exactly one bit.
    flipped[i] = sample[i];
  }
}

}  // namespace
