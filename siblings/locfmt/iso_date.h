// Style 4 of the date texts: ISO 8601 in UTC on the proleptic Gregorian
// calendar, written and read without ICU so that it is exact to the
// millisecond. Used by the date entry points (dates.cpp).
#pragma once

#include <cstddef>
#include <string_view>

#include "siblings/locfmt/text_sink.h"

namespace Locfmt {

// False (nothing written) outside the years 0000 to 9999 and for NaN.
bool WriteIsoDate(TextSink& out, double milliseconds);

struct ParsedDate {
  double milliseconds = 0.0;
  size_t stop = 0;  // 0: no date
};
ParsedDate ParseIsoDate(std::u16string_view text);

}  // namespace Locfmt
