// BinaryBuffer, the counted byte block that a TBinary Variant holds and that
// Variants share by counting; and BinaryRef, the one counted reference to
// it. Used by the Variant and everything that carries binary values.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace Processor {

class BinaryRef;

// A byte count and a heap block of that many bytes (none for 0). Owned
// through counted references; the count changes only by locked operations,
// so references may live on any threads. The bytes are written only by the
// code that made the buffer, before sharing it.
// Later this becomes a Processor::RefObject like every counted object.
class BinaryBuffer {
 public:
  // A new buffer of `size` zeroed bytes, count 1. Throws std::bad_alloc.
  static BinaryRef Create(uint32_t size);
  static BinaryRef Copy(const void* data, uint32_t size);

  BinaryBuffer(const BinaryBuffer&) = delete;
  BinaryBuffer& operator=(const BinaryBuffer&) = delete;

  uint32_t Size() const noexcept { return size_; }
  const uint8_t* Data() const noexcept { return data_; }
  uint8_t* Data() noexcept { return data_; }
  // Keeps the first `size` bytes (never grows); for writers that reserved
  // more than they wrote.
  void Shrink(uint32_t size) noexcept {
    if (size < size_) size_ = size;
  }

  void AddRef() noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
  void Release() noexcept;

 private:
  explicit BinaryBuffer(uint32_t size);
  ~BinaryBuffer();

  std::atomic<uint32_t> count_{1};
  uint32_t size_;
  uint8_t* data_;
};

// One counted reference to a BinaryBuffer, or none. Any thread; one
// instance is not for concurrent writes.
class BinaryRef {
 public:
  BinaryRef() noexcept = default;
  static BinaryRef Adopt(BinaryBuffer* buffer) noexcept {
    BinaryRef ref;
    ref.buffer_ = buffer;
    return ref;
  }
  static BinaryRef Share(BinaryBuffer* buffer) noexcept {
    if (buffer != nullptr) buffer->AddRef();
    return Adopt(buffer);
  }
  BinaryRef(const BinaryRef& other) noexcept : buffer_(other.buffer_) {
    if (buffer_ != nullptr) buffer_->AddRef();
  }
  BinaryRef(BinaryRef&& other) noexcept : buffer_(std::exchange(other.buffer_, nullptr)) {}
  BinaryRef& operator=(BinaryRef other) noexcept {
    std::swap(buffer_, other.buffer_);
    return *this;
  }
  ~BinaryRef() {
    if (buffer_ != nullptr) buffer_->Release();
  }

  BinaryBuffer* get() const noexcept { return buffer_; }
  BinaryBuffer* operator->() const noexcept { return buffer_; }
  explicit operator bool() const noexcept { return buffer_ != nullptr; }
  BinaryBuffer* Detach() noexcept { return std::exchange(buffer_, nullptr); }

 private:
  BinaryBuffer* buffer_ = nullptr;
};

}  // namespace Processor
