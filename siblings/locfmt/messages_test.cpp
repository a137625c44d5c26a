/*
 * Tests DoMessageFormat, mostly through one table of patterns, arguments and expected texts. Small
 * builder functions each fill one tagged value record, and Message formats a pattern twice, first
 * to learn the length and then into a guarded buffer of that size. The remaining tests call the
 * function directly, because they need a buffer that is too small or null input, which Message
 * does not provide. The guard checks catch a write past the capacity that was passed in.
 */
#include <cstring>
#include <string>
#include <vector>

#include "siblings/locfmt/locfmt.h"
#include "siblings/locfmt/test_text.h"

using LocfmtTest::GuardedBuffer;
using LocfmtTest::Show;

namespace {

// Like the other builders, this starts from a zeroed record, so the fields it does not set hold
// zero rather than leftover stack contents.
LocfmtValueRecord Long(int32_t v) {
  LocfmtValueRecord r{};
  r.kind = LOCFMT_VALUE_LONG;
  r.value.long_value = v;
  return r;
}
LocfmtValueRecord ULong(uint32_t v) {
  LocfmtValueRecord r{};
  r.kind = LOCFMT_VALUE_ULONG;
  r.value.ulong_value = v;
  return r;
}
// The value stays an integer in its own field. The table relies on that with -9007199254740993,
// which a double cannot hold exactly.
LocfmtValueRecord Long64(int64_t v) {
  LocfmtValueRecord r{};
  r.kind = LOCFMT_VALUE_LONG64;
  r.value.long64_value = v;
  return r;
}
LocfmtValueRecord ULong64(uint64_t v) {
  LocfmtValueRecord r{};
  r.kind = LOCFMT_VALUE_ULONG64;
  r.value.ulong64_value = v;
  return r;
}
// Dates travel in the same double field as plain numbers, so the kind alone tells them apart. They
// count milliseconds: 1136214245123.0 is expected to give 2006-01-02T15:04:05.123Z, with the last
// three digits becoming the fraction.
LocfmtValueRecord Real(double v, uint32_t kind = LOCFMT_VALUE_DOUBLE) {
  LocfmtValueRecord r{};
  r.kind = kind;
  r.value.double_value = v;
  return r;
}
// Only the pointer goes into the record, so the text must stay alive until the format call is
// done. Null is allowed and is expected to format as empty text.
LocfmtValueRecord Text(const char16_t* text) {
  LocfmtValueRecord r{};
  r.kind = LOCFMT_VALUE_TEXT;
  r.value.text = text;
  return r;
}
// Takes narrow characters. The table expects the single byte 0xe9 to come out as the single unit
// U+00E9, so bytes are widened one by one and not decoded as UTF-8.
LocfmtValueRecord Identifier(const char* text) {
  LocfmtValueRecord r{};
  r.kind = LOCFMT_VALUE_IDENTIFIER;
  r.value.identifier = text;
  return r;
}
LocfmtValueRecord Bytes(uint32_t kind, const void* data, uint32_t count) {
  LocfmtValueRecord r{};
  r.kind = kind;
  r.value.bytes.data = data;
  r.value.bytes.count = count;
  return r;
}
// The payload stays zero, which the bool row uses: its second argument is a bare bool record and
// must read as false.
LocfmtValueRecord Kind(uint32_t kind) {
  LocfmtValueRecord r{};
  r.kind = kind;
  return r;
}

// The first call passes no buffer and capacity 0, so it only measures. The second gets exactly
// that capacity and must answer the same length, so a pattern whose two passes disagree fails here
// even if its text looks right.
std::u16string Message(const char16_t* pattern, const std::vector<LocfmtValueRecord>& args) {
  int32_t needed = DoMessageFormat(nullptr, 0, pattern, args.data(), static_cast<uint32_t>(args.size()));
  GuardedBuffer buffer(needed);
  EXPECT_EQ(DoMessageFormat(buffer.data(), needed, pattern, args.data(), static_cast<uint32_t>(args.size())), needed);
  EXPECT_TRUE(buffer.GuardIntact());
  return buffer.Text(needed);
}

// Arguments are passed as a plain array of records, so both sides must agree on the stride and on
// where the value starts. Any change to these numbers has to be made on both sides together.
TEST(LocfmtMessages, ValueRecordLayout) {
  EXPECT_EQ(sizeof(LocfmtValueRecord), 16u);
  EXPECT_EQ(offsetof(LocfmtValueRecord, value), 8u);
}

// A placeholder that cannot be resolved, through a missing argument, an unknown format, style or
// kind, or bad syntax, is expected to stay in the text as written. Null text, the empty kind and
// date 0 give nothing instead.
TEST(LocfmtMessages, Patterns) {
  static const uint8_t kBinary[] = {1, 2, 3, 4};
  static const uint8_t kError[] = {0x01, 0x05, 0, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'b', 'a', 'd', 0, 0};
  struct Case {
    const char* name;
    const char16_t* pattern;
    std::vector<LocfmtValueRecord> args;
    std::u16string expected;
  } cases[] = {
      {"one", u"{0}", {Long(5)}, u"5"},
      {"reordered", u"{1} before {0}", {Text(u"a"), Text(u"b")}, u"b before a"},
      {"hex ulong", u"0x{0,number,hex}", {ULong(0x1234abcd)}, u"0x1234abcd"},
      {"hex long is its 32 bits", u"0x{0,number,hex}", {Long(-1)}, u"0xffffffff"},
      {"hex pair", u"0x{0,number,hex}:0x{1,number,hex}", {ULong(5), ULong(0x93462c26)}, u"0x5:0x93462c26"},
      {"hex long64", u"{0,number,hex}", {Long64(-1)}, u"ffffffffffffffff"},
      {"hex double truncates", u"{0,number,hex}", {Real(255.9)}, u"ff"},
      {"number double", u"{0,number}", {Real(1234.5)}, u"1234.5"},
      {"number long64 exact", u"{0,number}", {Long64(-9007199254740993)}, u"-9007199254740993"},
      {"number ulong64 exact", u"{0,number}", {ULong64(UINT64_MAX)}, u"18446744073709551615"},
      {"simple", u"{0,number,simple}", {Real(1e21)}, u"1e+21"},
      {"size", u"{0,number,size}", {ULong64(1536)}, u"1.5 KB"},
      {"date", u"{0,date}", {Real(1136214245123.0, LOCFMT_VALUE_DATE)}, u"Jan 2, 2006, 3:04:05 PM"},
      {"date style", u"{0,date,4}", {Real(1136214245123.0, LOCFMT_VALUE_DATE)}, u"2006-01-02T15:04:05.123Z"},
      {"date from seconds", u"{0,date,4}", {Long(1)}, u"1970-01-01T00:00:01.000Z"},
      {"date 0 is empty", u"[{0}]", {Real(0.0, LOCFMT_VALUE_DATE)}, u"[]"},
      {"default double", u"{0}", {Real(0.1)}, u"0.1"},
      {"missing argument", u"{0} {1}", {Text(u"x")}, u"x {1}"},
      {"no arguments", u"{0}", {}, u"{0}"},
      {"spaces", u"{ 0 , number , hex }", {ULong(10)}, u"a"},
      {"unknown format", u"{0,choice,a}", {Long(1)}, u"{0,choice,a}"},
      {"unknown style", u"{0,number,roman}", {Long(1)}, u"{0,number,roman}"},
      {"unclosed", u"{0", {Long(1)}, u"{0"},
      {"not an index", u"{x}", {Long(1)}, u"{x}"},
      {"lone brace", u"a } b", {}, u"a } b"},
      {"quoted argument", u"Too many parameters for method '{0}'.", {Text(u"Foo")},
       u"Too many parameters for method 'Foo'."},
      {"apostrophes are plain", u"it''s '{0}' or don't", {Long(5)}, u"it''s '5' or don't"},
      {"doubled braces", u"{{0}} is {0}", {Long(5)}, u"{0} is 5"},
      {"doubled brace after a placeholder", u"{0}}}", {Long(5)}, u"5}"},
      {"identifier widened", u"{0}", {Identifier("abc\xe9")}, u"abc\u00e9"},
      {"null text", u"[{0}]", {Text(nullptr)}, u"[]"},
      {"bool", u"{0}/{1}", {[] { auto r = Kind(LOCFMT_VALUE_BOOL); r.value.bool_value = 1; return r; }(), Kind(LOCFMT_VALUE_BOOL)}, u"true/false"},
      {"empty", u"[{0}]", {Kind(LOCFMT_VALUE_EMPTY)}, u"[]"},
      {"object id", u"{0}", {[] { auto r = Kind(LOCFMT_VALUE_OBJECT_ID); r.value.object_id = {5, 0x93462c26}; return r; }()}, u"0x00000005:0x93462c26"},
      {"binary", u"{0}", {Bytes(LOCFMT_VALUE_BINARY, kBinary, 4)}, u"AQIDBA=="},
      {"error data", u"({0})", {Bytes(LOCFMT_VALUE_ERROR_DATA, kError, sizeof kError)}, u"(bad)"},
      {"no error data", u"({0})", {Bytes(LOCFMT_VALUE_ERROR_DATA, nullptr, 0)}, u"()"},
      {"unknown kind", u"{0}", {Kind(9)}, u"{0}"},
      {"conversion error message", u"Failed to convert from {0}(\"{1}\") to {2}.",
       {Identifier("TString"), Text(u"-5"), Identifier("TLong")}, u"Failed to convert from TString(\"-5\") to TLong."},
  };
  // The row's name is printed on failure, since the loop reports the same source line for each
  // case.
  for (const Case& c : cases) {
    std::u16string text = Message(c.pattern, c.args);
    EXPECT_EQ(text, c.expected) << c.name << ": " << Show(text);
  }
}

TEST(LocfmtMessages, ALongerResultAnswersTheWholeLengthNeeded) {
  const char16_t* pattern = u"<{0}>";
  std::u16string argument(60, u'z');
  LocfmtValueRecord arg = Text(argument.c_str());
  // The object passes twice the pattern's length first, then retries once.
  GuardedBuffer first(10);
  // The answer is the full length, 60 letters plus two brackets, although only 10 units fit. The
  // buffer then holds the first 10 units of the result, the bracket and nine letters.
  int32_t needed = DoMessageFormat(first.data(), first.capacity(), pattern, &arg, 1);
  EXPECT_EQ(needed, 62);
  EXPECT_EQ(first.Text(10), u"<zzzzzzzzz");
  EXPECT_TRUE(first.GuardIntact());
  GuardedBuffer second(needed);
  EXPECT_EQ(DoMessageFormat(second.data(), second.capacity(), pattern, &arg, 1), needed);
  EXPECT_EQ(second.Text(needed), u"<" + argument + u">");
  EXPECT_TRUE(second.GuardIntact());
}

// The argument is four units long: a, b and a surrogate pair. With room for three, the high
// surrogate alone would land at index 2, so a zero is expected there instead, while the answer
// still counts all four units.
TEST(LocfmtMessages, ACutNeverSplitsASurrogatePair) {
  LocfmtValueRecord arg = Text(u"ab\U0001F600");
  GuardedBuffer buffer(3);
  EXPECT_EQ(DoMessageFormat(buffer.data(), buffer.capacity(), u"{0}", &arg, 1), 4);
  EXPECT_EQ(buffer.at(0), u'a');
  EXPECT_EQ(buffer.at(1), u'b');
  EXPECT_EQ(buffer.at(2), 0);
  EXPECT_TRUE(buffer.GuardIntact());
}

// A null pattern answers 0 and leaves a zero in the first unit. A null argument array is treated
// as having no arguments even though the count says 3, so {2} stays as text.
TEST(LocfmtMessages, NullPatternAndArguments) {
  GuardedBuffer buffer(4);
  EXPECT_EQ(DoMessageFormat(buffer.data(), buffer.capacity(), nullptr, nullptr, 3), 0);
  EXPECT_EQ(buffer.at(0), 0);
  EXPECT_EQ(DoMessageFormat(buffer.data(), buffer.capacity(), u"{2}", nullptr, 3), 3);
  EXPECT_EQ(buffer.Text(3), u"{2}");
}

}  // namespace
