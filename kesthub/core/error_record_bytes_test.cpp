/*
 * Checks the byte form of error records in both directions. Golden vectors pair a function that
 * builds a chain with its exact bytes, and the tests write the chain, read the bytes back and
 * write them again. Hand-made bytes then cover malformed records and the depth limit. Truncated
 * and bit-flipped vectors go through ExpectStable, which asks only that whatever was read can be
 * written and read again unchanged. Bytes are handled as hex strings, so a failed comparison
 * prints them in readable form.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/error_record.h"
#include "win32/error.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string Hex(const Bytes& b) {
  std::string out;
  // Two digits and the terminating 0 that snprintf adds.
  char two[3];
  for (uint8_t v : b) {
    std::snprintf(two, sizeof two, "%02x", v);
    out += two;
  }
  return out;
}

Bytes FromHex(const std::string& hex) {
  Bytes out;
  // Takes whole pairs of digits; an odd digit at the end is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

ErrorRecordRef Read(const Bytes& b) { return ErrorRecord::Deserialize(b.data(), b.size()); }

// Follows the links to a null one, so it would not return on a chain that loops.
size_t ChainLength(const ErrorRecord* r) {
  size_t n = 0;
  for (; r != nullptr; r = r->subError) ++n;
  return n;
}

std::u16string Text(const ErrorRecord* r) {
  Processor::String s = r->Text();
  // Built from pointer and length, so the comparison does not depend on a terminator.
  return std::u16string(s.getBuffer(), static_cast<size_t>(s.length()));
}

// The chains of the golden vectors, and their exact bytes.
struct Golden {
  const char* name;
  // A function and not a record, so that each test builds a fresh chain when it runs.
  ErrorRecordRef (*make)();
  const char* hex;
};

ErrorRecordRef WideTextWithSystemCause() {
  // The text needs one, two and three bytes per character in UTF-8: 5a, c3 a9, e2 82 ac. The
  // builder takes the code last, while the bytes put it first.
  ErrorRecordRef r = MakeErrorWithText(0x11111111, 0x22222222, 0x10070, u"Z\u00e9\u20ac");
  MakeSystemError(r, ERROR_ACCESS_DENIED);
  return r;
}

ErrorRecordRef NarrowToken() {
  // The byte e9 alone is not valid UTF-8. A narrow value passes through as raw bytes, so it must
  // come out as 66 e9 and not be converted.
  return MakeTokenError(0x01020304, 0x05060708, 0x1b000a, u"Fam", nullptr, "f\xe9");
}

ErrorRecordRef WideToken() {
  // The empty text leaves just its 0 byte after the head, and the wide token is stored as UTF-8
  // under type W.
  return MakeWideTokenError(0xaabbccdd, 0x384a6390, 1, u"", nullptr, u"/p\u20ac");
}

ErrorRecordRef Numeric() { return MakeSystemErrorRecord(ERROR_FILE_NOT_FOUND); }

const Golden kGolden[] = {
    {"wide text with a system sub-error", WideTextWithSystemCause,
     "01"
     "70000100" "11111111" "22222222" "5ac3a9e282ac00" "00"
     "f0ff0000" "afb8ed64" "bdfd28bd" "4163636573732069732064656e69656400"
     "636f646500" "4e" "0500078000000000" "00"},
    {"narrow token A", NarrowToken,
     "01"
     "0a001b00" "04030201" "08070605" "46616d00"
     "746f6b656e00" "41" "66e900" "00"},
    {"wide token W", WideToken,
     "01"
     "01000000" "ddccbbaa" "90634a38" "00"
     "746f6b656e00" "57" "2f70e282ac00" "00"},
    {"numeric field N", Numeric,
     "01"
     "f0ff0000" "afb8ed64" "bdfd28bd"
     "5468652073797374656d2063616e6e6f742066696e64207468652066696c652073706563696669656400"
     "636f646500" "4e" "0200078000000000" "00"},
};

TEST(ErrorRecordBytes, GoldenVectors) {
  for (const Golden& g : kGolden) {
    ErrorRecordRef r = g.make();
    EXPECT_EQ(Hex(ErrorRecord::Serialize(r.get())), g.hex) << g.name;
  }
}

TEST(ErrorRecordBytes, GoldenVectorsReadBackAndWriteTheSameBytes) {
  for (const Golden& g : kGolden) {
    const Bytes bytes = FromHex(g.hex);
    ErrorRecordRef r = Read(bytes);
    ASSERT_TRUE(r) << g.name;
    // A record read back has the parsed kind whichever builder made the original, so the equal
    // bytes below show that this kind answers the field lookups in the same way.
    EXPECT_EQ(r->kind, &kParsedErrorKind) << g.name;
    EXPECT_EQ(r->count, 1u) << g.name;
    EXPECT_EQ(Hex(ErrorRecord::Serialize(r.get())), g.hex) << g.name;
  }
}

TEST(ErrorRecordBytes, ReadFieldsKeepTheirTypes) {
  ErrorRecordRef chain = Read(FromHex(kGolden[0].hex));
  ASSERT_EQ(ChainLength(chain.get()), 2u);
  EXPECT_EQ(chain->code, 0x10070u);
  EXPECT_EQ(chain->lineTagA, 0x11111111u);
  EXPECT_EQ(chain->lineTagB, 0x22222222u);
  EXPECT_EQ(Text(chain.get()), u"Z\u00e9\u20ac");
  EXPECT_STREQ(chain->FieldNames(), "");
  const ErrorRecord* system = chain->subError;
  EXPECT_EQ(system->code, 0xfff0u);
  // The eight bytes 05 00 07 80 00 00 00 00, low byte first.
  EXPECT_EQ(system->NumberField("code"), 0x80070005u);
  EXPECT_EQ(system->count, 1u);
  EXPECT_EQ(Text(system), u"Access is denied");

  ErrorRecordRef narrow = Read(FromHex(kGolden[1].hex));
  EXPECT_STREQ(narrow->NarrowField("token"), "f\xe9");
  // A lookup of the wrong width answers null and does not convert. WriteRecord relies on this to
  // choose the type byte.
  EXPECT_EQ(narrow->WideField("token"), nullptr);
  EXPECT_STREQ(narrow->FieldNames(), "token");

  ErrorRecordRef wide = Read(FromHex(kGolden[2].hex));
  EXPECT_EQ(std::u16string(wide->WideField("token")), u"/p\u20ac");
  EXPECT_EQ(wide->NarrowField("token"), nullptr);
  EXPECT_EQ(Text(wide.get()), u"");
}

// Mixes the three types in one record. The names n and na, and w and we, share a beginning, so a
// lookup that compared too few characters would find the wrong field.
TEST(ErrorRecordBytes, ParsedRecordWithManyFieldsRoundTrips) {
  const Bytes bytes = FromHex(
      "01"
      "05000400" "01000000" "02000000" "6f6b00"
      "6e00" "4e" "0102030405060708"
      "7700" "57" "c3a900"
      "6e6100" "41" "00"
      "776500" "57" "00"
      "00");
  ErrorRecordRef r = Read(bytes);
  ASSERT_TRUE(r);
  EXPECT_STREQ(r->FieldNames(), "n,w,na,we");
  // Eight different bytes, 01 to 08, show any swap within or between the two halves.
  EXPECT_EQ(r->NumberField("n"), 0x0807060504030201ull);
  EXPECT_EQ(std::u16string(r->WideField("w")), u"\u00e9");
  // An empty value is an empty string and not null, which would mean that the field is absent.
  EXPECT_STREQ(r->NarrowField("na"), "");
  EXPECT_EQ(std::u16string(r->WideField("we")), u"");
  EXPECT_EQ(r->NumberField("w"), 0u) << "a field of another type reads as absent";
  EXPECT_EQ(Hex(ErrorRecord::Serialize(r.get())), Hex(bytes));
  // Clone hands out a bare pointer with a reference of its own, so the copy is released by hand
  // below.
  ErrorRecord* copy = r->kind->Clone(r.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->NumberField("n"), 0x0807060504030201ull);
  ReleaseErrorRecord(copy);
}

TEST(ErrorRecordBytes, NoRecordIsTheVersionByteAlone) {
  EXPECT_EQ(Hex(ErrorRecord::Serialize(nullptr)), "01");
  EXPECT_EQ(Hex(ErrorRecord::Serialize(NoError().get())), "01");
  ErrorRecordRef top = MakeError(1, 2, 3);
  SetSubError(top, NoError().get());
  // After the head come two 0 bytes, the empty text's and the record's closing one. The sub-error
  // of code 0 adds nothing.
  EXPECT_EQ(Hex(ErrorRecord::Serialize(top.get())), "01" "03000000" "01000000" "02000000" "0000");
}

TEST(ErrorRecordBytes, MalformedInput) {
  struct Case {
    const char* name;
    std::string hex;
    // How many records come out before the fault; 0 means an empty reference.
    size_t records;
  };
  // Code 0x40005, line tag A 1, B 2.
  const std::string head = "05000400" "01000000" "02000000";
  // A head, an empty text and no fields: 14 bytes, the shortest whole record.
  const std::string good = head + "00" "00";
  // A fault costs the whole record it is in but not those before it: the record whose third field
  // has type X is dropped along with its two good fields, and the count stays 1.
  const Case cases[] = {
      {"empty", "", 0},
      {"version byte alone", "01", 0},
      {"version then 12 zero bytes", "01000000000000000000000000", 0},
      {"version then zeros", "01" + std::string(64, '0'), 0},
      {"wrong version", "02" + good.substr(0), 0},
      {"a good record", "01" + good, 1},
      {"code 0 ends the chain", "01" + good + "00000000" "01000000" "02000000" "0000", 1},
      {"third field of type X truncates the chain",
       "01" + good +
           "06000400" "01000000" "02000000" "00"
           "6100" "41" "7800" "6200" "4e" "0000000000000000" "6300" "58" "7800" "00",
       1},
      {"text without its 0 byte", "01" + head + "414243", 0},
      {"no closing 0 byte", "01" + head + "4100", 0},
      {"name without room for type and value", "01" + head + "00" "6100" "41", 0},
      {"numeric value short", "01" + head + "00" "6100" "4e" "01020304", 0},
      {"narrow value without 0", "01" + head + "00" "6100" "41" "787878", 0},
      {"bad UTF-8 in the text", "01" + head + "e0808000" "00", 0},
      {"bad UTF-8 in a wide value",
       "01" + head + "00" "6100" "57" "ff00" "00", 0},
      {"a name holding a comma", "01" + head + "00" "612c6200" "41" "00" "00", 0},
      {"fewer than 12 bytes after a record", "01" + good + "0500040001000000020000", 1},
  };
  for (const Case& c : cases) {
    ErrorRecordRef r = Read(FromHex(c.hex));
    EXPECT_EQ(ChainLength(r.get()), c.records) << c.name;
  }
}

TEST(ErrorRecordBytes, ChainsStopAtTheDepthLimit) {
  std::string hex = "01";
  // Ten records more than the reader takes; the surplus is ignored and does not make the read
  // fail.
  for (size_t i = 0; i < kMaxErrorChainDepth + 10; ++i) {
    hex += "05000400" "01000000" "02000000" "0000";
  }
  ErrorRecordRef r = Read(FromHex(hex));
  EXPECT_EQ(ChainLength(r.get()), kMaxErrorChainDepth);

  ErrorRecordRef deep = MakeError(1, 2, 3);
  for (size_t i = 0; i < kMaxErrorChainDepth + 10; ++i) {
    // Each new record is put on top of the chain so far, so the writer meets the newest first and
    // leaves out the oldest.
    ErrorRecordRef next = MakeError(1, 2, 3);
    SetSubError(next, deep.get());
    deep = next;
  }
  const Bytes written = ErrorRecord::Serialize(deep.get());
  // One version byte, then 14 bytes per record: 12 of head, the text's 0 and the closing 0.
  EXPECT_EQ(written.size(), 1 + kMaxErrorChainDepth * 14);
}

// Every chain read from damaged bytes is one the writer can write and the
// reader reads back exactly: the reader builds only well-formed records.
void ExpectStable(const Bytes& damaged, const std::string& what) {
  ErrorRecordRef r = ErrorRecord::Deserialize(damaged.data(), damaged.size());
  // The damaged bytes themselves are not the yardstick, since the reader may have dropped a tail.
  // The first writing is, and a second round must reproduce it. If nothing was read, both are the
  // version byte alone.
  const Bytes again = ErrorRecord::Serialize(r.get());
  ErrorRecordRef r2 = Read(again);
  EXPECT_EQ(Hex(ErrorRecord::Serialize(r2.get())), Hex(again)) << what;
  EXPECT_LE(ChainLength(r.get()), kMaxErrorChainDepth) << what;
}

TEST(ErrorRecordBytes, EveryTruncationOfTheGoldenVectors) {
  for (const Golden& g : kGolden) {
    const Bytes full = FromHex(g.hex);
    const size_t records = ChainLength(Read(full).get());
    // Each vector ends with its last record's closing 0, so even the cut that loses one byte must
    // lose that record.
    for (size_t n = 0; n < full.size(); ++n) {
      // An exactly sized copy, so the sanitizer sees any read past the end.
      const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
      ErrorRecordRef r = Read(cut);
      EXPECT_LT(ChainLength(r.get()), records + (n == full.size() ? 1 : 0))
          << g.name << " cut at " << n;
      ExpectStable(cut, std::string(g.name) + " cut at " + std::to_string(n));
    }
  }
}

TEST(ErrorRecordBytes, BitFlipsOfTheGoldenVectors) {
  // A fixed seed gives the same flips on each run, so a failing round number can be repeated.
  std::mt19937 random(20261226);
  for (const Golden& g : kGolden) {
    const Bytes full = FromHex(g.hex);
    for (int i = 0; i < 1500; ++i) {
      Bytes damaged = full;
      // One to three flips. The same bit may be drawn twice and turn back, which is harmless
      // because undamaged bytes must be stable too.
      const int flips = 1 + static_cast<int>(random() % 3);
      for (int f = 0; f < flips; ++f) {
        const size_t bit = random() % (damaged.size() * 8);
        // Bit 19, for example, is bit 3 of byte 2, flipped with the mask 0x08.
        damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      }
      ExpectStable(damaged, std::string(g.name) + " flip round " + std::to_string(i));
    }
  }
}

}  // namespace
