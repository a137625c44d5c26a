/*
 * Builds each fast reply as a single allocated block. Every writer follows the same path: return
 * at once for a null slot, work out the total size, get a zeroed block with its header from
 * NewReply, fill in the fields that are not zero, and store the block in the slot last. An
 * exception therefore leaves the slot unchanged, while a failed allocation stores null in it. The
 * slot's former content is not read or freed.
 */
#include "boundary/fast_reply.h"

#include <cstring>

#include "boundary/tagged_block.h"
#include "core/error.h"
#include "kesthub/kesthub.h"

namespace {

constexpr uint32_t kFixedSizeAt = 12;
constexpr uint32_t kIdCountAt = 15;

// Takes 64 bits so that a sum such as 24 + 2 * length cannot wrap before it is compared with the
// limit; only then is it narrowed. Too large a size throws, whereas a failed allocation returns
// null, which each writer tests for.
uint8_t* NewReply(uint64_t size) {
  if (size > kMaxBlockSize) throw Common::Error(OutOfMemoryError());
  const auto total = static_cast<uint32_t>(size);
  auto* block = static_cast<uint8_t*>(KestrumAlloc(total));
  if (block == nullptr) return nullptr;
  // The writers rely on this: they set only some of the bytes from 12 to 19, and the rest must be
  // zero.
  std::memset(block, 0, total);
  TaggedBlock::Header(block, KESTRUM_REPLY_FAST, total);
  return block;
}

// Writing byte by byte gives little-endian order on any host and needs no alignment: 0x11223344 is
// stored as 44 33 22 11.
void Store32(uint8_t* at, uint32_t value) noexcept {
  for (uint32_t i = 0; i < 4; i++) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

void WriteFastStringReply(const Processor::String& text, KestrumTaggedBlock** reply) {
  if (reply == nullptr) return;
  const auto length = static_cast<uint32_t>(text.length());
  // A text of 3 units gives 24 + 6 = 30 bytes; an empty one gives just the 24-byte head. No
  // terminator is written.
  uint8_t* block = NewReply(kFastStringReplyHead + uint64_t{2} * length);
  if (block != nullptr) {
    block[kFixedSizeAt] = 4;
    Store32(block + kFastReplyResultAt, length);
    if (length != 0) text.extract(0, static_cast<int32_t>(length),
                                  reinterpret_cast<char16_t*>(block + kFastStringReplyHead));
  }
  *reply = reinterpret_cast<KestrumTaggedBlock*>(block);
}

void WriteFastNarrowTextReply(std::string_view text, KestrumTaggedBlock** reply) {
  if (reply == nullptr) return;
  uint8_t* block = NewReply(kFastStringReplyHead + uint64_t{text.size()});
  if (block != nullptr) {
    block[kFixedSizeAt] = 4;
    Store32(block + kFastReplyResultAt, static_cast<uint32_t>(text.size()));
    if (!text.empty()) std::memcpy(block + kFastStringReplyHead, text.data(), text.size());
  }
  *reply = reinterpret_cast<KestrumTaggedBlock*>(block);
}

void WriteFastNumberReply(uint32_t value, KestrumTaggedBlock** reply) {
  if (reply == nullptr) return;
  uint8_t* block = NewReply(kFastNumberReplySize);
  if (block != nullptr) {
    block[kFixedSizeAt] = 4;
    Store32(block + kFastReplyResultAt, value);
  }
  *reply = reinterpret_cast<KestrumTaggedBlock*>(block);
}

void WriteFastWord64Reply(uint64_t value, KestrumTaggedBlock** reply) {
  if (reply == nullptr) return;
  uint8_t* block = NewReply(kFastWord64ReplySize);
  if (block != nullptr) {
    block[kFixedSizeAt] = 8;
    Store32(block + kFastReplyResultAt, static_cast<uint32_t>(value));
    Store32(block + kFastReplyResultAt + 4, static_cast<uint32_t>(value >> 32));
  }
  *reply = reinterpret_cast<KestrumTaggedBlock*>(block);
}

void WriteFastBoolReply(bool value, KestrumTaggedBlock** reply) {
  if (reply == nullptr) return;
  uint8_t* block = NewReply(kFastBoolReplySize);
  if (block != nullptr) {
    block[kFixedSizeAt] = 1;
    block[kFastReplyResultAt] = value ? 1 : 0;
  }
  *reply = reinterpret_cast<KestrumTaggedBlock*>(block);
}

void WriteFastObjectReply(KestrumObjectRef id, KestrumTaggedBlock** reply) {
  if (reply == nullptr) return;
  // Only the key bits decide: an id with no bit set under the mask is written as null, whatever
  // its other bits hold.
  const bool present = (id.id & KESTRUM_OBJECT_ID_KEY_MASK) != 0;
  uint8_t* block = NewReply(present ? kFastObjectReplySize : kFastObjectReplyNull);
  if (block != nullptr) {
    block[kFixedSizeAt] = 1;
    block[kIdCountAt] = present ? 1 : 0;
    block[kFastReplyResultAt] = present ? 0 : 1;
    // The id starts at offset 21, which is not aligned, so it is copied as bytes.
    if (present) std::memcpy(block + kFastObjectReplyNull, &id, sizeof id);
  }
  *reply = reinterpret_cast<KestrumTaggedBlock*>(block);
}

void WriteFastVariantReply(const Processor::Variant& value, KestrumTaggedBlock** reply) {
  if (reply == nullptr) return;
  // Both sizes are measured before allocating, and the conversion below must write no more than
  // these amounts.
  const uint64_t ids = Processor::Variant::PackedIdSize(value);
  const uint64_t data = Processor::Variant::PackedDataSize(value);
  uint8_t* block = NewReply(kFastVariantReplyHead + ids + data);
  if (block != nullptr) {
    block[kFixedSizeAt] = 16;
    block[kIdCountAt] = ids != 0 ? 1 : 0;
    uint8_t* idCursor = block + kFastVariantReplyHead;
    // Ids come before data: with 8 bytes of ids the data start at 36 + 8 = 44, without ids at 36.
    uint8_t* dataCursor = idCursor + ids;
    Processor::VariantValueRecord record{};
    try {
      // This can throw after the block was allocated, and nothing else owns the block yet, so the
      // handler frees it before passing the error on.
      Processor::Variant::ToPackedValueRecord(record, value, dataCursor, idCursor);
    } catch (...) {
      KestrumFree(block);
      throw;
    }
    std::memcpy(block + kFastReplyResultAt, &record, sizeof record);
  }
  *reply = reinterpret_cast<KestrumTaggedBlock*>(block);
}

void FastInvokeGetter(Processor::RefObject* object, VariantGetter getter, const void* /*request*/,
                      uint32_t /*size*/, KestrumTaggedBlock** reply) {
  if (object == nullptr || getter == nullptr) ::ThrowNullReference();
  Processor::Variant value = getter(object);
  // The value must stay alive until the reply is written, since its content is copied there; it is
  // cleared only afterwards.
  WriteFastVariantReply(value, reply);
  value.Clear();
}
