/*
 * Pins down what Variant does when it is converted, accessed, copied and written to flat records.
 * Conversions run through tables: Outcome converts a value and Describe turns the result, or the
 * error code, into a short text that is compared with the expected one. The remaining tests look
 * at error texts, ownership and reference counts, and the exact bytes of value records and type
 * descriptors. Those byte checks expect little-endian words.
 */
#include "core/variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace Processor {
namespace {

// Gives UTF-8, so that failures print readably and results compare with plain literals.
std::string Narrow(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// "TLong:-7", "TString:'abc'", "TBinary:010203": what a conversion gave.
std::string Describe(const Variant& v) {
  char buffer[64];
  std::string name = Variant::TypeName(v.Tag());
  switch (v.Tag()) {
    case TDate:
    case TDouble:
      // Seventeen significant digits tell any two different doubles apart, so a result that is
      // slightly off cannot pass for the right one.
      std::snprintf(buffer, sizeof buffer, "%.17g", v.ToDouble());
      return name + ":" + buffer;
    case TLong:
      return name + ":" + std::to_string(v.ToLong());
    case TULong:
      return name + ":" + std::to_string(v.ToULong());
    case TLong64:
      return name + ":" + std::to_string(v.ToLong64());
    case TULong64:
      return name + ":" + std::to_string(v.ToULong64());
    case TString:
      return name + ":'" + Narrow(v.StringRef()) + "'";
    case TIdentifier:
      return name + ":'" + v.IdentifierRef() + "'";
    case TBool:
      return name + ":" + (v.GetBool() ? "true" : "false");
    case TBinary: {
      std::string hex;
      BinaryRef b = v.GetBinary();
      for (uint32_t i = 0; i < b->Size(); ++i) {
        std::snprintf(buffer, sizeof buffer, "%02x", b->Data()[i]);
        hex += buffer;
      }
      return name + ":" + hex;
    }
    // Shows only whether a record is held; its code and text are checked in tests of their own.
    case TError:
      return name + (v.GetError() ? ":record" : ":null");
    // Tags without a printable value, such as TEmpty and TVariant, give the bare name, which is
    // why the tables expect "TEmpty" with no colon.
    default:
      return name;
  }
}

// Makes a failed conversion comparable with a successful one. Only Variant::Error becomes text; an
// exception of another type leaves the function and fails the test.
std::string Outcome(const Variant& source, uint32_t target) {
  try {
    return Describe(source.ConvertTo(target));
  } catch (const Variant::Error& e) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "error 0x%x", e.Code());
    return buffer;
  }
}

// The vector dies on return, so the buffer needs its own copy of the bytes.
BinaryRef Bytes(std::vector<uint8_t> bytes) {
  return BinaryBuffer::Copy(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// What Outcome returns for a failed conversion. The number is part of the expectation: changing
// the error code breaks the tables.
constexpr const char* E = "error 0xf0001";

// One source value with its result for each target. The array is indexed by the tag's number, so
// its entries must stay in tag order, and a row must be complete: a missing entry would be a null
// pointer, which cannot be compared with a std::string.
struct Row {
  const char* name;
  Variant source;
  // By target tag: TDate, TDouble, TLong, TULong, TString, TLong64, TULong64,
  // TInterface, TBinary, TIdentifier, TBool, TVariant, TError, TEmpty.
  const char* expected[kVariantTagCount];
};

// TInterface's row needs an object model behind the seam; it is
// VariantInterface.EveryTargetTagOfAHeldInterface.
TEST(VariantConversion, EverySourceTagToEveryTargetTag) {
  // Narrowing keeps the low 32 bits. For -5000000000, adding 2^32 gives -705032704 as TLong, and
  // adding 2^32 once more gives 3589934592 as TULong. Integers become dates as signed 32-bit
  // seconds times 1000, so 0xffffffff is -1 second, or -1000 ms. In the other direction 90500 ms
  // becomes 90 whole seconds, while TDouble keeps the 90500. An identifier gives its bytes as
  // binary, "0x1f" being 30 78 31 66, whereas a binary becomes text in Base64.
  const Row rows[] = {
      {"date 90.5 s",
       Variant::FromDate(90500.0),
       {"TDate:90500", "TDouble:90500", "TLong:90", "TULong:90",
        "TString:'Jan 1, 1970, 12:01:30 AM'", "TLong64:90", "TULong64:90", E, E,
        "TIdentifier:'Jan 1, 1970, 12:01:30 AM'", "TBool:true", "TDate:90500", E, E}},
      {"double 2.5",
       Variant(2.5),
       {"TDate:2.5", "TDouble:2.5", "TLong:2", "TULong:2", "TString:'2.5'", "TLong64:2",
        "TULong64:2", E, E, "TIdentifier:'2.5'", "TBool:true", "TDouble:2.5", E, E}},
      {"long -7",
       Variant(int32_t{-7}),
       {"TDate:-7000", "TDouble:-7", "TLong:-7", "TULong:4294967289", "TString:'-7'",
        "TLong64:-7", "TULong64:18446744073709551609", E, E, "TIdentifier:'-7'", "TBool:true",
        "TLong:-7", E, E}},
      {"ulong 0xffffffff",
       Variant(uint32_t{0xffffffff}),
       {"TDate:-1000", "TDouble:4294967295", "TLong:-1", "TULong:4294967295",
        "TString:'4294967295'", "TLong64:4294967295", "TULong64:4294967295", E, E,
        "TIdentifier:'4294967295'", "TBool:true", "TULong:4294967295", E, E}},
      {"string 12",
       Variant(u"12"),
       {E, "TDouble:12", "TLong:12", "TULong:12", "TString:'12'", "TLong64:12", "TULong64:12",
        E, E, "TIdentifier:'12'", "TBool:true", "TString:'12'", E, E}},
      {"long64 -5e9",
       Variant(int64_t{-5000000000}),
       {"TDate:-705032704000", "TDouble:-5000000000", "TLong:-705032704",
        "TULong:3589934592", "TString:'-5000000000'", "TLong64:-5000000000",
        "TULong64:18446744068709551616", E, E, "TIdentifier:'-5000000000'", "TBool:true",
        "TLong64:-5000000000", E, E}},
      {"ulong64 5e9",
       Variant(uint64_t{5000000000}),
       {"TDate:705032704000", "TDouble:5000000000", "TLong:705032704", "TULong:705032704",
        "TString:'5000000000'", "TLong64:5000000000", "TULong64:5000000000", E, E,
        "TIdentifier:'5000000000'", "TBool:true", "TULong64:5000000000", E, E}},
      {"binary 010203",
       Variant(Bytes({1, 2, 3})),
       {E, E, E, E, "TString:'AQID'", E, E, E, "TBinary:010203", E, E, "TBinary:010203", E,
        E}},
      {"identifier 0x1f",
       Variant(std::string("0x1f")),
       {E, "TDouble:31", "TLong:31", "TULong:31", "TString:'0x1f'", "TLong64:31",
        "TULong64:31", E, "TBinary:30783166", "TIdentifier:'0x1f'", "TBool:true",
        "TIdentifier:'0x1f'", E, E}},
      {"bool true",
       Variant(true),
       {E, "TDouble:1", "TLong:1", "TULong:1", "TString:'true'", "TLong64:1", "TULong64:1", E,
        E, "TIdentifier:'true'", "TBool:true", "TBool:true", E, E}},
      {"variant",
       Variant::WithTag(TVariant),
       {E, E, E, E, E, E, E, E, E, E, E, "TVariant", E, E}},
      {"error without record",
       Variant::WithTag(TError),
       {E, E, E, E, E, E, E, E, E, E, E, "TError:null", "TError:null", E}},
      {"empty",
       Variant(),
       {E, E, E, E, "TString:''", E, E, "TEmpty", "TBinary:", "TIdentifier:''", "TBool:false",
        "TEmpty", E, "TEmpty"}},
  };
  for (const Row& row : rows) {
    // The loop variable is both the tag asked for and the index into the row, which ties the table
    // to the numbering of the tags.
    for (uint32_t target = 0; target < kVariantTagCount; ++target) {
      EXPECT_EQ(Outcome(row.source, target), row.expected[target])
          << row.name << " to " << Variant::TypeName(target);
    }
    // kVariantTagCount is one past the last tag. It has no entry in the row, so it is checked
    // apart from the loop.
    EXPECT_EQ(Outcome(row.source, kVariantTagCount), E) << row.name << " to an unknown tag";
  }
}

// A single conversion, for inputs where the value matters more than the pair of tags.
struct Case {
  const char* name;
  Variant source;
  uint32_t target;
  const char* expected;
};

// Covers the edges inside a conversion that the full tag table, with one or a few values for each
// source tag, does not reach.
TEST(VariantConversion, RowsThatMatterMost) {
  // Some rows are best read in pairs. 1e-17 counts as zero and -1e-15 does not. The text
  // "0xffffffff" is 4294967295 as TLong64 but -1 as TLong, which keeps the low word. Size units
  // are powers of 1024: "1.5 KB" is 1.5 * 1024 = 1536, and "2MiB" is 2 * 1048576 = 2097152. "00"
  // is no boolean word, but it parses as the number 0 and so is false, while "yes" is neither and
  // fails. In Base64, two units need two "=" signs, which white space may separate.
  const Case cases[] = {
      // Epsilon rules.
      {"1e-17 is false", Variant(1e-17), TBool, "TBool:false"},
      {"-1e-15 is true", Variant(-1e-15), TBool, "TBool:true"},
      {"NaN is false", Variant(std::nan("")), TBool, "TBool:false"},
      {"1e-17 is a null interface", Variant(1e-17), TInterface, "TEmpty"},
      {"0.5 is no interface", Variant(0.5), TInterface, E},
      {"NaN is no interface", Variant(std::nan("")), TInterface, E},
      {"long 0 is a null interface", Variant(int32_t{0}), TInterface, "TEmpty"},
      {"long 5 is no interface", Variant(int32_t{5}), TInterface, E},
      {"text is no interface", Variant(u"0"), TInterface, E},
      {"any date is true", Variant::FromDate(0.0), TBool, "TBool:true"},
      // Dates and integers as whole seconds.
      {"date 1500 ms is 1 s", Variant::FromDate(1500.0), TLong, "TLong:1"},
      {"date -1500 ms is -1 s", Variant::FromDate(-1500.0), TLong64, "TLong64:-1"},
      {"long 2 is 2000 ms", Variant(int32_t{2}), TDate, "TDate:2000"},
      {"ulong 0xffffffff is -1 s", Variant(uint32_t{0xffffffff}), TDate, "TDate:-1000"},
      {"long64 2^32+3 keeps the low word", Variant(int64_t{0x100000003}), TDate, "TDate:3000"},
      {"date 0.0 has no text", Variant::FromDate(0.0), TString, "TString:''"},
      {"ISO text is a date", Variant(u"1970-01-01T00:00:02Z"), TDate, "TDate:2000"},
      {"medium text is a date, without milliseconds", Variant(u"Jan 1, 1970, 12:01:30 AM"), TDate, "TDate:90000"},
      {"no date", Variant(u"soon"), TDate, E},
      {"doubles truncate", Variant(2.9), TLong, "TLong:2"},
      {"toward zero", Variant(-2.9), TLong, "TLong:-2"},
      // Booleans from text.
      {"TRUE", Variant(u"TRUE"), TBool, "TBool:true"},
      {"On", Variant(u"On"), TBool, "TBool:true"},
      {"1", Variant(u"1"), TBool, "TBool:true"},
      {"OFF", Variant(u"OFF"), TBool, "TBool:false"},
      {"off identifier", Variant(std::string("off")), TBool, "TBool:false"},
      {"0", Variant(u"0"), TBool, "TBool:false"},
      {"7 as a number", Variant(u"7"), TBool, "TBool:true"},
      {"00 as a number", Variant(u"00"), TBool, "TBool:false"},
      {"yes", Variant(u"yes"), TBool, E},
      {"true after a space", Variant(u" true"), TBool, E},
      // Numbers from text.
      {"12", Variant(u"12"), TLong, "TLong:12"},
      {"a sign is no digit", Variant(u"-5"), TLong, E},
      {"trimmed", Variant(u"  42 "), TLong, "TLong:42"},
      {"0x hex", Variant(u"0x1F"), TLong, "TLong:31"},
      {"0x hex after spaces", Variant(u"  0x10\t"), TULong, "TULong:16"},
      {"0x alone", Variant(u"0x"), TLong, E},
      {"0x with no hex digit", Variant(u"0xg"), TLong, E},
      {"0x hex to 64 bits", Variant(u"0xffffffff"), TLong64, "TLong64:4294967295"},
      {"0x hex low word", Variant(u"0xffffffff"), TLong, "TLong:-1"},
      {"a size", Variant(u"1.5 KB"), TLong, "TLong:1536"},
      {"a size in MiB", Variant(u"2MiB"), TDouble, "TDouble:2097152"},
      {"a fraction", Variant(u"2.75"), TDouble, "TDouble:2.75"},
      {"an exponent", Variant(u"1e3"), TLong, "TLong:1000"},
      {"text after the number", Variant(u"12abc"), TLong, E},
      {"empty text", Variant(u""), TLong, E},
      // Texts of numbers.
      {"long64 simple", Variant(int64_t{-5}), TString, "TString:'-5'"},
      {"big double locale", Variant(1.5e21), TString, "TString:'1.5E21'"},
      // Base64.
      {"base64 with one =", Variant(u"AQI="), TBinary, "TBinary:0102"},
      {"base64 with ==", Variant(u"AQ=="), TBinary, "TBinary:01"},
      {"base64 with white space", Variant(u" AQ\r\nID "), TBinary, "TBinary:010203"},
      {"base64 = after two units and space", Variant(u"AQ= ="), TBinary, "TBinary:01"},
      {"base64 one = after two units, then space", Variant(u"Zg= "), TBinary, E},
      {"base64 one = after two units, in white space", Variant(u" Zg=\n"), TBinary, E},
      {"base64 two = after two units, in white space", Variant(u" Zg==\n"), TBinary,
       "TBinary:66"},
      {"base64 outside the alphabet", Variant(u"AQ*D"), TBinary, E},
      {"base64 cut short", Variant(u"AQI"), TBinary, E},
      {"base64 padding after one unit", Variant(u"A==="), TBinary, E},
      {"base64 text after padding", Variant(u"AQ==AQ=="), TBinary, E},
      {"base64 single = after two units", Variant(u"AQ="), TBinary, E},
      {"base64 non-ASCII", Variant(u"AQ\u00e9D"), TBinary, E},
      {"empty text is empty", Variant(u""), TEmpty, "TEmpty"},
      {"long 0 is not empty", Variant(int32_t{0}), TEmpty, E},
      {"empty binary is empty", Variant(Bytes({})), TEmpty, "TEmpty"},
      {"identifier narrows", Variant(u"a\u0141b"), TIdentifier, "TIdentifier:'aAb'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(c.source, c.target), c.expected) << c.name;
  }
}

TEST(VariantConversion, TheErrorNamesBothTagsAndTheValue) {
  try {
    // The result is dropped, because the call has to throw; reaching the next line is the failure.
    Variant(Bytes({1, 2, 3})).ToLong();
    FAIL() << "no error";
  } catch (const Variant::Error& e) {
    EXPECT_EQ(e.Code(), kErrorVariantConversion);
    // The line tag is fixed along with the code, so an error raised from a different place is
    // noticed even if its text is the same.
    EXPECT_EQ(e.Record()->LineTag(), kVariantConversionLineTag);
    // The value is shown in its text form: the bytes 01 02 03 are AQID in Base64.
    EXPECT_EQ(Narrow(e.Record()->Text()), "Failed to convert from TBinary(\"AQID\") to TLong.");
  }
  try {
    Variant(std::string("nope")).ToDouble();
    FAIL() << "no error";
  } catch (const Variant::Error& e) {
    // Text that does not parse is reported from a TString.
    EXPECT_EQ(Narrow(e.Record()->Text()), "Failed to convert from TString(\"nope\") to TDouble.");
  }
}

// A failed type check has its own code, line tag and wording, distinct from those of a failed
// conversion.
TEST(VariantAccess, CheckTypeNamesExpectedTagActualTagAndValue) {
  Variant text(u"abc");
  try {
    text.CheckType(TLong);
    FAIL() << "no error";
  } catch (const Variant::Error& e) {
    EXPECT_EQ(e.Code(), kErrorVariantTypeCheck);
    EXPECT_EQ(e.Record()->LineTag(), kVariantTypeCheckLineTag);
    EXPECT_EQ(Narrow(e.Record()->Text()),
              "Failed to get value of type TLong from variant value TString(\"abc\").");
  }
  // The getters check the tag and do not convert. ConvertTo turns a long into a date, 2 giving
  // 2000 ms in the table above, but GetDate on a long throws.
  EXPECT_THROW(Variant(int32_t{1}).GetDate(), Variant::Error);
  // EXPECT_THROW also accepts a type derived from the one named, so this asks only that the error
  // can be caught as Common::Error.
  EXPECT_THROW(Variant(int32_t{1}).GetBinary(), Common::Error);
  EXPECT_EQ(Narrow(text.GetString()), "abc");
  EXPECT_FALSE(Variant().ToObject()) << "TEmpty gives no object";
  // A text is refused, unlike TEmpty on the line before, which gives a null object without an
  // error.
  EXPECT_THROW(text.ToObject(), Variant::Error);
}

TEST(VariantValue, EmptinessAndLayout) {
  EXPECT_TRUE(Variant().IsEmpty());
  EXPECT_TRUE(Variant(u"").IsEmpty());
  EXPECT_TRUE(Variant(std::string()).IsEmpty());
  EXPECT_TRUE(Variant(Bytes({})).IsEmpty());
  // Emptiness is about having no content, not about being zero or false.
  EXPECT_FALSE(Variant(int32_t{0}).IsEmpty());
  EXPECT_FALSE(Variant::WithTag(TError).IsEmpty());
  // A null buffer and a null record are treated differently: the first loses its tag, the second
  // keeps it, so code that sees TError must still expect a null record.
  EXPECT_EQ(Variant(BinaryRef()).Tag(), TEmpty) << "no buffer gives TEmpty";
  EXPECT_EQ(Variant(ErrorRecordRef()).Tag(), TError) << "a null record stays TError";
  EXPECT_EQ(Variant::FromInterfaceHolder(nullptr).Tag(), TEmpty);
  // Each byte becomes the code unit of the same number, 0xe9 giving U+00E9; read as UTF-8, these
  // bytes would be malformed.
  EXPECT_EQ(Narrow(Variant::FromNarrowText("\xe9t\xe9").StringRef()), "\u00e9t\u00e9");
  // TLong needs a value, which a bare tag cannot supply. TError and TVariant are accepted in other
  // tests here.
  EXPECT_THROW(Variant::WithTag(TLong), Variant::Error);
}

TEST(VariantValue, CopiesAreIndependentAndShareBuffersAndRecords) {
  Variant text(u"abc");
  Variant copy(text);
  // If the copy shared its text with the original, this assignment would show through in the check
  // below.
  text = Variant(u"changed");
  EXPECT_EQ(Narrow(copy.StringRef()), "abc");

  Variant binary(Bytes({9}));
  Variant shared = binary;
  EXPECT_EQ(binary.GetBinary().get(), shared.GetBinary().get()) << "one buffer, two references";

  ErrorRecordRef record = MakeError(1, 2, 0x77);
  {
    Variant error(record);
    Variant again = error;
    // One reference each for record, error and again.
    EXPECT_EQ(record->count, 3u);
  }
  // Back to the local reference alone: a higher count would mean a leak, a lower one a release too
  // many.
  EXPECT_EQ(record->count, 1u);

  Variant moved(std::move(copy));
  // Reading a moved-from Variant is deliberate: a move must leave the source as TEmpty, not merely
  // in some valid state.
  EXPECT_EQ(copy.Tag(), TEmpty);
  EXPECT_EQ(Narrow(moved.StringRef()), "abc");
  moved.Clear();
  EXPECT_EQ(moved.Tag(), TEmpty);
  moved = moved;  // self-assignment keeps the value
  EXPECT_EQ(moved.Tag(), TEmpty);
}

// Packing takes two passes: PackedDataSize is summed over the values to size one shared buffer,
// then each value writes its payload at the cursor and a fixed-size record beside it. Both passes
// must agree on the size, or the writes would run past the buffer or leave a gap.
TEST(VariantBoundary, PackedRecordsWriteNamedWordsAndZeroTheRest) {
  ErrorRecordRef record = MakeErrorWithText(1, 2, 0x55, u"x");
  const Variant values[] = {Variant(u"ab"), Variant(std::string("xyz")), Variant(Bytes({7, 8})),
                            Variant(record), Variant(int32_t{-2}), Variant(true),
                            Variant(uint64_t{1} << 40), Variant()};
  // The text needs 2 * 2 = 4 bytes, the identifier 3 and the binary 2; the error record adds its
  // serialized size.
  size_t total = 0;
  for (const Variant& v : values) total += Variant::PackedDataSize(v);
  std::vector<uint8_t> data(total, 0xcc);
  uint8_t* cursor = data.data();
  uint8_t* ids = nullptr;
  std::vector<VariantValueRecord> records(std::size(values));
  for (size_t i = 0; i < std::size(values); ++i) {
    std::memset(&records[i], 0xcc, sizeof records[i]);  // stale bytes must not survive
    // The call advances the cursor past the payload it wrote, so the payloads lie back to back in
    // the order of the values.
    Variant::ToPackedValueRecord(records[i], values[i], cursor, ids);
  }
  // The cursor ends exactly where the sizes said it would.
  EXPECT_EQ(cursor, data.data() + total);
  // Dumps the record in memory order, so padding and unused bytes are compared too.
  auto bytes = [](const VariantValueRecord& r) {
    std::string hex;
    char buffer[4];
    for (size_t i = 0; i < sizeof r; ++i) {
      std::snprintf(buffer, sizeof buffer, "%02x", reinterpret_cast<const uint8_t*>(&r)[i]);
      hex += buffer;
    }
    return hex;
  };
  // The kind is in the low bytes and the value starts at byte 8. A text's length is counted in
  // UTF-16 units, so it is 2 here although the payload takes 4 bytes.
  EXPECT_EQ(bytes(records[0]), "03000000000000000200000000000000") << "text: kind 3, 2 units";
  EXPECT_EQ(bytes(records[1]), "06000000000000000300000000000000") << "identifier";
  EXPECT_EQ(bytes(records[2]), "0a000000000000000200000000000000") << "binary";
  // The length of an error depends on its serialized form, so the fields are checked singly and
  // not against a fixed dump.
  EXPECT_EQ(records[3].kind, 13u);
  EXPECT_EQ(records[3].value.asULong, ErrorRecord::Serialize(record.get()).size());
  // -2 is fe ff ff ff in little-endian order. The upper four bytes stay zero: the sign is not
  // extended into them.
  EXPECT_EQ(bytes(records[4]), "0000000000000000feffffff00000000") << "long: high word zero";
  EXPECT_EQ(bytes(records[5]), "07000000000000000100000000000000") << "bool: one byte";
  // 2^40 sets bit 0 of the value's sixth byte, which is byte 13 of the record.
  EXPECT_EQ(bytes(records[6]), "0e000000000000000000000000010000") << "ulong64";
  EXPECT_EQ(bytes(records[7]), "08000000000000000000000000000000") << "empty";
  // Four bytes of text, three of identifier and two of binary make 9. The length is given
  // explicitly because the literal contains zero bytes, at which a plain C string would end.
  EXPECT_EQ(std::string(data.begin(), data.begin() + 9), std::string("a\0b\0xyz\x07\x08", 9));
}

TEST(VariantBoundary, BinaryFromAPlainPointerTakesOverOrAddsAReference) {
  BinaryRef mine = Bytes({1, 2});
  {
    Variant copy = Variant::FromBinaryCopy(mine.get());
    ASSERT_EQ(copy.Tag(), TBinary);
    // Despite the name, FromBinaryCopy copies no bytes; it holds the same buffer through a
    // reference of its own.
    EXPECT_EQ(copy.GetBinary().get(), mine.get());
  }
  EXPECT_EQ(mine->Data()[1], 2) << "the Variant released only its own reference";
  // Detach gives up the reference held by mine and the Variant takes it over without adding one,
  // so mine must not be dereferenced after this line.
  Variant taken = Variant::FromBinary(mine.Detach());
  ASSERT_EQ(taken.Tag(), TBinary);
  EXPECT_EQ(taken.GetBinary()->Size(), 2u);
  EXPECT_EQ(Variant::FromBinary(nullptr).Tag(), TEmpty);
  EXPECT_EQ(Variant::FromBinaryCopy(nullptr).Tag(), TEmpty);
}

TEST(VariantBoundary, ToValueRecordIsThePackedRecord) {
  const Variant value(u"abc");
  // Three UTF-16 units take 6 bytes, so both payload arrays are filled exactly.
  uint8_t packed[6] = {};
  uint8_t named[6] = {};
  uint8_t* packedCursor = packed;
  uint8_t* namedCursor = named;
  uint8_t* ids = nullptr;
  VariantValueRecord a;
  VariantValueRecord b;
  Variant::ToPackedValueRecord(a, value, packedCursor, ids);
  Variant::ToValueRecord(b, value, namedCursor, ids);
  // Neither record was initialised, so comparing them whole also requires both functions to write
  // all bytes, padding included.
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
  EXPECT_EQ(std::memcmp(packed, named, sizeof packed), 0);
  EXPECT_EQ(namedCursor, named + 6);
}

TEST(VariantBoundary, TypeDescriptorLayout) {
  uint8_t out[8];
  // A non-zero fill makes any byte the function fails to write show up in the comparison.
  std::memset(out, 0xcc, sizeof out);
  TypeDescriptor(out, 0x1234, 1, 2, 3);
  // The 16-bit value comes first, low byte first. The next two arguments are stored in reverse
  // order, 2 before 1, then comes 3, and the last three bytes are zeroed.
  const uint8_t expected[8] = {0x34, 0x12, 2, 1, 3, 0, 0, 0};
  EXPECT_EQ(std::memcmp(out, expected, 8), 0);
}

}  // namespace
}  // namespace Processor
