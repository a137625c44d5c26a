// The number texts of liblocfmt.so that need no locale data: the simple,
// hexadecimal and size modes, plain decimals and base64. The entry points
// of numbers.cpp and the message formatter write through these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "siblings/locfmt/text_sink.h"

namespace Locfmt {

// Zero fill asked for beyond this many digits is clamped to it.
constexpr int32_t kMaxFillDigits = 64;
// Fraction digits of a size text are clamped to this.
constexpr int32_t kMaxSizeFractionDigits = 15;

void WriteDecimal(TextSink& out, uint64_t magnitude, bool negative, int32_t digits);
void WriteSigned(TextSink& out, int64_t value, int32_t digits);
void WriteHex(TextSink& out, uint64_t value, int32_t digits);
// Writes nothing for NaN and infinities.
void WriteSimpleDouble(TextSink& out, double value, int32_t digits);
void WriteSize(TextSink& out, double bytes, int32_t digits);
void WriteBase64(TextSink& out, const uint8_t* bytes, size_t count);

// `stop` is the index of the first unit not used; 0 when nothing was read.
struct ParsedDouble {
  double value = 0.0;
  size_t stop = 0;
};
struct ParsedU64 {
  uint64_t value = 0;
  size_t stop = 0;
};

ParsedDouble ParseSimple(std::u16string_view text);
ParsedU64 ParseHex(std::u16string_view text, bool allow_prefix);
ParsedDouble ParseSize(std::u16string_view text);

}  // namespace Locfmt
