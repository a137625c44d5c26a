// The text side of the Variant's conversions: reading numbers, dates and
// booleans from text, the text of a scalar, and base64 (RFC 4648). Used by
// the Variant and by the comparisons that coerce texts to numbers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/processor_string.h"

namespace Processor {

class Variant;

// A decimal or "0x" hexadecimal number, or a size ("1.5 KB"), filling the
// whole text after trimming white space; the first unit must be a digit, so
// no sign is read. `out` gets what was read even on failure. Uses the
// calling thread's formatters.
bool ParseNumberText(const icu::UnicodeString& text, double& out);
// The number as a scalar Variant of `tag` (TDouble as is, 64-bit tags
// truncated, 32-bit tags the low word of the truncation). A text that is no
// number throws the conversion error from a TString holding it to `tag`.
Variant ParseTextAs(const icu::UnicodeString& text, uint32_t tag);
// Tries date styles 4, 0, 1, 2, 3; the first that reads the whole text
// wins. Else throws the conversion error to TDate.
double ParseDateText(const icu::UnicodeString& text);
// "true"/"false", "1"/"0", "on"/"off" in any case, else a number (true when
// its magnitude exceeds epsilon); else the conversion error to TBool.
bool ParseBoolText(const icu::UnicodeString& text);
// The text of a scalar: a date in style 0 (0.0 is empty), "true"/"false",
// numbers in locale mode, or with `simple` in simple mode.
String FormatScalarText(const Variant& value, bool simple);
// The same into `out`, replacing it and reusing its buffer.
void FormatScalarTextInto(String& out, const Variant& value, bool simple);

// Base64 of `size` bytes: four units per three bytes, "=" padding, no line
// breaks; answers the end of the units written, which needs room for
// Base64EncodedLength(size).
constexpr size_t Base64EncodedLength(size_t size) { return (size + 2) / 3 * 4; }
char16_t* Base64Encode(const uint8_t* data, size_t size, char16_t* out) noexcept;
// Decodes `length` units, skipping TAB, LF, CR and space, writing at most
// `capacity` bytes; *written gets the bytes decoded. False on a unit outside
// the alphabet, a group cut short without padding, misplaced padding, text
// after the padding, or output past the capacity.
bool Base64Decode(const char16_t* text, size_t length, uint8_t* out, size_t capacity,
                  size_t* written) noexcept;

}  // namespace Processor

namespace Processor {

// A double truncated toward zero to a 64-bit pattern: the signed value for
// -2^63 <= x < 2^63, the unsigned one up to 2^64, and 0x8000000000000000
// (as the processor answers) for NaN and everything beyond.
uint64_t TruncateToBits(double x) noexcept;

}  // namespace Processor
