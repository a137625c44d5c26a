/*
 * Converts between text and scalar values, and between bytes and base64. ParseTextAs and
 * ParseBoolText both read numbers through ParseNumberText, which uses the calling thread's
 * formatter set, and throw the conversion error for text they cannot read. Dates instead use a
 * formatter built for each style tried. The base64 encoder and decoder share one alphabet, the
 * decoder through a reverse table computed from it at compile time.
 */
#include "core/variant_text.h"

#include <cmath>

#include <unicode/uchar.h>

#include "core/formatter.h"
#include "core/thread_formatter_set.h"
#include "core/variant.h"

namespace Processor {

uint64_t TruncateToBits(double x) noexcept {
  // Casting a double outside the target integer's range is undefined in C++, so each cast runs
  // only behind its range check. Both bounds are powers of two, exact as doubles, and exclusive at
  // the top. NaN fails every comparison and reaches the last return.
  constexpr double kTwo63 = 9223372036854775808.0;
  constexpr double kTwo64 = 18446744073709551616.0;
  if (x >= -kTwo63 && x < kTwo63) return static_cast<uint64_t>(static_cast<int64_t>(x));
  if (x >= kTwo63 && x < kTwo64) return static_cast<uint64_t>(x);
  return 0x8000000000000000ull;
}

bool ParseNumberText(const icu::UnicodeString& text, double& out) {
  String trimmed(text);
  trimmed.trim();
  // Text refused here returns before out is written.
  if (trimmed.isBogus() || trimmed.isEmpty() || trimmed[0] < u'0' || trimmed[0] > u'9') {
    return false;
  }
  ThreadFormatters& formatters = ThreadFormatterSet();
  // Only a lowercase x selects the hexadecimal formatter.
  bool hex = trimmed.length() >= 2 && trimmed[1] == u'x' && trimmed[0] == u'0';
  int32_t stop = 0;
  // The trimmed text, so that the stop position and the length agree.
  out = (hex ? formatters.Hex() : formatters.Simple()).Parse(trimmed, &stop);
  if (stop == trimmed.length()) return true;
  // For "1.5 KB" the simple formatter stops before the unit, so the size formatter reads the text
  // again from the start and overwrites out.
  out = formatters.Size().Parse(trimmed, &stop);
  return stop == trimmed.length();
}

Variant ParseTextAs(const icu::UnicodeString& text, uint32_t tag) {
  double number = 0.0;
  if (!ParseNumberText(text, number)) Variant::ThrowConversionError(Variant(text), tag);
  // The 32-bit tags keep the low word of these bits: "4294967297" (2^32 + 1) becomes 1, and
  // "0xFFFFFFFF" becomes -1 under TLong.
  uint64_t bits = TruncateToBits(number);
  switch (tag) {
    case TDouble:
      return Variant(number);
    case TLong64:
      return Variant(static_cast<int64_t>(bits));
    case TULong64:
      return Variant(bits);
    case TLong:
      return Variant(static_cast<int32_t>(static_cast<uint32_t>(bits)));
    case TULong:
      return Variant(static_cast<uint32_t>(bits));
    default:
      Variant::ThrowConversionError(Variant(text), tag);
  }
}

double ParseDateText(const icu::UnicodeString& text) {
  static constexpr uint32_t kStyles[] = {4, 0, 1, 2, 3};
  String copy(text);
  for (uint32_t style : kStyles) {
    DateTimeFormatter formatter(style);
    double date = 0.0;
    if (formatter.Parse(copy, &date) == 0) return date;
  }
  Variant::ThrowConversionError(Variant(text), TDate);
}

bool ParseBoolText(const icu::UnicodeString& text) {
  struct Word {
    const char16_t* text;
    bool value;
  };
  static constexpr Word kWords[] = {{u"true", true}, {u"false", false}, {u"1", true},
                                    {u"0", false},   {u"on", true},     {u"off", false}};
  // The words are compared with the untrimmed text: " 1 " matches none of them but is still read
  // as a number, which trims it, while " true " ends in the conversion error.
  for (const Word& word : kWords) {
    icu::UnicodeString alias(true, word.text, -1);
    if (text.caseCompare(alias, U_FOLD_CASE_DEFAULT) == 0) return word.value;
  }
  double number = 0.0;
  if (ParseNumberText(text, number)) return std::fabs(number) > kVariantEpsilon;
  Variant::ThrowConversionError(Variant(text), TBool);
}

String FormatScalarText(const Variant& value, bool simple) {
  String text;
  FormatScalarTextInto(text, value, simple);
  return text;
}

void FormatScalarTextInto(String& out, const Variant& value, bool simple) {
  switch (value.Tag()) {
    case TDate: {
      double date = value.GetDate();
      if (date == 0.0) {
        out.remove();
        return;
      }
      DateTimeFormatter formatter(0);
      formatter.Format(out, date);
      return;
    }
    case TBool:
      out.setTo(value.GetBool() ? u"true" : u"false", -1);
      return;
    default: {
      ThreadFormatters& formatters = ThreadFormatterSet();
      (simple ? formatters.Simple() : formatters.Locale()).Format(out, value, 0);
      return;
    }
  }
}

namespace {

constexpr char16_t kAlphabet[] =
    u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each ASCII unit in the alphabet, -1 outside it.
struct Base64Table {
  int8_t values[128];
  constexpr Base64Table() : values() {
    for (int8_t& v : values) v = -1;
    // Stops at 64, short of the literal's terminating NUL, so unit 0 keeps its -1.
    for (int i = 0; i < 64; ++i) values[kAlphabet[i]] = static_cast<int8_t>(i);
  }
};
constexpr Base64Table kBase64Table;

// The range check keeps units above ASCII from indexing past the 128 entries.
int32_t Base64Value(char16_t unit) noexcept { return unit < 128 ? kBase64Table.values[unit] : -1; }

bool IsBase64Space(char16_t unit) noexcept {
  return unit == u'\t' || unit == u'\n' || unit == u'\r' || unit == u' ';
}

}  // namespace

char16_t* Base64Encode(const uint8_t* data, size_t size, char16_t* out) noexcept {
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    // "foo" is 0x666F6F, which splits into 25, 38, 61 and 47, giving "Zm9v".
    uint32_t group = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    *out++ = kAlphabet[(group >> 18) & 63];
    *out++ = kAlphabet[(group >> 12) & 63];
    *out++ = kAlphabet[(group >> 6) & 63];
    *out++ = kAlphabet[group & 63];
  }
  size_t rest = size - i;
  if (rest == 0) return out;
  // The missing bytes count as zero bits: "f" gives 25 and 32, so "Zg==".
  uint32_t group = uint32_t{data[i]} << 16;
  if (rest == 2) group |= uint32_t{data[i + 1]} << 8;
  *out++ = kAlphabet[(group >> 18) & 63];
  *out++ = kAlphabet[(group >> 12) & 63];
  *out++ = rest == 2 ? kAlphabet[(group >> 6) & 63] : u'=';
  *out++ = u'=';
  return out;
}

bool Base64Decode(const char16_t* text, size_t length, uint8_t* out, size_t capacity,
                  size_t* written) noexcept {
  size_t count = 0;
  uint32_t accumulator = 0;
  int32_t group = 0;
  size_t i = 0;
  *written = 0;
  for (; i < length; ++i) {
    char16_t unit = text[i];
    if (IsBase64Space(unit)) continue;
    if (unit == u'=') break;
    int32_t value = Base64Value(unit);
    if (value < 0) return false;
    accumulator = (accumulator << 6) | static_cast<uint32_t>(value);
    if (++group < 4) continue;
    // Tested before the three writes; count never exceeds capacity, so the subtraction cannot
    // wrap.
    if (capacity - count < 3) return false;
    out[count++] = static_cast<uint8_t>(accumulator >> 16);
    out[count++] = static_cast<uint8_t>(accumulator >> 8);
    out[count++] = static_cast<uint8_t>(accumulator);
    accumulator = 0;
    group = 0;
  }
  // Padding breaks the loop with i below length, so equality means none was met, and an unfinished
  // group such as "Zg" is refused.
  if (i == length) {
    if (group != 0) return false;
    *written = count;
    return true;
  }
  if (group < 2) return false;  // padding after zero or one unit of a group
  ++i;
  if (group == 2) {
    while (i < length && IsBase64Space(text[i])) ++i;
    if (i == length || text[i] != u'=') return false;
    ++i;
  }
  for (; i < length; ++i) {
    if (!IsBase64Space(text[i])) return false;
  }
  size_t tail = group == 2 ? 1 : 2;
  if (capacity - count < tail) return false;
  if (group == 2) {
    // Two units hold 12 bits, the top eight being the byte: "Zg==" gives 25 * 64 + 32 = 1632, and
    // 1632 >> 4 is 102, the letter f.
    out[count++] = static_cast<uint8_t>(accumulator >> 4);
  } else {
    // Three units hold 18 bits: two bytes, then two bits that are dropped.
    out[count++] = static_cast<uint8_t>(accumulator >> 10);
    out[count++] = static_cast<uint8_t>(accumulator >> 2);
  }
  *written = count;
  return true;
}

}  // namespace Processor
