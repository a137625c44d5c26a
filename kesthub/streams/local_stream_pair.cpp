#include "streams/local_stream_pair.h"

#include <algorithm>
#include <cstring>

#include "core/error.h"
#include "core/valgrind_annotations.h"

namespace Processor {

namespace {

constexpr uint32_t kErrorInvalidParameter = 0x1006b;
constexpr uint32_t kErrorCannotWrite = 0x10070;
constexpr uint32_t kPairTagA = 0x8a34cff0;

[[noreturn]] void ThrowInvalidParameter(uint32_t site) {
  throw Common::Error(kPairTagA, site, kErrorInvalidParameter, u"Invalid parameter value.");
}

// The thread checkers see the positions' and the delivered count's atomic
// hand-over of the bytes before them only through these marks.
uint64_t LoadHandedOver(const std::atomic<uint64_t>& word) noexcept {
  const uint64_t value = word.load();
  KESTHUB_HAPPENS_AFTER(&word);
  return value;
}

void StoreHandingOver(std::atomic<uint64_t>& word, uint64_t value) noexcept {
  KESTHUB_HAPPENS_BEFORE(&word);
  word.store(value);
}

}  // namespace

LocalStreamBuffer::LocalStreamBuffer(uint64_t capacity)
    : dataAvailable_(false, false),
      spaceAvailable_(false, capacity > 1),
      endReleased_(false, false),
      capacity_(capacity),
      storage_(new uint8_t[static_cast<size_t>(capacity)]) {}

LocalStreamBuffer::~LocalStreamBuffer() = default;

void LocalStreamBuffer::CopyFromRing(uint64_t p, uint64_t n, uint8_t* to) const noexcept {
  const uint64_t first = std::min(n, capacity_ - p);
  std::memcpy(to, storage_.get() + p, static_cast<size_t>(first));
  if (n > first) std::memcpy(to + first, storage_.get(), static_cast<size_t>(n - first));
}

void LocalStreamBuffer::CopyToRing(uint64_t q, uint64_t n, const uint8_t* from) noexcept {
  const uint64_t first = std::min(n, capacity_ - q);
  std::memcpy(storage_.get() + q, from, static_cast<size_t>(first));
  if (n > first) std::memcpy(storage_.get(), from + first, static_cast<size_t>(n - first));
}

uint64_t LocalStreamBuffer::CopyOut(uint64_t p, uint64_t q, uint64_t minimum, uint64_t maximum,
                                    uint8_t* to) const noexcept {
  const uint64_t n = std::min(Available(p, q), maximum);
  if (n >= minimum && n > 0) CopyFromRing(p, n, to);
  return n;
}

void LocalStreamBuffer::StoreReadPosition(uint64_t p) noexcept {
  StoreHandingOver(readPosition_, p);
  if ((flags_.load() & kWriterWaiting) != 0) spaceAvailable_.Set();
}

void LocalStreamBuffer::WithdrawPending() noexcept {
  CriticalSectionGuard hold(lock_);
  pendingBuffer_.store(nullptr);
}

uint64_t LocalStreamBuffer::Read(void* buffer, uint64_t minCount, uint64_t maxCount) {
  if (buffer == nullptr || minCount > maxCount) ThrowInvalidParameter(0xe313154a);
  if (maxCount == 0) return 0;
  // Closed: what is left is for nobody.
  if ((flags_.load() & kReaderReleased) != 0) return 0;
  auto* to = static_cast<uint8_t*>(buffer);
  const uint64_t p = LoadHandedOver(readPosition_);
  uint64_t lastQ = LoadHandedOver(writePosition_);
  uint64_t n = CopyOut(p, lastQ, minCount, maxCount, to);
  if (n >= minCount) {
    StoreReadPosition(Advance(p, n));
    return n;
  }

  {
    CriticalSectionGuard hold(lock_);
    delivered_.store(0);
    takenFromRing_.store(0);
    pendingMin_.store(minCount);
    pendingMax_.store(maxCount);
    pendingBuffer_.store(to);
  }
  for (;;) {
    if ((flags_.load() & kWriterWaiting) != 0) spaceAvailable_.Set();
    uint64_t q2 = LoadHandedOver(writePosition_);
    if (q2 == lastQ) {
      if ((flags_.load() & (kWriterReleased | kReaderReleased)) != 0) break;
      // The reader's own signal too: a close from another thread ends the
      // wait (endReleased_ wakes one waiter only, and may be the writer's).
      const HANDLE handles[3] = {dataAvailable_.Handle(), endReleased_.Handle(),
                                 readerGone_.Handle()};
      // A failed wait ends the read as the writer's release would, rather
      // than spinning on handles that no longer work.
      if (WaitForAny(handles, 3) != 0) break;
      q2 = LoadHandedOver(writePosition_);
    }
    const uint64_t delivered = LoadHandedOver(delivered_);
    if (delivered >= minCount) {
      // The writer filled the read and withdrew it.
      StoreReadPosition(Advance(p, takenFromRing_.load()));
      return delivered;
    }
    if (delivered > 0 || q2 == lastQ) {
      lastQ = q2;
      continue;
    }
    n = CopyOut(p, q2, minCount, maxCount, to);
    lastQ = q2;
    if (n < minCount) continue;
    WithdrawPending();
    StoreReadPosition(Advance(p, n));
    return n;
  }

  // The writing end is gone: what the writer handed over, else what the
  // ring still holds, fewer than minCount bytes.
  WithdrawPending();
  const uint64_t delivered = LoadHandedOver(delivered_);
  if (delivered > 0) {
    StoreReadPosition(Advance(p, takenFromRing_.load()));
    return delivered;
  }
  n = CopyOut(p, LoadHandedOver(writePosition_), 0, maxCount, to);
  StoreReadPosition(Advance(p, n));
  return n;
}

uint64_t LocalStreamBuffer::HandOff(const uint8_t* source, uint64_t maximum, uint64_t q) {
  // Seen without the lock first: the reader publishes under the lock and
  // then looks at the write position, and the writer stores the write
  // position before it looks here, so one of the two sees the other.
  if (pendingBuffer_.load() == nullptr) return 0;
  CriticalSectionGuard hold(lock_);
  uint8_t* const buffer = pendingBuffer_.load();
  if (buffer == nullptr) return 0;
  const uint64_t p = LoadHandedOver(readPosition_);
  uint64_t delivered = LoadHandedOver(delivered_);
  const uint64_t minimum = pendingMin_.load();
  const uint64_t maximum2 = pendingMax_.load();
  if (delivered == 0) {
    const uint64_t available = Available(p, q);
    if (available >= minimum) {
      dataAvailable_.Set();
      return 0;
    }
    if (available > 0) {
      CopyFromRing(p, available, buffer);
      takenFromRing_.store(available);
      delivered = available;
    }
  }
  const uint64_t n = std::min(maximum, maximum2 - delivered);
  if (n > 0) std::memcpy(buffer + delivered, source, static_cast<size_t>(n));
  delivered += n;
  if (delivered >= minimum) {
    pendingBuffer_.store(nullptr);
    StoreHandingOver(delivered_, delivered);
    dataAvailable_.Set();
  } else {
    StoreHandingOver(delivered_, delivered);
  }
  return n;
}

uint64_t LocalStreamBuffer::Write(const void* buffer, uint64_t minCount, uint64_t maxCount) {
  if (buffer == nullptr || minCount > maxCount) ThrowInvalidParameter(0xe31315a9);
  if (maxCount == 0) return 0;
  const auto* from = static_cast<const uint8_t*>(buffer);
  uint64_t remaining = maxCount;
  uint64_t q = LoadHandedOver(writePosition_);
  uint64_t total = 0;
  for (;;) {
    const uint64_t handed = HandOff(from, remaining, q);
    total += handed;
    if (minCount > 0 && total >= minCount) return total;
    from += handed;
    remaining -= handed;

    const uint64_t p = LoadHandedOver(readPosition_);
    const uint64_t limit = p == 0 ? capacity_ - 1 : p - 1;
    if (q == limit) {
      if (total >= minCount) return total;
      flags_.fetch_or(kWriterWaiting);
      // A read published since the hand-off above is served by the next
      // hand-off, not waited out: the reader may have looked at the flag
      // before it was set, and would then wait for data while this writer
      // waited for space.
      if (pendingBuffer_.load() != nullptr) {
        flags_.fetch_and(~kWriterWaiting);
        // The reader takes its bytes from the ring itself; let it run.
        if (handed == 0) YieldThread();
        continue;
      }
      if (LoadHandedOver(readPosition_) == p) {
        bool gone = (flags_.load() & kReaderReleased) != 0;
        if (!gone) {
          const HANDLE handles[2] = {spaceAvailable_.Handle(), endReleased_.Handle()};
          gone = WaitForAny(handles, 2) != 0;
        }
        if (gone) {
          flags_.fetch_and(~kWriterWaiting);
          throw Common::Error(kPairTagA, 0xe31315d9, kErrorCannotWrite,
                              u"Cannot write to file, a possible reason might be you do not have "
                              u"permission to perform this operation. ");
        }
      }
      flags_.fetch_and(~kWriterWaiting);
      continue;
    }
    const uint64_t space = limit > q ? limit - q : capacity_ - q + limit;
    const uint64_t count = std::min(space, remaining);
    CopyToRing(q, count, from);
    q = Advance(q, count);
    StoreHandingOver(writePosition_, q);
    if (pendingBuffer_.load() != nullptr) dataAvailable_.Set();
    from += count;
    remaining -= count;
    total += count;
    if (total >= minCount) return total;
  }
}

void LocalStreamBuffer::ReleaseReader() noexcept {
  // Signalled first, so that a writer failing for the reader's going
  // already finds it signalled.
  readerGone_.Set();
  flags_.fetch_or(kReaderReleased);
  endReleased_.Set();
}

void LocalStreamBuffer::ReleaseWriter() noexcept {
  flags_.fetch_or(kWriterReleased);
  endReleased_.Set();
}

LocalStreamReader::~LocalStreamReader() { buffer_->ReleaseReader(); }

uint64_t LocalStreamReader::Read(void* buffer, uint64_t minCount, uint64_t maxCount) {
  CriticalSectionGuard hold(lock_);
  return buffer_->Read(buffer, minCount, maxCount);
}

LocalStreamWriter::~LocalStreamWriter() { buffer_->ReleaseWriter(); }

uint64_t LocalStreamWriter::Write(const void* buffer, uint64_t minCount, uint64_t maxCount) {
  CriticalSectionGuard hold(lock_);
  return buffer_->Write(buffer, minCount, maxCount);
}

LocalStreamPair CreateLocalStreamPair(uint64_t capacity) {
  if (capacity == 0 || capacity > kMaxLocalStreamCapacity) ThrowInvalidParameter(0xe3131500);
  auto buffer = ResultRef<LocalStreamBuffer>::Adopt(new LocalStreamBuffer(capacity));
  LocalStreamPair pair;
  pair.reader = ResultRef<LocalStreamReader>::Adopt(new LocalStreamReader(buffer));
  pair.writer = ResultRef<LocalStreamWriter>::Adopt(new LocalStreamWriter(buffer));
  return pair;
}

bool CloseLocalStreamReader(RawInputStream* stream) noexcept {
  auto* reader = dynamic_cast<LocalStreamReader*>(stream);
  if (reader == nullptr) return false;
  reader->Close();
  return true;
}

HANDLE LocalStreamReaderGone(RawOutputStream* stream) noexcept {
  auto* writer = dynamic_cast<LocalStreamWriter*>(stream);
  return writer != nullptr ? writer->ReaderGone() : nullptr;
}

}  // namespace Processor
