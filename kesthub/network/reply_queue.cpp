#include "network/reply_queue.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "boundary/error_block.h"
#include "core/current_thread.h"
#include "core/error.h"
#include "core/lock_free_stack.h"
#include "core/pool_thread.h"
#include "core/spin_wait.h"
#include "core/trace.h"
#include "core/valgrind_annotations.h"
#include "siblings/memhost/memhost.h"

namespace Processor::Network {

// The word is private to this process: a private futex skips the kernel's
// look-up of a shared mapping.
ThreadWaker::ThreadWaker() noexcept { KESTHUB_ATOMIC_RANGE(&state_, sizeof state_); }

void ThreadWaker::Set() noexcept {
  KESTHUB_HAPPENS_BEFORE(&state_);
  if (state_.exchange(kSignalled, std::memory_order_acq_rel) == kSleeping) {
    syscall(SYS_futex, &state_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

void ThreadWaker::Wait() noexcept {
  for (;;) {
    if (state_.exchange(kIdle, std::memory_order_acq_rel) == kSignalled) break;
    uint32_t idle = kIdle;
    if (!state_.compare_exchange_strong(idle, kSleeping, std::memory_order_acq_rel)) continue;
    // Without a time-out (the null timespec), so the 32-bit call serves.
    syscall(SYS_futex, &state_, FUTEX_WAIT_PRIVATE, kSleeping, nullptr, nullptr, 0);
  }
  KESTHUB_HAPPENS_AFTER(&state_);
}

namespace {

// Line tags of the queue's errors.
constexpr uint32_t kQueueTagA = 0x6b2e9d41;
constexpr uint64_t kTerminatedTag = (uint64_t{0x0a710001} << 32) | kQueueTagA;
constexpr uint64_t kUnexpectedTag = (uint64_t{0x0a710002} << 32) | kQueueTagA;
constexpr uint64_t kCorruptedTag = (uint64_t{0x0a710003} << 32) | kQueueTagA;

// How long a waiter spins for its answer before it sleeps: a few round
// trips to a local peer, each of which wakes at least one sleeping thread
// on the peer's side.
constexpr uint32_t kReplySpinMicroseconds = 200;

constexpr uint32_t kIdSpaceMask = 0x3fffffffu;
constexpr uint32_t kConnectingIds = 0xc0000000u;
constexpr uint32_t kAcceptingIds = 0x80000000u;

constexpr uint32_t PrefixOf(ConnectionSide side) {
  return side == ConnectionSide::kConnecting ? kConnectingIds : kAcceptingIds;
}

// The entries' blocks, kept for reuse. Process-wide; lives until the
// library's static objects go, after which blocks are freed at once.
class EntryPool {
 public:
  constexpr EntryPool() noexcept = default;
  ~EntryPool() {
    __atomic_store_n(&closed_, true, __ATOMIC_SEQ_CST);
    while (LockFreeStack::Node* node = free_.Pop()) ::operator delete(node);
  }
  void* Take() {
    MarkAtomic();
    if (LockFreeStack::Node* node = free_.Pop()) {
      __atomic_sub_fetch(&kept_, 1, __ATOMIC_SEQ_CST);
      return node;
    }
    return ::operator new(kBlockSize);
  }
  void Give(void* block) noexcept {
    MarkAtomic();
    if (__atomic_load_n(&closed_, __ATOMIC_SEQ_CST)) {
      ::operator delete(block);
      return;
    }
    if (__atomic_add_fetch(&kept_, 1, __ATOMIC_SEQ_CST) > kMaxKept) {
      __atomic_sub_fetch(&kept_, 1, __ATOMIC_SEQ_CST);
      ::operator delete(block);
      return;
    }
    free_.Push(static_cast<LockFreeStack::Node*>(block));
  }
  static constexpr size_t kBlockSize = 64;

 private:
  static constexpr int32_t kMaxKept = 64;
  // Every word of the pool is an atomic; the thread check is told so once.
  void MarkAtomic() noexcept {
    static const bool marked = [this] {
      KESTHUB_ATOMIC_RANGE(this, sizeof *this);
      return true;
    }();
    (void)marked;
  }
  LockFreeStack free_;
  int32_t kept_ = 0;
  bool closed_ = false;
};

constinit EntryPool entryPool;

void StartPoolThread(ThreadEntry entry, void* argument) {
  // The run goes on without its handle.
  delete PoolThread::Create(entry, argument, 0);
}

ReplyQueue::ThreadStarter threadStarter = nullptr;

uint32_t DefaultServingLimit() noexcept {
  static const uint32_t limit = [] {
    const char* text = std::getenv("KESTHUB_CONNECTION_REQUESTS");
    if (text == nullptr || *text == '\0') return kDefaultServingLimit;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0') return kDefaultServingLimit;
    if (value < 1) return uint32_t{1};
    return value > kMaxServingLimit ? kMaxServingLimit : static_cast<uint32_t>(value);
  }();
  return limit;
}

// The event a thread sleeps on while it waits for a reply, so that no call
// makes and closes an event of its own. A thread waits in one entry at a
// time (in a chain, in its innermost one): a wake meant for an outer entry
// only makes the inner one look again, and the outer one looks at its own
// state before it sleeps.
ThreadWaker& ThreadWaitEvent() {
  thread_local ThreadWaker waker;
  return waker;
}

KestrumTaggedBlock* CopyBlock(const void* block, uint32_t size) noexcept {
  auto* copy = static_cast<KestrumTaggedBlock*>(KestrumAlloc(size));
  std::memcpy(copy, block, size);
  return copy;
}

// The size word of a block that can carry a request id, within `length`;
// 0 for one that cannot.
uint32_t CheckedSize(const void* block, uint32_t length) noexcept {
  if (block == nullptr || length < sizeof(KestrumTaggedBlock)) return 0;
  uint32_t size = 0;
  std::memcpy(&size, static_cast<const uint8_t*>(block) + 4, 4);
  return size >= sizeof(KestrumTaggedBlock) && size <= length ? size : 0;
}

uint32_t WordAt(const void* block, uint32_t offset) noexcept {
  uint32_t word = 0;
  std::memcpy(&word, static_cast<const uint8_t*>(block) + offset, 4);
  return word;
}

}  // namespace

// A request of the peer and the serving slot it holds from its delivery
// until it is run or dropped.
struct ReplyQueue::Pending {
  Pending(KestrumTaggedBlock* copy, Connection* from, RequestProcessor* by, ReplyQueue* of) noexcept
      : request(copy), connection(from), processor(by), slot(of) {}
  ~Pending() {
    KestrumFree(request);
    if (slot != nullptr) slot->GiveSlot();
  }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  KestrumTaggedBlock* request;
  ResultRef<Connection> connection;
  ResultRef<RequestProcessor> processor;
  ReplyQueue* slot;  // the queue whose slot it holds (which outlives it), or null
  Pending* next = nullptr;
};

// A request running on this thread, innermost first. While the thread
// waits for an answer its slots are given back, and taken again (without
// waiting) when the wait ends.
struct ReplyQueue::ServingRecord {
  Pending* pending;
  ServingRecord* outer;
  const void* releasedBy = nullptr;  // the wait that gave its slot back
};

ReplyQueue::ServingRecord*& ReplyQueue::ThreadServing() noexcept {
  thread_local ServingRecord* innermost = nullptr;
  return innermost;
}

class ReplyQueue::WaitScope {
 public:
  WaitScope() noexcept {
    for (ServingRecord* record = ThreadServing(); record != nullptr; record = record->outer) {
      if (record->releasedBy != nullptr || record->pending->slot == nullptr) continue;
      record->releasedBy = this;
      record->pending->slot->GiveSlot();
    }
  }
  ~WaitScope() {
    for (ServingRecord* record = ThreadServing(); record != nullptr; record = record->outer) {
      if (record->releasedBy != this) continue;
      record->releasedBy = nullptr;
      ReplyQueue* queue = record->pending->slot;
      std::lock_guard<std::mutex> hold(queue->slotLock_);
      ++queue->serving_;
    }
  }
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;
};

static_assert(sizeof(ReplyQueue::Entry) <= EntryPool::kBlockSize, "entries fit the pool's blocks");

// --- Entry ---

void* ReplyQueue::Entry::operator new(size_t size) {
  if (size > EntryPool::kBlockSize) return ::operator new(size);
  return entryPool.Take();
}

void ReplyQueue::Entry::operator delete(void* block) noexcept {
  if (block != nullptr) entryPool.Give(block);
}

ReplyQueue::Entry::Entry(ReplyQueue* queue, uint32_t id, bool requester) noexcept
    : id_(id), queue_(queue), requester_(requester) {
  KESTHUB_ATOMIC_RANGE(&signals_, sizeof signals_);
}

ReplyQueue::Entry::~Entry() {
  Pending* orphans = nullptr;
  {
    CriticalSectionGuard hold(queue_->lock_);
    if (linked_) queue_->Unlink(this);
    orphans = std::exchange(pendingHead_, nullptr);
    pendingTail_ = nullptr;
  }
  // Requests of the peer that reached an entry whose owner no longer waits
  // (a request sent without waiting for its answer): they start chains of
  // their own rather than go unanswered.
  while (orphans != nullptr) {
    Pending* pending = std::exchange(orphans, orphans->next);
    pending->next = nullptr;
    try {
      queue_->StartChain(id_, pending);
    } catch (const Common::Error& error) {
      TraceMessage(kTraceDebug, error.Record());
    } catch (...) {
    }
  }
  KestrumFree(reply_);
}

ReplyQueue::Pending* ReplyQueue::Entry::PopPending() noexcept {
  Pending* pending = pendingHead_;
  if (pending == nullptr) return nullptr;
  pendingHead_ = pending->next;
  if (pendingHead_ == nullptr) pendingTail_ = nullptr;
  pending->next = nullptr;
  return pending;
}

void ReplyQueue::Entry::PushPending(Pending* pending) noexcept {
  if (pendingTail_ == nullptr) {
    pendingHead_ = pending;
  } else {
    pendingTail_->next = pending;
  }
  pendingTail_ = pending;
}

void ReplyQueue::Entry::Signal() noexcept {
  __atomic_add_fetch(&signals_, 1, __ATOMIC_RELEASE);
  if (event_ != nullptr) event_->Set();
}

bool ReplyQueue::Entry::SpinFor(uint32_t seen) const noexcept {
  std::atomic<uint32_t>& spinners = queue_->spinners_;
  if (spinners.fetch_add(1, std::memory_order_relaxed) != 0) {
    spinners.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  const bool changed = SpinWhileIdle(
      [&] { return __atomic_load_n(&signals_, __ATOMIC_ACQUIRE) != seen; }, kReplySpinMicroseconds);
  spinners.fetch_sub(1, std::memory_order_relaxed);
  return changed;
}

void ReplyQueue::Entry::Wait(KestrumTaggedBlock** reply) { Wait(reply, nullptr); }

void ReplyQueue::Entry::Wait(KestrumTaggedBlock** reply, ReplyReader* reader) {
  ThreadWaker& wake = ThreadWaitEvent();
  // A request this thread serves does not hold its slot while it waits for
  // the peer: the answer may come behind requests the slot would hold back.
  WaitScope waiting;
  for (;;) {
    bool done = false;
    uint32_t seen = 0;
    {
      CriticalSectionGuard hold(queue_->lock_);
      seen = signals_;
      event_ = &wake;
      if (pendingHead_ == nullptr && answered_) {
        done = true;
        event_ = nullptr;
        KestrumTaggedBlock* stored = std::exchange(reply_, nullptr);
        if (reply != nullptr) {
          *reply = stored;
        } else {
          KestrumFree(stored);
        }
      }
    }
    if (done) return;
    if (queue_->RunPending(*this)) continue;
    // The leader reads its own answer: no wake at all.
    if (reader != nullptr && reader->LeadReads(&signals_, seen)) continue;
    // Every change of the entry sets the event after it was made, so a
    // change since the look above ends this wait; a stale wake (the event
    // a spin saw signalled stays set) only looks again.
    if (SpinFor(seen)) continue;
    wake.Wait();
  }
}

// --- ReplyQueue ---

ReplyQueue::ReplyQueue(ConnectionSide side) noexcept : ReplyQueue(side, 0) {}

ReplyQueue::ReplyQueue(ConnectionSide side, uint32_t last) noexcept
    : side_(side), counter_(PrefixOf(side) | (last & kIdSpaceMask)), servingLimit_(DefaultServingLimit()) {
  // The lock's own words are atomics; its hand-over is marked by the lock.
  KESTHUB_ATOMIC_RANGE(lock_.Native(), sizeof(CRITICAL_SECTION));
  KESTHUB_ATOMIC_RANGE(&parked_, sizeof parked_);
  KESTHUB_ATOMIC_RANGE(&handoff_, sizeof handoff_);
}

ReplyQueue::~ReplyQueue() = default;

ReplyQueue::ThreadStarter ReplyQueue::SetThreadStarter(ThreadStarter starter) noexcept {
  return __atomic_exchange_n(&threadStarter, starter, __ATOMIC_ACQ_REL);
}

uint32_t ReplyQueue::NextId() noexcept {
  counter_ = PrefixOf(side_) | ((counter_ + 1) & kIdSpaceMask);
  return counter_;
}

uint32_t ReplyQueue::Serving() const noexcept {
  std::lock_guard<std::mutex> hold(slotLock_);
  return serving_;
}

uint32_t ReplyQueue::ServingLimit() const noexcept {
  std::lock_guard<std::mutex> hold(slotLock_);
  return servingLimit_;
}

void ReplyQueue::SetServingLimit(uint32_t limit) noexcept {
  std::lock_guard<std::mutex> hold(slotLock_);
  servingLimit_ = limit < 1 ? 1 : limit;
  slotFreed_.notify_all();
}

bool ReplyQueue::ThreadServesHere() const noexcept {
  for (const ServingRecord* record = ThreadServing(); record != nullptr; record = record->outer) {
    if (record->pending->slot == this && record->releasedBy == nullptr) return true;
  }
  return false;
}

bool ReplyQueue::TakeSlot() {
  // A thread that serves a request here and delivers as well would wait
  // for itself.
  const bool wait = !ThreadServesHere();
  std::unique_lock<std::mutex> hold(slotLock_);
  if (wait) slotFreed_.wait(hold, [&] { return slotsClosed_ || serving_ < servingLimit_; });
  if (slotsClosed_) return false;
  ++serving_;
  return true;
}

void ReplyQueue::GiveSlot() noexcept {
  std::lock_guard<std::mutex> hold(slotLock_);
  --serving_;
  slotFreed_.notify_one();
}

uint32_t ReplyQueue::EntryCount() const noexcept {
  CriticalSectionGuard hold(lock_);
  uint32_t count = 0;
  for (Entry* entry = head_; entry != nullptr; entry = entry->next_) ++count;
  return count;
}

void ReplyQueue::Link(Entry* entry) noexcept {
  entry->next_ = head_;
  head_ = entry;
  entry->linked_ = true;
}

void ReplyQueue::Unlink(Entry* entry) noexcept {
  for (Entry** at = &head_; *at != nullptr; at = &(*at)->next_) {
    if (*at == entry) {
      *at = entry->next_;
      break;
    }
  }
  entry->next_ = nullptr;
  entry->linked_ = false;
}

ReplyQueue::Entry* ReplyQueue::FindRequester(uint32_t id, bool answered) const noexcept {
  for (Entry* entry = head_; entry != nullptr; entry = entry->next_) {
    if (entry->requester_ && entry->id_ == id && (answered || !entry->answered_)) return entry;
  }
  return nullptr;
}

ReplyQueue::EntryPtr ReplyQueue::NewEntry() {
  const uint32_t self = CurrentThreadId();
  EntryPtr entry(new Entry(this, 0, true));
  entry->owner_ = self;
  KestrumTaggedBlock* failure = nullptr;
  {
    CriticalSectionGuard hold(lock_);
    const Entry* chain = head_;
    while (chain != nullptr && chain->owner_ != self) chain = chain->next_;
    entry->id_ = chain != nullptr ? chain->id_ : NextId();
    Link(entry.get());
    if (!failed_) return entry;
  }
  // The connection has closed: no answer can come any more.
  ErrorRecordRef error = MakeErrorWithText(kTerminatedTag, kErrorNetworkTerminated, kTextNetworkTerminated);
  failure = MakeErrorBlock(kErrorReplyCode, error.get());
  CriticalSectionGuard hold(lock_);
  entry->reply_ = failure;
  entry->answered_ = true;
  return entry;
}

void ReplyQueue::DeliverReply(const void* block, uint32_t length) noexcept {
  const uint32_t size = CheckedSize(block, length);
  if (size == 0) {
    TraceMessage(kTraceDebug, MakeErrorWithText(kCorruptedTag, kErrorCorruptedPacket,
                                                u"Corrupted packet has been received."));
    return;
  }
  const uint32_t code = WordAt(block, 0);
  const uint32_t id = WordAt(block, 8);
  KestrumTaggedBlock* copy = code != kEmptyReplyCode ? CopyBlock(block, size) : nullptr;
  bool matched = false;
  {
    CriticalSectionGuard hold(lock_);
    if (Entry* entry = FindRequester(id, true)) {
      matched = true;
      if (!entry->answered_) {
        entry->reply_ = std::exchange(copy, nullptr);
        entry->answered_ = true;
      }
      entry->Signal();
    }
  }
  KestrumFree(copy);
  if (matched || code == kEmptyReplyCode) return;
  TraceMessage(kTraceDebug, MakeErrorWithText(kUnexpectedTag, kErrorUnexpectedReply, kTextUnexpectedReply));
}

void ReplyQueue::FailAll() noexcept {
  ErrorRecordRef error = MakeErrorWithText(kTerminatedTag, kErrorNetworkTerminated, kTextNetworkTerminated);
  KestrumTaggedBlock* failure = MakeErrorBlock(kErrorReplyCode, error.get());
  {
    CriticalSectionGuard hold(lock_);
    failed_ = true;
    for (Entry* entry = head_; entry != nullptr; entry = entry->next_) {
      if (entry->requester_ && !entry->answered_) {
        entry->reply_ = CopyBlock(failure, failure->size);
        entry->answered_ = true;
      }
      entry->Signal();
    }
  }
  KestrumFree(failure);
  // A reader waiting for a serving slot delivers nothing more.
  std::lock_guard<std::mutex> hold(slotLock_);
  slotsClosed_ = true;
  slotFreed_.notify_all();
}

void ReplyQueue::DeliverRequest(const void* block, uint32_t length, Connection* connection,
                                RequestProcessor* processor) {
  const uint32_t size = CheckedSize(block, length);
  if (size == 0) {
    throw Common::Error(kCorruptedTag, kErrorCorruptedPacket, u"Corrupted packet has been received.");
  }
  const uint32_t id = WordAt(block, 8);
  if (!TakeSlot()) {
    throw Common::Error(kTerminatedTag, kErrorNetworkTerminated, kTextNetworkTerminated);
  }
  Pending* pending = nullptr;
  try {
    pending = new Pending(CopyBlock(block, size), connection, processor, this);
  } catch (...) {
    GiveSlot();
    throw;
  }
  {
    CriticalSectionGuard hold(lock_);
    // Only a requester still waiting runs it: an answered one is on its way
    // out of Wait, and a pool thread's own entry never waits.
    if (Entry* entry = FindRequester(id, false)) {
      entry->PushPending(pending);
      entry->Signal();
      return;
    }
  }
  StartChain(id, pending);
}

void ReplyQueue::StartChain(uint32_t id, Pending* pending) {
  EntryPtr entry;
  try {
    entry.reset(new Entry(this, id, false));
  } catch (...) {
    delete pending;
    throw;
  }
  {
    CriticalSectionGuard hold(lock_);
    entry->PushPending(pending);
    Link(entry.get());
  }
  ThreadStarter starter = __atomic_load_n(&threadStarter, __ATOMIC_ACQUIRE);
  // A pool thread still looking for work takes the chain without a wake.
  if (starter == nullptr && HandOff(entry.get())) {
    entry.release();
    return;
  }
  try {
    (starter != nullptr ? starter : &StartPoolThread)(&RunPoolEntry, entry.get());
  } catch (...) {
    // The request is not run, and the entry goes before the error reaches
    // the caller, so no later request or reply finds it.
    {
      CriticalSectionGuard hold(lock_);
      pending = entry->PopPending();
    }
    delete pending;
    throw;
  }
  entry.release();
}

namespace {

constexpr uint32_t kNoRunner = 0;
constexpr uint32_t kRunnerParked = 1;
constexpr uint32_t kRunnerClaimed = 2;
// How long a pool thread that has run its chain looks for the next one: a
// peer's next call follows its reply within a local round trip or two.
constexpr uint32_t kRunnerSpinMicroseconds = 100;

}  // namespace

bool ReplyQueue::HandOff(Entry* entry) noexcept {
  uint32_t parked = kRunnerParked;
  if (!parked_.compare_exchange_strong(parked, kRunnerClaimed, std::memory_order_acq_rel)) return false;
  KESTHUB_HAPPENS_BEFORE(&handoff_);
  handoff_.store(entry, std::memory_order_release);
  return true;
}

ReplyQueue::Entry* ReplyQueue::Park() noexcept {
  uint32_t none = kNoRunner;
  if (!parked_.compare_exchange_strong(none, kRunnerParked, std::memory_order_acq_rel)) return nullptr;
  SpinWhileIdle([&] { return parked_.load(std::memory_order_acquire) != kRunnerParked; },
                kRunnerSpinMicroseconds);
  uint32_t parked = kRunnerParked;
  if (parked_.compare_exchange_strong(parked, kNoRunner, std::memory_order_acq_rel)) return nullptr;
  // Claimed: the entry follows at once.
  Entry* entry = nullptr;
  while ((entry = handoff_.exchange(nullptr, std::memory_order_acquire)) == nullptr) __builtin_ia32_pause();
  KESTHUB_HAPPENS_AFTER(&handoff_);
  parked_.store(kNoRunner, std::memory_order_release);
  return entry;
}

uint32_t ReplyQueue::RunPoolEntry(void* argument) noexcept {
  auto* next = static_cast<Entry*>(argument);
  ResultRef<ReplyQueue> queue = next->queue_;
  while (next != nullptr) {
    {
      EntryPtr entry(next);
      queue->RunPending(*entry);
    }
    next = queue->Park();
  }
  return 0;
}

bool ReplyQueue::RunPending(Entry& entry) noexcept {
  const uint32_t self = CurrentThreadId();
  for (bool ran = false;; ran = true) {
    Pending* pending = nullptr;
    {
      CriticalSectionGuard hold(lock_);
      pending = entry.PopPending();
      if (pending == nullptr) return ran;
      // Requests this thread sends meanwhile carry the entry's id.
      entry.owner_ = self;
    }
    try {
      ServingRecord record{pending, ThreadServing()};
      ThreadServing() = &record;
      struct Pop {
        ServingRecord* outer;
        ~Pop() { ThreadServing() = outer; }
      } pop{record.outer};
      if (pending->processor) pending->processor->ProcessRequest(pending->connection.get(), pending->request);
    } catch (const Common::Error& error) {
      TraceMessage(kTraceDebug, error.Record());
    } catch (...) {
      // Nothing leaves a request's run: the waiter goes on waiting for its
      // own reply, and a pool thread ends cleanly.
    }
    delete pending;
  }
}

}  // namespace Processor::Network
