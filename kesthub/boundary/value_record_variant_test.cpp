// The Variant conversions of the boundary: records as bytes, elements as
// bytes, foreign records that announce more than they hold, and object ids
// through a stand-in object table installed at the seam.
#include "boundary/value_record_variant.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "boundary/block_test_util.h"
#include "boundary/error_block.h"
#include "boundary/object_ids.h"
#include "core/error.h"

namespace {

using Processor::Variant;

std::string RecordHex(const KestrumValueRecord& r) {
  return Hex(reinterpret_cast<const uint8_t*>(&r), sizeof r);
}

// Skips the block header, so that the expected texts hold only element heads and payloads.
std::string ElementsHex(const TaggedBlockWriter& w) {
  return Hex(w.Data() + kBlockHeaderSize, w.Size() - kBlockHeaderSize);
}

// Runs f and gives the code of the Common::Error it throws, or 0 when it throws nothing.
// Exceptions of other types pass through and fail the test.
uint32_t CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    return e.Code();
  }
  return 0;
}

// The low 16 bits are zero, leaving room for the wire type: with type 15 the tag is 0x0306000f,
// which reads 0f000603 in the block.
constexpr uint32_t kBase = 0x3060000;

// ---- a stand-in object model and object table ----
// A holder is just the object word of the id it stands for.
struct FakeHolder {
  uint32_t object;
};
// Holders made and not yet freed. NewHolder counts up, the release operation below counts down,
// and TearDown expects 0.
int g_liveHolders = 0;

Processor::InterfaceHolder* NewHolder(uint32_t object) {
  ++g_liveHolders;
  // The holder type is only ever passed around as a pointer here, so a FakeHolder can stand behind
  // it. AsFake must undo the cast before the object word is read.
  return reinterpret_cast<Processor::InterfaceHolder*>(new FakeHolder{object});
}
const FakeHolder* AsFake(const Processor::InterfaceHolder* h) {
  return reinterpret_cast<const FakeHolder*>(h);
}

// Operations that let a Variant own a FakeHolder. The first makes a second holder for the same
// object, and the third frees one; together they keep g_liveHolders exact. The remaining ones
// answer with null, false, zero bytes or the holder's own address, which is enough because these
// tests never use the object behind an interface.
const Processor::VariantInterfaceOps kFakeOps = {
    [](const Processor::InterfaceHolder* source, Processor::RefObject*) {
      return NewHolder(AsFake(source)->object);
    },
    [](const Processor::InterfaceHolder*) -> Processor::RefObject* { return nullptr; },
    [](Processor::InterfaceHolder* h) noexcept {
      // Counts down before the delete, pairing with the increment in NewHolder.
      --g_liveHolders;
      delete reinterpret_cast<FakeHolder*>(h);
    },
    [](const Processor::InterfaceHolder*) -> Processor::RefObject* { return nullptr; },
    [](Processor::RefObject*) noexcept {},
    [](const Processor::InterfaceHolder* h) -> const void* { return h; },
    [](const Processor::InterfaceHolder*, uint32_t, Variant&) { return false; },
    [](const Variant&, Processor::RefObject*, bool*) { return false; },
    [](const Variant&, Processor::RefObject*, bool*) { return false; },
    [](const Processor::InterfaceHolder*, uint8_t out[8]) { std::memset(out, 0, 8); },
};

constexpr uint32_t kPlainInterface = 0xa0122e10;
// Object 0 stands for an interface whose link resolves to nothing.
const ObjectIdVariantHooks kFakeTable = {
    [](const Variant& v) -> KestrumObjectRef {
      const uint32_t object = AsFake(v.Holder())->object;
      // An id word of 0 is what VariantToWire and AddVariant take as "no id".
      if (object == 0) return {0, 0};
      // Sets the top bit, so object 5 goes out as 0x80000005.
      return {object | 0x80000000u, kPlainInterface};
    },
    [](KestrumObjectRef id) {
      // Any other high word is an unknown id and gives an empty Variant.
      if (id.high != kPlainInterface) return Variant();
      // The mask takes the top bits off again: 0x80000005 becomes 5. The Variant gets a new
      // holder, not the one that was registered.
      return Variant::FromInterfaceHolder(NewHolder(id.id & 0x1fffffffu));
    },
};

class ValueRecordVariant : public ::testing::Test {
 protected:
  void SetUp() override { Processor::SetVariantInterfaceOps(&kFakeOps); }
  void TearDown() override {
    // Taken out here, so that a table installed by one test does not reach the next.
    SetObjectIdVariantHooks(nullptr);
    // The test body's Variants are gone by now, so a count above 0 is a leak and one below 0 a
    // double release.
    EXPECT_EQ(g_liveHolders, 0) << "every holder released";
    // Comes last, since releasing a holder needs the operations.
    Processor::SetVariantInterfaceOps(nullptr);
  }
  // A Variant that owns a new holder for the given object; 0 stands for an interface without a
  // target.
  static Variant Held(uint32_t object) { return Variant::FromInterfaceHolder(NewHolder(object)); }
};

// ---- scalars: record bytes <-> Variant ----

TEST_F(ValueRecordVariant, ScalarRecordsAsBytesBothWays) {
  // Each row serves both directions: the Variant must give these bytes, and these bytes must give
  // the Variant back.
  struct Case {
    const char* name;
    Variant variant;
    const char* hex;
  };
  const Case cases[] = {
      {"long", Variant(int32_t{-2}), "00000000 00000000 feffffff 00000000"},
      {"ulong", Variant(uint32_t{0xfffffffe}), "0f000000 00000000 feffffff 00000000"},
      {"date", Variant::FromDate(1.5), "01000000 00000000 00000000 0000f83f"},
      {"double", Variant(-2.0), "02000000 00000000 00000000 000000c0"},
      {"long64", Variant(int64_t{0x200000001}), "04000000 00000000 01000000 02000000"},
      {"ulong64", Variant(uint64_t{0xfffffffe00000003}), "0e000000 00000000 03000000 feffffff"},
      {"bool", Variant(true), "07000000 00000000 01000000 00000000"},
      {"empty", Variant(), "08000000 00000000 00000000 00000000"},
      {"variant", Variant::WithTag(Processor::TVariant), "08000000 00000000 00000000 00000000"},
  };
  for (const Case& c : cases) {
    ValueRecord r = VariantToValueRecord(c.variant);
    EXPECT_EQ(RecordHex(r), Unspaced(c.hex)) << c.name;
    // Filled from the expected text and not from r, so a mistake in writing cannot be hidden by
    // the same mistake in reading.
    KestrumValueRecord parsed;
    const Bytes bytes = FromHex(c.hex);
    std::memcpy(&parsed, bytes.data(), sizeof parsed);
    const Variant back = VariantFromValueRecord(parsed);
    // TVariant has no kind of its own: it goes out as kind 8 and comes back as TEmpty, so only its
    // tag is checked and not equality.
    const uint32_t expectedTag =
        c.variant.Tag() == Processor::TVariant ? uint32_t{Processor::TEmpty} : c.variant.Tag();
    EXPECT_EQ(back.Tag(), expectedTag) << c.name;
    if (expectedTag == c.variant.Tag()) {
      EXPECT_TRUE(back == c.variant) << c.name;
    }
  }
}

TEST_F(ValueRecordVariant, BoolByteOtherThanOneIsTrue) {
  // 0x80 has its lowest bit clear, so a test of that bit alone, or a comparison with 1, would read
  // it as false.
  KestrumValueRecord r = ValueRecord::MakeBool(0x80);
  EXPECT_TRUE(VariantFromValueRecord(r).GetBool());
}

TEST_F(ValueRecordVariant, RecordsWithoutAVariantTagAreEmpty) {
  for (uint32_t kind : {5u, 8u, 9u, 11u, 12u, 16u, 0xffffffffu}) {
    ValueRecord r;
    r.kind = kind;
    // A complete object id in the value part shows that the kind alone decides and the payload is
    // ignored.
    r.value.objectId = {0x80000005, kPlainInterface};
    EXPECT_EQ(VariantFromValueRecord(r).Tag(), uint32_t{Processor::TEmpty}) << "kind " << kind;
  }
}

// ---- owned payloads ----

TEST_F(ValueRecordVariant, PayloadRecordsCopyAndComeBack) {
  const uint8_t bytes[] = {1, 2, 3};
  struct Case {
    const char* name;
    Variant variant;
    uint32_t kind;
    const char* payloadHex;  // the bytes the record owns, NUL included for texts
  };
  const Case cases[] = {
      {"string", Variant(u"ab"), KestrumValueWideText, "610062000000"},
      {"empty string", Variant(u""), KestrumValueWideText, "0000"},
      {"identifier", Variant(std::string("Kestrum.Global")), KestrumValueIdentifier,
       "4b65737472756d2e476c6f62616c00"},
      {"binary", Variant(Processor::BinaryBuffer::Copy(bytes, 3)), KestrumValueBinary, "010203"},
      {"empty binary", Variant(Processor::BinaryBuffer::Create(0)), KestrumValueBinary, ""},
  };
  for (const Case& c : cases) {
    ValueRecord r = VariantToValueRecord(c.variant);
    EXPECT_EQ(r.kind, c.kind) << c.name;
    EXPECT_EQ(r.unused, 0u) << c.name;
    // Two hex digits stand for one byte: "610062000000" is 6 bytes, the two units of "ab" and the
    // NUL.
    const size_t expectedBytes = std::strlen(c.payloadHex) / 2;
    const uint8_t* owned = nullptr;
    if (c.kind == KestrumValueBinary) {
      owned = static_cast<const uint8_t*>(r.value.bytes.data);
      EXPECT_EQ(r.value.bytes.count, expectedBytes) << c.name;
      // An empty binary must not own an allocation; a null pointer with count 0 is its only form.
      if (expectedBytes == 0) {
        EXPECT_EQ(owned, nullptr) << c.name << ": no bytes, no pointer";
      }
    } else {
      // Text and identifier pointers lie at the same place in the value, so one read serves both
      // kinds.
      owned = reinterpret_cast<const uint8_t*>(r.value.text);
      // The pointer fills only the first four bytes of the value; the other four must not carry
      // leftovers across the boundary.
      EXPECT_EQ(r.value.raw[4] | r.value.raw[5] | r.value.raw[6] | r.value.raw[7], 0)
          << c.name << ": the upper word is zero";
    }
    // The empty binary has a null pointer, so there is nothing to dump.
    if (expectedBytes != 0) {
      EXPECT_EQ(Hex(owned, expectedBytes), c.payloadHex) << c.name;
    }
    // Reading does not take the record over, so r still owns its bytes and is released below.
    const Variant back = VariantFromValueRecord(r);
    EXPECT_EQ(back.Tag(), c.variant.Tag()) << c.name;
    EXPECT_TRUE(back == c.variant) << c.name;
    ValueRecord::Release(r);
  }
}

TEST_F(ValueRecordVariant, ErrorChainsTravelInTheirByteForm) {
  ErrorRecordRef sub = MakeErrorWithText(1, 2, 0x10001, u"inner");
  ErrorRecordRef top = MakeErrorWithText(3, 4, 0xf0001, u"outer");
  // Links inner below outer, so the byte form has to carry two records and their order.
  SetSubError(top, sub.get());
  ValueRecord r = VariantToValueRecord(Variant(top));
  ASSERT_EQ(r.kind, uint32_t{KestrumValueErrorData});
  const std::vector<uint8_t> expected = ErrorRecord::Serialize(top.get());
  // Stops the test when the sizes differ, since memcmp below would then read past the shorter
  // buffer.
  ASSERT_EQ(r.value.bytes.count, expected.size());
  EXPECT_EQ(std::memcmp(r.value.bytes.data, expected.data(), expected.size()), 0);

  const Variant back = VariantFromValueRecord(r);
  ASSERT_EQ(back.Tag(), uint32_t{Processor::TError});
  ErrorRecordRef rebuilt = back.GetError();
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->code, 0xf0001u);
  EXPECT_EQ(rebuilt->Text(), Processor::String(u"outer"));
  ASSERT_NE(rebuilt->subError, nullptr);
  EXPECT_EQ(rebuilt->subError->code, 0x10001u);
  ValueRecord::Release(r);

  // A TError without a record still has a byte form, the single byte 01, and so differs from a
  // record with no bytes at all.
  ValueRecord none = VariantToValueRecord(Variant(ErrorRecordRef()));
  ASSERT_EQ(none.kind, uint32_t{KestrumValueErrorData});
  EXPECT_EQ(Hex(static_cast<uint8_t*>(none.value.bytes.data), none.value.bytes.count), "01")
      << "a null TError is the empty chain";
  EXPECT_FALSE(VariantFromValueRecord(none).GetError());
  ValueRecord::Release(none);
}

// ---- records from outside ----

TEST_F(ValueRecordVariant, ForeignRecordsThatDoNotHoldWhatTheyAnnounceAreRefused) {
  // The single byte that the non-null rows point to. Their counts claim far more, so the refusal
  // has to come before any read.
  uint8_t byte = 1;
  struct Case {
    const char* name;
    uint32_t kind;
    void* data;
    uint32_t count;
  };
  const Case cases[] = {
      {"binary count past the limit", KestrumValueBinary, &byte, kMaxValueRecordBytes + 1},
      {"binary count of 0xffffffff", KestrumValueBinary, &byte, 0xffffffffu},
      {"binary count without bytes", KestrumValueBinary, nullptr, 5},
      {"error count past the limit", KestrumValueErrorData, &byte, kMaxValueRecordBytes + 1},
      {"error count without bytes", KestrumValueErrorData, nullptr, 1},
  };
  for (const Case& c : cases) {
    // Filled by hand, because MakeBinary would copy as many bytes as the count says. These records
    // own nothing and must not be released.
    ValueRecord r;
    r.kind = c.kind;
    r.value.bytes.data = c.data;
    r.value.bytes.count = c.count;
    EXPECT_EQ(CodeOf([&] { VariantFromValueRecord(r); }), kErrorCorruptedPacket) << c.name;
    // The wire conversion passes these kinds on to the plain one, so the same checks have to hold
    // there.
    EXPECT_EQ(CodeOf([&] { VariantFromWire(r); }), kErrorCorruptedPacket) << c.name;
  }
}

TEST_F(ValueRecordVariant, NullPointersReadAsEmptyValuesOfTheirTag) {
  ValueRecord text = ValueRecord::MakeString(nullptr);
  const Variant s = VariantFromValueRecord(text);
  ASSERT_EQ(s.Tag(), uint32_t{Processor::TString});
  // The tag stays TString: a null pointer means an empty text and not a missing value.
  EXPECT_TRUE(s.StringRef().isEmpty());
  ValueRecord id = ValueRecord::MakeIdentifier(nullptr);
  const Variant i = VariantFromValueRecord(id);
  ASSERT_EQ(i.Tag(), uint32_t{Processor::TIdentifier});
  EXPECT_TRUE(i.IdentifierRef().empty());
  ValueRecord bin = ValueRecord::MakeBinary(nullptr, 0);
  const Variant b = VariantFromValueRecord(bin);
  ASSERT_EQ(b.Tag(), uint32_t{Processor::TBinary});
  // The Variant holds a real buffer of size 0, so GetBinary can be followed without a null check
  // here.
  EXPECT_EQ(b.GetBinary()->Size(), 0u);
  ValueRecord err = ValueRecord::MakeErrorData(nullptr, 0);
  // Differs from the byte 01 only on the wire; both read back as a TError without a record.
  EXPECT_FALSE(VariantFromValueRecord(err).GetError()) << "no bytes, no chain";
}

TEST_F(ValueRecordVariant, DamagedErrorBytesGiveWhatCanBeRead) {
  ErrorRecordRef top = MakeErrorWithText(3, 4, 0xf0001, u"outer");
  std::vector<uint8_t> bytes = ErrorRecord::Serialize(top.get());
  // Tries each shorter length, from no bytes up to one short of the whole. Damage to the content
  // must still give a TError and not throw, unlike a false count or pointer.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    ValueRecord r = ValueRecord::MakeErrorData(bytes.data(), static_cast<uint32_t>(cut));
    const Variant v = VariantFromValueRecord(r);
    EXPECT_EQ(v.Tag(), uint32_t{Processor::TError}) << "cut at " << cut;
    ValueRecord::Release(r);
  }
  for (size_t at = 0; at < bytes.size(); ++at) {
    std::vector<uint8_t> flipped = bytes;
    // Changes the top bit of one byte at a time, which also turns small length or marker bytes
    // into large ones.
    flipped[at] ^= 0x80;
    ValueRecord r =
        ValueRecord::MakeErrorData(flipped.data(), static_cast<uint32_t>(flipped.size()));
    EXPECT_EQ(VariantFromValueRecord(r).Tag(), uint32_t{Processor::TError}) << "flip at " << at;
    ValueRecord::Release(r);
  }
}

// ---- object ids ----

TEST_F(ValueRecordVariant, InterfacesAreNoPlainRecordValues) {
  // The plain conversion has no case for interfaces, so the result is the empty record, byte for
  // byte.
  ValueRecord r = VariantToValueRecord(Held(5));
  EXPECT_EQ(RecordHex(r), RecordHex(ValueRecord::MakeEmpty()));
}

TEST_F(ValueRecordVariant, WithoutAnObjectTableIdsConvertToNothing) {
  // Well formed and resolvable by kFakeTable, so the empty result comes only from the table not
  // being installed.
  ValueRecord id = ValueRecord::MakeObjectId({0x80000005, kPlainInterface});
  EXPECT_EQ(VariantFromWire(id).Tag(), uint32_t{Processor::TEmpty});
  EXPECT_EQ(RecordHex(VariantToWire(Held(5))), RecordHex(ValueRecord::MakeEmpty()));
  TaggedBlockWriter w(43009);
  AddVariant(w, kBase, Held(5));
  // The length 8 covers the element head alone, and the tag is the base with wire type 9.
  EXPECT_EQ(ElementsHex(w), Unspaced("08000000 09000603")) << "an empty value, not an id";
}

TEST_F(ValueRecordVariant, ObjectIdsGoThroughTheInstalledTable) {
  SetObjectIdVariantHooks(&kFakeTable);
  ValueRecord out = VariantToWire(Held(5));
  // Kind 5, the unused word, then the id word 0x80000005 and the high word 0xa0122e10, each with
  // its low byte first.
  EXPECT_EQ(RecordHex(out), Unspaced("05000000 00000000 05000080 102e12a0"));
  const Variant back = VariantFromWire(out);
  ASSERT_EQ(back.Tag(), uint32_t{Processor::TInterface});
  // The new holder must name the same object, although it is not the holder that went out.
  EXPECT_EQ(AsFake(back.Holder())->object, 5u);

  EXPECT_EQ(RecordHex(VariantToWire(Held(0))), RecordHex(ValueRecord::MakeEmpty()))
      << "a link to nothing";
  EXPECT_EQ(VariantFromWire(ValueRecord::MakeObjectId({0x80000005, 0x1234})).Tag(),
            uint32_t{Processor::TEmpty})
      << "unknown id";
  EXPECT_EQ(VariantFromWire(ValueRecord::MakeObjectId({0, kPlainInterface})).Tag(),
            uint32_t{Processor::TEmpty})
      << "object word 0";
  // The same record resolved through VariantFromWire above, so the difference lies in the
  // conversion and not in the id.
  EXPECT_EQ(VariantFromValueRecord(out).Tag(), uint32_t{Processor::TEmpty})
      << "the plain conversion never resolves";
  EXPECT_EQ(VariantFromWire(ValueRecord::MakeLong(7)).ToLong(), 7) << "other kinds as plain";
  ValueRecord text = VariantToWire(Variant(u"x"));
  EXPECT_EQ(text.kind, uint32_t{KestrumValueWideText});
  // Only the text owns memory; the object id records in this test need no release.
  ValueRecord::Release(text);
}

// ---- elements ----

TEST_F(ValueRecordVariant, AddVariantWritesTheElementOfEachTag) {
  // Needed for the interface rows: without a table both would be written as flags.
  SetObjectIdVariantHooks(&kFakeTable);
  const uint8_t bytes[] = {1, 2, 3};
  struct Case {
    const char* name;
    Variant value;
    const char* hex;
  };
  // The first word of each element is its length with the 8 bytes of the head: a long takes 8 + 4
  // = 0c, the text "ab" with its NUL 8 + 6 = 0e, a bool 8 + 1 = 09.
  const Case cases[] = {
      {"long", Variant(int32_t{-2}), "0c000000 0f000603 feffffff"},
      {"ulong", Variant(uint32_t{7}), "0c000000 01000603 07000000"},
      {"date", Variant::FromDate(1.5), "10000000 02000603 00000000 0000f83f"},
      {"double", Variant(-2.0), "10000000 03000603 00000000 000000c0"},
      {"string", Variant(u"ab"), "0e000000 04000603 61006200 0000"},
      {"empty string", Variant(u""), "0a000000 04000603 0000"},
      {"long64", Variant(int64_t{0x200000001}), "10000000 05000603 01000000 02000000"},
      {"ulong64", Variant(uint64_t{0xfffffffe00000003}), "10000000 0e000603 03000000 feffffff"},
      {"interface", Held(5), "10000000 06000603 05000080 102e12a0"},
      {"interface to nothing", Held(0), "08000000 09000603"},
      {"identifier", Variant(std::string("abc")), "0c000000 07000603 61626300"},
      {"bool", Variant(true), "09000000 08000603 01"},
      {"binary", Variant(Processor::BinaryBuffer::Copy(bytes, 3)), "0b000000 0a000603 010203"},
      {"null error", Variant(ErrorRecordRef()), "09000000 0c000603 01"},
      {"empty", Variant(), "08000000 09000603"},
      {"variant", Variant::WithTag(Processor::TVariant), "08000000 09000603"},
  };
  for (const Case& c : cases) {
    TaggedBlockWriter w(43009);
    AddVariant(w, kBase, c.value);
    EXPECT_EQ(ElementsHex(w), Unspaced(c.hex)) << c.name;
    // Read back the way a receiver does.
    TaggedBlockReader reader(w.Data(), w.Size());
    TaggedElementView e;
    ASSERT_TRUE(reader.Next(e)) << c.name;
    ValueRecord r = ValueRecordFromElement(e);
    const Variant back = VariantFromWire(r);
    // Released before the comparisons, so they also show that the Variant keeps its own copy of
    // texts and bytes.
    ValueRecord::Release(r);
    if (c.value.Tag() == Processor::TInterface) {
      // The interface to nothing was sent as a flag, so back has no holder to look into.
      if (AsFake(c.value.Holder())->object != 0) {
        EXPECT_EQ(AsFake(back.Holder())->object, AsFake(c.value.Holder())->object) << c.name;
      }
    } else if (c.value.Tag() == Processor::TVariant || c.value.Tag() == Processor::TError) {
      // A TVariant comes back as TEmpty, so the tags cannot be compared. What an error carries is
      // checked in the next test.
      EXPECT_NE(back.Tag(), uint32_t{Processor::TInterface}) << c.name;
    } else {
      EXPECT_EQ(back.Tag(), c.value.Tag()) << c.name << ": the tag survives";
      EXPECT_TRUE(back == c.value) << c.name;
    }
  }
}

TEST_F(ValueRecordVariant, AddVariantOfAnErrorCarriesTheChain) {
  ErrorRecordRef top = MakeErrorWithText(3, 4, 0xf0001, u"outer");
  TaggedBlockWriter w(43009);
  AddVariant(w, kBase, Variant(top));
  const std::vector<uint8_t> bytes = ErrorRecord::Serialize(top.get());
  TaggedBlockReader reader(w.Data(), w.Size());
  TaggedElementView e;
  ASSERT_TRUE(reader.Next(e));
  // Error data is wire type 12, so the whole tag is 0x0306000c.
  EXPECT_EQ(e.tag, kBase | KestrumWireErrorData);
  ASSERT_EQ(e.PayloadSize(), bytes.size());
  ValueRecord r = ValueRecordFromElement(e);
  // Checks the code after the full way through element, record and Variant, not only the bytes in
  // the block.
  EXPECT_EQ(VariantFromWire(r).GetError().Code(), 0xf0001u);
  ValueRecord::Release(r);
}

// Every element a receiver's walk accepts, however damaged the block, turns
// into a Variant (or a clear error) and goes out again as one element.
TEST_F(ValueRecordVariant, DamagedBlocksConvertOrRefuseClearly) {
  ErrorRecordRef top = MakeErrorWithText(3, 4, 0xf0001, u"outer");
  const uint8_t bytes[] = {1, 2, 3};
  TaggedBlockWriter w(43009);
  for (const Variant& v :
       {Variant(int32_t{-2}), Variant(uint32_t{7}), Variant::FromDate(1.5), Variant(u"ab"),
        Variant(std::string("abc")), Variant(true), Variant(top),
        Variant(Processor::BinaryBuffer::Copy(bytes, 3)), Variant(uint64_t{9}), Variant()}) {
    AddVariant(w, kBase, v);
  }
  // Written directly, as no table is installed here to register an interface. For the same reason
  // the id resolves to TEmpty when it is read.
  w.AddObjectId(kBase, 0x80000005, kPlainInterface);
  // A copy of the undamaged block; each round below damages a fresh copy of it.
  const Bytes good(w.Data(), w.Data() + w.Size());
  auto convertAll = [](const Bytes& block, const std::string& what) {
    TaggedBlockReader reader(block.data(), block.size());
    TaggedElementView e;
    // The walk ends at the first element that it does not accept, so a damaged block may yield
    // fewer elements or none.
    while (reader.Next(e)) {
      ValueRecord r = ValueRecordFromElement(e);
      try {
        const Variant v = VariantFromWire(r);
        TaggedBlockWriter again(0);
        // Clears the wire type and keeps the upper half of the tag, because AddVariant ORs the new
        // type in: 0x0306000f becomes 0x03060000.
        AddVariant(again, e.tag & 0xffff0000u, v);
        // Even an empty value writes an element head, so the block must have grown by at least
        // that much.
        EXPECT_GE(again.Size(), kBlockHeaderSize + kElementHeadSize) << what;
      } catch (const Common::Error& error) {
        // A refusal is allowed, but it has to carry an error record. Other exception types are not
        // caught and fail the test.
        EXPECT_NE(error.get(), nullptr) << what;
      }
      // Stands behind the try block, so the record is freed after a refusal as well.
      ValueRecord::Release(r);
    }
  };
  // Starts at 0, so blocks too short for their own header are covered too.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    Bytes block(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    convertAll(block, "cut at " + std::to_string(cut));
  }
  // Leaves the header whole and damages only the elements: lengths, tags and payloads.
  for (size_t at = kBlockHeaderSize; at < good.size(); ++at) {
    // The lowest bit shifts a length or wire type by one; the highest makes a large jump, as in a
    // length that runs past the block.
    for (uint8_t bit : {0x01, 0x80}) {
      Bytes block = good;
      block[at] ^= bit;
      convertAll(block, "flip at " + std::to_string(at));
    }
  }
}

}  // namespace
