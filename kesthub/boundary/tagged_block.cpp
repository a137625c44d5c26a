/*
 * Walks tagged blocks with lengths checked before use, and builds the lookups and the copy on that
 * walk. A reader's constructor passes the block to Open, which sets the data pointer and size only
 * if the header holds up. Next then steps through the elements and hands the first bad one to
 * Refuse, which names the fault and ends the walk. The lookups answer just found or not found, so
 * a caller that must tell a malformed block from a missing tag has to run a reader itself and ask
 * for its fault.
 */
#include "boundary/tagged_block.h"

#include "siblings/memhost/memhost.h"

const char* BlockFaultName(BlockFault fault) {
  switch (fault) {
    case BlockFault::kNone:
      return "none";
    case BlockFault::kHeaderTruncated:
      return "header truncated";
    case BlockFault::kTotalSizeTooSmall:
      return "total size below the header";
    case BlockFault::kTotalSizePastData:
      return "total size past the bytes present";
    case BlockFault::kTotalSizeTooLarge:
      return "total size above the limit";
    case BlockFault::kElementHeadTruncated:
      return "element head truncated";
    case BlockFault::kElementTooSmall:
      return "element size below 8";
    case BlockFault::kElementPastEnd:
      return "element past the block's end";
    case BlockFault::kPayloadTooShort:
      return "payload shorter than its wire type";
    case BlockFault::kTextNotTerminated:
      return "text without its NUL";
  }
  // Reached only by a value outside the enumeration, since the switch has no default.
  return "unknown";
}

TaggedBlockReader::TaggedBlockReader(const void* block) noexcept {
  if (block == nullptr) return;
  // The size word is all the caller can give; reading the header is its
  // promise, the elements are checked against the word.
  Open(block, kMaxBlockSize);
}

TaggedBlockReader::TaggedBlockReader(const void* block, size_t available) noexcept {
  if (block == nullptr) return;
  Open(block, available);
}

// The limit is tested before the bytes present, so a size word of 0xffffffff with 12 bytes
// available counts as too large, not as past the data. On each early return size_ stays 0 while
// offset_ starts at 12, which makes Next answer false at once.
void TaggedBlockReader::Open(const void* block, size_t available) noexcept {
  const auto* bytes = static_cast<const uint8_t*>(block);
  if (available < kBlockHeaderSize) {
    fault_ = BlockFault::kHeaderTruncated;
    return;
  }
  const uint32_t size = LoadU32(bytes + 4);
  if (size < kBlockHeaderSize) {
    fault_ = BlockFault::kTotalSizeTooSmall;
    return;
  }
  if (size > kMaxBlockSize) {
    fault_ = BlockFault::kTotalSizeTooLarge;
    return;
  }
  if (size > available) {
    fault_ = BlockFault::kTotalSizePastData;
    return;
  }
  data_ = bytes;
  size_ = size;
  code_ = LoadU32(bytes);
}

bool TaggedBlockReader::HasNul(uint32_t wire, const uint8_t* payload, uint32_t bytes) noexcept {
  if (wire == KestrumWireNarrowText) return std::memchr(payload, 0, bytes) != nullptr;
  // Steps by whole 16-bit units from the payload's start: 61 00 00 62 holds no NUL although two
  // zero bytes touch, and the odd last byte of 61 00 00 is not looked at.
  for (uint32_t i = 0; i + 1 < bytes; i += 2) {
    if (payload[i] == 0 && payload[i + 1] == 0) return true;
  }
  return false;
}

// Repeats the tests of Next in the same order to find the one that failed. The order matters: the
// head may be read only once 8 bytes are known to be left, and the subtraction would wrap for a
// size below 8. The last branch is reached by elimination.
bool TaggedBlockReader::Refuse(uint32_t left) noexcept {
  const uint8_t* head = data_ + offset_;
  if (left < kElementHeadSize) {
    fault_ = BlockFault::kElementHeadTruncated;
  } else if (LoadU32(head) < kElementHeadSize) {
    fault_ = BlockFault::kElementTooSmall;
  } else if (LoadU32(head) > left) {
    fault_ = BlockFault::kElementPastEnd;
  } else if (LoadU32(head) - kElementHeadSize < MinimumPayload(LoadU32(head + 4))) {
    fault_ = BlockFault::kPayloadTooShort;
  } else {
    fault_ = BlockFault::kTextNotTerminated;
  }
  // Nothing after a fault is read.
  offset_ = size_;
  return false;
}

bool TaggedBlock::Find(const void* block, uint32_t tag, TaggedElementView& element) noexcept {
  return Find(TaggedBlockReader(block), tag, element);
}

// The reader is taken by value, so the caller's own walk does not advance; `element` is written
// only on a match.
bool TaggedBlock::Find(TaggedBlockReader reader, uint32_t tag,
                       TaggedElementView& element) noexcept {
  TaggedElementView e;
  while (reader.Next(e)) {
    if (e.tag == tag) {
      element = e;
      return true;
    }
  }
  return false;
}

namespace {

ObjectIdSlot FirstObjectId(void* block, TaggedBlockReader reader) {
  TaggedElementView e;
  while (reader.Next(e)) {
    if (e.tag == KESTRUM_TAG_OBJECT_REF || e.tag == KESTRUM_TAG_OBJECT_ID) {
      // The reader only hands out views into `block`; the offset leads back
      // to the caller's own, writable bytes.
      return ObjectIdSlot(static_cast<uint8_t*>(block) + e.offset + kElementHeadSize);
    }
  }
  return ObjectIdSlot();
}

}  // namespace

ObjectIdSlot TaggedBlock::FindObjectId(void* block) noexcept {
  return FirstObjectId(block, TaggedBlockReader(block));
}

ObjectIdSlot TaggedBlock::FindObjectId(void* block, size_t available) noexcept {
  return FirstObjectId(block, TaggedBlockReader(block, available));
}

void TaggedBlock::Header(void* at, uint32_t code, uint32_t size) noexcept {
  auto* bytes = static_cast<uint8_t*>(at);
  StoreU32(bytes, code);
  StoreU32(bytes + 4, size);
  StoreU32(bytes + 8, 0);
}

KestrumTaggedBlock* TaggedBlock::Copy(const void* block) noexcept {
  TaggedBlockReader reader(block);
  // Only the header has been checked at this point; elements are not walked, so a malformed one is
  // copied as it stands.
  if (reader.IsNull()) return nullptr;
  void* copy = KestrumAlloc(reader.Size());
  std::memcpy(copy, reader.Data(), reader.Size());
  return static_cast<KestrumTaggedBlock*>(copy);
}

int HandlerTableEntryForTag(uint32_t tag) noexcept {
  // Entries 0 to 8 have consecutive fields; 9 to 12 do not.
  constexpr uint32_t kField = 0x10000u;
  // The remainder test rejects tags that differ in their low 16 bits. For 0x510000b the distance
  // from 0x50a000b is 0x60000, which gives entry 6.
  if (tag >= KESTRUM_TAG_HANDLER_FIRST && tag <= KESTRUM_TAG_HANDLER_FIRST + 8 * kField &&
      (tag - KESTRUM_TAG_HANDLER_FIRST) % kField == 0) {
    return static_cast<int>((tag - KESTRUM_TAG_HANDLER_FIRST) / kField);
  }
  switch (tag) {
    case 0x51a000bu:
      return 9;
    case 0x51e000bu:
      return 10;
    case 0x51f000bu:
      return 11;
    case KESTRUM_TAG_HANDLER_LAST:
      return 12;
    default:
      return -1;
  }
}
