/*
 * Places itself between a raw input and output so that control calls from the peer pace the reads
 * and can wait for writes. StartReading opens a window and wakes Read, which waits for one, pulls
 * data through ReadSource and emits length-prefixed frames, closing the window with a zero length.
 * What does not fit the caller's buffer stays in the pending fields, and CopyPending delivers it
 * on the next Read. Write forwards to the output and adds to a running total that
 * WaitForWriteComplete watches. One mutex guards the shared state and is released while the
 * underlying streams run.
 */
#include "bus/stream_synchronizer.h"

#include <algorithm>
#include <cstring>

#include "boundary/error_block.h"
#include "core/error.h"
#include "core/trace.h"
#include "interfaces/interface_cast.h"
#include "interfaces/multi_interface.h"

namespace Processor {

namespace {

constexpr uint32_t kArgumentOffset = 32;

// Copied with memcpy because the request bytes need not be aligned for a 64-bit load.
uint64_t LoadU64(const void* at) {
  uint64_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

void StoreLittleEndian64(uint8_t* at, uint64_t value) {
  // Shifting bytes out fixes the order whatever the host's own: 30 becomes 1e followed by seven
  // zero bytes.
  for (uint32_t i = 0; i < 8; i++) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

template <typename Face>
Face* ServedFace(RefObject* object) {
  // The faces are virtual bases of the synchronizer, so the way from the dispatcher's object
  // pointer to a face has to be found at run time.
  auto* face = dynamic_cast<Face*>(object);
  if (face == nullptr) ThrowNullReference();
  return face;
}

[[noreturn]] void ThrowShortRequest() {
  ThrowError(kErrorCorruptedPacket, u"Corrupted packet has been received.");
}

void StartReadingStub(RefObject* object, const void* request, uint32_t size,
                      KestrumTaggedBlock** reply) {
  // 48 bytes are the 32-byte head plus two 8-byte arguments, so the second load, at offset 40,
  // ends exactly at the checked size.
  if (request == nullptr || size < kStartReadingRequestSize) ThrowShortRequest();
  const auto* bytes = static_cast<const uint8_t*>(request);
  ServedFace<Kestrum::InputStreamSynchronizer>(object)->StartReading(
      LoadU64(bytes + kArgumentOffset), LoadU64(bytes + kArgumentOffset + 8));
  MakeFastReply(0, reply);
}

void CloseInputStreamStub(RefObject* object, const void*, uint32_t, KestrumTaggedBlock** reply) {
  ServedFace<Kestrum::InputStreamSynchronizer>(object)->CloseInputStream();
  MakeFastReply(0, reply);
}

void WaitForWriteCompleteStub(RefObject* object, const void* request, uint32_t size,
                              KestrumTaggedBlock** reply) {
  if (request == nullptr || size < kWaitForWriteRequestSize) ThrowShortRequest();
  const auto* bytes = static_cast<const uint8_t*>(request);
  // Blocks the dispatching thread until the count is reached; the reply is made only afterwards,
  // so its arrival tells the peer that the bytes were taken.
  ServedFace<Kestrum::OutputStreamSynchronizer>(object)->WaitForWriteComplete(
      LoadU64(bytes + kArgumentOffset));
  MakeFastReply(0, reply);
}

}  // namespace

// Sorted by member id, as the dispatcher searches it; the three ids are
// distinct, so one table serves both control faces.
const StubEntry StreamSynchronizer::kStubTable[3] = {
    {Kestrum::OutputStreamSynchronizer::kWaitForWriteCompleteId, &WaitForWriteCompleteStub},
    {Kestrum::InputStreamSynchronizer::kStartReadingId, &StartReadingStub},
    {Kestrum::InputStreamSynchronizer::kCloseInputStreamId, &CloseInputStreamStub},
};

StreamSynchronizer::StreamSynchronizer(RawInputStream* input, RawOutputStream* output) noexcept
    : input_(this, input), output_(this, output) {}

StreamSynchronizer::~StreamSynchronizer() = default;

MetaClass* StreamSynchronizer::GetMetaClass() const { return MetaClassOf<StreamErrorSource>(); }

InterfaceRef StreamSynchronizer::GetInterface(uint32_t id) {
  switch (id) {
    case kInterfaceLookupId:
      return JoinedLookup<StreamErrorSource, Kestrum::OutputStreamSynchronizer,
                          Kestrum::InputStreamSynchronizer, RawInputStream>(this);
    case kInterfaceDescriptionId:
      return JoinedDescription<StreamErrorSource, Kestrum::OutputStreamSynchronizer,
                               Kestrum::InputStreamSynchronizer, RawInputStream>(this);
    case kMemberDispatcherId: {
      // Adopt takes over the reference that new created and Detach passes it on to the answer, so
      // the count is not raised twice. The 3 must stay equal to the length of kStubTable.
      auto dispatcher = ResultRef<MemberDispatcher>::Adopt(
          new HandlerTableDispatcher(static_cast<StreamErrorSource*>(this), kStubTable, 3));
      return InterfaceRef::Adopt(dispatcher.Detach(), MetaClassOf<MemberDispatcher>());
    }
    case kSurrogateId:
      return {};
    default:
      break;
  }
  // The faces are tried in turn and the first non-empty cast wins; an id that none of them knows
  // gives an empty reference.
  InterfaceRef answer = OwnCast<StreamErrorSource>(this, id);
  if (answer.Empty()) answer = OwnCast<Kestrum::OutputStreamSynchronizer>(this, id);
  if (answer.Empty()) answer = OwnCast<Kestrum::InputStreamSynchronizer>(this, id);
  if (answer.Empty()) answer = OwnCast<RawInputStream>(this, id);
  if (answer.Empty()) answer = OwnCast<RawOutputStream>(this, id);
  return answer;
}

uint64_t StreamSynchronizer::Write(const void* buffer, uint64_t minCount, uint64_t maxCount) {
  ResultRef<RawOutputStream> output = output_.Resolve();
  if (!output) ThrowNullReference();
  // Runs without mutex_, so a slow output does not hold up reads or control calls.
  const uint64_t taken = output->Write(buffer, minCount, maxCount);
  {
    // Notified under the lock: a waiter that wakes and finds its count
    // cannot end (and take the synchronizer with it) while the notify still
    // touches the condition, and the thread checker sees the hand-over.
    std::lock_guard lock(mutex_);
    // Counts what the output took, not what was offered.
    written_ += taken;
    writtenChanged_.notify_all();
  }
  return taken;
}

void StreamSynchronizer::WaitForWriteComplete(uint64_t bytes) {
  std::unique_lock lock(mutex_);
  // The total runs from construction and is never reset: after writes that took 10 and 5 bytes, a
  // wait for 12 passes and a wait for 20 blocks. A total already reached returns at once.
  writtenChanged_.wait(lock, [&] { return written_ >= bytes; });
}

void StreamSynchronizer::StartReading(uint64_t minBytes, uint64_t maxBytes) {
  {
    std::lock_guard lock(mutex_);
    // StartReading(20, 5) gives a window of 5 to 5, and (0, 100) becomes 1 to 100 below. A maximum
    // of 0 opens nothing, since Read takes windowMax_ 0 as no window.
    windowMin_ = std::min(minBytes, maxBytes);
    windowMax_ = maxBytes;
    // A window ends only after at least one byte: a reader must never see
    // an empty read (the end of the stream) while a window is open.
    if (windowMax_ != 0 && windowMin_ == 0) windowMin_ = 1;
    windowChanged_.notify_all();  // under the lock, as in Write
  }
}

void StreamSynchronizer::CloseInputStream() {
  ResultRef<RawInputStream> dropped;
  {
    std::lock_guard lock(mutex_);
    inputClosed_ = true;
    // A counted reference is taken before Reset, so that Reset cannot be the last release while
    // the lock is held. A ReadSource call already under way holds its own reference and finishes
    // normally.
    dropped = input_.Resolve();
    input_.Reset();
    windowChanged_.notify_all();  // under the lock, as in Write
  }
  // `dropped` goes here, outside the lock: the stream's last release may
  // run code of its own.
}

// Called with mutex_ held. Zeroing windowMax_ makes the next Read wait, and zeroing windowRead_
// lets the next window count from the start.
void StreamSynchronizer::CloseWindow() noexcept {
  windowMin_ = 0;
  windowMax_ = 0;
  windowRead_ = 0;
  pendingEnd_ = false;
}

// Entered and left with the lock held, also when it throws, but released around the source's Read
// so that StartReading, CloseInputStream and Write can proceed meanwhile. Window fields may
// therefore have changed when it returns.
uint64_t StreamSynchronizer::ReadSource(std::unique_lock<std::mutex>& lock, void* buffer,
                                        uint64_t lo, uint64_t hi) {
  uint64_t count = 0;
  {
    ResultRef<RawInputStream> input = input_.Resolve();
    lock.unlock();
    try {
      if (!input) ThrowNullReference();
      // Clamped because callers advance positions and counts by the result; a source reporting
      // more than hi would carry them past the buffer.
      count = std::min(input->Read(buffer, lo, hi), hi);
    } catch (const Common::Error& error) {
      TraceMessage(4, error.Record());
      // A stream error is traced and then looks like an empty read, which makes the caller end the
      // window.
      count = 0;
    } catch (...) {
      lock.lock();
      throw;
    }
  }
  lock.lock();
  return count;
}

uint64_t StreamSynchronizer::CopyPending(uint8_t* buffer, uint64_t size) {
  uint64_t copied = 0;
  if (pendingHeader_ > 0 && size > 0) {
    uint8_t header[kSyncFrameHeaderSize];
    StoreLittleEndian64(header, pendingValue_);
    const uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(pendingHeader_, size));
    // pendingHeader_ counts from the end of the header: with a 3-byte buffer, bytes 0 to 2 go out
    // and 5 remain, so the next call starts at byte 3.
    std::memcpy(buffer, header + (kSyncFrameHeaderSize - pendingHeader_), k);
    pendingHeader_ -= k;
    copied = k;
  }
  // Data follows only once the whole header is out, and counts towards the window when delivered,
  // not when prefetched.
  if (pendingHeader_ == 0 && pendingData_ > 0 && copied < size) {
    const uint32_t m = static_cast<uint32_t>(std::min<uint64_t>(pendingData_, size - copied));
    std::memcpy(buffer + copied, prefetch_.data() + pendingPos_, m);
    pendingPos_ += m;
    pendingData_ -= m;
    windowRead_ += m;
    copied += m;
  }
  return copied;
}

uint64_t StreamSynchronizer::Read(void* out, uint64_t /*minCount*/, uint64_t size) {
  if (size == 0) return 0;
  auto* buffer = static_cast<uint8_t*>(out);
  // Taken before mutex_ and kept while ReadSource releases that one, so a second reader cannot
  // slip in between the parts of a frame.
  std::lock_guard reader(readMutex_);
  std::unique_lock lock(mutex_);
  const auto noInput = [this] { return inputClosed_ || input_.Stored() == nullptr; };
  windowChanged_.wait(lock, [&] { return noInput() || windowMax_ != 0; });
  // Closing wins over an open window: remaining frame bytes are dropped and the reader gets 0.
  if (noInput()) return 0;

  const auto pending = [this] { return pendingHeader_ != 0 || pendingData_ != 0; };
  uint64_t placed = 0;
  // The rest of a frame that an earlier, shorter buffer cut.
  if (pending()) {
    placed = CopyPending(buffer, size);
    if (pending()) return placed;
    if (pendingEnd_) {
      CloseWindow();
      return placed;
    }
  }
  if (windowRead_ < windowMin_) {
    const uint64_t room = size - placed;
    if (room <= kSyncFrameHeaderSize) {
      // Bytes already placed are returned first; the next call comes with a fresh buffer.
      if (placed != 0) return placed;
      // Too small for a header and data: the frame goes out over several
      // reads, its data taken ahead.
      const uint64_t want = std::min<uint64_t>(windowMin_ - windowRead_, kSyncPrefetchLimit);
      if (prefetch_.size() < want) prefetch_.resize(want);
      const uint64_t n = ReadSource(lock, prefetch_.data(), 1, want);
      pendingValue_ = n;
      pendingHeader_ = kSyncFrameHeaderSize;
      pendingData_ = static_cast<uint32_t>(n);
      pendingPos_ = 0;
      // An empty read leaves a frame of length 0, which is itself the end mark, so the window
      // closes once its header is out.
      pendingEnd_ = n == 0;
      placed = CopyPending(buffer, size);
      if (!pending() && pendingEnd_) CloseWindow();
      return placed;
    }
    const uint64_t space = room - kSyncFrameHeaderSize;
    // For a window of 10 to 100 and a 64-byte buffer, space is 56, so the source is asked for 10
    // to 56 bytes. If it yields 30, the frame takes 38 bytes and the end mark below brings the
    // result to 46.
    const uint64_t lo = std::min(space, windowMin_ - windowRead_);
    const uint64_t hi = std::min(space, windowMax_ - windowRead_);
    const uint64_t n = ReadSource(lock, buffer + placed + kSyncFrameHeaderSize, lo, hi);
    StoreLittleEndian64(buffer + placed, n);
    placed += kSyncFrameHeaderSize + n;
    windowRead_ += n;
    // An empty read of the object's input is itself the window's end.
    if (n == 0) {
      CloseWindow();
      return placed;
    }
  }
  // The minimum is met, so the zero length is appended if there is room. When only part of it
  // fits, the window stays open and the next Read delivers the rest before closing it.
  if (windowMax_ != 0 && windowRead_ >= windowMin_ && placed < size) {
    pendingValue_ = 0;
    pendingHeader_ = kSyncFrameHeaderSize;
    pendingData_ = 0;
    pendingEnd_ = true;
    placed += CopyPending(buffer + placed, size - placed);
    if (!pending()) CloseWindow();
  }
  return placed;
}

ResultRef<StreamSynchronizer> CreateStreamSynchronizer(RawInputStream* input,
                                                       RawOutputStream* output) {
  return ResultRef<StreamSynchronizer>::Adopt(new StreamSynchronizer(input, output));
}

}  // namespace Processor
