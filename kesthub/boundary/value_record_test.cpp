/*
 * Checks the boundary record down to its bytes: what the constructors write, that text and binary
 * records hold copies of their own, that a release resets the record and may be repeated, and how
 * kinds and type codes map onto each other. The tests compare whole records as hex, so a stray
 * byte in the unused word or behind a short value fails them as well as a wrong value does.
 */
#include "boundary/value_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "boundary/block_test_util.h"

namespace {

// Reads the record as raw memory, all 16 bytes, so words show in little-endian order: kind 15
// appears as 0f000000.
std::string RecordHex(const KestrumValueRecord& r) {
  return Hex(reinterpret_cast<const uint8_t*>(&r), sizeof r);
}

TEST(ValueRecord, ScalarConstructorsWriteEveryByte) {
  struct Case {
    const char* name;
    ValueRecord record;
    const char* hex;
  };
  // The spaces in the expected text only part the four words: kind, the unused word, and the two
  // halves of the value. MakeLong64(1, 2) puts the low word first, hence 01000000 02000000.
  const Case cases[] = {
      {"long", ValueRecord::MakeLong(-2), "00000000 00000000 feffffff 00000000"},
      {"ulong", ValueRecord::MakeULong(7), "0f000000 00000000 07000000 00000000"},
      {"date", ValueRecord::MakeDate(1.5), "01000000 00000000 00000000 0000f83f"},
      {"double", ValueRecord::MakeDouble(-2.0), "02000000 00000000 00000000 000000c0"},
      {"long64", ValueRecord::MakeLong64(1, 2), "04000000 00000000 01000000 02000000"},
      {"ulong64", ValueRecord::MakeULong64(3, 4), "0e000000 00000000 03000000 04000000"},
      {"object id", ValueRecord::MakeObjectId({0x80000001, 0xa1522d26}),
       "05000000 00000000 01000080 262d52a1"},
      {"bool", ValueRecord::MakeBool(1), "07000000 00000000 01000000 00000000"},
      {"empty", ValueRecord::MakeEmpty(), "08000000 00000000 00000000 00000000"},
      {"binary of 0 bytes", ValueRecord::MakeBinary("x", 0), "0a000000 00000000 00000000 00000000"},
      {"null text", ValueRecord::MakeString(nullptr), "03000000 00000000 00000000 00000000"},
      {"null identifier", ValueRecord::MakeIdentifier(nullptr),
       "06000000 00000000 00000000 00000000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RecordHex(c.record), Unspaced(c.hex)) << c.name;
  }
}

TEST(ValueRecord, CopiesOwnTheirBytes) {
  char16_t text[] = u"abc";
  ValueRecord s = ValueRecord::MakeString(text);
  // Changing the source after the call shows that the record does not point into it.
  text[0] = u'z';
  EXPECT_EQ(std::u16string(s.value.text), u"abc");
  ValueRecord id = ValueRecord::MakeIdentifier("Kestrum.Global");
  EXPECT_STREQ(id.value.identifier, "Kestrum.Global");
  const uint8_t bytes[] = {9, 8, 7};
  ValueRecord b = ValueRecord::MakeBinary(bytes, 3);
  ValueRecord e = ValueRecord::MakeErrorData(bytes, 2);
  EXPECT_EQ(b.kind, uint32_t{KestrumValueBinary});
  EXPECT_EQ(e.kind, uint32_t{KestrumValueErrorData});
  EXPECT_EQ(Hex(static_cast<uint8_t*>(b.value.bytes.data), b.value.bytes.count), "090807");
  EXPECT_EQ(e.value.bytes.count, 2u);
  for (ValueRecord* r : {&s, &id, &b, &e}) {
    ValueRecord::Release(*r);
    // All 16 bytes must match the empty record, so no old pointer or count is left for the second
    // release to act on.
    EXPECT_EQ(RecordHex(*r), RecordHex(ValueRecord::MakeEmpty()));
    ValueRecord::Release(*r);  // a second release does nothing
  }
}

TEST(ValueRecord, ReleaseOfAnEmptyBinaryFreesNothing) {
  // The count stays 0 while the pointer is set below, so a release that went by the pointer alone
  // would try to free address 1.
  ValueRecord r = ValueRecord::MakeBinary(nullptr, 0);
  r.value.bytes.data = reinterpret_cast<void*>(0x1);  // must not reach KestrumFree
  ValueRecord::Release(r);
  EXPECT_EQ(r.kind, uint32_t{KestrumValueEmpty});
}

TEST(ValueRecord, KindAndTypeMaps) {
  // Both tables list kind first, even where the type is the input. Kinds without a type of their
  // own give 13, types without a kind give 8.
  struct Row {
    uint32_t kind;
    uint32_t type;
  };
  // kind -> type
  const Row toType[] = {{0, 2}, {1, 0},  {2, 1},  {3, 4},   {4, 5},  {5, 7},  {6, 9}, {7, 10},
                        {9, 11}, {10, 8}, {13, 12}, {14, 6}, {15, 3}, {8, 13}, {11, 13},
                        {12, 13}, {16, 13}, {0xffffffff, 13}};
  for (const Row& r : toType) {
    EXPECT_EQ(ValueKindToVariantType(r.kind), r.type) << "kind " << r.kind;
  }
  // type -> kind
  const Row toKind[] = {{1, 0},  {2, 1},   {0, 2},  {15, 3}, {3, 4},  {4, 5},  {14, 6}, {5, 7},
                        {10, 8}, {6, 9},   {7, 10}, {9, 11}, {13, 12}, {8, 13}, {8, 14},
                        {8, 0xffffffff}};
  for (const Row& r : toKind) {
    EXPECT_EQ(VariantTypeToValueKind(r.type), r.kind) << "type " << r.type;
  }
}

TEST(ValueRecord, NormalizeFlag) {
  EXPECT_EQ(NormalizeFlag(1), 1u);
  EXPECT_EQ(NormalizeFlag(0), 0u);
  // Exactly 1 means yes; other nonzero values count as no.
  EXPECT_EQ(NormalizeFlag(2), 0u);
  EXPECT_EQ(NormalizeFlag(0xffffffff), 0u);
}

}  // namespace
