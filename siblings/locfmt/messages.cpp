// DoMessageFormat: message patterns with "{n}" placeholders over an array of
// ValueRecords. Thread-safe: any thread. The records come from other
// modules; every kind is checked and a record is only read as its kind says.
#include <cmath>
#include <cstring>
#include <string_view>

#include "siblings/locfmt/boundary.h"
#include "siblings/locfmt/dates.h"
#include "siblings/locfmt/error_text.h"
#include "siblings/locfmt/locfmt.h"
#include "siblings/locfmt/number_text.h"
#include "siblings/locfmt/numbers.h"

namespace Locfmt {
namespace {

// Argument indexes above this are not read as numbers at all.
constexpr uint32_t kMaxArgumentIndex = 1u << 20;
// Binary arguments longer than this are shown by their size, not in base64.
constexpr uint32_t kMaxBinaryBytes = 1u << 20;
// Eight hexadecimal digits hold a whole 32-bit half, so both halves of an object id have a fixed
// width.
constexpr int32_t kObjectIdDigits = 8;

enum class Format { kDefault, kNumber, kHex, kSimple, kSize, kDate };

// What ReadPlaceholder found. After a false answer some fields may already be set, so the content
// counts only when it answers true.
struct Placeholder {
  uint32_t index = 0;
  Format format = Format::kDefault;
  uint32_t date_style = 0;
  size_t end = 0;  // after the closing "}"
};

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t'; }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool IsWordUnit(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || IsDigit(c); }

// Reads the parts of one placeholder; a value of one call.
class PatternCursor {
 public:
  PatternCursor(std::u16string_view text, size_t at) : text_(text), at_(at) {}
  void SkipSpace() {
    while (at_ < text_.size() && IsSpace(text_[at_])) ++at_;
  }
  // Skips white space first, and keeps that skip even when the wanted unit is not there. A failed
  // Take can therefore be followed by another for a different unit, as with the closing brace and
  // then the comma.
  bool Take(char16_t c) {
    SkipSpace();
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  // Answers a view into the pattern, not a copy; an empty view means no letter or digit stood
  // there.
  std::u16string_view Word() {
    SkipSpace();
    size_t start = at_;
    while (at_ < text_.size() && IsWordUnit(text_[at_])) ++at_;
    return text_.substr(start, at_ - start);
  }
  size_t at() const { return at_; }

 private:
  std::u16string_view text_;
  size_t at_;
};

// Reads "{n[,type[,style]]}" at `at` (the "{"); false when it is not one.
bool ReadPlaceholder(std::u16string_view text, size_t at, Placeholder& placeholder) {
  PatternCursor cursor(text, at + 1);
  std::u16string_view index = cursor.Word();
  // Seven digits reach at most 9999999, so the sum below cannot overflow 32 bits before the limit
  // is tested. Leading zeros count toward the seven.
  if (index.empty() || index.size() > 7) return false;
  uint32_t value = 0;
  for (char16_t c : index) {
    if (!IsDigit(c)) return false;
    value = value * 10 + (c - u'0');
  }
  if (value > kMaxArgumentIndex) return false;
  placeholder.index = value;
  if (cursor.Take(u'}')) {
    placeholder.end = cursor.at();
    return true;
  }
  if (!cursor.Take(u',')) return false;
  std::u16string_view type = cursor.Word();
  std::u16string_view style;
  if (cursor.Take(u',')) {
    style = cursor.Word();
    // A second comma promises a style, so {0,number,} is no placeholder and stays text.
    if (style.empty()) return false;
  }
  if (!cursor.Take(u'}')) return false;
  placeholder.end = cursor.at();
  if (type == u"number") {
    if (style.empty()) placeholder.format = Format::kNumber;
    else if (style == u"hex") placeholder.format = Format::kHex;
    else if (style == u"simple") placeholder.format = Format::kSimple;
    else if (style == u"size") placeholder.format = Format::kSize;
    else return false;
    return true;
  }
  if (type == u"date") {
    placeholder.format = Format::kDate;
    if (style.empty()) return true;
    // The style is exactly one digit: {0,date,3} is read, {0,date,03} stays as written.
    if (style.size() != 1 || !IsDigit(style[0]) || static_cast<uint32_t>(style[0] - u'0') >= kDateStyleCount) {
      return false;
    }
    placeholder.date_style = static_cast<uint32_t>(style[0] - u'0');
    return true;
  }
  return false;
}

// The numeric reading of a record, when it has one.
struct Numeric {
  bool integral = false;
  bool is_signed = false;
  int64_t signed_value = 0;
  uint64_t unsigned_value = 0;  // also the bit pattern for hexadecimal
  double real = 0.0;
};

bool ReadNumeric(const LocfmtValueRecord& record, Numeric& number) {
  switch (record.kind) {
    case LOCFMT_VALUE_LONG:
      // The cast to 32 bits keeps the sign from spreading into the upper half: -1 in hexadecimal
      // is ffffffff, not sixteen digits.
      number = {true, true, record.value.long_value, static_cast<uint32_t>(record.value.long_value),
                static_cast<double>(record.value.long_value)};
      return true;
    case LOCFMT_VALUE_ULONG:
      number = {true, false, record.value.ulong_value, record.value.ulong_value,
                static_cast<double>(record.value.ulong_value)};
      return true;
    case LOCFMT_VALUE_LONG64:
      number = {true, true, record.value.long64_value, static_cast<uint64_t>(record.value.long64_value),
                static_cast<double>(record.value.long64_value)};
      return true;
    case LOCFMT_VALUE_ULONG64:
      // The signed field stays 0 and is not read, since is_signed is false; values above the
      // signed range would not fit it.
      number = {true, false, 0, record.value.ulong64_value, static_cast<double>(record.value.ulong64_value)};
      return true;
    case LOCFMT_VALUE_DOUBLE:
    case LOCFMT_VALUE_DATE: {
      double value = record.value.double_value;
      number.real = value;
      // Truncated toward zero for hexadecimal; out of range is 0.
      double truncated = std::trunc(value);
      if (std::isfinite(truncated) && truncated > -9223372036854775808.0 && truncated < 18446744073709551616.0) {
        // A negative double has no defined conversion to an unsigned type, so it goes through
        // int64 first: -1.5 is cut to -1 and becomes ffffffffffffffff.
        number.unsigned_value = truncated < 0 ? static_cast<uint64_t>(static_cast<int64_t>(truncated))
                                              : static_cast<uint64_t>(truncated);
      }
      return true;
    }
    default:
      return false;
  }
}

void WriteInteger(TextSink& out, const Numeric& number, int32_t digits) {
  if (number.is_signed) WriteSigned(out, number.signed_value, digits);
  else WriteDecimal(out, number.unsigned_value, false, digits);
}

// Writes the text of a plain {n}, and also serves as the fallback when a format needs a number and
// the record has none.
void WriteDefault(TextSink& out, const LocfmtValueRecord& record) {
  const auto& value = record.value;
  switch (record.kind) {
    case LOCFMT_VALUE_LONG: WriteSigned(out, value.long_value, 0); return;
    case LOCFMT_VALUE_ULONG: WriteDecimal(out, value.ulong_value, false, 0); return;
    case LOCFMT_VALUE_LONG64: WriteSigned(out, value.long64_value, 0); return;
    case LOCFMT_VALUE_ULONG64: WriteDecimal(out, value.ulong64_value, false, 0); return;
    case LOCFMT_VALUE_DOUBLE: WriteLocaleNumber(out, value.double_value, 0, -1); return;
    case LOCFMT_VALUE_DATE: {
      // The date 0.0 stands for "no date" and has the empty text.
      uint64_t mark = out.Needed();
      if (value.double_value != 0.0 && !WriteDate(out, value.double_value, 0)) out.Rewind(mark);
      return;
    }
    case LOCFMT_VALUE_TEXT: out.Put(TextView(value.text)); return;
    case LOCFMT_VALUE_IDENTIFIER:
      if (value.identifier != nullptr) out.PutBytes(value.identifier);
      return;
    case LOCFMT_VALUE_BOOL: out.PutBytes(value.bool_value != 0 ? "true" : "false"); return;
    case LOCFMT_VALUE_OBJECT_ID:
      out.PutBytes("0x");
      WriteHex(out, value.object_id.id, kObjectIdDigits);
      out.PutBytes(":0x");
      WriteHex(out, value.object_id.high, kObjectIdDigits);
      return;
    case LOCFMT_VALUE_BINARY: {
      uint32_t count = value.bytes.count;
      // Without data there is nothing to encode, so the text is empty whatever the count says.
      if (value.bytes.data == nullptr || count == 0) return;
      if (count > kMaxBinaryBytes) {
        out.PutBytes("(");
        WriteDecimal(out, count, false, 0);
        out.PutBytes(" bytes)");
        return;
      }
      WriteBase64(out, static_cast<const uint8_t*>(value.bytes.data), count);
      return;
    }
    case LOCFMT_VALUE_ERROR_DATA:
      // No data is no error: the empty text.
      if (value.bytes.data == nullptr || value.bytes.count == 0) return;
      WriteErrorBlock(out, static_cast<const uint8_t*>(value.bytes.data), value.bytes.count);
      return;
    // From WriteMessage only the empty kind gets here, because KnownKind has already turned
    // unknown ones away.
    default: return;
  }
}

// Must list the same kinds as WriteDefault, plus the empty one. A kind missing here stays in the
// message as its placeholder; one missing there would vanish from it.
bool KnownKind(uint32_t kind) {
  switch (kind) {
    case LOCFMT_VALUE_LONG: case LOCFMT_VALUE_DATE: case LOCFMT_VALUE_DOUBLE: case LOCFMT_VALUE_TEXT:
    case LOCFMT_VALUE_LONG64: case LOCFMT_VALUE_OBJECT_ID: case LOCFMT_VALUE_IDENTIFIER: case LOCFMT_VALUE_BOOL:
    case LOCFMT_VALUE_EMPTY: case LOCFMT_VALUE_BINARY: case LOCFMT_VALUE_ERROR_DATA: case LOCFMT_VALUE_ULONG64:
    case LOCFMT_VALUE_ULONG:
      return true;
    default:
      return false;
  }
}

void WriteArgument(TextSink& out, const LocfmtValueRecord& record, const Placeholder& placeholder) {
  Numeric number;
  // A text or bool under a number or date format is shown by its default text, so {0,number} with
  // the text abc gives abc.
  if (placeholder.format == Format::kDefault || !ReadNumeric(record, number)) {
    WriteDefault(out, record);
    return;
  }
  // The position before the argument; going back to it drops whatever a failing formatter may have
  // put, and the message goes on after the placeholder.
  uint64_t mark = out.Needed();
  switch (placeholder.format) {
    case Format::kNumber:
      if (number.integral) WriteInteger(out, number, 0);
      else if (!WriteLocaleNumber(out, number.real, 0, -1)) out.Rewind(mark);
      return;
    case Format::kHex: WriteHex(out, number.unsigned_value, 0); return;
    case Format::kSimple:
      if (number.integral) WriteInteger(out, number, 0);
      else WriteSimpleDouble(out, number.real, 0);
      return;
    // Sizes are computed from the double, so 64-bit integers beyond 2^53 may be rounded first.
    case Format::kSize: WriteSize(out, number.real, -1); return;
    case Format::kDate: {
      // Integers are whole seconds, as a date converts from an integer.
      double milliseconds = record.kind == LOCFMT_VALUE_DATE || record.kind == LOCFMT_VALUE_DOUBLE
                                ? number.real
                                : number.real * 1000.0;
      if (!WriteDate(out, milliseconds, placeholder.date_style)) out.Rewind(mark);
      return;
    }
    case Format::kDefault: return;
  }
}

// Copies the pattern from left to right and puts argument texts straight into the sink. They are
// not scanned again, so an argument holding {1} appears as those three characters.
void WriteMessage(TextSink& out, std::u16string_view pattern, const LocfmtValueRecord* arguments,
                  uint32_t count) {
  size_t i = 0;
  while (i < pattern.size()) {
    char16_t c = pattern[i];
    // Apostrophes are plain text: messages quote their arguments, as in
    // "method '{0}'". A brace is escaped by doubling it.
    if ((c == u'{' || c == u'}') && i + 1 < pattern.size() && pattern[i + 1] == c) {
      // Pairs are taken before placeholders are looked for: {{0}} gives {0}, while {{{0}}} gives
      // the argument in braces.
      out.Put(c);
      i += 2;
      continue;
    }
    if (c != u'{') {
      out.Put(c);
      ++i;
      continue;
    }
    Placeholder placeholder;
    if (!ReadPlaceholder(pattern, i, placeholder)) {
      // Only the brace is written, and scanning resumes right behind it, so a placeholder inside a
      // failed one still counts: {a{0} gives {a and then the argument.
      out.Put(c);
      ++i;
      continue;
    }
    // The order matters: the array and the index are checked before the record's kind is read.
    if (arguments == nullptr || placeholder.index >= count || !KnownKind(arguments[placeholder.index].kind)) {
      out.Put(pattern.substr(i, placeholder.end - i));  // left as written
    } else {
      WriteArgument(out, arguments[placeholder.index], placeholder);
    }
    // Moves past the closing brace in both cases, so a placeholder left as written is not read a
    // second time.
    i = placeholder.end;
  }
}

}  // namespace
}  // namespace Locfmt

using namespace Locfmt;

// Answers the length the whole message needs, which may exceed the capacity. A caller can measure
// with a null buffer and then call again with enough room. A null pattern counts as an empty one.
LOCFMT_API int32_t DoMessageFormat(char16_t* buffer, int32_t capacity, const char16_t* pattern,
                                   const LocfmtValueRecord* arguments, uint32_t count) {
  return Boundary(int32_t{0}, [&] {
    TextSink out(buffer, capacity);
    WriteMessage(out, TextView(pattern), arguments, count);
    return out.FinishMeasured();
  });
}
