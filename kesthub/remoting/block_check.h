// The one rule by which every block from outside (another module, a peer)
// is checked before the object protocol acts on it: the checked walk reads
// every element before any is acted on, a fixed layout is checked for its
// size before a field is read, every offset and length is compared without
// overflow, and counts are checked against what the block holds. A block
// that breaks it is refused with 0x120018 "Corrupted packet has been
// received." and nothing is changed. Used by the serving handlers here and
// by the client, proxy and connection code that reads replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "boundary/tagged_block.h"

namespace Processor::Protocol {

// A request or reply whose elements all passed the walk: reading it again
// cannot fault. Made by CheckElements; a plain value over the caller's
// block, valid while the block is.
class CheckedBlock {
 public:
  uint32_t Code() const noexcept { return reader_.Code(); }
  uint32_t Size() const noexcept { return reader_.Size(); }
  const uint8_t* Data() const noexcept { return reader_.Data(); }
  // A fresh walk from the first element.
  TaggedBlockReader Reader() const noexcept { return reader_; }

  // Calls `visit(element)` for each element in order until it answers
  // false (a visitor that returns void sees all of them).
  template <typename F>
  void Walk(F&& visit) const {
    TaggedBlockReader reader = reader_;
    TaggedElementView e;
    while (reader.Next(e)) {
      if constexpr (std::is_void_v<decltype(visit(e))>) {
        visit(e);
      } else {
        if (!visit(e)) return;
      }
    }
  }

 private:
  friend CheckedBlock CheckElements(TaggedBlockReader reader);
  explicit CheckedBlock(TaggedBlockReader reader) noexcept : reader_(reader) {}
  TaggedBlockReader reader_;
};

// Walks the whole block once; any fault (header, element size below 8 or
// past the end, payload short of its wire type, text without its NUL)
// raises 0x120018. Error elements are not raised here: each reader decides
// whether a carried error applies to it.
CheckedBlock CheckElements(TaggedBlockReader reader);
inline CheckedBlock CheckElements(const void* block) {
  return CheckElements(TaggedBlockReader(block));
}

// A fixed layout: the header is sound and the block holds at least `size`
// bytes, else 0x120018. Answers the block's bytes.
const uint8_t* RequireFixedLayout(TaggedBlockReader reader, uint32_t size);

// Whether [offset, offset + length) lies within `size` bytes, compared so
// that no sum can wrap.
constexpr bool FitsWithin(uint32_t offset, uint32_t length, uint32_t size) {
  return offset <= size && length <= size - offset;
}
// Raises 0x120018 unless it does.
void RequireWithin(uint32_t offset, uint32_t length, uint32_t size);

// Raises 0x120018 "Corrupted packet has been received.".
[[noreturn]] void ThrowCorrupted();

}  // namespace Processor::Protocol
