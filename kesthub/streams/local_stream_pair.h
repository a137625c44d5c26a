// The in-process stream pair: a bounded ring that carries bytes from one
// producer thread (the writing end, a RawOutputStream) to one consumer
// thread (the reading end, a RawInputStream). A read for more than the ring
// holds leaves its buffer as a pending read, and the writer copies straight
// into it; each end tells the other when it is released, so a reader sees
// the end of the stream and a writer whose reader went fails instead of
// blocking. Stream-fed enumerators read marshalled streams through it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "bus/raw_stream.h"
#include "core/critical_section.h"
#include "core/ref_object.h"
#include "interfaces/interface_cast.h"
#include "platform/sync_handle.h"

namespace Processor {

// The largest ring a pair is made with. Storage is sized by the capacity
// alone, so the capacity is refused rather than cut.
constexpr uint64_t kMaxLocalStreamCapacity = 64ull << 20;

// The state both ends share. Counted: each end holds one reference, and the
// buffer goes with the second end. One thread reads and one thread writes
// at a time (the ends serialise their own callers); the read position is
// stored only by the reader, the write position only by the writer, and the
// pending-read record is published and consumed under the buffer's lock.
class LocalStreamBuffer final : public RefObject {
 public:
  // `capacity` was checked by CreateLocalStreamPair.
  explicit LocalStreamBuffer(uint64_t capacity);
  ~LocalStreamBuffer() override;

  // The contract of RawInputStream::Read and RawOutputStream::Write. A null
  // buffer or minCount > maxCount raises 0x1006b; a writer that must wait
  // after the reading end went raises 0x10070.
  uint64_t Read(void* buffer, uint64_t minCount, uint64_t maxCount);
  uint64_t Write(const void* buffer, uint64_t minCount, uint64_t maxCount);

  // Called once by each end as it is released; ReleaseReader also by
  // CloseLocalStreamReader, while a read may wait.
  void ReleaseReader() noexcept;
  void ReleaseWriter() noexcept;
  // Manual-reset: signalled for good once the reading end is released.
  HANDLE ReaderGone() const noexcept { return readerGone_.Handle(); }
  uint64_t Capacity() const noexcept { return capacity_; }

 private:
  static constexpr uint32_t kReaderReleased = 0x1;
  static constexpr uint32_t kWriterReleased = 0x2;
  static constexpr uint32_t kWriterWaiting = 0x4;

  uint64_t Available(uint64_t p, uint64_t q) const noexcept {
    return q >= p ? q - p : capacity_ - p + q;
  }
  uint64_t Advance(uint64_t at, uint64_t n) const noexcept {
    at += n;
    return at >= capacity_ ? at - capacity_ : at;
  }
  // Copies n ring bytes starting at p to `to`, in at most two pieces.
  void CopyFromRing(uint64_t p, uint64_t n, uint8_t* to) const noexcept;
  // Copies `from` into the ring at q, in at most two pieces.
  void CopyToRing(uint64_t q, uint64_t n, const uint8_t* from) noexcept;
  // The ring's bytes between p and q, at most `maximum`, when there are at
  // least `minimum` of them; else nothing. The count either way.
  uint64_t CopyOut(uint64_t p, uint64_t q, uint64_t minimum, uint64_t maximum,
                   uint8_t* to) const noexcept;
  // The writer's part of a pending read: source bytes (and first the
  // ring's, when the reader cannot take them itself) copied straight into
  // the reader's buffer. The source bytes taken.
  uint64_t HandOff(const uint8_t* source, uint64_t maximum, uint64_t q);
  void WithdrawPending() noexcept;
  void StoreReadPosition(uint64_t p) noexcept;

  // The pending read, published by the reader and consumed by the writer
  // under lock_.
  std::atomic<uint64_t> pendingMin_{0};
  std::atomic<uint64_t> delivered_{0};
  std::atomic<uint64_t> takenFromRing_{0};
  std::atomic<uint64_t> pendingMax_{0};
  std::atomic<uint8_t*> pendingBuffer_{nullptr};
  std::atomic<uint64_t> readPosition_{0};
  std::atomic<uint64_t> writePosition_{0};
  std::atomic<uint32_t> flags_{0};
  Event dataAvailable_;
  Event spaceAvailable_;
  Event endReleased_;
  Event readerGone_{true, false};
  CriticalSection lock_;
  const uint64_t capacity_;
  std::unique_ptr<uint8_t[]> storage_;
};

#if defined(__clang__)
// clang answers is_always_lock_free for 8 bytes on i386 conservatively;
// what the positions need is an aligned word and the processor's 8-byte
// compare-and-exchange.
static_assert(alignof(std::atomic<uint64_t>) == 8);
#ifndef __GCC_HAVE_SYNC_COMPARE_AND_SWAP_8
#error "the positions are published by single 8-byte atomic stores"
#endif
#else
static_assert(std::atomic<uint64_t>::is_always_lock_free,
              "the positions are published by single 8-byte atomic stores");
#endif
static_assert(std::atomic<uint8_t*>::is_always_lock_free);
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// The reading end. Counted; several threads may share it, one call at a
// time through its own lock.
class LocalStreamReader final : public RawInputStream {
 public:
  explicit LocalStreamReader(const ResultRef<LocalStreamBuffer>& buffer) noexcept
      : buffer_(buffer) {}
  ~LocalStreamReader() override;

  InterfaceRef GetInterface(uint32_t id) override { return AnswerOneOf<RawInputStream>(this, id); }
  MetaClass* GetMetaClass() const override { return MetaClassOf<RawInputStream>(); }
  uint64_t Read(void* buffer, uint64_t minCount, uint64_t maxCount) override;
  // CloseLocalStreamReader's; without the end's lock, which a waiting
  // read holds.
  void Close() noexcept { buffer_->ReleaseReader(); }

 private:
  CriticalSection lock_;
  const ResultRef<LocalStreamBuffer> buffer_;
};

// The writing end. Counted; several threads may share it, one call at a
// time through its own lock.
class LocalStreamWriter final : public RawOutputStream {
 public:
  explicit LocalStreamWriter(const ResultRef<LocalStreamBuffer>& buffer) noexcept
      : buffer_(buffer) {}
  ~LocalStreamWriter() override;

  InterfaceRef GetInterface(uint32_t id) override { return AnswerOneOf<RawOutputStream>(this, id); }
  MetaClass* GetMetaClass() const override { return MetaClassOf<RawOutputStream>(); }
  uint64_t Write(const void* buffer, uint64_t minCount, uint64_t maxCount) override;
  // Signalled once the reading end is released; valid while this end lives.
  HANDLE ReaderGone() const noexcept { return buffer_->ReaderGone(); }

 private:
  CriticalSection lock_;
  ResultRef<LocalStreamBuffer> buffer_;
};

struct LocalStreamPair {
  ResultRef<LocalStreamReader> reader;
  ResultRef<LocalStreamWriter> writer;
};

// A new pair over a ring of `capacity` bytes, at most capacity - 1 of them
// waiting at a time. A capacity of 0 or above kMaxLocalStreamCapacity
// raises 0x1006b before anything is allocated. Any thread.
LocalStreamPair CreateLocalStreamPair(uint64_t capacity);

// The reading-end signal of `stream` when it is the writing end of a pair;
// null for any other stream.
HANDLE LocalStreamReaderGone(RawOutputStream* stream) noexcept;

// Ends the reading end of a pair now, as its release would, while another
// thread may be blocked reading it: that read returns what it was handed
// (0 when nothing), later reads return 0, and the writer finds its reader
// gone. For the owner of a pump whose thread reads the pair and whose far
// side went. False (and nothing done) for any other stream. Any thread.
bool CloseLocalStreamReader(RawInputStream* stream) noexcept;

}  // namespace Processor
