// Numbered placeholders ("{0}", "{1,number,hex}") filled with argument texts.
// A stand-in used by the trace until the platform's message formatter serves
// it: callers go through this one function, so the switch is made here.
#pragma once

#include <cstdint>

#include "core/processor_string.h"

// Replaces each "{n}" or "{n,...}" whose n is below count with arguments[n]
// (any format after the comma is ignored). Other text, placeholders with a
// number out of range and unbalanced braces are copied as they stand.
Processor::String SubstitutePlaceholders(const Processor::String& pattern,
                                         const Processor::String* arguments, uint32_t count);
