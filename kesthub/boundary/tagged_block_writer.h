// TaggedBlockWriter: builds one tagged block (a request, a reply, a parameter
// block, a serialised handler table) in a buffer that needs no heap up to
// kWriterInlineCapacity bytes. Used by the object bus, the object protocol and
// the exports; a finished block is copied into KestrumAlloc memory before it
// crosses the boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "boundary/tagged_block.h"

// One block under construction. Every append grows the buffer by the
// element's size, writes the element at the end and sets the header's total
// size to the bytes written (Grow excepted, whose caller sets it itself).
// Owned by its builder; one thread at a time. Raises Common::Error 0xfff2
// when a block would pass kMaxBlockSize or memory runs out.
class TaggedBlockWriter {
 public:
  explicit TaggedBlockWriter(uint32_t code) noexcept;
  TaggedBlockWriter(TaggedBlockWriter&& other) noexcept;
  TaggedBlockWriter& operator=(TaggedBlockWriter&&) = delete;
  TaggedBlockWriter(const TaggedBlockWriter&) = delete;
  TaggedBlockWriter& operator=(const TaggedBlockWriter&) = delete;
  // A large buffer is kept for the thread's next large block.
  ~TaggedBlockWriter() {
    if (heap_ != nullptr) KeepBuffer(std::move(heap_), capacity_);
  }

  // The block so far: header and elements.
  const uint8_t* Data() const { return data_; }
  uint8_t* MutableData() { return data_; }
  uint32_t Size() const { return LoadU32(data_ + 4); }
  uint32_t Code() const { return LoadU32(data_); }
  // Bytes in the buffer, which exceeds Size() only after Grow.
  uint32_t Length() const { return length_; }
  bool OnHeap() const { return heap_ != nullptr; }

  // Appends n zero bytes without touching the header and answers their
  // start (valid until the next append). The caller writes an element there
  // and sets the total size with SetSize; the next append counts them anyway.
  uint8_t* Grow(size_t n);
  void SetSize(uint32_t size) { StoreU32(data_ + 4, size); }
  // Cuts the block back to `size` bytes (at least the header) and sets the
  // total size to it; the header's other words stay.
  void Truncate(uint32_t size);

  // Elements with fixed tags.
  void AddObjectRef(uint32_t low, uint32_t high) { AddObjectId(KESTRUM_TAG_OBJECT_REF, low, high); }
  void AddObjectRef(KestrumObjectRef ref) { AddObjectRef(ref.id, ref.high); }
  // {strlen + 9, 0x8020007, text and NUL}.
  void AddText(const char* text) { AddNarrowText(KESTRUM_TAG_DESCRIPTOR_NAME, text); }
  void AddTextIfNotEmpty(const char* text);
  // {strlen + 9, 0x7020007, text and NUL}.
  void AddObjectName(const char* text) { AddNarrowText(KESTRUM_TAG_OBJECT_NAME, text); }

  // Elements whose tag is given whole.
  void AddU32(uint32_t tag, uint32_t value) { AddWord(tag, value); }
  void AddFunctionPointer(uint32_t tag, uint32_t entry) { AddWord(tag, entry); }
  void AddElement(uint32_t tag, const void* payload, size_t n);

  // Elements whose wire type is ORed into the caller's tag (a base tag, or
  // one that already carries the same wire type).
  void AddObjectId(uint32_t tag, uint32_t low, uint32_t high);
  void AddULong(uint32_t tag, uint32_t value) { AddWord(tag | KestrumWireU32, value); }
  void AddLong(uint32_t tag, int32_t value) {
    AddWord(tag | KestrumWireLong, static_cast<uint32_t>(value));
  }
  void AddDate(uint32_t tag, double value) { AddScalar(tag | KestrumWireDate, &value, 8); }
  void AddDouble(uint32_t tag, double value) { AddScalar(tag | KestrumWireDouble, &value, 8); }
  void AddLong64(uint32_t tag, int64_t value) { AddScalar(tag | KestrumWireLong64, &value, 8); }
  void AddULong64(uint32_t tag, uint64_t value) {
    AddScalar(tag | KestrumWireULong64, &value, 8);
  }
  void AddBool(uint32_t tag, bool value) {
    const uint8_t byte = value ? 1 : 0;
    AddScalar(tag | KestrumWireBool, &byte, 1);
  }
  void AddFlag(uint32_t tag) { AddScalar(tag | KestrumWireFlag, nullptr, 0); }
  void AddEmpty(uint32_t tag) { AddScalar(tag | KestrumWireEmpty, nullptr, 0); }
  // A null text counts as empty.
  void AddNarrowText(uint32_t tag, const char* text);
  void AddNarrowText(uint32_t tag, const char* text, size_t length);
  void AddWideText(uint32_t tag, const char16_t* text);
  void AddWideText(uint32_t tag, const char16_t* text, size_t length);
  void AddBinary(uint32_t tag, const void* bytes, size_t n) {
    AddElement(tag | KestrumWireBinary, bytes, n);
  }
  void AddErrorData(uint32_t tag, const void* bytes, size_t n) {
    AddElement(tag | KestrumWireErrorData, bytes, n);
  }

  // A KestrumAlloc copy of the block (its total-size bytes), for handing it
  // across the boundary; the receiver frees it with KestrumFree.
  KestrumTaggedBlock* CopyOut() const noexcept;
  // Room for `n` more bytes made now, so that a writer that knows about how
  // much follows grows once instead of step by step. Writes nothing.
  void Reserve(size_t n) {
    if (n <= capacity_ - length_) return;
    AppendGrowing(n);
    length_ -= static_cast<uint32_t>(n);
  }

 private:
  // Room for `n` more bytes at the end, not cleared; answers where they
  // start. Inline for the common case of a block that fits.
  uint8_t* Append(size_t n) {
    if (n <= capacity_ - length_) {
      uint8_t* at = data_ + length_;
      length_ += static_cast<uint32_t>(n);
      return at;
    }
    return AppendGrowing(n);
  }
  uint8_t* AppendGrowing(size_t n);
  // Each thread keeps the largest buffer its writers let go of, from
  // kMinKeptBuffer to kMaxKeptBuffer bytes, and the next writer that grows
  // past its inline room takes it: a fresh buffer that large is a fresh
  // mapping whose every page faults on first write.
  static void KeepBuffer(std::unique_ptr<uint8_t[]> buffer, uint32_t capacity) noexcept;
  // The kept buffer when it holds at least `needed` bytes (its capacity in
  // *capacity), else null.
  static std::unique_ptr<uint8_t[]> TakeKeptBuffer(uint32_t needed, uint32_t* capacity) noexcept;
  void AddWord(uint32_t tag, uint32_t value) {
    uint8_t* at = Append(kElementHeadSize + 4);
    StoreU32(at + kElementHeadSize, value);
    Commit(at, kElementHeadSize + 4, tag);
  }
  void AddScalar(uint32_t tag, const void* payload, uint32_t n);
  // Element head at `at`, the last element of the buffer; the total size
  // becomes the bytes written, bytes of an earlier Grow included.
  void Commit(uint8_t* at, uint32_t size, uint32_t tag) {
    StoreU32(at, size);
    StoreU32(at + 4, tag);
    SetSize(length_);
  }

  uint8_t* data_;
  uint32_t length_ = kBlockHeaderSize;
  uint32_t capacity_ = kWriterInlineCapacity;
  std::unique_ptr<uint8_t[]> heap_;
  alignas(8) uint8_t inline_[kWriterInlineCapacity];
};

// The fixed reference-counting requests: AddReference {43016, 28, 0} +
// {16, 0x1080006, id, 0}; ReleaseReference {43011, 28, 0} + {16, 0x1080006,
// id, high}, and for a count other than 1 also {12, 0x90e0001, count} (40).
TaggedBlockWriter MakeAddReferenceRequest(uint32_t id);
TaggedBlockWriter MakeReleaseReferenceRequest(KestrumObjectRef ref, uint32_t count);
