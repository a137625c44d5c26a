// The reader of a fast-invoke request's argument block (43010): the fixed
// part at +32 (its size is the member's, known to the stub), the 8-byte
// object ids whose count is the byte at +27, then the variable data (texts,
// bytes, value records of optional values, error chains) in argument order.
// Every offset and length is checked against the request before it is
// read, in 64 bits where a length is doubled, so no length wraps the sum; a
// fault is 0x120018 "Corrupted packet has been received.". An id is read
// only when the descriptor's count covers it. Lives on the stack of the
// stub that reads one request; one thread. The request is never written
// or freed here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/binary_buffer.h"
#include "core/processor_string.h"
#include "core/variant.h"
#include "interfaces/interface_ref.h"

namespace Processor {

// The offset of the fixed argument part.
constexpr uint32_t kFastFixedAt = 32;

class FastArguments {
 public:
  // `fixedSize`: the bytes of the fixed part the stub reads. A request
  // shorter than 32 + fixedSize, or whose id count runs past its end, is
  // refused here.
  FastArguments(const void* request, uint32_t size, uint32_t fixedSize);

  // The sequential readers, in argument order: each fixed value is taken
  // at the fixed cursor, each id is the next one of the id area, each byte
  // run the next part of the variable data.
  uint32_t NextULong();
  uint64_t NextWord64();
  uint8_t NextFlag();
  // {u32 unit count} fixed, the units from the variable data.
  String NextText();
  // {u32 byte count} fixed, the bytes from the variable data.
  std::string NextIdentifier();
  // The next id of the id area, resolved in this process's table: the
  // empty pair for {0, 0} or an id that names nothing.
  InterfaceRef NextObject();
  // A 16-byte value record at the fixed cursor.
  Variant NextValue();
  // The value whose 16-byte record comes next in the variable data.
  Variant NextInlineValue();
  // A u32 from the variable data (an optional value whose flag said it
  // follows).
  uint32_t NextInlineULong();
  // {u32 byte count} fixed, the bytes from the variable data, copied into a
  // new buffer.
  BinaryRef NextBinary();
  // The id count of the request's descriptor.
  uint32_t IdCount() const { return idCount_; }

  // Random access for stubs with a layout of their own.
  // The value whose record is at `at` of the fixed part (from +32); its
  // object id is the next one not taken, its bytes the next variable data.
  // An id that names nothing is TEmpty.
  Variant ValueAt(uint32_t at);
  // A byte of the fixed part.
  uint8_t ByteAt(uint32_t at) const;

 private:
  Variant Decode(const uint8_t* record);
  const uint8_t* Take(uint64_t bytes);
  const uint8_t* TakeFixed(uint32_t bytes);
  const uint8_t* TakeId();

  const uint8_t* data_;
  uint32_t size_;
  uint32_t fixedSize_;
  uint32_t fixedAt_ = 0;
  uint32_t idsAt_;
  uint32_t idCount_;
  uint32_t idsTaken_ = 0;
  uint32_t variableAt_;
};

// 0x120018 "Corrupted packet has been received.", for the forms of other
// subsystems that check a request's shape beyond the reader's rules.
[[noreturn]] void ThrowCorruptedArguments();

// Where the one argument of a fast invoke starts, and where a text starts
// after its u32 length.
constexpr uint32_t kFastArgumentsAt = kFastFixedAt;
constexpr uint32_t kFastTextAt = kFastArgumentsAt + 4;

// The narrow text of a request whose argument is {u32 byte length, bytes}:
// a view into the request. A request shorter than 36 bytes, or whose length
// reaches past its end, raises 0x120018. The length is compared with the
// bytes left, so no length wraps the sum. The stubs whose one argument is a
// text and that carry no ids read it so.
std::string_view ReadNarrowTextArgument(const void* request, uint32_t size);
// The UTF-16 text of a request whose argument is {u32 unit count, units},
// copied out (the units need not be aligned in the request). The same
// checks, with the count compared with the whole units left.
std::u16string ReadWideTextArgument(const void* request, uint32_t size);

}  // namespace Processor
