// The ICU objects liblocfmt.so formats and parses with. ICU formatters keep
// mutable state, so each thread gets its own clones of shared prototypes
// that are built once; nothing here takes a lock after the first use.
#pragma once

#include <cstdint>
#include <string_view>

#include <unicode/decimfmt.h>
#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/smpdtfmt.h>
#include <unicode/ucnv.h>

namespace Locfmt {

// The one locale of every "locale" text, whatever the machine's settings.
const icu::Locale& FixedLocale();

// Styles 0 to 3 (medium, full, long, short) in UTC with the layout fixes of
// the library; null when ICU cannot build it. The object belongs to the
// calling thread and lives until the thread ends; do not keep it past the
// call that asked for it.
icu::SimpleDateFormat* ThreadDateFormat(uint32_t style);

// The locale-mode parser of the calling thread (null when ICU fails).
icu::DecimalFormat* ThreadLocaleParser();

// A formatter for a pattern, cached per thread for the last few patterns;
// null for an invalid pattern. Same lifetime rule as above.
icu::DecimalFormat* ThreadPatternFormat(std::u16string_view pattern);

// The locale-mode number formatter for these settings (precision < 0: as
// many digits as the double needs). Cached per thread.
const icu::number::LocalizedNumberFormatter* ThreadLocaleNumber(int32_t digits, int32_t precision,
                                                               bool scientific);

// The calling thread's converter for a conversion type, null for an unknown
// type. The caller sets the callbacks it needs before each use.
UConverter* ThreadConverter(uint32_t type);

}  // namespace Locfmt
