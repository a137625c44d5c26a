/*
 * Turns Variants, numbers, dates and error records into text, and text back into values, by
 * calling the locfmt C functions with buffers borrowed from the output string. Fixed-size results
 * go through WriteInto; message and error texts, whose length is not known beforehand, go through
 * WriteGrowing, which may call the library twice. Inputs are first given a terminator or flattened
 * into argument records, and that storage has to outlive the call. Each object registers with the
 * library in its base constructor and leaves in the base destructor. The Create functions report
 * failure as null.
 */
#include "core/formatter.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "core/error_record.h"
#include "core/terminated_text.h"
#include "core/variant.h"
#include "siblings/locfmt/locfmt.h"

namespace Processor {
namespace {

// The boundary record and locfmt's argument record share one layout and one
// set of kind numbers, so a scalar's boundary record is its argument.
static_assert(sizeof(LocfmtValueRecord) == sizeof(VariantValueRecord));
static_assert(offsetof(LocfmtValueRecord, kind) == offsetof(VariantValueRecord, kind));
static_assert(offsetof(LocfmtValueRecord, value) == offsetof(VariantValueRecord, value));
// Taking both as int lets constants from two separate headers be compared as plain numbers.
constexpr bool SameKind(int locfmt, int boundary) { return locfmt == boundary; }
static_assert(SameKind(LOCFMT_VALUE_LONG, KestrumValueLong) &&
              SameKind(LOCFMT_VALUE_DATE, KestrumValueDate) &&
              SameKind(LOCFMT_VALUE_DOUBLE, KestrumValueDouble) &&
              SameKind(LOCFMT_VALUE_LONG64, KestrumValueLong64) &&
              SameKind(LOCFMT_VALUE_BOOL, KestrumValueBool) &&
              SameKind(LOCFMT_VALUE_EMPTY, KestrumValueEmpty) &&
              SameKind(LOCFMT_VALUE_ULONG64, KestrumValueULong64) &&
              SameKind(LOCFMT_VALUE_ULONG, KestrumValueULong));

// Copies the bytes rather than casting the pointer, since the two record types are unrelated to
// the compiler. For text, identifier, binary and error values the caller must still set kind and
// value itself.
LocfmtValueRecord ScalarArgument(const Variant& value) noexcept {
  VariantValueRecord scalar = Variant::ScalarValueRecord(value);
  LocfmtValueRecord record;
  std::memcpy(&record, &scalar, sizeof record);
  return record;
}

// Writes through `write(buffer, capacity)` into `out` with room for
// `capacity` units; keeps what was written. 0 when the buffer cannot be had.
template <typename Write>
int32_t WriteInto(String& out, int32_t capacity, Write write) {
  // Opens the string for direct writing; it must not be used otherwise until releaseBuffer. At
  // least one unit is requested even for capacity 0, but the callback is still told the real
  // capacity.
  char16_t* buffer = out.getBuffer(std::max(capacity, 1));
  if (buffer == nullptr) return 0;
  int32_t written = write(buffer, capacity);
  // The library may answer a negative number or the length it would have needed. Clamping keeps a
  // negative value from reaching releaseBuffer, where -1 means "search for the NUL", and keeps the
  // length within what was written. `capacity` must not be negative.
  written = std::clamp(written, 0, capacity);
  out.releaseBuffer(written);
  return written;
}

// The formatters that answer the length they need: one retry with that
// capacity when the first one was too small.
template <typename Write>
int32_t WriteGrowing(String& out, int32_t capacity, Write write) {
  // Captured by the callback because WriteInto returns the clamped count, which would hide that
  // more room is needed. It stays 0 if no buffer could be had.
  int32_t needed = 0;
  WriteInto(out, capacity, [&](char16_t* buffer, int32_t room) {
    needed = write(buffer, room);
    return needed;
  });
  // For the pattern "<{0}>" and a 500-unit argument the first room is 10 and the answer 502, so a
  // second pass runs with room for 502. With needed at or below capacity the first text is already
  // complete.
  if (needed <= capacity) return std::max(needed, 0);
  int32_t again = 0;
  WriteInto(out, needed, [&](char16_t* buffer, int32_t room) {
    again = write(buffer, room);
    return again;
  });
  return std::clamp(again, 0, needed);
}

}  // namespace

// The base is constructed first and destroyed last, so the library stays initialized for the whole
// life of a derived formatter.
Formatter::Formatter() { DoInitializeFormat(); }
Formatter::~Formatter() { DoFinalizeFormat(); }

int32_t NumberFormatter::Format(String& out, const Variant& value, int32_t digits) {
  // A pattern takes precedence over the mode, and `digits` is not used with it.
  if (!pattern_.isEmpty()) {
    double number = value.ToDouble();
    TerminatedText pattern(pattern_);
    return WriteInto(out, kCapacity, [&](char16_t* b, int32_t c) {
      return DoNumberPatternFormat(b, c, number, pattern.get());
    });
  }
  uint32_t tag = value.Tag();
  if (mode_ == kHex) {
    // A TLong shows its 32-bit pattern: -1 is "ffffffff", not 16 digits.
    uint64_t bits = tag == TLong ? static_cast<uint32_t>(value.ToLong()) : value.ToULong64();
    return WriteInto(out, kCapacity,
                     [&](char16_t* b, int32_t c) { return DoNumberHexFormat(b, c, bits, digits); });
  }
  if (mode_ == kSimple) {
    // Dates are formatted as their number of milliseconds.
    if (tag == TDouble || tag == TDate) {
      double number = value.ToDouble();
      return WriteInto(out, kCapacity, [&](char16_t* b, int32_t c) {
        return DoNumberSimpleFormat(b, c, number, digits);
      });
    }
    // Signed and unsigned values take separate paths so that -5 keeps its sign and the largest
    // 64-bit value, 18446744073709551615, is written exactly; a double could not hold it.
    if (tag == TLong || tag == TLong64) {
      int64_t number = value.ToLong64();
      return WriteInto(out, kCapacity, [&](char16_t* b, int32_t c) {
        return DoNumberSimpleLong64Format(b, c, number, digits);
      });
    }
    uint64_t number = value.ToULong64();
    return WriteInto(out, kCapacity, [&](char16_t* b, int32_t c) {
      return DoNumberSimpleULong64Format(b, c, number, digits);
    });
  }
  // Locale mode converts to double first, so integers are exact only up to 2^53. Any mode other
  // than kHex and kSimple also ends here.
  double number = value.ToDouble();
  return WriteInto(out, kCapacity, [&](char16_t* b, int32_t c) {
    return DoNumberFormat(b, c, number, digits, precision_);
  });
}

double NumberFormatter::Parse(const String& text, int32_t* stop) {
  TerminatedText terminated(text);
  // Same precedence as in Format: a pattern overrides the mode.
  if (!pattern_.isEmpty()) {
    TerminatedText pattern(pattern_);
    return DoNumberPatternUnFormat(terminated.get(), stop, pattern.get());
  }
  switch (mode_) {
    case kHex:
      // The 64-bit result becomes a double, which is exact up to 2^53.
      return static_cast<double>(DoNumberHexUnFormat(terminated.get(), stop));
    case kSimple:
      return DoNumberSimpleUnFormat(terminated.get(), stop);
    default:
      return DoNumberUnFormat(terminated.get(), stop);
  }
}

int32_t SizeFormatter::Format(String& out, double bytes, int32_t digits) {
  return WriteInto(out, NumberFormatter::kCapacity,
                   [&](char16_t* b, int32_t c) { return DoSizeFormat(b, c, bytes, digits); });
}

double SizeFormatter::Parse(const String& text, int32_t* stop) {
  TerminatedText terminated(text);
  return DoSizeUnFormat(terminated.get(), stop);
}

int32_t DateTimeFormatter::Format(String& out, double date) {
  return WriteInto(out, NumberFormatter::kCapacity,
                   [&](char16_t* b, int32_t c) { return DoDateTimeFormat(b, c, date, style_); });
}

int32_t DateTimeFormatter::Parse(const String& text, double* date) {
  TerminatedText terminated(text);
  // Read into a local so that a null `date` is allowed. The caller's value is overwritten whatever
  // the status, so the status has to be checked before the date is used.
  double read = 0.0;
  int32_t status = DoDateTimeUnFormat(&read, terminated.get(), style_);
  if (date != nullptr) *date = read;
  return status;
}

int32_t ErrorFormatter::Format(String& out, const ErrorRecord* record) {
  // The library knows nothing of ErrorRecord; it renders the serialized bytes of the whole chain.
  std::vector<uint8_t> bytes = ErrorRecord::Serialize(record);
  if (bytes.empty()) {
    // Clears `out`, so a text left from an earlier call is not taken for this record's.
    out.remove();
    return 0;
  }
  return WriteGrowing(out, NumberFormatter::kCapacity, [&](char16_t* b, int32_t c) {
    return DoSerializeErrorFormat(b, c, bytes.data(), static_cast<uint32_t>(bytes.size()));
  });
}

int32_t MessageFormatter::Format(String& out, const String& pattern, const Variant* arguments,
                                 uint32_t count) {
  // Each record points into storage that lives until the text is written.
  std::vector<LocfmtValueRecord> records(count);
  std::vector<String> texts;
  std::vector<std::vector<uint8_t>> errors;
  // Required for correctness, not only speed: a short ICU string keeps its units inside the
  // object, so a reallocation of `texts` would leave earlier records pointing at moved strings.
  texts.reserve(count);
  errors.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const Variant& argument = arguments[i];
    LocfmtValueRecord& record = records[i];
    // Completes numbers, bools, dates and empty values; the cases below replace kind and value for
    // the tags that need a pointer.
    record = ScalarArgument(argument);
    switch (argument.Tag()) {
      case TString:
        // Works on a copy because getTerminatedBuffer may modify the string, and the argument is
        // const.
        texts.emplace_back(argument.StringRef());
        record.kind = LOCFMT_VALUE_TEXT;
        record.value.text = texts.back().getTerminatedBuffer();
        break;
      case TIdentifier:
        record.kind = LOCFMT_VALUE_IDENTIFIER;
        // Points straight into the argument, so the caller's array must stay alive until Format
        // returns.
        record.value.identifier = argument.IdentifierRef().c_str();
        break;
      case TBinary: {
        BinaryRef buffer = argument.GetBinary();
        record.kind = LOCFMT_VALUE_BINARY;
        record.value.bytes.data = buffer->Data();  // kept alive by the argument
        record.value.bytes.count = buffer->Size();
        break;
      }
      case TError: {
        ErrorRecordRef error = argument.GetError();
        // The bytes are held in `errors`, so the local reference may go at the end of the case.
        errors.push_back(ErrorRecord::Serialize(error.get()));
        record.kind = LOCFMT_VALUE_ERROR_DATA;
        record.value.bytes.data = errors.back().data();
        record.value.bytes.count = static_cast<uint32_t>(errors.back().size());
        break;
      }
      default:
        break;
    }
  }
  String patternCopy(pattern);
  const char16_t* patternText = patternCopy.getTerminatedBuffer();
  // ICU gives null for a string it cannot write to, such as a bogus one.
  if (patternText == nullptr) {
    out.remove();
    return 0;
  }
  // Twice the pattern length is only a first guess; longer results are handled by the retry. An
  // empty pattern starts with capacity 0.
  return WriteGrowing(out, 2 * patternCopy.length(), [&](char16_t* b, int32_t c) {
    return DoMessageFormat(b, c, patternText, records.data(), count);
  });
}

int32_t TextConvertor::GetBufferLength(const String& text) {
  // A bogus string is passed on with length 0.
  return GetBufferLength(text.getBuffer(), text.isBogus() ? 0 : text.length());
}

int32_t TextConvertor::GetBufferLength(const char16_t* text, int32_t length) {
  return GetConvertBufferLengthByCnvType(type_, fixed_ ? 1 : 0, text, length);
}

int32_t TextConvertor::ToNarrow(char* buffer, int32_t capacity, const String& text) {
  return ToNarrow(buffer, capacity, text.getBuffer(), text.isBogus() ? 0 : text.length());
}

int32_t TextConvertor::ToNarrow(char* buffer, int32_t capacity, const char16_t* text,
                                int32_t length) {
  return DoConvertToACharByCnvType(type_, fixed_ ? 1 : 0, buffer, capacity, text, length,
                                   option_);
}

int32_t TextConvertor::ToWide(String& out, const char* text, int32_t length) {
  // Settled before the call below, since the length also serves as the buffer capacity; a null
  // text counts as empty.
  if (length < 0) length = text == nullptr ? 0 : static_cast<int32_t>(std::strlen(text));
  // One byte never makes more than one UTF-16 unit.
  return WriteInto(out, length,
                   [&](char16_t* b, int32_t c) { return ToWide(b, c, text, length); });
}

int32_t TextConvertor::ToWide(char16_t* buffer, int32_t capacity, const char* text,
                              int32_t length) {
  return DoConvertToWCharByCnvType(type_, fixed_ ? 1 : 0, buffer, capacity, text, length,
                                   option_);
}

bool TextConvertor::SetOption(uint32_t option) {
  // Refused before anything is stored, so a fixed convertor keeps option 0 for life.
  if (fixed_) return false;
  option_ = option;
  return true;
}

std::unique_ptr<NumberFormatter> CreateNumberFormatter(uint32_t mode) noexcept {
  return std::unique_ptr<NumberFormatter>(new (std::nothrow) NumberFormatter(mode));
}

std::unique_ptr<NumberFormatter> CreateNumberFormatter(const String& pattern) noexcept {
  // Copying the pattern may throw as well as the allocation, which nothrow new would not cover. An
  // exception leaving a noexcept function would end the program, so both become null.
  try {
    return std::unique_ptr<NumberFormatter>(new NumberFormatter(pattern));
  } catch (...) {
    return nullptr;
  }
}

std::unique_ptr<SizeFormatter> CreateSizeFormatter() noexcept {
  return std::unique_ptr<SizeFormatter>(new (std::nothrow) SizeFormatter());
}

std::unique_ptr<DateTimeFormatter> CreateDateTimeFormatter(uint32_t style) noexcept {
  return std::unique_ptr<DateTimeFormatter>(new (std::nothrow) DateTimeFormatter(style));
}

std::unique_ptr<ErrorFormatter> CreateErrorFormatter() noexcept {
  return std::unique_ptr<ErrorFormatter>(new (std::nothrow) ErrorFormatter());
}

std::unique_ptr<MessageFormatter> CreateMessageFormatter() noexcept {
  return std::unique_ptr<MessageFormatter>(new (std::nothrow) MessageFormatter());
}

std::unique_ptr<TextConvertor> CreateTextConvertor(uint32_t type, bool fixed) noexcept {
  return std::unique_ptr<TextConvertor>(new (std::nothrow) TextConvertor(type, fixed));
}

String FormatErrorText(const ErrorRecord* record) {
  String text;
  std::unique_ptr<ErrorFormatter> formatter = CreateErrorFormatter();
  if (formatter) formatter->Format(text, record);
  return text;
}

String FormatWin32ErrorText(uint32_t windowsCode) {
  // The reference keeps the record alive while its raw pointer is being formatted.
  ErrorRecordRef record = MakeSystemErrorRecord(windowsCode);
  return FormatErrorText(record.get());
}

}  // namespace Processor
