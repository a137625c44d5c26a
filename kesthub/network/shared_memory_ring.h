// The shared-memory regions and the rings carved out of them: one ring per
// direction of a byte stream handed to another process on this machine. The
// shared-memory endpoint (shared_memory_endpoint.h) builds on them; the
// ring reader and writer are also the stream side's own streams.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "bus/raw_stream.h"
#include "core/critical_section.h"
#include "core/ref_object.h"

namespace Processor {
class NamedFileMapping;
class NamedSemaphore;
}  // namespace Processor

namespace Processor::Network {

// The head of a ring as both processes see it (little-endian). The reader
// alone writes the read position, the writer alone the write position; the
// flags change only by atomic or/and. Positions stay below the capacity, so
// their high words are always 0.
struct RingHeader {
  uint64_t readPosition;
  uint64_t writePosition;
  uint32_t flags;
  uint32_t reserved;
};
static_assert(sizeof(RingHeader) == 24);
static_assert(offsetof(RingHeader, writePosition) == 8);
static_assert(offsetof(RingHeader, flags) == 16);
static_assert(offsetof(RingHeader, reserved) == 20);

constexpr uint32_t kRingReaderClosed = 0x1;
constexpr uint32_t kRingWriterClosed = 0x2;
constexpr uint32_t kRingWriterWaits = 0x4;
constexpr uint32_t kRingReaderWaits = 0x8;
constexpr uint32_t kRingErrorMarks = 0x30;  // never set here: a ring that has them is damaged

constexpr uint32_t kRingAreaSize = 4096;
constexpr uint32_t kRingHeaderSize = sizeof(RingHeader);
// Below this an area has no room for a byte between the positions.
constexpr uint32_t kRingMinimumAreaSize = kRingHeaderSize + 2;

constexpr uint32_t kErrorRingParameter = 0x1006b;
constexpr uint32_t kErrorRingReaderDamaged = 0x1006f;
constexpr uint32_t kErrorRingWriterDamaged = 0x10070;
constexpr uint32_t kErrorRingEnded = 0x1007d;

// A mapped section that rings are carved from, from offset 0 upwards.
// Counted; owned by its areas and by whoever made it. Allocate from one
// thread at a time (the endpoint or stream that builds the rings).
class SharedMemoryRegion final : public virtual RefObject {
 public:
  SharedMemoryRegion(std::unique_ptr<NamedFileMapping> mapping, std::string name,
                     bool createdHere) noexcept;
  // Over memory the caller keeps mapped for the region's lifetime (an
  // anonymous mapping of a test or a benchmark).
  SharedMemoryRegion(void* view, uint32_t size, std::string name) noexcept;
  ~SharedMemoryRegion() override;

  // Marks the section as in use in this process, until the region goes;
  // false when another region here holds it (its rings are live: opening
  // them again would zero a ring under its own reader).
  bool Claim();

  // The next `size` bytes, or null when fewer remain.
  ResultRef<class RingArea> Allocate(uint32_t size);

  const std::string& Name() const noexcept { return name_; }
  uint32_t Size() const noexcept { return size_; }
  bool CreatedHere() const noexcept { return createdHere_; }
  uint8_t* View() const noexcept { return view_; }

 private:
  std::unique_ptr<NamedFileMapping> mapping_;
  uint8_t* const view_;
  const uint32_t size_;
  uint32_t nextOffset_ = 0;
  const std::string name_;
  const bool createdHere_;
  bool claimed_ = false;
};

// Creates (or opens, when it exists) the section "name" of `size` bytes and
// maps it whole; the named-object errors pass through.
ResultRef<SharedMemoryRegion> CreateRegion(const std::string& name, uint32_t size);
// Opens an existing section and maps all of it; null when there is none.
// Never creates: the stream side must not leave a section behind.
ResultRef<SharedMemoryRegion> OpenRegion(const std::string& name);

// Bytes of a region that one ring lives in. Counted; keeps its region.
// Immutable after construction; any thread.
class RingArea final : public virtual RefObject {
 public:
  RingArea(SharedMemoryRegion* region, uint32_t offset, uint32_t size) noexcept;
  ~RingArea() override;

  SharedMemoryRegion* Region() const noexcept { return region_.get(); }
  uint8_t* Address() const noexcept { return address_; }
  uint32_t Size() const noexcept { return size_; }
  uint32_t Offset() const noexcept { return offset_; }

 private:
  const ResultRef<SharedMemoryRegion> region_;
  uint8_t* const address_;
  const uint32_t size_;
  const uint32_t offset_;
};

// What the reader and the writer share: the header, the data and the start
// signal ("<region>.<offset>.NotEmpty": released once by the writer after it
// has zeroed the header, waited for once by the reader before it first
// touches the ring). The other process is trusted for nothing: every load
// of a position or of the flags is checked before it is used.
class RingEnd {
 public:
  RingEnd(const ResultRef<RingArea>& area, std::unique_ptr<NamedSemaphore> start) noexcept;
  ~RingEnd();
  RingEnd(const RingEnd&) = delete;
  RingEnd& operator=(const RingEnd&) = delete;

 protected:
  uint64_t LoadRead() const noexcept;
  uint64_t LoadWrite() const noexcept;
  void StoreRead(uint64_t value) noexcept;
  void StoreWrite(uint64_t value) noexcept;
  uint32_t LoadFlags() const noexcept;
  uint32_t SetFlags(uint32_t bits) noexcept;  // answers the flags after the change
  void ClearFlags(uint32_t bits) noexcept;
  // Sleeps while the flags word still holds `seen` (the waiter's bit is set
  // in it); whoever moves a position clears that bit, and a close sets its
  // own, so a change that comes before the sleep is never lost.
  void WaitFlags(uint32_t seen) noexcept;
  // Clears the other side's waiting bit, when set, and wakes it.
  void WakeIfWaiting(uint32_t bit) noexcept;
  // The header is damaged: a reserved word, an error mark or a position out
  // of range.
  bool Damaged(uint64_t r, uint64_t w) const noexcept;

  CriticalSection lock_;
  const ResultRef<RingArea> area_;
  std::unique_ptr<NamedSemaphore> start_;
  RingHeader* const header_;
  uint8_t* const data_;
  const uint64_t capacity_;
  // This end was closed: a wait of its own ends.
  std::atomic<bool> closed_{false};
};

// The reading end of a ring (a RawInputStream). Counted; the stream side's
// stream or the endpoint's sink pump owns it. Any thread: callers are
// serialised by its lock.
class RingReader final : public RawInputStream, private RingEnd {
 public:
  RingReader(const ResultRef<RingArea>& area, std::unique_ptr<NamedSemaphore> start) noexcept;
  ~RingReader() override;

  MetaClass* GetMetaClass() const override;
  InterfaceRef GetInterface(uint32_t id) override;

  // A null buffer skips bytes already seen through Peek. A minimum of 0
  // takes what is there without waiting. Fewer than the minimum never
  // comes back: a closed writer raises 0x1007d.
  uint64_t Read(void* buffer, uint64_t minCount, uint64_t maxCount) override;
  // The unread bytes up to the end of the data, waiting for one; false once
  // the writer has closed an empty ring. Nothing is consumed.
  bool Peek(const uint8_t** pointer, uint64_t* length);
  // Also ends a first read still waiting for a writer that never came.
  void Close() noexcept;

 private:
  void StartOnce();
  // Waits until the write position differs from r; false when the writer
  // closed first.
  bool WaitForData(uint64_t r, uint64_t& w);
  bool started_ = false;
};

// The writing end of a ring (a RawOutputStream). Zeroes the header when it
// is made. Counted; the stream side's stream or the endpoint's source pump
// owns it. Any thread: callers are serialised by its lock.
class RingWriter final : public RawOutputStream, private RingEnd {
 public:
  RingWriter(const ResultRef<RingArea>& area, std::unique_ptr<NamedSemaphore> start) noexcept;
  ~RingWriter() override;

  MetaClass* GetMetaClass() const override;
  InterfaceRef GetInterface(uint32_t id) override;

  // A null buffer commits bytes already placed through GetWriteBuffer. A
  // minimum of 0 takes what fits without waiting. Needing room after the
  // reader closed raises 0x1007d.
  uint64_t Write(const void* buffer, uint64_t minCount, uint64_t maxCount) override;
  // The free bytes up to the end of the data, waiting for one; false once
  // the reader has closed. Nothing is committed.
  bool GetWriteBuffer(uint8_t** pointer, uint64_t* length);
  // Also ends a wait for room of this writer.
  void Close() noexcept;

 private:
  uint64_t Limit(uint64_t r) const noexcept { return r == 0 ? capacity_ - 1 : r - 1; }
  // Waits until the read position moves from r; false when the reader (or
  // this end) closed first.
  bool WaitForRoom(uint64_t& r);
};

// A reader or writer over the area, its start signal created (create =
// true, the endpoint side) or opened (the stream side); null when the area
// is too small or, when opening, the signal does not exist.
ResultRef<RingReader> MakeRingReader(const ResultRef<RingArea>& area, bool create);
ResultRef<RingWriter> MakeRingWriter(const ResultRef<RingArea>& area, bool create);

}  // namespace Processor::Network
