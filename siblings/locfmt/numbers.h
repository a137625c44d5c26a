// Locale-mode number texts (en_US_POSIX through ICU), shared by the number
// entry points and the message formatter.
#pragma once

#include <cstdint>

#include "siblings/locfmt/text_sink.h"

namespace Locfmt {

// Fraction digits asked for beyond this are clamped to it.
constexpr int32_t kMaxPrecision = 100;

// False (with nothing written) when ICU cannot format.
bool WriteLocaleNumber(TextSink& out, double value, int32_t digits, int32_t precision);

}  // namespace Locfmt
