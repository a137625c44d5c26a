/*
 * Encodes numbers and byte strings as 16-bit units appended to one growing vector. A constant
 * starts with a header unit that holds its form and its low bits, length or exponent, followed by
 * payload units of 15 bits each where needed. Numbers send their lowest 15 bits first, byte
 * strings their leading bits first. The order of calls is the order of the program.
 */
#include "siblings/cmdscan/program_writer.h"

#include <cfloat>
#include <cmath>

#include "win32/text.h"

namespace Cmdscan {

// The header keeps the low 10 bits and the number of units: 3000 gives 0x13B8, then 0x1002 for q =
// 2. The limits are strict, so q = 0x7FFF takes two payload units although it would fit in one.
void ProgramWriter::Integer(bool negative, uint64_t magnitude) {
  const uint64_t q = magnitude >> 10;
  uint32_t extensions = 4;
  if (q == 0) {
    extensions = 0;
  } else if (q < 0x7FFF) {
    extensions = 1;
  } else if (q < 0x3FFFFFFF) {
    extensions = 2;
  } else if (q < (uint64_t{1} << 45) - 1) {
    extensions = 3;
  }
  units_.push_back(static_cast<uint16_t>(((extensions + 1) << 11) | (negative ? 0x0400 : 0) |
                                         (magnitude & 0x3FF)));
  for (uint32_t i = 0; i < extensions; ++i) Payload(q >> (15 * i));
}

void ProgramWriter::Signed(int64_t value) {
  const bool negative = value < 0;
  // Negating after the cast to unsigned keeps INT64_MIN well defined, with magnitude 2^63.
  Integer(negative, negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value));
}

void ProgramWriter::Unsigned(uint64_t value) { Integer(false, value); }

void ProgramWriter::Double(double value) {
  if (value > DBL_MAX) value = DBL_MAX;
  if (value < -DBL_MAX) value = -DBL_MAX;
  // Zero of either sign and subnormals become the same unit as integer 0.
  if (std::fabs(value) < DBL_MIN) {
    units_.push_back(0x0800);
    return;
  }
  int exponent = 0;
  const double fraction = std::frexp(value, &exponent);
  // The fraction's size is in [0.5, 1), so the field stays below 2^59 and bit 59 is free for the
  // sign: -3.0 is -0.75 * 2^2 and gives 0x3002, three units 0x1000, then 0x7000.
  uint64_t field = static_cast<uint64_t>((std::fabs(fraction) - 0.5) * std::ldexp(1.0, 60));
  if (fraction < 0) field |= uint64_t{1} << 59;
  uint16_t header = 0x3000;
  // 1024 does not fit in 10 bits and would mask to 0, so it is written as the sign bit with a zero
  // magnitude, which no other exponent produces.
  if (exponent == 1024) {
    header |= 0x0400;
  } else if (exponent < 0) {
    header |= static_cast<uint16_t>(0x0400 | (-exponent & 0x3FF));
  } else {
    header |= static_cast<uint16_t>(exponent & 0x3FF);
  }
  units_.push_back(header);
  for (uint32_t i = 0; i < 4; ++i) Payload(field >> (15 * i));
}

void ProgramWriter::ByteString(const std::string& bytes, uint16_t kindBits) {
  // The parser's input bound keeps every length far below the long form's.
  const uint32_t length = static_cast<uint32_t>(bytes.size());
  if (length < 1024) {
    units_.push_back(static_cast<uint16_t>(0x4000 | kindBits | length));
  } else {
    units_.push_back(static_cast<uint16_t>(0x4800 | kindBits | (length & 0x3FF)));
    Payload(length >> 10);
  }
  // At most 14 bits are left over between bytes, so 32 bits suffice. "AC" gives 0x30A1, then its
  // last bit, shifted to the top of a payload, as 0x5000.
  uint32_t accumulator = 0;
  uint32_t bits = 0;
  for (unsigned char byte : bytes) {
    accumulator = (accumulator << 8) | byte;
    bits += 8;
    if (bits >= 15) {
      bits -= 15;
      Payload(accumulator >> bits);
      accumulator &= (1u << bits) - 1;
    }
  }
  if (bits > 0) Payload(accumulator << (15 - bits));
}

void ProgramWriter::Text(const std::u16string& text) { ByteString(ToUtf8(text), 0x1000); }

std::string ToUtf8(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    Win32Text::AppendUtf8(out, c);
  }
  return out;
}

}  // namespace Cmdscan
