// What the Variant tests build their cases from: a binary Variant value from
// a short list of bytes written out in the case table.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "core/variant.h"

namespace Processor {

inline BinaryRef Bytes(std::initializer_list<uint8_t> bytes) {
  std::vector<uint8_t> v(bytes);
  return BinaryBuffer::Copy(v.data(), static_cast<uint32_t>(v.size()));
}

}  // namespace Processor
