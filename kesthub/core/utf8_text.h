// The library's own UTF-16 <-> UTF-8 conversions, used where text crosses a
// process boundary as bytes (the byte form of error records, binary XML).
// They work one 16-bit unit at a time, so every UTF-16 text, lone
// surrogates included, survives a round trip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/processor_string.h"

// `out` is cleared; each unit up to the text's NUL (or `length` units)
// becomes 1, 2 or 3 bytes; a surrogate is encoded as its own 3 bytes.
void Utf16ToUtf8(std::string& out, const char16_t* text);
void Utf16ToUtf8(std::string& out, const char16_t* text, size_t length);

// `out` is cleared; decodes up to a NUL byte or `length` bytes. Accepts
// 1-byte forms, 2-byte forms led by 0xC2-0xDF and 3-byte forms led by
// 0xE0-0xEF (0xE0 needs a second byte of 0xA0 or more). Any other byte
// appends "?" and makes the answer false. An empty input is true.
bool Utf8ToUtf16(Processor::String& out, const uint8_t* bytes, size_t length);
