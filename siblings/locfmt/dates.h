// Date texts in the styles 0 to 4, shared by the date entry points and the
// message formatter.
#pragma once

#include <cstdint>

#include "siblings/locfmt/text_sink.h"

namespace Locfmt {

constexpr uint32_t kDateStyleCount = 5;
constexpr uint32_t kIsoDateStyle = 4;

// False (nothing written) for an unknown style, NaN, an infinite date or
// one ICU cannot format.
bool WriteDate(TextSink& out, double milliseconds, uint32_t style);

}  // namespace Locfmt
