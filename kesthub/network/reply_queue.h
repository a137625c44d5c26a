// ReplyQueue: the per-connection matchmaker of the object protocol. It hands
// out request ids, wakes the threads that wait for replies, and decides on
// which thread an incoming request of the peer runs: on the local thread
// that waits in the same chain of calls, or on a new pool thread. The
// request channel and the serving side of one connection share one queue.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/critical_section.h"
#include "core/ref_object.h"
#include "core/thread_object.h"
#include "kesthub/tagged_block.h"
#include "network/connection.h"
#include "platform/sync_handle.h"

namespace Processor::Network {

// Codes of the blocks the queue itself looks at or makes.
constexpr uint32_t kEmptyReplyCode = 43000;
constexpr uint32_t kErrorReplyCode = 44002;
// The last code of a reply block (44002 is the first).
constexpr uint32_t kLastReplyBlockCode = 44016;
// Errors of the queue and the request channel.
constexpr uint32_t kErrorNetworkTerminated = 0x120016;  // message 406
constexpr uint32_t kErrorUnexpectedReply = 0x120017;    // message 414
constexpr uint32_t kErrorUnsupportedPacket = 0x12001f;  // message 415
constexpr char16_t kTextNetworkTerminated[] = u"Tolvend Network connection terminated.";
constexpr char16_t kTextUnexpectedReply[] = u"Unexpected reply packet has been received.";
constexpr char16_t kTextUnsupportedPacket[] = u"Sending packet is unsupported by the endpoint.";

// The end of the connection a queue serves. The two ends count request ids
// in disjoint spaces (connecting: bits 31 and 30 set; accepting: bit 31 set,
// bit 30 clear), so an independent request of the peer never carries the id
// of a chain that lives on this side.
enum class ConnectionSide : uint8_t { kConnecting, kAccepting };

// The serving side's request operation: runs one request of the peer and
// sends its answer under the request's id. Called by the queue on the
// thread it chose; the request stays the queue's.
class RequestProcessor : public virtual RefObject {
 public:
  virtual void ProcessRequest(Connection* connection, const KestrumTaggedBlock* request) = 0;
};

// How many of a connection's requests may be served at once unless
// KESTHUB_CONNECTION_REQUESTS (1 to kMaxServingLimit) says otherwise.
constexpr uint32_t kDefaultServingLimit = 16;
constexpr uint32_t kMaxServingLimit = 1024;

// One queue per connection, shared by its request channel and its serving
// side; reference-counted, and held by every entry. Thread-safe: any
// thread. Replies and requests are only copied on the delivery thread;
// requests run on the waiting requester's thread or on pool threads.
//
// Back-pressure: at most ServingLimit() requests of the peer are served at
// once, counted from their delivery until their run ends; a request
// waiting for the peer's answer to a call it made (in any queue's Wait)
// does not count meanwhile, so the answers it needs are read. Beyond the
// limit DeliverRequest waits, and with it the transport's reader, so the
// peer's further requests stay unread in its socket: a peer that floods
// slows itself, and requests keep their arrival order.
// The sleep of one thread that waits for a reply: an auto-reset signal over
// one futex word. Set costs a system call only when the thread sleeps (one
// wake, no lock); a signal that comes first makes the next Wait return at
// once. Set from any thread; Wait from the owning thread only.
class ThreadWaker {
 public:
  ThreadWaker() noexcept;
  ThreadWaker(const ThreadWaker&) = delete;
  ThreadWaker& operator=(const ThreadWaker&) = delete;
  void Set() noexcept;
  void Wait() noexcept;

 private:
  static constexpr uint32_t kIdle = 0;
  static constexpr uint32_t kSignalled = 1;
  static constexpr uint32_t kSleeping = 2;
  std::atomic<uint32_t> state_{kIdle};
};

// A transport whose waiting callers read the connection themselves while
// no other thread does (leading): the reply then reaches its waiter with
// no hand-over between threads.
class ReplyReader {
 public:
  // On the waiting thread: reads and delivers packets while *signals still
  // holds `seen` and nothing was left to the delivery thread; true when it
  // read, false at once when another thread reads, deliveries are still to
  // run, or the connection is not (or no more) there.
  virtual bool LeadReads(const uint32_t* signals, uint32_t seen) noexcept = 0;

 protected:
  ~ReplyReader() = default;
};

class ReplyQueue : public virtual RefObject {
 public:
  class Entry;
  using EntryPtr = std::unique_ptr<Entry>;
  // Starts entry(argument) on a pool thread, raising Common::Error when it
  // cannot.
  using ThreadStarter = void (*)(ThreadEntry entry, void* argument);

  explicit ReplyQueue(ConnectionSide side = ConnectionSide::kConnecting) noexcept;
  // Resumes counting after `last` (within the side's id space), so that
  // tests reach the wrap of the counter.
  ReplyQueue(ConnectionSide side, uint32_t last) noexcept;
  ~ReplyQueue() override;

  // An entry for a request of the calling thread. A thread that already
  // owns an entry here (it waits in a chain, or runs a request of the peer)
  // gets that entry's id, so the peer's answers and callbacks find it;
  // otherwise the next id of the counter. Once the queue has failed, the
  // entry holds the "connection terminated" reply at once.
  EntryPtr NewEntry();
  // A reply (or EmptyReply, which wakes without a reply) for the newest
  // requester entry with the block's id. A reply for no entry is traced at
  // level 1 (0x120017) and dropped; a second reply for an entry is not
  // stored. The block stays the caller's; `length` bytes are present.
  void DeliverReply(const void* block, uint32_t length) noexcept;
  // Wakes every waiter; those still without a reply get the 44002 block of
  // 0x120016. Called when the connection closes; the queue stays failed.
  void FailAll() noexcept;
  // Runs a request of the peer on the thread that waits in the newest
  // requester entry with its id (in arrival order), else on a new pool
  // thread. First waits while ServingLimit() requests are being served (see
  // above); once the queue has failed it raises 0x120016 instead. Raises
  // the thread pool's error when no thread could be started (the request
  // is then forgotten), and 0x120018 for a block that cannot carry an id.
  // The block stays the caller's.
  void DeliverRequest(const void* block, uint32_t length, Connection* connection,
                      RequestProcessor* processor);
  // The peer's requests being served now, and the most at once.
  uint32_t Serving() const noexcept;
  uint32_t ServingLimit() const noexcept;
  // Tests: a limit of their own (at least 1).
  void SetServingLimit(uint32_t limit) noexcept;

  ConnectionSide Side() const noexcept { return side_; }
  // Entries now linked (tests and diagnostics).
  uint32_t EntryCount() const noexcept;
  // The first caller of each queue gets true: only one connection handler
  // routes replies into a queue, however many channels share it, so that no
  // reply is delivered twice.
  bool ClaimReplyRoute() noexcept { return !__atomic_exchange_n(&routed_, true, __ATOMIC_ACQ_REL); }

  // Replaces how pool threads are started (null: the thread pool), for
  // tests of a pool that refuses; answers the previous starter.
  static ThreadStarter SetThreadStarter(ThreadStarter starter) noexcept;

 private:
  struct Pending;
  struct ServingRecord;
  class WaitScope;
  uint32_t NextId() noexcept;  // under the lock
  // Takes a serving slot, waiting for one unless the calling thread serves
  // a request of this queue already; false once the queue has failed.
  bool TakeSlot();
  void GiveSlot() noexcept;
  bool ThreadServesHere() const noexcept;
  static ServingRecord*& ThreadServing() noexcept;  // the calling thread's innermost
  // The newest requester entry with `id` (answered ones included when
  // `answered` is true); null when there is none. Under the lock.
  Entry* FindRequester(uint32_t id, bool answered) const noexcept;
  void Link(Entry* entry) noexcept;    // under the lock
  void Unlink(Entry* entry) noexcept;  // under the lock
  // Starts a pool thread on a new entry for `pending`, linked first; on
  // failure the entry is gone again before the error leaves.
  void StartChain(uint32_t id, Pending* pending);
  // Runs the entry's pending requests in order on the calling thread; true
  // when it ran any.
  bool RunPending(Entry& entry) noexcept;
  static uint32_t RunPoolEntry(void* argument) noexcept;

  const ConnectionSide side_;
  mutable CriticalSection lock_;
  Entry* head_ = nullptr;   // newest first; under the lock
  uint32_t counter_;        // the last id handed out; under the lock
  bool failed_ = false;     // under the lock
  bool routed_ = false;
  // The serving slots, under their own lock, which is never held while
  // another is taken.
  mutable std::mutex slotLock_;
  std::condition_variable slotFreed_;
  uint32_t serving_ = 0;      // under the slot lock
  uint32_t servingLimit_;     // under the slot lock
  bool slotsClosed_ = false;  // under the slot lock
  // Waiters spinning now: one at a time spins, the others sleep at once, so
  // that many callers on one connection do not take the processors its
  // delivery needs.
  std::atomic<uint32_t> spinners_{0};
  // A pool thread that has run its chain looks a short while for the next
  // one before it ends (one per queue), so that a peer's steady calls do
  // not wake a sleeping pool thread each: the starter hands it the entry.
  // parked_: kNoRunner, kRunnerParked, kRunnerClaimed.
  bool HandOff(Entry* entry) noexcept;
  Entry* Park() noexcept;
  std::atomic<uint32_t> parked_{0};
  std::atomic<Entry*> handoff_{nullptr};
};

// One outstanding request of a local thread, or one running request of the
// peer on a pool thread. Owned by the thread that made it (through
// EntryPtr), which alone waits on it; the queue reaches it under its lock.
// Blocks come from a process-wide pool.
class ReplyQueue::Entry {
 public:
  virtual ~Entry();
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  uint32_t Id() const noexcept { return id_; }
  // Waits without limit until a reply (or EmptyReply, or the queue's
  // failure) came; runs, in arrival order, the peer's requests of this
  // chain that arrive meanwhile. Moves the reply to *reply (null after an
  // EmptyReply); the caller frees it with KestrumFree. A peer that keeps the
  // connection open and never answers keeps the caller waiting: only the
  // connection's close (FailAll) ends a wait.
  virtual void Wait(KestrumTaggedBlock** reply);
  // The same, reading the connection through `reader` (null: never) while
  // no other thread reads it.
  void Wait(KestrumTaggedBlock** reply, ReplyReader* reader);

  static void* operator new(size_t size);
  static void operator delete(void* block) noexcept;

 private:
  friend class ReplyQueue;
  Entry(ReplyQueue* queue, uint32_t id, bool requester) noexcept;

  // The peer's requests for this entry, oldest first; under the lock.
  Pending* PopPending() noexcept;
  void PushPending(Pending* pending) noexcept;
  // Sets the event after a change of the entry; under the lock.
  void Signal() noexcept;
  // Spins a short while for a signal after `seen`: an answer that comes
  // back within it costs no sleep and wake of this thread.
  bool SpinFor(uint32_t seen) const noexcept;

  uint32_t id_;
  Entry* next_ = nullptr;
  Pending* pendingHead_ = nullptr;
  Pending* pendingTail_ = nullptr;
  KestrumTaggedBlock* reply_ = nullptr;  // a KestrumAlloc copy, or null
  ResultRef<ReplyQueue> queue_;
  // The waiting thread's event (ThreadWaitEvent) while Wait runs, else
  // null; under the lock.
  ThreadWaker* event_ = nullptr;
  uint32_t signals_ = 0;     // counts Signal calls; written under the lock
  uint32_t owner_ = 0;       // thread id; 0 until a pool thread takes it up
  bool requester_;           // made by NewEntry for a request of this side
  bool answered_ = false;    // a reply, an EmptyReply or the failure came
  bool linked_ = false;
};

}  // namespace Processor::Network
