/*
 * Appends elements to a growing buffer and keeps the header's total size in step. The add methods
 * reserve room through Append, fill in the payload and finish with Commit, which writes the head
 * and the new total. Blocks start in the inline array; AppendGrowing moves them to the heap, and
 * large buffers are passed from one writer to the next on the same thread through a thread-local
 * slot.
 */
#include "boundary/tagged_block_writer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "core/error.h"
#include "siblings/memhost/memhost.h"

TaggedBlockWriter::TaggedBlockWriter(uint32_t code) noexcept : data_(inline_) {
  TaggedBlock::Header(data_, code, kBlockHeaderSize);
}

// A heap buffer changes owner, but inline bytes have to be copied, since data_ must point into
// this object's own array. The source is reset afterwards to an empty block with the same code;
// doing that before the copy would overwrite the size word still to be copied.
TaggedBlockWriter::TaggedBlockWriter(TaggedBlockWriter&& other) noexcept
    : length_(other.length_), capacity_(other.capacity_), heap_(std::move(other.heap_)) {
  if (heap_ != nullptr) {
    data_ = heap_.get();
  } else {
    data_ = inline_;
    std::memcpy(inline_, other.inline_, length_);
  }
  other.data_ = other.inline_;
  other.capacity_ = kWriterInlineCapacity;
  other.length_ = kBlockHeaderSize;
  TaggedBlock::Header(other.data_, Code(), kBlockHeaderSize);
}

namespace {

constexpr uint32_t kMinKeptBuffer = 64 * 1024;
constexpr uint32_t kMaxKeptBuffer = 4 * 1024 * 1024;

// The calling thread's kept buffer; freed when the thread ends.
struct KeptBuffer {
  std::unique_ptr<uint8_t[]> buffer;
  uint32_t capacity = 0;
};
thread_local KeptBuffer t_kept;

}  // namespace

// A buffer that is not kept is freed on return, as the parameter owns it. The lower bound is
// tested first, so letting go of a small buffer does not touch the thread-local slot.
void TaggedBlockWriter::KeepBuffer(std::unique_ptr<uint8_t[]> buffer, uint32_t capacity) noexcept {
  if (capacity < kMinKeptBuffer || capacity > kMaxKeptBuffer || capacity <= t_kept.capacity) return;
  t_kept.buffer = std::move(buffer);
  t_kept.capacity = capacity;
}

std::unique_ptr<uint8_t[]> TaggedBlockWriter::TakeKeptBuffer(uint32_t needed,
                                                             uint32_t* capacity) noexcept {
  if (t_kept.buffer == nullptr || t_kept.capacity < needed) return nullptr;
  *capacity = std::exchange(t_kept.capacity, 0);
  return std::move(t_kept.buffer);
}

uint8_t* TaggedBlockWriter::AppendGrowing(size_t n) {
  // Subtracting from the limit avoids the overflow that length_ + n could have. Both throws come
  // before any member changes, so the block stays as it was.
  if (n > kMaxBlockSize - length_) throw Common::Error(OutOfMemoryError());
  const uint32_t needed = length_ + static_cast<uint32_t>(n);
  const uint32_t grown = std::min<uint32_t>(kMaxBlockSize, capacity_ + capacity_ / 2);
  // With 12 bytes used of 256, an append of 300 needs 312 and gets 384, half as much again; an
  // append of 1000 gets exactly 1012.
  uint32_t capacity = std::max(needed, grown);
  // Only a growth that large looks at the kept buffer: the first touch of
  // the thread's kept buffer registers its destructor with the thread, and
  // while a thread holds such a destructor the library cannot be unloaded.
  std::unique_ptr<uint8_t[]> bigger;
  // Asks for `needed`, not the grown capacity: a kept buffer that just fits is taken, and its real
  // size replaces `capacity`.
  if (capacity >= kMinKeptBuffer) bigger = TakeKeptBuffer(needed, &capacity);
  if (bigger == nullptr) bigger.reset(new (std::nothrow) uint8_t[capacity]);
  if (bigger == nullptr) throw Common::Error(OutOfMemoryError());
  std::memcpy(bigger.get(), data_, length_);
  // Must follow the copy, because data_ points into the old buffer, and precede the update of
  // capacity_, which still describes that buffer.
  if (heap_ != nullptr) KeepBuffer(std::move(heap_), capacity_);
  heap_ = std::move(bigger);
  data_ = heap_.get();
  capacity_ = capacity;
  uint8_t* at = data_ + length_;
  length_ = needed;
  return at;
}

uint8_t* TaggedBlockWriter::Grow(size_t n) {
  uint8_t* at = Append(n);
  // Append hands out uncleared memory, which in a reused buffer can hold bytes of an earlier
  // block.
  std::memset(at, 0, n);
  return at;
}

void TaggedBlockWriter::Truncate(uint32_t size) {
  size = std::max(size, kBlockHeaderSize);
  // A size beyond the buffer's length cuts nothing; the total size then becomes the length.
  if (size < length_) length_ = size;
  SetSize(length_);
}

void TaggedBlockWriter::AddScalar(uint32_t tag, const void* payload, uint32_t n) {
  uint8_t* at = Append(kElementHeadSize + n);
  // Flags and empty elements pass a null payload, and memcpy may not be given one even for 0
  // bytes.
  if (n != 0) std::memcpy(at + kElementHeadSize, payload, n);
  Commit(at, kElementHeadSize + n, tag);
}

void TaggedBlockWriter::AddElement(uint32_t tag, const void* payload, size_t n) {
  // Checked before the head size is added, since that sum could wrap a 32-bit size_t and slip past
  // the check in AppendGrowing.
  if (n > kMaxBlockSize) throw Common::Error(OutOfMemoryError());
  uint8_t* at = Append(kElementHeadSize + n);
  if (n != 0) std::memcpy(at + kElementHeadSize, payload, n);
  Commit(at, static_cast<uint32_t>(kElementHeadSize + n), tag);
}

void TaggedBlockWriter::AddObjectId(uint32_t tag, uint32_t low, uint32_t high) {
  uint8_t* at = Append(kElementHeadSize + 8);
  StoreU32(at + kElementHeadSize, low);
  StoreU32(at + kElementHeadSize + 4, high);
  Commit(at, kElementHeadSize + 8, tag | KestrumWireObjectRef);
}

void TaggedBlockWriter::AddTextIfNotEmpty(const char* text) {
  if (text != nullptr && text[0] != '\0') AddText(text);
}

void TaggedBlockWriter::AddNarrowText(uint32_t tag, const char* text) {
  AddNarrowText(tag, text, text == nullptr ? 0 : std::strlen(text));
}

void TaggedBlockWriter::AddNarrowText(uint32_t tag, const char* text, size_t length) {
  if (length > kMaxBlockSize) throw Common::Error(OutOfMemoryError());
  uint8_t* at = Append(kElementHeadSize + length + 1);
  if (length != 0) std::memcpy(at + kElementHeadSize, text, length);
  at[kElementHeadSize + length] = 0;
  Commit(at, static_cast<uint32_t>(kElementHeadSize + length + 1), tag | KestrumWireNarrowText);
}

void TaggedBlockWriter::AddWideText(uint32_t tag, const char16_t* text) {
  size_t length = 0;
  if (text != nullptr) {
    while (text[length] != 0) ++length;
  }
  AddWideText(tag, text, length);
}

void TaggedBlockWriter::AddWideText(uint32_t tag, const char16_t* text, size_t length) {
  // Bounds the length in characters first, so that doubling it and adding the two NUL bytes cannot
  // wrap.
  if (length > kMaxBlockSize / 2) throw Common::Error(OutOfMemoryError());
  const size_t bytes = 2 * length + 2;
  uint8_t* at = Append(kElementHeadSize + bytes);
  if (length != 0) std::memcpy(at + kElementHeadSize, text, 2 * length);
  at[kElementHeadSize + 2 * length] = 0;
  at[kElementHeadSize + 2 * length + 1] = 0;
  Commit(at, static_cast<uint32_t>(kElementHeadSize + bytes), tag | KestrumWireWideText);
}

KestrumTaggedBlock* TaggedBlockWriter::CopyOut() const noexcept {
  // The two differ after Grow or SetSize. With 40 bytes in the buffer, a total of 28 copies 28; a
  // total of 64 copies 40, and the copy's size word is corrected to 40 so that no reader runs past
  // it.
  const uint32_t size = std::min(Size(), length_);
  void* copy = KestrumAlloc(size);
  std::memcpy(copy, data_, size);
  if (size != Size()) StoreU32(static_cast<uint8_t*>(copy) + 4, size);
  return static_cast<KestrumTaggedBlock*>(copy);
}

TaggedBlockWriter MakeAddReferenceRequest(uint32_t id) {
  TaggedBlockWriter writer(KESTRUM_REQUEST_ADD_REFERENCE);
  writer.AddObjectRef(id, 0);
  return writer;
}

TaggedBlockWriter MakeReleaseReferenceRequest(KestrumObjectRef ref, uint32_t count) {
  TaggedBlockWriter writer(KESTRUM_REQUEST_RELEASE_REFERENCE);
  writer.AddObjectRef(ref.id, ref.high);
  // A count of 0 is written out too; only 1 is left to be implied by the element's absence.
  if (count != 1) writer.AddU32(KESTRUM_TAG_REFERENCE_COUNT, count);
  return writer;
}
