/*
 * Converts numbers to text and back without using the process's locale for the result. The writers
 * append to a TextSink and leave finishing it to the caller. The parsers read from the start of a
 * view and return the value with the index where they stopped, so trailing text is not an error.
 * Decimal input is first scanned into a plain ASCII string by ScanDecimal and only then converted
 * by ReadDecimal, which keeps the accepted syntax narrower than what strtod would take.
 */
#include "siblings/locfmt/number_text.h"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <string>

namespace Locfmt {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Negative widths count as no fill, and large ones are capped so that a caller cannot ask for an
// endless run of zeros.
int32_t ClampFill(int32_t digits) {
  if (digits < 0) return 0;
  return digits > kMaxFillDigits ? kMaxFillDigits : digits;
}

void PutAscii(TextSink& out, std::string_view text) { out.PutBytes(text); }

// A zero or negative count writes nothing. The writers rely on this and pass fill minus length
// without checking which is larger.
void PutZeros(TextSink& out, int32_t count) {
  for (int32_t i = 0; i < count; ++i) out.Put(u'0');
}

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Maps ASCII letters only; other units pass through unchanged.
char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// The subtraction is unsigned, so at must not be greater than the size of the text.
bool StartsWith(std::u16string_view text, size_t at, std::u16string_view word) {
  return text.size() - at >= word.size() && text.substr(at, word.size()) == word;
}

// strtod in the C locale, whatever the process's locale is; the caller
// hands it only the digits, point and exponent it scanned.
double ReadDecimal(const std::string& ascii, bool* overflow) {
  // Created once, on the first call, and then shared by all later calls; it is never freed.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  // strtod leaves errno alone on success, so an old ERANGE would otherwise be taken for this
  // call's result.
  errno = 0;
  double value = strtod_l(ascii.c_str(), nullptr, c_locale);
  *overflow = errno == ERANGE && std::isinf(value);
  // Underflow also sets ERANGE, which is why overflow additionally requires an infinite value. A
  // number like 1e-400 is therefore returned as the tiny or zero result and not reported.
  return value;
}

// Scans [-]digits[.digits][e[+-]digits] from `at`; answers the end, or `at`
// when there is no digit. The units used are appended to `ascii`.
size_t ScanDecimal(std::u16string_view text, size_t at, bool allow_sign, bool allow_exponent,
                   bool allow_bare_point, std::string& ascii) {
  size_t i = at;
  if (allow_sign && i < text.size() && text[i] == u'-') {
    ascii.push_back('-');
    ++i;
  }
  size_t digits_start = i;
  while (i < text.size() && IsDigit(text[i])) ascii.push_back(static_cast<char>(text[i++]));
  // A minus sign may already be in ascii at this point, so callers must check the returned index
  // before they use the string.
  if (i == digits_start) return at;
  if (i < text.size() && text[i] == u'.') {
    size_t j = i + 1;
    // With a bare point allowed, "5." is used up whole. Without it the scan ends after the 5 and
    // leaves the point unread.
    if (allow_bare_point || (j < text.size() && IsDigit(text[j]))) {
      ascii.push_back('.');
      i = j;
      while (i < text.size() && IsDigit(text[i])) ascii.push_back(static_cast<char>(text[i++]));
    }
  }
  if (allow_exponent && i < text.size() && (text[i] == u'e' || text[i] == u'E')) {
    size_t j = i + 1;
    // The exponent is collected separately and joined only once a digit has been seen. For "2e+"
    // the scan therefore ends at index 1, and the e is left to the caller.
    std::string exponent = "e";
    if (j < text.size() && (text[j] == u'+' || text[j] == u'-')) exponent.push_back(static_cast<char>(text[j++]));
    size_t exponent_digits = j;
    while (j < text.size() && IsDigit(text[j])) exponent.push_back(static_cast<char>(text[j++]));
    if (j > exponent_digits) {
      ascii += exponent;
      i = j;
    }
  }
  return i;
}

}  // namespace

// The sign does not count towards the fill: magnitude 5, negative, with digits 3 gives -005. The
// buffer has room for the 20 digits of the largest uint64_t.
void WriteDecimal(TextSink& out, uint64_t magnitude, bool negative, int32_t digits) {
  char text[24];
  auto result = std::to_chars(text, text + sizeof text, magnitude);
  int32_t length = static_cast<int32_t>(result.ptr - text);
  if (negative) out.Put(u'-');
  PutZeros(out, ClampFill(digits) - length);
  PutAscii(out, std::string_view(text, length));
}

void WriteSigned(TextSink& out, int64_t value, int32_t digits) {
  // Negating after the cast to unsigned is what makes INT64_MIN work: its magnitude,
  // 9223372036854775808, does not fit in int64_t.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  WriteDecimal(out, magnitude, value < 0, digits);
}

void WriteHex(TextSink& out, uint64_t value, int32_t digits) {
  char text[16];
  int32_t length = 0;
  // Digits are stored from the end of the array backwards, lowest first, and 64 bits fill at most
  // its 16 places. Testing after the first pass makes zero come out as "0".
  do {
    text[15 - length++] = kHexDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  PutZeros(out, ClampFill(digits) - length);
  PutAscii(out, std::string_view(text + 16 - length, length));
}

// The fill applies to the digits before the decimal point only. The exponent form, NaN and the
// infinities ignore it.
void WriteSimpleDouble(TextSink& out, double value, int32_t digits) {
  if (std::isnan(value)) {
    PutAscii(out, "NaN");
    return;
  }
  if (std::isinf(value)) {
    PutAscii(out, value < 0 ? "-Infinity" : "Infinity");
    return;
  }
  int32_t fill = ClampFill(digits);
  // Negative zero also compares equal here, so it is written without a sign.
  if (value == 0.0) {
    PutZeros(out, fill > 1 ? fill : 1);
    return;
  }
  // Shortest round-trip digits d1.d2...e±x, laid out as ECMAScript does.
  char text[40];
  auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
  std::string_view sci(text, result.ptr - text);
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t e = sci.find('e');
  // The shortest round-trip form of a double has at most 17 significant digits, so they fit once
  // the point is dropped.
  char digits_buffer[24];
  size_t digit_count = 0;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits_buffer[digit_count++] = c;
  }
  std::string_view mantissa(digits_buffer, digit_count);
  int exponent = 0;
  // from_chars accepts a minus but not a plus, so a plus has to be stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
  int k = static_cast<int>(mantissa.size());
  // k is the number of digits and n the place of the decimal point among them. 1234.5 arrives as
  // 1.2345e+03, so the digits are 12345, k is 5 and n is 4, and the point goes after the fourth
  // digit.
  int n = exponent + 1;
  if (negative) out.Put(u'-');
  if (k <= n && n <= 21) {
    // A whole number, padded on the right up to the point: 1000 has the single digit 1 and n is 4,
    // so three zeros follow.
    PutZeros(out, fill - n);
    PutAscii(out, mantissa);
    PutZeros(out, n - k);
  } else if (0 < n && n <= 21) {
    PutZeros(out, fill - n);
    PutAscii(out, mantissa.substr(0, n));
    out.Put(u'.');
    PutAscii(out, mantissa.substr(n));
  } else if (-6 < n && n <= 0) {
    // The integer part is a single 0, hence fill minus one. For 0.00123 n is -2, which puts two
    // zeros between the point and 123.
    PutZeros(out, fill - 1);
    PutAscii(out, "0.");
    PutZeros(out, -n);
    PutAscii(out, mantissa);
  } else {
    // Reached from 1e21 upwards, where n is 22, and below 1e-6, where n is -6 or less. The
    // exponent is written without padding, so the second case gives 1e-7 and not 1e-07.
    out.Put(static_cast<char16_t>(mantissa[0]));
    if (k > 1) {
      out.Put(u'.');
      PutAscii(out, mantissa.substr(1));
    }
    out.Put(u'e');
    out.Put(n - 1 < 0 ? u'-' : u'+');
    WriteDecimal(out, static_cast<uint64_t>(n - 1 < 0 ? 1 - n : n - 1), false, 0);
  }
}

void WriteSize(TextSink& out, double bytes, int32_t digits) {
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
  constexpr int kUnitCount = sizeof kUnits / sizeof kUnits[0];
  if (!std::isfinite(bytes)) return;
  // A negative count selects the default of two fraction digits.
  int32_t fraction = digits < 0 ? 2 : (digits > kMaxSizeFractionDigits ? kMaxSizeFractionDigits : digits);
  bool negative = bytes < 0;
  double magnitude = std::fabs(bytes);
  int unit = 0;
  double scaled = magnitude;
  // Stops at the last unit, so larger amounts stay in EB with a long integer part.
  while (unit + 1 < kUnitCount && scaled >= 1024.0) {
    scaled /= 1024.0;
    ++unit;
  }
  // The largest double divided down to EB still has about 291 integer digits; with the point and
  // 15 fraction digits that fits.
  char text[400];
  for (;;) {
    auto result = std::to_chars(text, text + sizeof text, scaled, std::chars_format::fixed, fraction);
    std::string number(text, result.ptr);
    // Zeros are trimmed only behind a point. With no fraction digits, "10" would otherwise shrink
    // to "1".
    if (number.find('.') != std::string::npos) {
      while (number.back() == '0') number.pop_back();
      if (number.back() == '.') number.pop_back();
    }
    // 1023.999 KB rounds to "1024": that is 1 MB.
    if (unit + 1 < kUnitCount && std::strtod(number.c_str(), nullptr) >= 1024.0) {
      scaled /= 1024.0;
      ++unit;
      continue;
    }
    // The sign is decided after rounding, so -0.001 gives "0 B" and not "-0 B".
    if (negative && number != "0") out.Put(u'-');
    PutAscii(out, number);
    out.Put(u' ');
    PutAscii(out, kUnits[unit]);
    return;
  }
}

void WriteBase64(TextSink& out, const uint8_t* bytes, size_t count) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  for (; i + 3 <= count; i += 3) {
    // Three bytes make 24 bits, written as four groups of six from the top. Bytes 1, 2, 3 give
    // AQID.
    uint32_t group = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.Put(static_cast<char16_t>(kAlphabet[(group >> shift) & 63]));
  }
  if (count - i == 1) {
    // One byte left over fills two characters, the second padded with zero bits: a last byte of 4
    // gives BA==.
    uint32_t group = bytes[i] << 16;
    out.Put(static_cast<char16_t>(kAlphabet[(group >> 18) & 63]));
    out.Put(static_cast<char16_t>(kAlphabet[(group >> 12) & 63]));
    out.Put(u"==", 2);
  } else if (count - i == 2) {
    uint32_t group = bytes[i] << 16 | bytes[i + 1] << 8;
    out.Put(static_cast<char16_t>(kAlphabet[(group >> 18) & 63]));
    out.Put(static_cast<char16_t>(kAlphabet[(group >> 12) & 63]));
    out.Put(static_cast<char16_t>(kAlphabet[(group >> 6) & 63]));
    out.Put(u'=');
  }
}

ParsedDouble ParseSimple(std::u16string_view text) {
  ParsedDouble parsed;
  // The words are tried before the scan, which takes nothing but digits after the sign, and they
  // must match in case.
  if (StartsWith(text, 0, u"NaN")) return {std::nan(""), 3};
  if (StartsWith(text, 0, u"Infinity")) return {HUGE_VAL, 8};
  if (StartsWith(text, 0, u"-Infinity")) return {-HUGE_VAL, 9};
  std::string ascii;
  // A leading plus, blank or point is not accepted, so "+5" and ".5" read nothing.
  size_t end = ScanDecimal(text, 0, true, true, true, ascii);
  if (end == 0) return parsed;
  bool overflow = false;
  double value = ReadDecimal(ascii, &overflow);
  // Too large a number counts as nothing read, so the caller sees stop 0 and not an infinity.
  if (overflow) return parsed;
  return {value, end};
}

ParsedU64 ParseHex(std::u16string_view text, bool allow_prefix) {
  size_t i = 0;
  // The prefix is skipped only when a hex digit follows it. A lone "0x" reads as the digit 0 and
  // stops at the x.
  if (allow_prefix && text.size() >= 3 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X') &&
      HexValue(text[2]) >= 0) {
    i = 2;
  }
  size_t digits_start = i;
  uint64_t value = 0;
  while (i < text.size()) {
    int digit = HexValue(text[i]);
    // Stops before a digit whose shift would push bits out of the top. Sixteen significant digits
    // fit, leading zeros do not count towards them, and a seventeenth is left unread.
    if (digit < 0 || value > (UINT64_MAX >> 4)) break;
    value = value << 4 | static_cast<uint64_t>(digit);
    ++i;
  }
  if (i == digits_start) return {};
  return {value, i};
}

ParsedDouble ParseSize(std::u16string_view text) {
  struct Unit {
    std::u16string_view name;
    int power;
  };
  // Longest names first, so that "KiB" is not read as "K".
  static constexpr Unit kUnits[] = {
      {u"KIB", 1}, {u"MIB", 2}, {u"GIB", 3}, {u"TIB", 4}, {u"PIB", 5}, {u"EIB", 6},
      {u"KB", 1},  {u"MB", 2},  {u"GB", 3},  {u"TB", 4},  {u"PB", 5},  {u"EB", 6},
      {u"K", 1},   {u"M", 2},   {u"G", 3},   {u"T", 4},   {u"P", 5},   {u"E", 6},
      {u"B", 0},
  };
  std::string ascii;
  // Sign and exponent are turned off. The E must stay free for the unit names, so "1E" reads as
  // one EB.
  size_t end = ScanDecimal(text, 0, false, false, false, ascii);
  if (end == 0) return {};
  bool overflow = false;
  double value = ReadDecimal(ascii, &overflow);
  if (overflow) return {};
  size_t i = end;
  while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
  for (const Unit& unit : kUnits) {
    if (text.size() - i < unit.name.size()) continue;
    bool match = true;
    // The input is raised to upper case to match the table, so "kb" and "KiB" both work. What
    // follows the name is not looked at; the caller learns of it through stop.
    for (size_t j = 0; j < unit.name.size() && match; ++j) match = Upper(text[i + j]) == unit.name[j];
    if (!match) continue;
    // Units are powers of 1024, so ldexp adds ten to the exponent for each step: 1.5 with KB
    // becomes 1536.
    return {std::ldexp(value, 10 * unit.power), i + unit.name.size()};
  }
  // Without a unit the number counts as bytes, and stop goes back to the end of the digits,
  // leaving the blanks unread.
  return {value, end};
}

}  // namespace Locfmt
