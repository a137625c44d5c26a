// Reading tagged blocks: the limits of the format, the checked walk over a
// block's elements, and the lookups that do not look for errors
// (TaggedBlock::Find, TaggedBlock::FindObjectId). Blocks arrive from other
// modules and from peers; every length here is checked before it is used.
// The readers that throw carried errors are in block_readers.h, the writer in
// tagged_block_writer.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kesthub/tagged_block.h"

// Limits of the block format, in one place.
constexpr uint32_t kBlockHeaderSize = KESTRUM_BLOCK_HEADER_SIZE;
constexpr uint32_t kElementHeadSize = KESTRUM_ELEMENT_HEAD_SIZE;
// No block, written or read, is larger: a size word above it is a fault, so
// that a bad word cannot make a reader walk or copy far past real data.
constexpr uint32_t kMaxBlockSize = 64u << 20;
// The inline buffer of the writer: blocks up to this size need no heap.
constexpr size_t kWriterInlineCapacity = 256;

// Payload bytes a wire type needs (texts need their NUL on top, which the
// walk checks separately); by the low 8 bits of a tag, as readers convert.
constexpr uint32_t MinimumPayload(uint32_t tag) {
  switch (tag & 0xffu) {
    case KestrumWireU32:
    case KestrumWireFunction:
    case KestrumWireLong:
      return 4;
    case KestrumWireDate:
    case KestrumWireDouble:
    case KestrumWireLong64:
    case KestrumWireObjectRef:
    case KestrumWireULong64:
      return 8;
    case KestrumWireWideText:
      return 2;
    case KestrumWireNarrowText:
    case KestrumWireBool:
      return 1;
    default:
      return 0;
  }
}

// Why a block was refused. kNone for a sound block (or a null one).
enum class BlockFault : uint8_t {
  kNone,
  kHeaderTruncated,     // fewer than 12 bytes present
  kTotalSizeTooSmall,   // size word below 12
  kTotalSizePastData,   // size word larger than the bytes present
  kTotalSizeTooLarge,   // size word above kMaxBlockSize
  kElementHeadTruncated,  // fewer than 8 bytes left for an element head
  kElementTooSmall,     // element size below 8
  kElementPastEnd,      // element runs past the block's total size
  kPayloadTooShort,     // payload shorter than its wire type needs
  kTextNotTerminated,   // text payload without its NUL inside the element
};
const char* BlockFaultName(BlockFault fault);

// Unaligned little-endian words (the library is built for x86 only).
inline uint32_t LoadU32(const void* at) {
  uint32_t v;
  std::memcpy(&v, at, 4);
  return v;
}
inline void StoreU32(void* at, uint32_t v) { std::memcpy(at, &v, 4); }

// One element of a block that the walk has checked: its size lies within the
// block, its payload is as long as its wire type needs and a text payload
// holds its NUL. Points into the block; valid while the block is.
struct TaggedElementView {
  const uint8_t* head = nullptr;
  uint32_t offset = 0;  // from the block's start
  uint32_t size = 0;
  uint32_t tag = 0;

  const uint8_t* Payload() const { return head + kElementHeadSize; }
  uint32_t PayloadSize() const { return size - kElementHeadSize; }
  uint32_t WireType() const { return tag & 0xffu; }
  uint32_t PayloadU32(uint32_t at = 0) const { return LoadU32(Payload() + at); }
};

// Marks the bytes of a block that a reader may look at: the block's own size
// word within what the caller knows is present. Cheap to make; no allocation.
// A reader belongs to the thread that made it.
class TaggedBlockReader {
 public:
  // For a block handed over by pointer from another module: its size word is
  // the only length there is, and the caller vouches for the 12 header bytes.
  // A null block reads as empty.
  explicit TaggedBlockReader(const void* block) noexcept;
  // For bytes received or read from a file: `available` bytes are present.
  TaggedBlockReader(const void* block, size_t available) noexcept;

  // True for a null block and for one refused at its header.
  bool IsNull() const { return data_ == nullptr; }
  // The header's fault, or after Next answered false, the element's.
  BlockFault Fault() const { return fault_; }
  uint32_t Code() const { return code_; }
  // The checked total size; 0 for a null or refused block.
  uint32_t Size() const { return size_; }
  const uint8_t* Data() const { return data_; }

  // The next element; false at the end of the block or at the first fault
  // (Fault() tells which). Never reads outside [Data(), Data() + Size()).
  bool Next(TaggedElementView& element) noexcept {
    if (offset_ >= size_) return false;  // also a null or refused block
    const uint32_t left = size_ - offset_;
    const uint8_t* head = data_ + offset_;
    uint32_t size;
    uint32_t tag;
    if (left < kElementHeadSize || (size = LoadU32(head)) < kElementHeadSize || size > left ||
        size - kElementHeadSize < MinimumPayload(tag = LoadU32(head + 4)) ||
        !TextTerminated(tag, head, size)) {
      return Refuse(left);
    }
    element.head = head;
    element.offset = offset_;
    element.size = size;
    element.tag = tag;
    offset_ += size;
    return true;
  }

 private:
  void Open(const void* block, size_t available) noexcept;
  static bool TextTerminated(uint32_t tag, const uint8_t* head, uint32_t size) noexcept {
    const uint32_t wire = tag & 0xffu;
    return (wire != KestrumWireNarrowText && wire != KestrumWireWideText) ||
           HasNul(wire, head + kElementHeadSize, size - kElementHeadSize);
  }
  static bool HasNul(uint32_t wire, const uint8_t* payload, uint32_t bytes) noexcept;
  // Records why the element at offset_ was refused and stops the walk.
  bool Refuse(uint32_t left) noexcept;

  const uint8_t* data_ = nullptr;
  uint32_t size_ = 0;
  uint32_t code_ = 0;
  uint32_t offset_ = kBlockHeaderSize;
  BlockFault fault_ = BlockFault::kNone;
};

// The 32-bit object id that a request names, read and written in place. The
// word may sit at any byte offset, so it is reached with memcpy. A request
// that names no object gets a zero of the slot's own, so masking it changes
// nothing that another call can see. Belongs to one call on one thread.
class ObjectIdSlot {
 public:
  ObjectIdSlot() = default;
  explicit ObjectIdSlot(uint8_t* at) : at_(at) {}

  bool InBlock() const { return at_ != nullptr; }
  uint32_t Get() const { return at_ != nullptr ? LoadU32(at_) : local_; }
  void Set(uint32_t id) {
    if (at_ != nullptr) {
      StoreU32(at_, id);
    } else {
      local_ = id;
    }
  }
  // Keeps the 29-bit key.
  void Mask() { Set(Get() & 0x1fffffffu); }

 private:
  uint8_t* at_ = nullptr;
  uint32_t local_ = 0;
};

// The lookups over a block that do not look for errors. Any thread.
class TaggedBlock {
 public:
  // The first element with exactly this tag; false when there is none or the
  // block is malformed before it.
  static bool Find(const void* block, uint32_t tag, TaggedElementView& element) noexcept;
  static bool Find(TaggedBlockReader reader, uint32_t tag, TaggedElementView& element) noexcept;
  // The id of the first element tagged 0x1080006 or 0x2090006, in place; a
  // slot of its own holding 0 when the block is null, names none or is
  // malformed before one.
  static ObjectIdSlot FindObjectId(void* block) noexcept;
  static ObjectIdSlot FindObjectId(void* block, size_t available) noexcept;

  // Writes the header {code, size, 0}.
  static void Header(void* at, uint32_t code, uint32_t size) noexcept;
  // A KestrumAlloc copy of a whole block (its total-size bytes) for handing
  // across the boundary; null for a null or refused block.
  static KestrumTaggedBlock* Copy(const void* block) noexcept;
};

// The slot in a HandlerTable of a serialised entry's tag, 0 to 12; -1 for a
// tag that is no entry.
int HandlerTableEntryForTag(uint32_t tag) noexcept;
constexpr int kHandlerTableEntries = 13;
