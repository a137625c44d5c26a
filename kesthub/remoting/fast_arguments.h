// The reader of a fast-invoke request's argument block (43010): value
// records in the fixed part at +32, the 8-byte object ids whose count is
// the byte at +27, then the variable data (texts, binaries, error chains)
// in argument order. Every offset and length is checked against the
// request before it is read, without a sum that could wrap; a fault is
// 0x120018 "Corrupted packet has been received.". Lives on the stack of
// the stub that reads one request; one thread.
#pragma once

#include <cstdint>

#include "core/variant.h"

namespace Processor::Protocol {

class FastArguments {
 public:
  // `fixedSize`: the bytes of the fixed part the stub reads.
  FastArguments(const void* request, uint32_t size, uint32_t fixedSize);

  // The value whose record is at `at` of the fixed part (from +32); its
  // object id is the next one not taken, its bytes the next variable data.
  // An id that names nothing is TEmpty.
  Variant ValueAt(uint32_t at);
  // A byte of the fixed part.
  uint8_t ByteAt(uint32_t at) const;
  // The value whose 16-byte record comes next in the variable data.
  Variant NextInlineValue();

 private:
  Variant Decode(const uint8_t* record);
  const uint8_t* Take(uint32_t bytes);

  const uint8_t* data_;
  uint32_t size_;
  uint32_t fixedSize_;
  uint32_t idsAt_;
  uint32_t idCount_;
  uint32_t idsTaken_ = 0;
  uint32_t variableAt_;
};

// The offset of the fixed argument part.
constexpr uint32_t kFastFixedAt = 32;

}  // namespace Processor::Protocol
