/*
 * Exercises the formatter objects against the real formatting library, mostly by comparing whole
 * texts in UTF-8. Numbers, sizes and dates are checked in both directions, and long messages and
 * error chains must come back uncut although their first buffer is too small. One test flips
 * single bits in a serialized chain to show that the record reader and the library agree on the
 * byte form. The last one watches the library's user count to see that objects register and leave
 * in pairs.
 */
#include "core/formatter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error_record.h"
#include "core/variant.h"
#include "siblings/locfmt/locfmt.h"

namespace Processor {
namespace {

std::string Utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

TEST(NumberFormatter, TextsByMode) {
  struct Case {
    const char* name;
    uint32_t mode;
    Variant value;
    int32_t digits;
    const char* expected;
  };
  // `digits` is a minimum width filled with zeros: 0xab with 4 gives "00ab" and 7 with 3 gives
  // "007", while 0 adds nothing. Long -1 has 8 hexadecimal digits and long64 -1 has 16.
  const Case cases[] = {
      {"hex of long -1 with 8 digits", NumberFormatter::kHex, Variant(int32_t{-1}), 8, "ffffffff"},
      {"hex of long64 -1", NumberFormatter::kHex, Variant(int64_t{-1}), 0, "ffffffffffffffff"},
      {"hex zero-filled", NumberFormatter::kHex, Variant(uint32_t{0xab}), 4, "00ab"},
      {"simple long64 keeps its sign", NumberFormatter::kSimple, Variant(int64_t{-5}), 0, "-5"},
      {"simple long keeps its sign", NumberFormatter::kSimple, Variant(int32_t{-5}), 0, "-5"},
      {"simple ulong64", NumberFormatter::kSimple, Variant(~uint64_t{0}), 0,
       "18446744073709551615"},
      {"simple double", NumberFormatter::kSimple, Variant(1.5e21), 0, "1.5e+21"},
      {"locale double", NumberFormatter::kLocale, Variant(0.1), 0, "0.1"},
      {"locale long", NumberFormatter::kLocale, Variant(int32_t{-42}), 0, "-42"},
      {"locale zero-filled", NumberFormatter::kLocale, Variant(int32_t{7}), 3, "007"},
  };
  for (const Case& c : cases) {
    NumberFormatter formatter(c.mode);
    // Starts non-empty to show that Format replaces the text rather than appending to it.
    String out(u"stale");
    int32_t written = formatter.Format(out, c.value, c.digits);
    EXPECT_EQ(Utf8(out), c.expected) << c.name;
    EXPECT_EQ(written, out.length()) << c.name;
  }
}

TEST(NumberFormatter, PrecisionPatternAndParse) {
  NumberFormatter locale(NumberFormatter::kLocale);
  locale.SetDigits(2);
  String out;
  locale.Format(out, Variant(2.0 / 3.0), 0);
  EXPECT_EQ(Utf8(out), "0.67");

  NumberFormatter pattern(String(u"#,##0.00"));
  pattern.Format(out, Variant(int32_t{1234567}), 0);
  EXPECT_EQ(Utf8(out), "1,234,567.00");

  int32_t stop = -1;
  NumberFormatter hex(NumberFormatter::kHex);
  // The hex reader accepts a "0x" prefix and counts it, so it stops at index 4, on the "!".
  EXPECT_EQ(hex.Parse(String(u"0xff!"), &stop), 255.0);
  EXPECT_EQ(stop, 4);
  NumberFormatter simple(NumberFormatter::kSimple);
  EXPECT_EQ(simple.Parse(String(u"2.5e1"), &stop), 25.0);
  EXPECT_EQ(stop, 5);
  // All 200 units have to be consumed; a cut copy of the text would give a smaller stop.
  std::u16string longText(200, u'1');
  simple.Parse(String(longText.c_str()), &stop);
  EXPECT_EQ(stop, 200) << "a text longer than the inline buffer";
}

TEST(SizeAndDateFormatters, TextsAndParseStatus) {
  SizeFormatter size;
  String out;
  // 1536 / 1024 is 1.5. The negative digit count means at most two fraction digits, and no
  // trailing zero is written.
  size.Format(out, 1536.0, -1);
  EXPECT_EQ(Utf8(out), "1.5 KB");
  int32_t stop = 0;
  // 2 * 1024 * 1024 bytes; the unit belongs to the number, so all four units are used.
  EXPECT_EQ(size.Parse(String(u"2 MB"), &stop), 2097152.0);
  EXPECT_EQ(stop, 4);

  DateTimeFormatter iso(LOCFMT_DATE_ISO);
  iso.Format(out, 1136214245123.0);
  EXPECT_EQ(Utf8(out), "2006-01-02T15:04:05.123Z");
  // Starts at a value no case expects, so that each result must have been written by Parse.
  double date = -1.0;
  EXPECT_EQ(iso.Parse(String(u"2006-01-02T15:04:05.123Z"), &date), LOCFMT_DATE_OK);
  EXPECT_EQ(date, 1136214245123.0);
  EXPECT_EQ(iso.Parse(String(u"2006-01-02 later"), &date), LOCFMT_DATE_TRAILING);
  EXPECT_EQ(iso.Parse(String(u"never"), &date), LOCFMT_DATE_NONE);
  // A failed parse resets the date to 0.0, which is also the valid date 1970-01-01, so only the
  // status tells them apart.
  EXPECT_EQ(date, 0.0);
}

TEST(MessageFormatter, TextLongerThanTwiceThePatternComesBackWhole) {
  MessageFormatter formatter;
  std::u16string longArgument(500, u'z');
  const Variant arguments[] = {Variant(longArgument.c_str())};
  String out;
  int32_t length = formatter.Format(out, String(u"<{0}>"), arguments, 1);
  // 500 units plus the two angle brackets. The pattern has 5 units, so the first buffer holds 10
  // and the text comes from the second pass.
  EXPECT_EQ(length, 502);
  EXPECT_EQ(out.length(), 502);
  EXPECT_EQ(out[0], u'<');
  EXPECT_EQ(out[501], u'>');
}

TEST(MessageFormatter, RendersEveryArgumentKind) {
  ErrorRecordRef record = MakeErrorWithText(1, 2, 0x33, u"broken");
  const uint8_t bytes[] = {1, 2, 3};
  // The order matters, as positions are the placeholder numbers. Bytes 1, 2, 3 appear as base64
  // "AQID", the error as its text, the empty Variant as nothing, and 1000 ms as one second after
  // the epoch.
  const Variant arguments[] = {Variant(int32_t{-3}),
                               Variant(std::string("id")),
                               Variant(true),
                               Variant(BinaryBuffer::Copy(bytes, 3)),
                               Variant(record),
                               Variant(),
                               Variant(uint32_t{255}),
                               Variant::FromDate(1000.0)};
  MessageFormatter formatter;
  String out;
  formatter.Format(out,
                   String(u"{0} {1} {2} {3} {4} [{5}] {6,number,hex} {7,date,4} {9} '{0}'"),
                   arguments, 8);
  // With 8 arguments "{9}" has no value and is kept, and "{0}" may be used twice.
  EXPECT_EQ(Utf8(out), "-3 id true AQID broken [] ff 1970-01-01T00:00:01.000Z {9} '-3'");
}

TEST(ErrorFormatter, ChainTextAndWindowsErrors) {
  ErrorRecordRef inner = MakeErrorWithText(1, 2, 0x10, u"inner cause");
  ErrorRecordRef outer = MakeErrorWithText(3, 4, 0x20, u"outer");
  SetSubError(outer, inner.get());
  // The outer error comes first and its cause follows on the next line.
  EXPECT_EQ(Utf8(FormatErrorText(outer.get())), "outer\ninner cause");
  EXPECT_EQ(Utf8(FormatErrorText(nullptr)), "");
  std::u16string longText(300, u'e');
  ErrorRecordRef big = MakeErrorWithText(1, 2, 0x11, longText.c_str());
  EXPECT_EQ(FormatErrorText(big.get()).length(), 300) << "past the first buffer of 100";
  // The wording comes from the system and may vary with its language, so only its presence is
  // checked.
  EXPECT_FALSE(FormatWin32ErrorText(2).isEmpty());
}

// The byte form carries a character beyond U+FFFF as its two surrogates,
// three bytes each; the text comes back whole, in fields too.
TEST(ErrorFormatter, TextsBeyondTheBasicPlane) {
  const char16_t* text = u"smile \U0001F600 done";
  ErrorRecordRef record = MakeErrorWithText(1, 2, 0x30, text);
  EXPECT_EQ(FormatErrorText(record.get()), String(text));
  // With an empty text the library falls back to the code, followed by the token, here one with a
  // surrogate pair.
  ErrorRecordRef token = MakeWideTokenError(1, 2, 0x31, u"", nullptr, u"f\U0001F600");
  EXPECT_EQ(Utf8(FormatErrorText(token.get())), "Error 0x00000031 f\xF0\x9F\x98\x80");
}

// Whatever chain the reader accepts, the formatting library renders as a
// chain: the two sides agree on the byte form, bit flips included.
TEST(ErrorFormatter, EveryChainTheReaderAcceptsRenders) {
  ErrorRecordRef cause = MakeWideTokenError(5, 6, 0x41, u"cause \u00e9", nullptr, u"t\U0001F600");
  ErrorRecordRef top = MakeErrorWithText(1, 2, 0x40, u"top \U0001F600 \u20ac");
  SetSubError(top, cause.get());
  // Both records carry characters outside ASCII, and one is the cause of the other, so flips can
  // hit multi-byte text, fields and the chain link.
  const std::vector<uint8_t> golden = ErrorRecord::Serialize(top.get());
  const String malformed(LOCFMT_MALFORMED_ERROR_TEXT);
  size_t read = 0;
  for (size_t bit = 0; bit < 8 * golden.size(); ++bit) {
    std::vector<uint8_t> bytes = golden;
    // Bit 13, for example, is byte 1 with mask 0x20. Each round starts from a fresh copy, so
    // exactly one bit differs.
    bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    ErrorRecordRef chain = ErrorRecord::Deserialize(bytes.data(), bytes.size());
    // A flip the reader refuses says nothing about the library and is skipped.
    if (!chain) continue;
    ++read;
    EXPECT_LT(FormatErrorText(chain.get()).indexOf(malformed), 0) << "bit " << bit;
  }
  // Keeps the test from passing because nearly all flips were refused: more than one in eight must
  // have been rendered.
  EXPECT_GT(read, golden.size()) << "most flips still read";
}

TEST(TextConvertor, ConversionsAndTheFixedOption) {
  TextConvertor fixed(LOCFMT_CNV_UTF8, true);
  EXPECT_FALSE(fixed.SetOption(LOCFMT_CONVERT_STRICT));
  EXPECT_EQ(fixed.Option(), 0u);
  TextConvertor free(LOCFMT_CNV_LATIN1, false);
  EXPECT_TRUE(free.SetOption(LOCFMT_CONVERT_STRICT));
  EXPECT_EQ(free.Option(), LOCFMT_CONVERT_STRICT);

  String text(u"h\u00e9\u20ac");
  // One byte for "h", two for the accented e and three for the euro sign.
  EXPECT_EQ(fixed.GetBufferLength(text), 6);
  char narrow[16] = {};
  EXPECT_EQ(fixed.ToNarrow(narrow, sizeof narrow, text), 6);
  EXPECT_EQ(std::string(narrow), "h\xc3\xa9\xe2\x82\xac");
  String back;
  // Length -1 reads up to the NUL, which is there because the 16-byte buffer had room left after 6
  // bytes.
  EXPECT_EQ(fixed.ToWide(back, narrow, -1), 3);
  EXPECT_EQ(back, text);

  TextConvertor lenient(LOCFMT_CNV_LATIN1, false);
  EXPECT_EQ(lenient.ToNarrow(narrow, sizeof narrow, text), 3);
  // Latin-1 has no euro sign, so the default option writes "?" in its place. The length is given
  // because the buffer still holds bytes from the earlier conversion.
  EXPECT_EQ(std::string(narrow, 3), "h\xe9?");
  EXPECT_LT(free.ToNarrow(narrow, sizeof narrow, text), 3) << "strict stops at the euro sign";
}

TEST(Formatter, ObjectsAnnounceThemselves) {
  // Compared with a starting count, since the count covers the whole process and other formatters
  // may be alive.
  int32_t before = GetFormatUserCount();
  {
    std::unique_ptr<MessageFormatter> a = CreateMessageFormatter();
    std::unique_ptr<TextConvertor> b = CreateTextConvertor(LOCFMT_CNV_SYSTEM, false);
    EXPECT_EQ(GetFormatUserCount(), before + 2);
  }
  // Leaving the inner block destroyed both objects, and each gave back its registration.
  EXPECT_EQ(GetFormatUserCount(), before);
}

}  // namespace
}  // namespace Processor
