// The byte stream that resource members, module descriptors and documents are
// read from, its error slot, and the small helpers every reader of such a
// stream uses. The resource loader derives its archive-member stream from
// ByteStream; the message-table loader and the XML reader only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/error_record.h"

// Line tags of the stream helpers.
constexpr uint64_t kShortReadLineTag = 0xd18a9c757ef132f0;
constexpr uint64_t kStreamUnsupportedLineTag = 0xa9be4c92b08c83b5;

// Error codes of streams (area 0x0004xxxx).
constexpr uint32_t kErrorStreamRead = 0x40001;
constexpr uint32_t kErrorStreamShortRead = 0x40002;
constexpr uint32_t kErrorStreamUnsupported = 0x4000e;

// A sequential byte source with an error slot. Once the slot holds a record
// of non-zero code, a well-behaved stream refuses further reads, so a reader
// may read on and test the slot once at the end. Owned by whoever opened it
// (through std::unique_ptr); one user and one thread at a time.
class ByteStream {
 public:
  ByteStream() = default;
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;
  virtual ~ByteStream();

  // Reads up to `size` bytes into `buffer`. `count` comes in as the number
  // the caller wants (ReadExact sets it to `size`) and goes out as the number
  // read; 0 bytes read with no error means the end of the stream.
  virtual void Read(void* buffer, uint32_t size, uint32_t& count) = 0;
  // Streams that cannot be written keep this default, which records 0x4000e
  // unless an error is already recorded, and writes nothing.
  virtual void Write(const void* buffer, uint32_t size, uint32_t& count);

  const ErrorRecordRef& GetError() const noexcept { return error_; }
  void SetError(ErrorRecordRef record) noexcept { error_ = std::move(record); }

 private:
  ErrorRecordRef error_;
};

// Reads exactly `size` bytes: a stream that already holds an error is not
// read; a read that ends short without an error of its own marks the stream
// with 0x40002. Callers test the stream afterwards.
void ReadExact(ByteStream& stream, void* buffer, uint32_t size);
// The stream holds an error record whose code is not 0.
bool StreamHasError(const ByteStream& stream) noexcept;
inline bool StreamIsGood(const ByteStream& stream) noexcept { return !StreamHasError(stream); }
// Deletes through the virtual destructor; null is ignored.
void DeleteStream(ByteStream* stream) noexcept;
// The record's code, 0 for no record.
inline uint32_t ErrorCode(const ErrorRecord* record) noexcept {
  return record == nullptr ? 0 : record->code;
}

// A read-only stream over bytes the caller keeps alive for the stream's
// lifetime (a mapped file, a test vector, a fuzzer's input).
class MemoryStream : public ByteStream {
 public:
  MemoryStream(const void* data, size_t size) noexcept
      : data_(static_cast<const uint8_t*>(data)), size_(size) {}

  void Read(void* buffer, uint32_t size, uint32_t& count) override;
  size_t Position() const noexcept { return position_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};
