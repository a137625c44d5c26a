/*
 * Exercises the reply queue first alone, with hand-made blocks fed straight into DeliverReply and
 * DeliverRequest, then under two request channels joined by an in-process connection pair. In the
 * direct tests the test thread plays the transport: it builds a header with an entry's id,
 * delivers it, and checks what Wait hands back or which thread ran the request. Processors record
 * their runs under a mutex and signal a condition variable, so tests wait for an event with a time
 * limit instead of guessing how long a pool thread takes. Where the queue offers no signal, as
 * when a slot or a pool entry is released, the tests poll.
 */
#include "network/reply_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "boundary/error_block.h"
#include "core/current_thread.h"
#include "core/error.h"
#include "core/trace.h"
#include "network/connection_pair_test_support.h"
#include "network/request_channel.h"
#include "siblings/memhost/memhost.h"

namespace Processor::Network {
namespace {

using namespace std::chrono_literals;
using testing::NewBlock;

// {code, size, id} and zeros up to `size` bytes (at least the 12 of the
// header, whatever the size word says).
std::vector<uint8_t> Header(uint32_t code, uint32_t size, uint32_t id) {
  std::vector<uint8_t> bytes(size < 12 ? 12 : size, 0);
  std::memcpy(bytes.data(), &code, 4);
  // The size word is written as given even when the buffer is larger: Header(44003, 8, 1) yields
  // 12 bytes whose size word says 8, which the refusal test relies on.
  std::memcpy(bytes.data() + 4, &size, 4);
  std::memcpy(bytes.data() + 8, &id, 4);
  return bytes;
}

// The code an error reply carries, 0 for none.
uint32_t CarriedCode(const KestrumTaggedBlock* reply) {
  // The code is read by letting ThrowIfErrorReply raise the carried error; a block that makes it
  // raise nothing falls through to 0.
  try {
    ThrowIfErrorReply(reply);
  } catch (const Common::Error& error) {
    return error.Code();
  }
  return 0;
}

// Wait passes ownership of the reply to its caller, who must release it with KestrumFree rather
// than delete. unique_ptr skips the deleter for null, so the null left by an EmptyReply needs no
// special case.
struct FreeBlock {
  void operator()(KestrumTaggedBlock* block) const { KestrumFree(block); }
};
using Reply = std::unique_ptr<KestrumTaggedBlock, FreeBlock>;

// Blocks until the entry is answered, running the chain's pending requests on the calling thread
// meanwhile. A null result means an EmptyReply came.
Reply WaitOn(ReplyQueue::Entry& entry) {
  KestrumTaggedBlock* reply = nullptr;
  entry.Wait(&reply);
  return Reply(reply);
}

// Collects the codes of the error records traced at level 1 while it lives.
class TraceCapture {
 public:
  // The old level is read before it is raised, because the destructor has to put it back for the
  // tests that follow.
  TraceCapture() : level_(GetTraceLevel()) {
    SetTraceLevel(kTraceDebug);
    // The listener carries a plain pointer to this object, so the object must stay in place and be
    // unregistered before it goes.
    TraceListener listener{this, &OnText, nullptr, &OnError};
    id_ = AddTraceListener(listener);
  }
  // Unregisters first, while the mutex and the vector still exist; member destruction comes after
  // this body.
  ~TraceCapture() {
    RemoveTraceListener(id_);
    SetTraceLevel(level_);
  }
  // Returns a copy made under the lock, since an error may be traced on another thread while the
  // test compares.
  std::vector<uint32_t> Codes() {
    std::lock_guard<std::mutex> hold(lock_);
    return codes_;
  }

 private:
  static void OnText(void*, int32_t, uint32_t, uint32_t, const Processor::String&) {}
  static void OnError(void* context, int32_t level, const ErrorRecordRef& record) {
    auto* self = static_cast<TraceCapture*>(context);
    // Only records of exactly this level are kept, so errors traced at other levels do not disturb
    // tests that compare the whole list.
    if (level != kTraceDebug) return;
    std::lock_guard<std::mutex> hold(self->lock_);
    self->codes_.push_back(record.Code());
  }
  int32_t level_;
  uint32_t id_ = 0;
  std::mutex lock_;
  std::vector<uint32_t> codes_;
};

// Records each request it runs: code and thread.
class RecordingProcessor final : public RequestProcessor {
 public:
  // Copies the code out instead of keeping the pointer, as the request block stays the queue's and
  // may be gone after the return.
  void ProcessRequest(Connection*, const KestrumTaggedBlock* request) override {
    std::lock_guard<std::mutex> hold(lock);
    runs.push_back({request->code, CurrentThreadId()});
    changed.notify_all();
  }
  // Answers false after 10 seconds, so a request that was lost fails the test instead of hanging
  // it. More runs than `count` also satisfy it.
  bool WaitForRuns(size_t count) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, 10s, [&] { return runs.size() >= count; });
  }
  struct Run {
    uint32_t code;
    uint32_t thread;
  };
  // Guards `runs`. Tests read `runs` without it only once the expected runs are over, or when the
  // runs took place on their own thread.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Run> runs;
};

ResultRef<ReplyQueue> MakeQueue(ConnectionSide side = ConnectionSide::kConnecting) {
  return ResultRef<ReplyQueue>::Adopt(new ReplyQueue(side));
}

// An entry made on a thread of its own, so that its id is not the one of
// an entry the test thread already holds.
ReplyQueue::EntryPtr EntryOnOtherThread(ReplyQueue& queue) {
  // The join makes the write to `entry` visible here and ends the maker thread, so the entry then
  // belongs to no running thread and any one thread may wait on it.
  ReplyQueue::EntryPtr entry;
  std::thread([&] { entry = queue.NewEntry(); }).join();
  return entry;
}

TEST(ReplyQueueTest, IdsOfEachSide) {
  struct Case {
    const char* name;
    ConnectionSide side;
    // Picks the constructor that resumes after `last`; when false, `last` is ignored.
    bool resume;
    uint32_t last;
    std::vector<uint32_t> expected;
  };
  const Case cases[] = {
      {"connecting counts from 0xC0000001", ConnectionSide::kConnecting, false, 0,
       {0xc0000001u, 0xc0000002u}},
      {"connecting wraps inside bits 31 and 30", ConnectionSide::kConnecting, true, 0xfffffffeu,
       {0xffffffffu, 0xc0000000u, 0xc0000001u}},
      {"accepting counts from 0x80000001", ConnectionSide::kAccepting, false, 0,
       {0x80000001u, 0x80000002u}},
      {"accepting wraps with bit 30 clear", ConnectionSide::kAccepting, true, 0xbffffffeu,
       {0xbfffffffu, 0x80000000u}},
  };
  for (const Case& c : cases) {
    auto queue = c.resume ? ResultRef<ReplyQueue>::Adopt(new ReplyQueue(c.side, c.last)) : MakeQueue(c.side);
    std::vector<uint32_t> ids;
    // Each entry is a temporary that dies at the end of the statement. Were it kept, the thread
    // would own an entry and the next NewEntry would repeat its id. In the accepting wrap,
    // 0xbffffffe is followed by 0xbfffffff; one more would be 0xc0000000, which sets bit 30, so
    // the id becomes 0x80000000.
    for (size_t i = 0; i < c.expected.size(); ++i) ids.push_back(queue->NewEntry()->Id());
    EXPECT_EQ(ids, c.expected) << c.name;
  }
}

TEST(ReplyQueueTest, ConcurrentSendersGetDistinctIdsAndAThreadReusesItsOwn) {
  auto queue = MakeQueue();
  constexpr int kThreads = 8;
  // Sized before the threads start: each writes only its own element, so the vector needs no lock.
  std::vector<uint32_t> ids(kThreads);
  std::vector<std::thread> threads;
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  std::atomic<int> made{0};
  std::promise<void> allMade;
  std::shared_future<void> held = allMade.get_future().share();
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // All threads are held here until go is set, so that their NewEntry calls fall close
      // together and compete for the counter.
      start.wait();
      ReplyQueue::EntryPtr entry = queue->NewEntry();
      ids[i] = entry->Id();
      // Nested while the first lives: the same id (the same chain).
      EXPECT_EQ(queue->NewEntry()->Id(), entry->Id());
      // The atomic increment gives the value 8 to one thread alone, so the promise is set once;
      // setting it twice would throw.
      if (++made == kThreads) allMade.set_value();
      held.wait();  // every entry lives until all ids are taken
    });
  }
  go.set_value();
  for (auto& thread : threads) thread.join();
  // A set drops duplicates, so eight elements left means eight different ids.
  EXPECT_EQ(std::set<uint32_t>(ids.begin(), ids.end()).size(), size_t{kThreads});
  // One after the other on one thread: two ids.
  const uint32_t first = queue->NewEntry()->Id();
  EXPECT_NE(queue->NewEntry()->Id(), first);
  EXPECT_EQ(queue->EntryCount(), 0u);
}

TEST(ReplyQueueTest, RepliesReachTheirEntries) {
  struct Case {
    const char* name;
    uint32_t code;
    bool storesReply;
  };
  const Case cases[] = {
      {"a reply is stored", 44003, true},
      {"EmptyReply wakes with null", kEmptyReplyCode, false},
  };
  for (const Case& c : cases) {
    auto queue = MakeQueue();
    ReplyQueue::EntryPtr entry = queue->NewEntry();
    auto waiting = std::async(std::launch::async, [&] { return WaitOn(*entry); });
    // Gives the waiter time to fall asleep, so the usual path of waking a sleeping thread is
    // taken. The result does not depend on it: a reply that comes first is found by Wait.
    std::this_thread::sleep_for(10ms);
    // The stored reply is 20 bytes, 8 more than the header, so the comparison below also covers
    // the copy of the body. The EmptyReply is a bare header.
    const auto block = Header(c.code, c.storesReply ? 20 : 12, entry->Id());
    queue->DeliverReply(block.data(), static_cast<uint32_t>(block.size()));
    Reply reply = waiting.get();
    ASSERT_EQ(reply != nullptr, c.storesReply) << c.name;
    if (reply) {
      EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(reply.get()),
                                     reinterpret_cast<uint8_t*>(reply.get()) + reply->size),
                block)
          << c.name;
    }
  }
}

TEST(ReplyQueueTest, ASecondReplyIsNotStoredAndAStrayOneIsTraced) {
  TraceCapture trace;
  auto queue = MakeQueue();
  ReplyQueue::EntryPtr entry = queue->NewEntry();
  const auto first = Header(44003, 16, entry->Id());
  auto second = Header(44004, 16, entry->Id());
  // Both replies arrive before anyone waits; the entry keeps the first, and Wait must return 44003
  // rather than 44004.
  queue->DeliverReply(first.data(), 16);
  queue->DeliverReply(second.data(), 16);
  EXPECT_EQ(WaitOn(*entry)->code, 44003u);
  // Saved while the entry lives, since the stray blocks below have to carry the id of an entry
  // that is gone.
  const uint32_t id = entry->Id();
  entry.reset();
  const auto stray = Header(44003, 12, id);
  queue->DeliverReply(stray.data(), 12);
  const auto strayEmpty = Header(kEmptyReplyCode, 12, id);
  queue->DeliverReply(strayEmpty.data(), 12);
  // The list holds exactly one code, which also shows that the second reply to the living entry
  // was dropped without a record at this level.
  EXPECT_EQ(trace.Codes(), std::vector<uint32_t>{kErrorUnexpectedReply})
      << "only the reply for no entry is traced; an EmptyReply for none is not";
}

TEST(ReplyQueueTest, BlocksThatCannotCarryAnIdAreRefused) {
  auto queue = MakeQueue();
  auto processor = ResultRef<RecordingProcessor>::Adopt(new RecordingProcessor());
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t length;
  };
  const Case cases[] = {
      {"shorter than a header", Header(44003, 12, 1), 8},
      {"size word below 12", Header(44003, 8, 1), 12},
      {"size word past the bytes", Header(44003, 40, 1), 12},
  };
  for (const Case& c : cases) {
    // The same malformed block goes down both paths. DeliverReply is noexcept and has to drop it
    // silently, while DeliverRequest must raise. In the last case the size word claims 40 bytes
    // but only 12 are announced as present.
    queue->DeliverReply(c.bytes.data(), c.length);
    EXPECT_THROW(queue->DeliverRequest(c.bytes.data(), c.length, nullptr, processor.get()), Common::Error)
        << c.name;
  }
  EXPECT_EQ(queue->EntryCount(), 0u);
}

TEST(ReplyQueueTest, FailAllKeepsAStoredReplyAndFailsTheRest) {
  // The queue here is a temporary of its own, so its failed state does not touch the one used
  // below.
  MakeQueue()->FailAll();  // no entries: nothing to do
  auto queue = MakeQueue();
  ReplyQueue::EntryPtr answered = EntryOnOtherThread(*queue);
  ReplyQueue::EntryPtr waiting = EntryOnOtherThread(*queue);
  // With a shared id the reply would go to the newest entry, `waiting`, and the test would check
  // the wrong one.
  ASSERT_NE(answered->Id(), waiting->Id());
  const auto block = Header(44003, 12, answered->Id());
  // Stored before the close and collected after it, to show that FailAll leaves an answered entry
  // as it is.
  queue->DeliverReply(block.data(), 12);
  auto waited = std::async(std::launch::async, [&] { return WaitOn(*waiting); });
  std::this_thread::sleep_for(10ms);
  queue->FailAll();
  Reply failed = waited.get();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->code, kErrorReplyCode);
  EXPECT_EQ(CarriedCode(failed.get()), kErrorNetworkTerminated);
  EXPECT_EQ(WaitOn(*answered)->code, 44003u);
  // After the close no answer can come: a new entry holds the failure.
  Reply late = WaitOn(*queue->NewEntry());
  EXPECT_EQ(CarriedCode(late.get()), kErrorNetworkTerminated);
}

TEST(ReplyQueueTest, PendingRequestsRunOnTheWaiterInArrivalOrder) {
  auto queue = MakeQueue();
  auto processor = ResultRef<RecordingProcessor>::Adopt(new RecordingProcessor());
  ReplyQueue::EntryPtr entry = queue->NewEntry();
  for (uint32_t code : {43002u, 43003u, 43004u}) {
    const auto request = Header(code, 12, entry->Id());
    // Only queues the request: the entry is an unanswered requester with this id, so the work is
    // left for its Wait. Each delivery already takes a serving slot, and three fit in the default
    // 16. With a limit of 2 the third call would block this very thread, which is the one that has
    // to run them.
    queue->DeliverRequest(request.data(), 12, nullptr, processor.get());
  }
  const auto reply = Header(44003, 12, entry->Id());
  // The reply is present before Wait begins, yet the three requests must still run before Wait
  // returns it.
  queue->DeliverReply(reply.data(), 12);
  EXPECT_EQ(WaitOn(*entry)->code, 44003u);
  ASSERT_EQ(processor->runs.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // Arrival order shows in the codes: index 0 is 43002, index 2 is 43004.
    EXPECT_EQ(processor->runs[i].code, 43002u + i);
    EXPECT_EQ(processor->runs[i].thread, CurrentThreadId());
  }
}

TEST(ReplyQueueTest, ARequestOfNoChainRunsOnAPoolThread) {
  auto queue = MakeQueue(ConnectionSide::kAccepting);
  auto processor = ResultRef<RecordingProcessor>::Adopt(new RecordingProcessor());
  // A requester that already has its answer no longer waits: a request with
  // its id starts a chain of its own.
  ReplyQueue::EntryPtr answered = queue->NewEntry();
  const auto reply = Header(44003, 12, answered->Id());
  queue->DeliverReply(reply.data(), 12);
  // The first id lies in the connecting side's space, which this accepting queue does not hand
  // out; the second belongs to an entry that is already answered. Neither finds a waiting
  // requester.
  for (uint32_t id : {0xc0000007u, answered->Id()}) {
    const auto request = Header(43002, 12, id);
    queue->DeliverRequest(request.data(), 12, nullptr, processor.get());
  }
  ASSERT_TRUE(processor->WaitForRuns(2));
  for (const auto& run : processor->runs) EXPECT_NE(run.thread, CurrentThreadId());
  // EntryCount includes this entry, so it has to go before the count can reach 0.
  answered.reset();
  // The processor records a run before the pool thread has dropped its entry, so the count is
  // polled, 1000 times at 1 ms.
  for (int i = 0; i < 1000 && queue->EntryCount() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(queue->EntryCount(), 0u) << "a pool thread's entry goes with its run";
}

// Has the signature of a ThreadStarter and raises instead of starting anything; the test
// recognises the error by its code 7.
void RefusingStarter(ThreadEntry, void*) { throw Common::Error(0x4fb1b094d6dfbf88ull, 7); }

TEST(ReplyQueueTest, AFailedPoolStartReachesTheCallerAndLeavesNoEntry) {
  TraceCapture trace;
  auto queue = MakeQueue();
  auto processor = ResultRef<RecordingProcessor>::Adopt(new RecordingProcessor());
  // The starter is static, shared by all queues of the process, so the previous one is kept and
  // put back before the checks below.
  ReplyQueue::ThreadStarter previous = ReplyQueue::SetThreadStarter(&RefusingStarter);
  const auto request = Header(43002, 12, 0xc0000042u);
  uint32_t code = 0;
  try {
    queue->DeliverRequest(request.data(), 12, nullptr, processor.get());
  } catch (const Common::Error& error) {
    code = error.Code();
  }
  ReplyQueue::SetThreadStarter(previous);
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(queue->EntryCount(), 0u);
  // Neither a later request nor a reply with its id finds the entry.
  const auto reply = Header(44003, 12, 0xc0000042u);
  // That this reply is traced as unexpected proves the entry was unlinked; had it stayed, the
  // reply would have been stored in it without a trace.
  queue->DeliverReply(reply.data(), 12);
  EXPECT_EQ(trace.Codes(), std::vector<uint32_t>{kErrorUnexpectedReply});
  EXPECT_TRUE(processor->runs.empty());
}

TEST(ReplyQueueTest, ARequestForAnEntryThatStopsWaitingStillRuns) {
  auto queue = MakeQueue();
  auto processor = ResultRef<RecordingProcessor>::Adopt(new RecordingProcessor());
  ReplyQueue::EntryPtr entry = queue->NewEntry();  // sent without waiting
  const auto request = Header(43002, 12, entry->Id());
  queue->DeliverRequest(request.data(), 12, nullptr, processor.get());
  // Destroys the entry with a request still pending. The queue must move that request to a pool
  // thread, as no Wait will come to run it.
  entry.reset();
  ASSERT_TRUE(processor->WaitForRuns(1));
  EXPECT_NE(processor->runs[0].thread, CurrentThreadId());
}

// --- Back-pressure: the serving limit ---

// Runs requests, each held until the test lets it go (43002), or waiting
// in a chain for the peer's answer (43004); records each start.
class GatedProcessor final : public RequestProcessor {
 public:
  // Keeps a plain pointer, so the queue must outlive each run of this processor.
  explicit GatedProcessor(ReplyQueue* queue) : queue_(queue) {}
  void ProcessRequest(Connection*, const KestrumTaggedBlock* request) override {
    {
      std::lock_guard<std::mutex> hold(lock);
      // `reserved` is the third word of the header, where Header puts the id; it tells the
      // requests apart when their codes are equal.
      started.push_back(request->reserved);
      changed.notify_all();
    }
    if (request->code == 43004) {
      // Made on the thread that serves the request, so it gets the id of that request's chain
      // instead of a new one.
      ReplyQueue::EntryPtr call = queue_->NewEntry();
      {
        std::lock_guard<std::mutex> hold(lock);
        calling = call->Id();
        changed.notify_all();
      }
      // Waits with the mutex released; holding it here would stop other requests from recording
      // their start.
      WaitOn(*call);
    } else if (request->code == 43002) {
      std::unique_lock<std::mutex> hold(lock);
      // `released` is a count of permits and each 43002 run uses up one, so Release may be called
      // before the requests arrive.
      changed.wait(hold, [&] { return released > 0; });
      --released;
    }
    std::lock_guard<std::mutex> hold(lock);
    ++ended;
    changed.notify_all();
  }
  void Release(int count) {
    std::lock_guard<std::mutex> hold(lock);
    released += count;
    changed.notify_all();
  }
  // The condition runs with the mutex held, so it may read the fields directly but must not lock
  // or call Release.
  bool WaitFor(const std::function<bool()>& condition) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, 10s, condition);
  }
  std::mutex lock;
  std::condition_variable changed;
  std::vector<uint32_t> started;
  int released = 0;
  int ended = 0;
  uint32_t calling = 0;

 private:
  ReplyQueue* queue_;
};

// Delivers requests {code, id} in order on a thread of its own, as a
// transport's reader does, counting those handed on.
class Deliverer {
 public:
  // The list is captured by value because the thread runs on after the constructor's argument is
  // gone. Queue and processor are captured by reference and must outlive the Deliverer.
  Deliverer(ReplyQueue& queue, RequestProcessor& processor, std::vector<std::pair<uint32_t, uint32_t>> requests)
      : thread_([this, &queue, &processor, requests] {
          for (auto [code, id] : requests) {
            // The block may die at the end of each round, since the queue copies a request during
            // delivery.
            const auto block = Header(code, 12, id);
            try {
              queue.DeliverRequest(block.data(), 12, nullptr, &processor);
            } catch (const Common::Error& error) {
              refused_.push_back(error.Code());
            }
            // Counts refused requests too, as the catch above falls through to here. A request
            // blocked for a slot is not counted yet.
            ++delivered_;
          }
        }) {}
  // Destroying a thread that is still joinable ends the process, so the destructor joins even when
  // a failed ASSERT leaves the test early.
  ~Deliverer() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  int Delivered() const { return delivered_.load(); }
  const std::vector<uint32_t>& Refused() const { return refused_; }

 private:
  std::atomic<int> delivered_{0};
  std::vector<uint32_t> refused_;  // read after Join
  // Declared last, so the counter and the vector exist before the thread that uses them starts.
  std::thread thread_;
};

// Polls for up to about 5 seconds, for states such as Serving() that no condition variable
// announces. The condition runs without a lock, so it must do its own synchronising.
bool Eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

TEST(ReplyQueueServingLimit, BeyondTheLimitTheDeliveryWaitsAndRequestsKeepTheirOrder) {
  auto queue = MakeQueue(ConnectionSide::kAccepting);
  EXPECT_EQ(queue->ServingLimit(), kDefaultServingLimit);
  queue->SetServingLimit(2);
  // On the heap: the thread check forgets a freed object's marks, not a
  // stack frame's, and a later frame's condition variable may stand there.
  const auto processorHeld = ResultRef<GatedProcessor>::Adopt(new GatedProcessor(queue.get()));
  GatedProcessor& processor = *processorHeld;
  std::vector<std::pair<uint32_t, uint32_t>> requests;
  // Six different ids make six separate chains, each on a pool thread; with one shared id the
  // requests could meet in a single chain and the limit would not be what holds them back.
  for (uint32_t i = 1; i <= 6; ++i) requests.push_back({43002, 0xc0000000u + i});
  Deliverer reader(*queue, processor, requests);
  ASSERT_TRUE(processor.WaitFor([&] { return processor.started.size() == 2; }));
  // The third request stays with the reader while two are served.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(reader.Delivered(), 2);
  EXPECT_EQ(queue->Serving(), 2u);
  // One permit ends one run and frees one slot: the third request is handed on and the fourth now
  // waits, so the count rests at 3.
  processor.Release(1);
  ASSERT_TRUE(Eventually([&] { return reader.Delivered() == 3; }));
  // With the earlier permit this makes 6, one for each request.
  processor.Release(5);
  reader.Join();
  ASSERT_TRUE(processor.WaitFor([&] { return processor.ended == 6; }));
  EXPECT_TRUE(reader.Refused().empty());
  // `ended` is raised inside ProcessRequest, before the queue takes the slot back, so Serving()
  // may lag a little behind.
  EXPECT_TRUE(Eventually([&] { return queue->Serving() == 0; }));

  // One at a time: they run in exactly the order they arrived.
  queue->SetServingLimit(1);
  const auto orderedHeld = ResultRef<GatedProcessor>::Adopt(new GatedProcessor(queue.get()));
  GatedProcessor& ordered = *orderedHeld;
  // All 40 permits are given in advance, so no run waits for the test and the order depends on the
  // serving limit alone.
  ordered.Release(40);
  std::vector<std::pair<uint32_t, uint32_t>> many;
  std::vector<uint32_t> expected;
  for (uint32_t i = 1; i <= 40; ++i) {
    many.push_back({43002, 0xc0001000u + i});
    expected.push_back(0xc0001000u + i);
  }
  Deliverer second(*queue, ordered, many);
  second.Join();
  ASSERT_TRUE(ordered.WaitFor([&] { return ordered.ended == 40; }));
  EXPECT_EQ(ordered.started, expected);
}

TEST(ReplyQueueServingLimit, ARequestWaitingForThePeerGivesItsSlotBack) {
  auto queue = MakeQueue(ConnectionSide::kAccepting);
  queue->SetServingLimit(1);
  const auto processorHeld = ResultRef<GatedProcessor>::Adopt(new GatedProcessor(queue.get()));
  GatedProcessor& processor = *processorHeld;
  // This single permit is for the 43002 request; the 43004 one waits for an answer and uses none.
  processor.Release(1);
  // The first calls the peer back and waits; the second needs the slot.
  Deliverer reader(*queue, processor, {{43004, 0xc0000001u}, {43002, 0xc0000002u}});
  // The join itself is part of the check: with one slot, the second delivery can return only after
  // the waiting request has given its slot up.
  reader.Join();
  ASSERT_TRUE(processor.WaitFor([&] { return processor.ended == 1 && processor.calling != 0; }));
  EXPECT_EQ(processor.calling, 0xc0000001u) << "the callback carries its chain's id";
  // The second gives its slot back just after its run has ended.
  EXPECT_TRUE(Eventually([&] { return queue->Serving() == 0; })) << "the waiting one holds no slot";
  // Carries the id of the first request, under which its callback entry waits; this lets the last
  // run finish.
  const auto answer = Header(44003, 12, 0xc0000001u);
  queue->DeliverReply(answer.data(), 12);
  ASSERT_TRUE(processor.WaitFor([&] { return processor.ended == 2; }));
  EXPECT_TRUE(Eventually([&] { return queue->Serving() == 0; }));
}

TEST(ReplyQueueServingLimit, TheConnectionsCloseRefusesADeliveryWaitingForASlot) {
  auto queue = MakeQueue(ConnectionSide::kAccepting);
  queue->SetServingLimit(1);
  const auto processorHeld = ResultRef<GatedProcessor>::Adopt(new GatedProcessor(queue.get()));
  GatedProcessor& processor = *processorHeld;
  Deliverer reader(*queue, processor, {{43002, 0xc0000001u}, {43002, 0xc0000002u}});
  ASSERT_TRUE(processor.WaitFor([&] { return processor.started.size() == 1; }));
  // No pause is needed first: whether the reader already waits for a slot or calls DeliverRequest
  // only after the close, it gets the same error.
  queue->FailAll();
  reader.Join();
  EXPECT_EQ(reader.Refused(), std::vector<uint32_t>{kErrorNetworkTerminated});
  // The close does not stop a request that is already running; it still waits for its permit and
  // must end before the test does.
  processor.Release(1);
  ASSERT_TRUE(processor.WaitFor([&] { return processor.ended == 1; }));
  EXPECT_EQ(processor.started.size(), 1u);
}

// --- Chains over the in-process pair, through request channels ---

// Both ends with a channel and a serving side on the channel's queue.
struct ChainFixture {
  using Serve = testing::ServingHandler::Serve;
  explicit ChainFixture(Serve serveA, Serve serveB) {
    // The channels come first because each serving side is built on its channel's queue. Sharing
    // that queue lets a request of the peer find the local thread that waits in the same chain.
    channelA = CreateRequestChannel(pair.a.get(), nullptr, ConnectionSide::kConnecting);
    channelB = CreateRequestChannel(pair.b.get(), nullptr, ConnectionSide::kAccepting);
    servingA = ResultRef<testing::ServingHandler>::Adopt(
        new testing::ServingHandler(channelA->Queue().get(), std::move(serveA)));
    servingB = ResultRef<testing::ServingHandler>::Adopt(
        new testing::ServingHandler(channelB->Queue().get(), std::move(serveB)));
    pair.a->AddHandler(servingA.get());
    pair.b->AddHandler(servingB.get());
  }
  // Declared first and so destroyed last, after the channels and serving sides that were set up on
  // its two connections.
  testing::ConnectionPair pair;
  ResultRef<RequestHandlerImpl> channelA;
  ResultRef<RequestHandlerImpl> channelB;
  ResultRef<testing::ServingHandler> servingA;
  ResultRef<testing::ServingHandler> servingB;
};

// One served request as its processor saw it; `id` is taken from the header's third word.
struct Seen {
  uint32_t code;
  uint32_t id;
  uint32_t thread;
};

// Sends a bare 12-byte header and takes ownership of the reply. The request lives on this stack
// frame, which lasts until SendRequest has returned.
Reply Send(RequestHandlerImpl& channel, uint32_t code) {
  KestrumTaggedBlock request{code, 12, 0};
  KestrumTaggedBlock* reply = nullptr;
  channel.SendRequest(&request, &reply);
  return Reply(reply);
}

TEST(RequestChainTest, NestedCallsComeBackToTheThreadsOfTheChain) {
  std::mutex lock;
  std::vector<Seen> seen;
  auto record = [&](const KestrumTaggedBlock* request) {
    // The lock covers only the push and is free again before the nested Send, whose request is
    // recorded on another thread.
    std::lock_guard<std::mutex> hold(lock);
    seen.push_back({request->code, request->reserved, CurrentThreadId()});
  };
  // The lambdas need the channels of an object that is built from those same lambdas, so they
  // reach it through this pointer. It must be set before the first Send.
  ChainFixture* fixture = nullptr;
  // A -> B (43002) -> A (43003) -> B (43004).
  ChainFixture chain(
      [&](const KestrumTaggedBlock* request) -> KestrumTaggedBlock* {
        record(request);
        Reply inner = Send(*fixture->channelA, 43004);
        EXPECT_TRUE(inner && inner->code == 44005);
        return NewBlock(44004, 12);
      },
      [&](const KestrumTaggedBlock* request) -> KestrumTaggedBlock* {
        record(request);
        // Ends the nesting. The replies then unwind: 44005 to A's callback, 44004 to B's first
        // request, 44003 to the test thread.
        if (request->code == 43004) return NewBlock(44005, 12);
        Reply inner = Send(*fixture->channelB, 43003);
        EXPECT_TRUE(inner && inner->code == 44004);
        return NewBlock(44003, 12);
      });
  fixture = &chain;
  Reply reply = Send(*chain.channelA, 43002);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->code, 44003u);
  // The order of the three is fixed although several threads record, because each request is sent
  // from inside the one before it.
  ASSERT_EQ(seen.size(), 3u);
  const uint32_t origin = CurrentThreadId();
  EXPECT_EQ(seen[0].code, 43002u);
  EXPECT_NE(seen[0].thread, origin) << "B serves a new chain on a pool thread";
  EXPECT_EQ(seen[1].code, 43003u);
  EXPECT_EQ(seen[1].thread, origin) << "A's callback runs on the thread that started the chain";
  EXPECT_EQ(seen[2].code, 43004u);
  EXPECT_EQ(seen[2].thread, seen[0].thread) << "B's callback runs on B's thread of the chain";
  for (const Seen& s : seen) EXPECT_EQ(s.id, seen[0].id) << "one id names the chain";
}

TEST(RequestChainTest, AnIndependentRequestOfThePeerRunsOnAPoolThread) {
  ChainFixture* fixture = nullptr;
  std::atomic<uint32_t> independentThread{0};
  std::promise<bool> independentAnswered;
  ChainFixture chain(
      [&](const KestrumTaggedBlock*) -> KestrumTaggedBlock* {
        independentThread = CurrentThreadId();
        return NewBlock(44009, 12);
      },
      [&](const KestrumTaggedBlock* request) -> KestrumTaggedBlock* {
        // Only the 43002 request starts the extra call, so the promise is set once.
        if (request->code != 43002) return nullptr;
        // While A waits in this chain, another thread of B calls A on its own.
        std::thread other([&] {
          Reply reply = Send(*fixture->channelB, 43010);
          independentAnswered.set_value(reply && reply->code == 44009);
        });
        // Joining before the reply keeps A's test thread waiting in its chain for as long as the
        // independent request runs, so running it there would have been possible and the final
        // check means something.
        other.join();
        return NewBlock(44003, 12);
      });
  fixture = &chain;
  Reply reply = Send(*chain.channelA, 43002);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->code, 44003u);
  EXPECT_TRUE(independentAnswered.get_future().get());
  // 0 is the initial value, so this shows that A's serving side ran at all before the threads are
  // compared.
  EXPECT_NE(independentThread.load(), 0u);
  EXPECT_NE(independentThread.load(), CurrentThreadId()) << "not inside the waiting chain's Wait";
}

TEST(RequestChainTest, ManyThreadsOnOneConnection) {
  // A gets no serve function, as B does not call back in this test.
  ChainFixture chain(nullptr, [](const KestrumTaggedBlock* request) -> KestrumTaggedBlock* {
    auto* reply = NewBlock(44011, 16);
    // The request's code is echoed in the 4 bytes after the 12-byte header, which is why the reply
    // is 16 bytes long.
    std::memcpy(reinterpret_cast<uint8_t*>(reply) + 12, &request->code, 4);
    return reply;
  });
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (uint32_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Each thread sends a code of its own, 43002 to 43009, so a reply that reached the wrong
        // thread shows up as a wrong echo.
        Reply reply = Send(*chain.channelA, 43002 + t);
        uint32_t echoed = 0;
        if (reply) std::memcpy(&echoed, reinterpret_cast<uint8_t*>(reply.get()) + 12, 4);
        // Counts failures in an atomic and checks once at the end. A missing reply, a wrong code
        // and a foreign echo all count, and the null test comes first so that the code is not read
        // through null.
        if (!reply || reply->code != 44011 || echoed != 43002 + t) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  // All 1600 calls must have released their entries; one left linked would show here.
  EXPECT_EQ(chain.channelA->Queue()->EntryCount(), 0u);
}

}  // namespace
}  // namespace Processor::Network
