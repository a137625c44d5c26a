/*
 * Moves bytes one way between two processes through a ring in a mapped section. A region hands out
 * areas and a reader or writer is laid over each; the writer zeroes the header and releases the
 * start signal, which the reader waits for before its first look. After that each end stores only
 * its own position, loads the other's, and sleeps on the shared flags word when the ring is empty
 * or full. One data byte stays free, so equal positions mean an empty ring. Closing an end sets
 * its flag and wakes the sleepers.
 */
#include "network/shared_memory_ring.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <set>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/error.h"
#include "core/error_record.h"
#include "interfaces/interface_cast.h"
#include "core/spin_wait.h"
#include "core/valgrind_annotations.h"
#include "platform/named_objects.h"

namespace Processor::Network {

namespace {

// Line tags of the ring errors (plain records: code, no text).
constexpr uint32_t kRingTagA = 0x5e0a41c3;
constexpr uint32_t kRingParameterTagB = 0x1b7d0f21;
constexpr uint32_t kRingReaderTagB = 0x1b7d0f3a;
constexpr uint32_t kRingWriterTagB = 0x1b7d0f4c;

[[noreturn]] void ThrowRing(uint32_t tagB, uint32_t code) {
  throw Common::Error(kRingTagA, tagB, code);
}

static_assert(std::atomic_ref<uint64_t>::is_always_lock_free,
              "the positions are shared with another process: no lock may stand behind them");
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free);

// The flags word is shared with the other process: no private futexes.
// Waits have no time-out (the null timespec), so the 32-bit futex call
// serves on i386.
void SharedFutexWait(uint32_t* word, uint32_t expected) noexcept {
  // The result is not needed: the kernel returns at once when the word no longer holds the
  // expected value, and a signal can end the sleep early, so callers loop and look again.
  syscall(SYS_futex, word, FUTEX_WAIT, expected, nullptr, nullptr, 0);
}

void SharedFutexWake(uint32_t* word) noexcept {
  // Both ends sleep on this one word, so all are woken; waking a single sleeper could pick the
  // wrong side.
  syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// How long a side short of data or room looks again before it sleeps:
// with the other side running on another processor the ring moves sooner
// than two system calls on each side would take. The spin ends early when
// another thread wants this processor (the other side, on a busy machine).
constexpr uint32_t kSpinMicroseconds = 20;

std::u16string SignalName(const RingArea& area) {
  // The offset keeps the signals of two rings in one section apart. Both sides must build the same
  // text, since they meet only by name.
  const std::string text = area.Region()->Name() + "." + std::to_string(area.Offset()) + ".NotEmpty";
  return std::u16string(text.begin(), text.end());
}

// Two pieces at most: up to the end of the data, then from its start.
void CopyOut(uint8_t* to, const uint8_t* data, uint64_t capacity, uint64_t at, uint64_t n) {
  // Needs at below capacity, or the subtraction wraps. With capacity 4072, at 4070 and n 5, two
  // bytes come from the end and three from the start; without a wrap the second copy has length 0.
  const uint64_t first = std::min(n, capacity - at);
  std::memcpy(to, data + at, first);
  std::memcpy(to + first, data, n - first);
}

void CopyIn(uint8_t* data, uint64_t capacity, uint64_t at, const uint8_t* from, uint64_t n) {
  const uint64_t first = std::min(n, capacity - at);
  std::memcpy(data + at, from, first);
  std::memcpy(data, from + first, n - first);
}

// The names of the sections whose rings this process has made or opened.
// Never destroyed: regions may go during process exit.
struct ClaimedNames {
  std::mutex lock;
  std::set<std::string> names;
};

ClaimedNames& Claimed() {
  static ClaimedNames* const claimed = new ClaimedNames;
  return *claimed;
}

}  // namespace

// The view and size are read from mapping_ because the parameter has been moved from by then, so
// mapping_ must stay declared before them.
SharedMemoryRegion::SharedMemoryRegion(std::unique_ptr<NamedFileMapping> mapping,
                                       std::string name, bool createdHere) noexcept
    : mapping_(std::move(mapping)),
      view_(static_cast<uint8_t*>(mapping_->View())),
      size_(mapping_->Size()),
      name_(std::move(name)),
      createdHere_(createdHere) {}

SharedMemoryRegion::SharedMemoryRegion(void* view, uint32_t size, std::string name) noexcept
    : view_(static_cast<uint8_t*>(view)), size_(size), name_(std::move(name)), createdHere_(true) {}

SharedMemoryRegion::~SharedMemoryRegion() {
  // Without a claim the name may be held by another region here, and erasing it would let that
  // region's live rings be opened again.
  if (!claimed_) return;
  ClaimedNames& claimed = Claimed();
  std::lock_guard guard(claimed.lock);
  claimed.names.erase(name_);
}

bool SharedMemoryRegion::Claim() {
  if (claimed_) return true;
  ClaimedNames& claimed = Claimed();
  std::lock_guard guard(claimed.lock);
  claimed_ = claimed.names.insert(name_).second;
  return claimed_;
}

ResultRef<RingArea> SharedMemoryRegion::Allocate(uint32_t size) {
  // Compared by subtraction because nextOffset_ + size could overflow; nextOffset_ never passes
  // size_. In an 8192-byte section two calls for 4096 give offsets 0 and 4096, and a third gives
  // null.
  if (size > size_ - nextOffset_) return {};
  const uint32_t offset = nextOffset_;
  nextOffset_ += size;
  return ResultRef<RingArea>::Adopt(new RingArea(this, offset, size));
}

ResultRef<SharedMemoryRegion> CreateRegion(const std::string& name, uint32_t size) {
  bool existed = false;
  std::unique_ptr<NamedFileMapping> mapping =
      NamedFileMapping::Create(size, std::u16string(name.begin(), name.end()), true, &existed);
  if (!mapping) return {};
  return ResultRef<SharedMemoryRegion>::Adopt(
      new SharedMemoryRegion(std::move(mapping), name, !existed));
}

ResultRef<SharedMemoryRegion> OpenRegion(const std::string& name) {
  std::unique_ptr<NamedFileMapping> mapping =
      NamedFileMapping::Open(std::u16string(name.begin(), name.end()));
  if (!mapping) return {};
  return ResultRef<SharedMemoryRegion>::Adopt(
      new SharedMemoryRegion(std::move(mapping), name, false));
}

RingArea::RingArea(SharedMemoryRegion* region, uint32_t offset, uint32_t size) noexcept
    : region_(region), address_(region->View() + offset), size_(size), offset_(offset) {}

RingArea::~RingArea() = default;

// A reader may be built before the header is zeroed, so no position is loaded here. A 4096-byte
// area leaves a capacity of 4072.
RingEnd::RingEnd(const ResultRef<RingArea>& area, std::unique_ptr<NamedSemaphore> start) noexcept
    : area_(area),
      start_(std::move(start)),
      header_(reinterpret_cast<RingHeader*>(area->Address())),
      data_(area->Address() + kRingHeaderSize),
      capacity_(area->Size() - kRingHeaderSize) {
  KESTHUB_ATOMIC_WORD(&header_->readPosition);
  KESTHUB_ATOMIC_WORD(&header_->writePosition);
  KESTHUB_ATOMIC_WORD(&header_->flags);
  KESTHUB_ATOMIC_WORD(&header_->reserved);
}

RingEnd::~RingEnd() = default;

// A position hands the bytes before it to the other side: the writer's
// data, the reader's freed room.
uint64_t RingEnd::LoadRead() const noexcept {
  const uint64_t value = std::atomic_ref<uint64_t>(header_->readPosition).load();
  KESTHUB_HAPPENS_AFTER(&header_->readPosition);
  return value;
}
uint64_t RingEnd::LoadWrite() const noexcept {
  const uint64_t value = std::atomic_ref<uint64_t>(header_->writePosition).load();
  KESTHUB_HAPPENS_AFTER(&header_->writePosition);
  return value;
}
void RingEnd::StoreRead(uint64_t value) noexcept {
  KESTHUB_HAPPENS_BEFORE(&header_->readPosition);
  // The default sequentially consistent order matters: this side stores its position and then
  // looks at the flags, while a sleeper sets its bit and then looks at the position. With weaker
  // orders each could miss the other and the sleeper would not be woken.
  std::atomic_ref<uint64_t>(header_->readPosition).store(value);
}
void RingEnd::StoreWrite(uint64_t value) noexcept {
  KESTHUB_HAPPENS_BEFORE(&header_->writePosition);
  std::atomic_ref<uint64_t>(header_->writePosition).store(value);
}
uint32_t RingEnd::LoadFlags() const noexcept {
  return std::atomic_ref<uint32_t>(header_->flags).load();
}
uint32_t RingEnd::SetFlags(uint32_t bits) noexcept {
  // fetch_or answers the old word, so the bits are added; the waits sleep on this value and would
  // return at once if it lacked their own bit.
  return std::atomic_ref<uint32_t>(header_->flags).fetch_or(bits) | bits;
}
void RingEnd::ClearFlags(uint32_t bits) noexcept {
  std::atomic_ref<uint32_t>(header_->flags).fetch_and(~bits);
}

void RingEnd::WaitFlags(uint32_t seen) noexcept {
  SharedFutexWait(&header_->flags, seen);
}

void RingEnd::WakeIfWaiting(uint32_t bit) noexcept {
  // The bit is cleared before the wake, so a waiter that has set it but is not asleep yet finds
  // the word changed and does not sleep.
  if ((LoadFlags() & bit) == 0) return;
  ClearFlags(bit);
  SharedFutexWake(&header_->flags);
}

bool RingEnd::Damaged(uint64_t r, uint64_t w) const noexcept {
  const uint32_t reserved = std::atomic_ref<uint32_t>(header_->reserved).load();
  // A position equal to the capacity is already out of range. The copies and sums rely on this, as
  // capacity minus a larger position would wrap.
  return reserved != 0 || (LoadFlags() & kRingErrorMarks) != 0 || r >= capacity_ ||
         w >= capacity_;
}

// --- reader ---

RingReader::RingReader(const ResultRef<RingArea>& area,
                       std::unique_ptr<NamedSemaphore> start) noexcept
    : RingEnd(area, std::move(start)) {}

RingReader::~RingReader() { Close(); }

MetaClass* RingReader::GetMetaClass() const { return MetaClassOf<RawInputStream>(); }

InterfaceRef RingReader::GetInterface(uint32_t id) { return AnswerOneOf<RawInputStream>(this, id); }

void RingReader::StartOnce() {
  if (started_) return;
  // The writer zeroes the header before it signals; until then the bytes
  // are whatever the section held.
  if (start_) start_->Wait();
  started_ = true;
  // Close releases the start signal too, so the wait may have ended without any writer and the
  // header may still be unwritten.
  if (closed_.load()) ThrowRing(kRingReaderTagB, kErrorRingEnded);
}

bool RingReader::WaitForData(uint64_t r, uint64_t& w) {
  SpinWhileIdle([&] {
    return LoadWrite() != r || (LoadFlags() & kRingWriterClosed) != 0 || closed_.load();
  }, kSpinMicroseconds);
  for (;;) {
    // The bit goes in before the position is loaded: a writer that moves later sees the bit and
    // clears it, so WaitFlags does not sleep on the old word. If seen already holds the writer's
    // closed flag, the position loaded next is its last, and leftover bytes are delivered before
    // the end is reported.
    const uint32_t seen = SetFlags(kRingReaderWaits);
    w = LoadWrite();
    if (w != r) break;
    if ((seen & kRingWriterClosed) != 0 || closed_.load()) {
      ClearFlags(kRingReaderWaits);
      if ((seen & kRingErrorMarks) != 0) ThrowRing(kRingReaderTagB, kErrorRingReaderDamaged);
      return false;
    }
    WaitFlags(seen);
  }
  ClearFlags(kRingReaderWaits);
  if (w >= capacity_) ThrowRing(kRingReaderTagB, kErrorRingReaderDamaged);
  return true;
}

uint64_t RingReader::Read(void* buffer, uint64_t minCount, uint64_t maxCount) {
  if (minCount > maxCount) ThrowRing(kRingParameterTagB, kErrorRingParameter);
  CriticalSectionGuard guard(lock_);
  StartOnce();
  // Loaded once per call; the loop then keeps its own copy and takes only w from shared memory
  // again, checking it each time.
  uint64_t r = LoadRead();
  uint64_t w = LoadWrite();
  if (Damaged(r, w)) ThrowRing(kRingReaderTagB, kErrorRingReaderDamaged);
  auto* out = static_cast<uint8_t*>(buffer);
  uint64_t total = 0;
  while (total < maxCount) {
    if (r == w) {
      if (total >= minCount) break;
      if (!WaitForData(r, w)) ThrowRing(kRingReaderTagB, kErrorRingEnded);
    }
    // With capacity 4072, r 4070 and w 3 there are 4072 - 4070 + 3 = 5 unread bytes, and r moves
    // to 4075 % 4072 = 3, which is w again.
    const uint64_t available = w > r ? w - r : capacity_ - r + w;
    const uint64_t n = std::min(available, maxCount - total);
    if (out != nullptr) CopyOut(out + total, data_, capacity_, r, n);
    total += n;
    r = (r + n) % capacity_;
    StoreRead(r);
    WakeIfWaiting(kRingWriterWaits);
    w = LoadWrite();
    if (w >= capacity_) ThrowRing(kRingReaderTagB, kErrorRingReaderDamaged);
  }
  return total;
}

// Gives only the piece before the wrap: with r 4070 and w 3 the length is 2, and after a Read with
// a null buffer has skipped those, the next call gives the 3 at the start.
bool RingReader::Peek(const uint8_t** pointer, uint64_t* length) {
  CriticalSectionGuard guard(lock_);
  if (!started_ && closed_.load()) return false;
  StartOnce();
  const uint64_t r = LoadRead();
  uint64_t w = LoadWrite();
  if (Damaged(r, w)) ThrowRing(kRingReaderTagB, kErrorRingReaderDamaged);
  if (r == w && !WaitForData(r, w)) return false;
  *pointer = data_ + r;
  *length = w > r ? w - r : capacity_ - r;
  return true;
}

void RingReader::Close() noexcept {
  // Takes no lock, because a sleeping Read or Peek holds it. closed_ is set before the flag so
  // that a woken waiter finds it, and the exchange turns a second call into nothing.
  if (closed_.exchange(true)) return;
  SetFlags(kRingReaderClosed);
  SharedFutexWake(&header_->flags);
  // A first read waiting for its writer sleeps on the start signal; one
  // more count only lets a later first wait through at once.
  if (start_) start_->Release();
}

// --- writer ---

RingWriter::RingWriter(const ResultRef<RingArea>& area,
                       std::unique_ptr<NamedSemaphore> start) noexcept
    : RingEnd(area, std::move(start)) {
  // Must come before the release, which lets the reader look at the header. It wipes the positions
  // whatever they hold, so the ring must not be in use.
  std::memset(header_, 0, kRingHeaderSize);
  if (start_) start_->Release();
}

RingWriter::~RingWriter() { Close(); }

MetaClass* RingWriter::GetMetaClass() const { return MetaClassOf<RawOutputStream>(); }

InterfaceRef RingWriter::GetInterface(uint32_t id) {
  return AnswerOneOf<RawOutputStream>(this, id);
}

bool RingWriter::WaitForRoom(uint64_t& r) {
  // Room freed before a close still counts: the position is compared with this value before the
  // closed flag is tested.
  const uint64_t before = r;
  SpinWhileIdle([&] {
    return LoadRead() != before || (LoadFlags() & kRingReaderClosed) != 0 || closed_.load();
  }, kSpinMicroseconds);
  for (;;) {
    const uint32_t seen = SetFlags(kRingWriterWaits);
    r = LoadRead();
    if (r != before) break;
    if ((seen & kRingReaderClosed) != 0 || closed_.load()) {
      ClearFlags(kRingWriterWaits);
      if ((seen & kRingErrorMarks) != 0) ThrowRing(kRingWriterTagB, kErrorRingWriterDamaged);
      return false;
    }
    WaitFlags(seen);
  }
  ClearFlags(kRingWriterWaits);
  if (r >= capacity_) ThrowRing(kRingWriterTagB, kErrorRingWriterDamaged);
  return true;
}

uint64_t RingWriter::Write(const void* buffer, uint64_t minCount, uint64_t maxCount) {
  if (minCount > maxCount) ThrowRing(kRingParameterTagB, kErrorRingParameter);
  CriticalSectionGuard guard(lock_);
  uint64_t w = LoadWrite();
  uint64_t r = LoadRead();
  if (Damaged(r, w)) ThrowRing(kRingWriterTagB, kErrorRingWriterDamaged);
  const auto* in = static_cast<const uint8_t*>(buffer);
  uint64_t total = 0;
  while (total < maxCount) {
    // The last position w may take, one short of r. With r 0 it is 4071, so an empty ring takes
    // 4071 bytes and is then full.
    uint64_t limit = Limit(r);
    if (limit == w) {
      if (total >= minCount) break;
      if (!WaitForRoom(r)) ThrowRing(kRingWriterTagB, kErrorRingEnded);
      limit = Limit(r);
    }
    // With r 5 the limit is 4; at w 4070 the room is 4072 - 4070 + 4 = 6, two bytes at the end and
    // four at the start.
    const uint64_t room = limit >= w ? limit - w : capacity_ - w + limit;
    const uint64_t n = std::min(room, maxCount - total);
    if (in != nullptr) CopyIn(data_, capacity_, w, in + total, n);
    total += n;
    w = (w + n) % capacity_;
    StoreWrite(w);
    WakeIfWaiting(kRingReaderWaits);
    r = LoadRead();
    if (r >= capacity_) ThrowRing(kRingWriterTagB, kErrorRingWriterDamaged);
  }
  return total;
}

bool RingWriter::GetWriteBuffer(uint8_t** pointer, uint64_t* length) {
  CriticalSectionGuard guard(lock_);
  const uint64_t w = LoadWrite();
  uint64_t r = LoadRead();
  if (Damaged(r, w)) ThrowRing(kRingWriterTagB, kErrorRingWriterDamaged);
  uint64_t limit = Limit(r);
  if (limit == w) {
    if (!WaitForRoom(r)) return false;
    limit = Limit(r);
  }
  // Stricter than Write, which notices a closed reader only when it runs out of room: here free
  // bytes are refused as well.
  if ((LoadFlags() & kRingReaderClosed) != 0 || closed_.load()) return false;
  *pointer = data_ + w;
  *length = limit >= w ? limit - w : capacity_ - w;
  return true;
}

void RingWriter::Close() noexcept {
  if (closed_.exchange(true)) return;
  SetFlags(kRingWriterClosed);
  SharedFutexWake(&header_->flags);
}

// --- makers ---

namespace {

std::unique_ptr<NamedSemaphore> StartSignal(const RingArea& area, bool create) {
  const std::u16string name = SignalName(area);
  // A count of 0 holds the reader back until the writer's constructor releases it. The other
  // branch only opens, so a stream side that comes too late leaves no signal behind.
  if (create) return NamedSemaphore::Create(name, 0, true, nullptr);
  return NamedSemaphore::OpenIfExists(name);
}

}  // namespace

ResultRef<RingReader> MakeRingReader(const ResultRef<RingArea>& area, bool create) {
  if (!area || area->Size() < kRingMinimumAreaSize) return {};
  std::unique_ptr<NamedSemaphore> start = StartSignal(*area, create);
  if (!start) return {};
  return ResultRef<RingReader>::Adopt(new RingReader(area, std::move(start)));
}

ResultRef<RingWriter> MakeRingWriter(const ResultRef<RingArea>& area, bool create) {
  if (!area || area->Size() < kRingMinimumAreaSize) return {};
  // Fetched before the writer exists, because its constructor zeroes the header; without a signal
  // the ring stays untouched.
  std::unique_ptr<NamedSemaphore> start = StartSignal(*area, create);
  if (!start) return {};
  return ResultRef<RingWriter>::Adopt(new RingWriter(area, std::move(start)));
}

}  // namespace Processor::Network
