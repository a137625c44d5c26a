// The number entry points of liblocfmt.so: locale, simple, hexadecimal,
// pattern and size modes. Thread-safe: any thread.
#include "siblings/locfmt/numbers.h"

#include <cmath>

#include "siblings/locfmt/boundary.h"
#include "siblings/locfmt/icu_objects.h"
#include "siblings/locfmt/locfmt.h"
#include "siblings/locfmt/number_text.h"

namespace Locfmt {
namespace {

// Plain notation stops here; beyond it a plain text would not fit a
// formatter's usual 100 characters.
constexpr double kScientificFrom = 1e21;
// Applies only when no precision was asked for; see WriteLocaleNumber.
constexpr double kScientificBelow = 1e-6;

// The lower limit is fixed at 0, so negative input becomes 0. A caller for whom negative has a
// meaning must test for it first.
int32_t Clamp(int32_t value, int32_t high) {
  if (value < 0) return 0;
  return value > high ? high : value;
}

icu::UnicodeString Alias(std::u16string_view text) {
  // Read-only alias: ICU copies nothing, and the text outlives the call.
  return icu::UnicodeString(false, text.data(), static_cast<int32_t>(text.size()));
}

double ParseWith(icu::DecimalFormat* format, const char16_t* text, int32_t* stop) {
  // Set before anything can fail, so each early return below reports that nothing was read.
  SetStop(stop, 0);
  std::u16string_view view = TextView(text);
  if (format == nullptr || view.empty()) return 0.0;
  icu::Formattable result;
  icu::ParsePosition position(0);
  format->parse(Alias(view), result, position);
  // ICU leaves the position at its start when the parse fails, so index 0 means no number was
  // found.
  if (position.getIndex() <= 0) return 0.0;
  UErrorCode status = U_ZERO_ERROR;
  // The parsed result may hold an integer or a decimal type; getDouble converts either and reports
  // through status if it cannot. Stop is set only after that succeeds.
  double value = result.getDouble(status);
  if (U_FAILURE(status)) return 0.0;
  SetStop(stop, static_cast<size_t>(position.getIndex()));
  return value;
}

}  // namespace

// Returns false when no formatter is available or ICU reports an error. In both cases nothing has
// been put into the sink yet.
bool WriteLocaleNumber(TextSink& out, double value, int32_t digits, int32_t precision) {
  if (std::isnan(value)) {
    out.PutBytes("NaN");
    return true;
  }
  if (std::isinf(value)) {
    out.PutBytes(value < 0 ? "-INF" : "INF");
    return true;
  }
  if (value == 0.0) value = 0.0;  // no "-0"
  digits = Clamp(digits, kMaxFillDigits);
  // A negative precision is passed on as it is, because it means that none was given, and clamping
  // would turn it into zero fraction digits.
  if (precision >= 0) precision = Clamp(precision, kMaxPrecision);
  double magnitude = std::fabs(value);
  // Large values go scientific whatever the precision, small ones only without one. 1e-7 is
  // therefore scientific by default, but with precision 2 it stays in plain notation and rounds
  // there.
  bool scientific = magnitude >= kScientificFrom || (precision < 0 && value != 0.0 && magnitude < kScientificBelow);
  const auto* formatter = ThreadLocaleNumber(digits, precision, scientific);
  if (formatter == nullptr) return false;
  UErrorCode status = U_ZERO_ERROR;
  // ICU calls do nothing when status already holds an error, so the single check after toString
  // covers both steps.
  icu::number::FormattedNumber formatted = formatter->formatDouble(value, status);
  icu::UnicodeString text = formatted.toString(status);
  if (U_FAILURE(status)) return false;
  // The length is passed along because the buffer of a UnicodeString need not end in a zero.
  out.Put(reinterpret_cast<const char16_t*>(text.getBuffer()), static_cast<size_t>(text.length()));
  return true;
}

}  // namespace Locfmt

using namespace Locfmt;

LOCFMT_API int32_t DoNumberFormat(char16_t* buffer, int32_t capacity, double value, int32_t digits,
                                  int32_t precision) {
  return Boundary(int32_t{0}, [&] {
    TextSink out(buffer, capacity);
    // A failure turns into empty text; the caller gets no separate error code.
    if (!WriteLocaleNumber(out, value, digits, precision)) out.Rewind(0);
    return out.FinishWhole();
  });
}

LOCFMT_API int32_t DoNumberSimpleFormat(char16_t* buffer, int32_t capacity, double value, int32_t digits) {
  return Boundary(int32_t{0}, [&] {
    TextSink out(buffer, capacity);
    WriteSimpleDouble(out, value, digits);
    return out.FinishWhole();
  });
}

// Takes the integer itself and not a double, so values above 2 to the 53rd, such as
// 18446744073709551615, keep all their digits.
LOCFMT_API int32_t DoNumberSimpleULong64Format(char16_t* buffer, int32_t capacity, uint64_t value,
                                               int32_t digits) {
  return Boundary(int32_t{0}, [&] {
    TextSink out(buffer, capacity);
    WriteDecimal(out, value, false, digits);
    return out.FinishWhole();
  });
}

LOCFMT_API int32_t DoNumberSimpleLong64Format(char16_t* buffer, int32_t capacity, int64_t value,
                                              int32_t digits) {
  return Boundary(int32_t{0}, [&] {
    TextSink out(buffer, capacity);
    WriteSigned(out, value, digits);
    return out.FinishWhole();
  });
}

// The value is taken as 64 plain bits. A caller with a negative 32-bit number must cast it to
// uint32_t first, or the sign extension shows as 16 digits: -1 gives sixteen f's.
LOCFMT_API int32_t DoNumberHexFormat(char16_t* buffer, int32_t capacity, uint64_t value, int32_t digits) {
  return Boundary(int32_t{0}, [&] {
    TextSink out(buffer, capacity);
    WriteHex(out, value, digits);
    return out.FinishWhole();
  });
}

LOCFMT_API int32_t DoNumberPatternFormat(char16_t* buffer, int32_t capacity, double value,
                                         const char16_t* pattern) {
  return Boundary(int32_t{0}, [&] {
    TextSink out(buffer, capacity);
    icu::DecimalFormat* format = ThreadPatternFormat(TextView(pattern));
    // Without a usable format nothing is written and the result is empty text.
    if (format != nullptr) {
      icu::UnicodeString text;
      icu::FieldPosition position;
      format->format(value, text, position);
      out.Put(reinterpret_cast<const char16_t*>(text.getBuffer()), static_cast<size_t>(text.length()));
    }
    return out.FinishWhole();
  });
}

// NaN and infinities give empty text, because WriteSize writes nothing for them.
LOCFMT_API int32_t DoSizeFormat(char16_t* buffer, int32_t capacity, double bytes, int32_t digits) {
  return Boundary(int32_t{0}, [&] {
    TextSink out(buffer, capacity);
    WriteSize(out, bytes, digits);
    return out.FinishWhole();
  });
}

LOCFMT_API double DoNumberUnFormat(const char16_t* text, int32_t* stop) {
  return Boundary(0.0, [&] {
    return ParseWith(ThreadLocaleParser(), text, stop);
  });
}

// If no format can be had for the pattern, ParseWith answers 0.0 with stop 0, the same as for text
// that holds no number.
LOCFMT_API double DoNumberPatternUnFormat(const char16_t* text, int32_t* stop, const char16_t* pattern) {
  return Boundary(0.0, [&] {
    return ParseWith(ThreadPatternFormat(TextView(pattern)), text, stop);
  });
}

// A failed read also returns 0.0, so only stop tells it from a real zero: "0" gives stop 1, "x"
// gives stop 0.
LOCFMT_API double DoNumberSimpleUnFormat(const char16_t* text, int32_t* stop) {
  return Boundary(0.0, [&] {
    ParsedDouble parsed = ParseSimple(TextView(text));
    SetStop(stop, parsed.stop);
    return parsed.value;
  });
}

// Accepts an optional prefix: "0x1f" gives 31 with stop 4, and "1f" gives 31 with stop 2.
LOCFMT_API uint64_t DoNumberHexUnFormat(const char16_t* text, int32_t* stop) {
  return Boundary(uint64_t{0}, [&] {
    ParsedU64 parsed = ParseHex(TextView(text), true);
    SetStop(stop, parsed.stop);
    return parsed.value;
  });
}

// Takes bare digits only, so "0x1f" gives 0 with stop 1, at the x.
LOCFMT_API uint64_t DoNumberHexDigitsUnFormat(const char16_t* text, int32_t* stop) {
  return Boundary(uint64_t{0}, [&] {
    ParsedU64 parsed = ParseHex(TextView(text), false);
    SetStop(stop, parsed.stop);
    return parsed.value;
  });
}

// Stop covers the unit as well when one is found: "1.5 KB" gives 1536 with stop 6, while "10 xyz"
// gives 10 with stop 2.
LOCFMT_API double DoSizeUnFormat(const char16_t* text, int32_t* stop) {
  return Boundary(0.0, [&] {
    ParsedDouble parsed = ParseSize(TextView(text));
    SetStop(stop, parsed.stop);
    return parsed.value;
  });
}
