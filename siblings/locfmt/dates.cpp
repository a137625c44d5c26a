// The date entry points of liblocfmt.so. Thread-safe: any thread; each
// thread formats with its own clones of the ICU formatters.
#include "siblings/locfmt/dates.h"

#include <cmath>

#include "siblings/locfmt/boundary.h"
#include "siblings/locfmt/icu_objects.h"
#include "siblings/locfmt/iso_date.h"
#include "siblings/locfmt/locfmt.h"

namespace Locfmt {
namespace {

// ±100 million days around 1970, the range of dates the library promises.
constexpr double kMaxDateMilliseconds = 8.64e15;

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// The defaults are the answer for a text that holds no date, so each early `return read` in
// ReadDate gives status NONE, date 0.0 and stop 0.
struct DateRead {
  int32_t status = LOCFMT_DATE_NONE;
  double milliseconds = 0.0;
  size_t stop = 0;
};

DateRead ReadDate(std::u16string_view text, uint32_t style) {
  DateRead read;
  if (text.empty() || style >= kDateStyleCount) return read;
  if (style == kIsoDateStyle) {
    ParsedDate parsed = ParseIsoDate(text);
    if (parsed.stop == 0) return read;
    return {LOCFMT_DATE_OK, parsed.milliseconds, parsed.stop};
  }
  icu::SimpleDateFormat* format = ThreadDateFormat(style);
  if (format == nullptr) return read;
  icu::ParsePosition position(0);
  // The alias points into `text` without a copy. The `false` says that no 0 need follow, because a
  // trimmed view can end in the middle of the caller's string.
  icu::UnicodeString alias(false, text.data(), static_cast<int32_t>(text.size()));
  UDate date = format->parse(alias, position);
  // The position decides, not the date: a failed parse leaves it at 0, while 0.0 is also the valid
  // date 1970-01-01 00:00 UTC.
  if (position.getIndex() <= 0 || !std::isfinite(date)) return read;
  return {LOCFMT_DATE_OK, date, static_cast<size_t>(position.getIndex())};
}

}  // namespace

bool WriteDate(TextSink& out, double milliseconds, uint32_t style) {
  // NaN needs its own check, because comparing it with the limit is false and would let it
  // through. Exactly ±8.64e15 is still accepted.
  if (style >= kDateStyleCount || !std::isfinite(milliseconds) || std::fabs(milliseconds) > kMaxDateMilliseconds) {
    return false;
  }
  if (style == kIsoDateStyle) return WriteIsoDate(out, milliseconds);
  icu::SimpleDateFormat* format = ThreadDateFormat(style);
  if (format == nullptr) return false;
  icu::UnicodeString text;
  format->format(milliseconds, text);
  out.Put(reinterpret_cast<const char16_t*>(text.getBuffer()), static_cast<size_t>(text.length()));
  return true;
}

}  // namespace Locfmt

using namespace Locfmt;

LOCFMT_API int32_t DoDateTimeFormat(char16_t* buffer, int32_t capacity, double date, uint32_t style) {
  return Boundary(int32_t{0}, [&] {
    TextSink out(buffer, capacity);
    if (!WriteDate(out, date, style)) out.Rewind(0);
    return out.FinishWhole();
  });
}

// Reads a date at the start of the text and accepts whatever follows, answering OK with `stop` at
// the first unit not read. Nothing is trimmed, so `stop` counts from the caller's own first unit.
LOCFMT_API int32_t DoDateTimeUnFormatEx(double* date, const char16_t* text, uint32_t style, int32_t* stop) {
  if (date != nullptr) *date = 0.0;
  SetStop(stop, 0);
  return Boundary(int32_t{LOCFMT_DATE_NONE}, [&] {
    DateRead read = ReadDate(TextView(text), style);
    if (date != nullptr) *date = read.milliseconds;
    SetStop(stop, read.stop);
    return read.status;
  });
}

LOCFMT_API int32_t DoDateTimeUnFormat(double* date, const char16_t* text, uint32_t style) {
  if (date != nullptr) *date = 0.0;
  return Boundary(int32_t{LOCFMT_DATE_NONE}, [&] {
    std::u16string_view view = TextView(text);
    while (!view.empty() && IsSpace(view.front())) view.remove_prefix(1);
    while (!view.empty() && IsSpace(view.back())) view.remove_suffix(1);
    DateRead read = ReadDate(view, style);
    if (read.status != LOCFMT_DATE_OK) return read.status;
    if (date != nullptr) *date = read.milliseconds;
    // "2006-01-02x" stops at 10 of 11 units and answers TRAILING, with the date already stored.
    // Spaces and line breaks at the end were trimmed above and do not count.
    return read.stop == view.size() ? int32_t{LOCFMT_DATE_OK} : int32_t{LOCFMT_DATE_TRAILING};
  });
}
