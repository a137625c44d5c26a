// Message texts with "{0}"-style placeholders filled from Variants, and the
// text form of GUIDs. Used by throw sites with arguments, the trace and the
// registry code.
#pragma once

#include <cstdint>

#include "core/processor_string.h"
#include "core/variant.h"

namespace Processor {

// The pattern with "{0}".."{2}" (and "{n,number,hex}" and the other formats
// of the message formatter) replaced; empty when no formatter can be made.
String FormatText(const String& pattern, const Variant& a0);
String FormatText2(const String& pattern, const Variant& a0, const Variant& a1);
String FormatText3(const String& pattern, const Variant& a0, const Variant& a1,
                   const Variant& a2);

// A new GUID as "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (36 units, lower-case
// digits); answers its length, leaving `out` as it was when no formatter
// can be made.
int32_t CreateGuidText(String& out);
// True when the text is exactly 36 units with "-" at 8, 13, 18 and 23 and
// hexadecimal digits (no prefix) in every group.
bool ParseGuidText(const icu::UnicodeString& text);

}  // namespace Processor
