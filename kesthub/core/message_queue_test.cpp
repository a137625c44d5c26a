/*
 * Runs small recording, throwing and blocking calls through real message queues and checks their
 * order, answers and errors. The fixture tests share a queue whose pump lives from SetUp to
 * TearDown; the others build their own, to control when or whether it is pumped. Calls report
 * through runLog, which must point at the test's log before a Record can run. Where a message has
 * to be queued or taken before the next step, a test polls PendingCount or Pumping; where the pump
 * must stand still, a Block call holds it on an event.
 */
#include "core/message_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/begin_thread.h"
#include "core/thread_message.h"
#include "win32/sync.h"
#include "win32/thread.h"

namespace {

using Processor::MessageQueue;
using Processor::ResultRef;
using Processor::ThreadMessage;

// A message carries one uint32_t, so a pointer travels as its number and From turns it back. The
// round trip holds for values that fit in 32 bits; the tests pass only event handles this way.
template <typename T>
uint32_t Arg(T* pointer) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}
template <typename T>
T* From(uint32_t argument) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(argument));
}

// Appends the argument's number to the log (owned by the test).
std::vector<int>* runLog = nullptr;
std::atomic<DWORD> lastThread{0};
// Runs on the pump, which is the log's only writer, so the vector needs no lock: tests read it
// after a Send has answered or a thread has ended. The tenfold answer tells the result from the
// argument: 4 comes back as 40.
uint32_t Record(uint32_t n) {
  runLog->push_back(static_cast<int>(n));
  lastThread = GetCurrentThreadId();
  return n * 10;
}
uint32_t RaiseError(uint32_t code) { throw Common::Error(0x1234u, 0x5678u, code); }
uint32_t RaiseOther(uint32_t) { throw std::string("not of the family"); }
// Keeps the pump inside this call until the event is set, so that messages queued behind it stay
// pending.
uint32_t Block(uint32_t event) {
  WaitForSingleObject(From<void>(event), INFINITE);
  return 1;
}

// A queue pumped by a thread of its own for the fixture's lifetime.
class PumpedQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    runLog = &log_;
    queue_ = ResultRef<MessageQueue>::Adopt(new MessageQueue);
    pump_ = std::make_unique<ThreadMessage>(queue_.get());
    ASSERT_TRUE(pump_->StartPump());
  }
  // The stop comes first and waits without limit, because calls still queued are drained then and
  // may write to the log. Only afterwards may the queue and runLog go.
  void TearDown() override {
    EXPECT_TRUE(pump_->Stop(INFINITE));
    pump_.reset();
    queue_.Reset();
    runLog = nullptr;
  }

  std::vector<int> log_;
  ResultRef<MessageQueue> queue_;
  std::unique_ptr<ThreadMessage> pump_;
};

TEST_F(PumpedQueue, SendRunsOnThePumpAndAnswers) {
  EXPECT_EQ(queue_->Send(&Record, 4), 40u);
  EXPECT_EQ(lastThread, pump_->GetThreadId());
  EXPECT_NE(lastThread, GetCurrentThreadId());
  EXPECT_TRUE(queue_->Post(&Record, 5));
  // The pump takes messages in order, so once this Send has answered, the posted 5 has run too and
  // the log can be read.
  EXPECT_EQ(queue_->Send(&Record, 6), 60u);
  EXPECT_EQ(log_, (std::vector<int>{4, 5, 6}));
}

TEST_F(PumpedQueue, SendRaisesTheCalleesErrorOnTheSendersThread) {
  struct Case {
    const char* name;
    Processor::MessageFunction function;
    uint32_t code;
  };
  // Both cases send 0x4711: RaiseError throws it as its code, while RaiseOther ignores it and the
  // queue puts its own code in place of the foreign exception.
  const Case cases[] = {
      {"error of the family", &RaiseError, 0x4711},
      {"any other exception", &RaiseOther, Processor::kErrorMessageCallFailed},
  };
  for (const Case& c : cases) {
    try {
      queue_->Send(c.function, 0x4711);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.Code(), c.code) << c.name;
      if (c.function == &RaiseError) {
        EXPECT_EQ(error.Record()->lineTagA, 0x1234u) << c.name << ": the callee's own record";
      }
    }
    // Posted calls that throw are dropped; the pump goes on.
    EXPECT_TRUE(queue_->Post(c.function, 1)) << c.name;
    // An answer of 20 shows that the pump got past the throwing post queued just before.
    EXPECT_EQ(queue_->Send(&Record, 2), 20u) << c.name;
  }
}

TEST_F(PumpedQueue, MovedMessagesRunWithoutAFurtherPostInOrderBehindThoseQueued) {
  HANDLE gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // Hold the pump inside a call so that the queue's own messages wait.
  ASSERT_TRUE(queue_->Post(&Block, Arg(gate)));
  ASSERT_TRUE(queue_->Post(&Record, 1));
  auto source = ResultRef<MessageQueue>::Adopt(new MessageQueue);  // never pumped
  ASSERT_TRUE(source->Post(&Record, 2));
  uint32_t sent = 0;
  // Send blocks until its call has run, so it needs a thread of its own. The move must wait until
  // both messages are pending: a Send queued after it would stay in a source that nobody pumps.
  std::thread sender([&] { sent = source->Send(&Record, 3); });
  while (source->PendingCount() != 2) std::this_thread::yield();
  // The gate is still shut, so 1 has not run yet; 2 and 3 are appended behind it, which gives the
  // order 1, 2, 3.
  queue_->MoveTo(*source);
  EXPECT_EQ(source->PendingCount(), 0u);
  SetEvent(gate);
  sender.join();  // the moved Send came back
  EXPECT_EQ(sent, 30u);
  EXPECT_EQ(log_, (std::vector<int>{1, 2, 3}));
  CloseHandle(gate);
}

// With the default spin of 0 the pump sleeps on its condition variable, so the wake has to come
// from MoveTo itself.
TEST_F(PumpedQueue, AMoveReachesAPumpAlreadyWaiting) {
  // The pump is idle-waiting on an empty queue here.
  auto source = ResultRef<MessageQueue>::Adopt(new MessageQueue);
  ASSERT_TRUE(source->Post(&Record, 7));
  uint32_t sent = 0;
  std::thread sender([&] { sent = source->Send(&Record, 8); });
  while (source->PendingCount() != 2) std::this_thread::yield();
  queue_->MoveTo(*source);
  sender.join();
  EXPECT_EQ(sent, 80u);
  EXPECT_EQ(log_, (std::vector<int>{7, 8}));
}

TEST(MessageQueue, ASpinningPumpRunsWhatComesDuringOrAfterItsSpinAndEndsAtOnceWhenInterrupted) {
  struct Case {
    const char* name;
    uint32_t spinMicroseconds;
    int pauseMs;  // between the calls: inside the spin, or after it slept
  };
  // The first case spins for 60 seconds, so the calls must be noticed through the change counter.
  // In the second, the 1 ms spin is over well within the 30 ms pause and the pump has to be woken
  // from its sleep.
  const Case cases[] = {
      {"inside a long spin", 60'000'000, 0},
      {"after a short spin", 1000, 30},
  };
  for (const Case& c : cases) {
    std::vector<int> log;
    runLog = &log;
    auto queue = ResultRef<MessageQueue>::Adopt(new MessageQueue);
    queue->SetIdleSpin(c.spinMicroseconds);
    std::thread pump([&] { queue->Run(); });
    EXPECT_EQ(queue->Send(&Record, 1), 10u) << c.name;
    std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
    EXPECT_TRUE(queue->Post(&Record, 2)) << c.name;
    EXPECT_EQ(queue->Send(&Record, 3), 30u) << c.name;
    const auto start = std::chrono::steady_clock::now();
    // Closing also advances the change counter, which breaks off the spin; otherwise the pump
    // would notice the close only when its minute had passed.
    queue->Interrupt();
    pump.join();
    // Long before the minute's spin is over.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.name;
    EXPECT_EQ(log, (std::vector<int>{1, 2, 3})) << c.name;
    runLog = nullptr;
  }
}

// Closed and without a pump, the queue is not runnable, so Send raises its error at once instead
// of waiting for an answer.
TEST(MessageQueue, PostAfterInterruptIsRefusedAndSendFailsOnceThePumpEnded) {
  auto queue = ResultRef<MessageQueue>::Adopt(new MessageQueue);
  queue->Interrupt();
  EXPECT_FALSE(queue->Post(&Record, 1));
  EXPECT_EQ(queue->PendingCount(), 0u);
  try {
    queue->Send(&Record, 1);
    ADD_FAILURE() << "a closed queue nobody pumps cannot answer";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), Processor::kErrorMessageQueueClosed);
  }
  queue->Run();  // a closed queue runs no pump
  EXPECT_FALSE(queue->Pumping());
}

TEST(MessageQueue, DestroyingAPumpedQueueDrainsItAndWaitsForThePump) {
  std::vector<int> log;
  runLog = &log;
  auto* queue = new MessageQueue;
  HANDLE gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(queue->Post(&Block, Arg(gate)));
  for (uint32_t i = 1; i <= 3; ++i) ASSERT_TRUE(queue->Post(&Record, i));
  // The pump thread holds no reference, so the release must wait until Run has marked the queue as
  // pumped. Before that, the destructor would find no pump to wait for and would drop the posts.
  std::thread pump([queue] { queue->Run(); });
  while (!queue->Pumping()) std::this_thread::yield();
  std::atomic<bool> released{false};
  std::thread releaser([&] {
    queue->Release();  // the destructor waits for the pump
    released = true;
  });
  // Gives the releaser time to enter the destructor. If it is slower than that, released is still
  // false and the check holds as well.
  Sleep(10);
  EXPECT_FALSE(released) << "the pump is still inside a call";
  SetEvent(gate);
  releaser.join();
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3})) << "drained before the destructor returned";
  pump.join();
  CloseHandle(gate);
  runLog = nullptr;
}

TEST(MessageQueue, SendersOfMessagesNoPumpWillRunAreRefused) {
  auto* queue = new MessageQueue;
  std::atomic<uint32_t> code{0};
  std::thread sender([&] {
    try {
      queue->Send(&Record, 1);
    } catch (const Common::Error& error) {
      code = error.Code();
    }
  });
  while (queue->PendingCount() != 1) std::this_thread::yield();
  // Drops the only reference while the sender waits. The destructor refuses the message, and Send
  // finishes using its own reference to the node pool.
  queue->Release();  // never pumped
  sender.join();
  EXPECT_EQ(code, Processor::kErrorMessageQueueClosed);
}

TEST(MessageQueue, InterruptWithoutAPumpRefusesWaitingSendersAndKeepsPostsForAMove) {
  std::vector<int> log;
  runLog = &log;
  auto stopped = ResultRef<MessageQueue>::Adopt(new MessageQueue);
  ASSERT_TRUE(stopped->Post(&Record, 1));
  std::atomic<uint32_t> code{0};
  std::thread sender([&] {
    try {
      stopped->Send(&Record, 2);
    } catch (const Common::Error& error) {
      code = error.Code();
    }
  });
  while (stopped->PendingCount() != 2) std::this_thread::yield();
  // Of the two pending messages, the sent 2 is unlinked and refused, while the posted 1 is put
  // back, leaving a count of 1.
  stopped->Interrupt();
  sender.join();  // would wait for the queue's destruction
  EXPECT_EQ(code, Processor::kErrorMessageQueueClosed);
  EXPECT_EQ(stopped->PendingCount(), 1u) << "the post waits for a hand-over";
  auto live = ResultRef<MessageQueue>::Adopt(new MessageQueue);
  {
    ThreadMessage livePump(live.get());
    ASSERT_TRUE(livePump.StartPump());
    // A closed source can still be emptied. The post 1 is queued on the live queue before 3 is
    // sent, and 2 never runs, hence the log 1, 3.
    live->MoveTo(*stopped);
    EXPECT_EQ(live->Send(&Record, 3), 30u);
    EXPECT_TRUE(livePump.Stop(INFINITE));
  }
  EXPECT_EQ(log, (std::vector<int>{1, 3})) << "the moved post ran first";
  runLog = nullptr;
}

// The target is closed and unpumped, so MoveTo refuses what it took from the source, and a sender
// that queued on an open queue still gets the closed error.
TEST(MessageQueue, MovingIntoAQueueThatWillNeverRunRefusesTheSenders) {
  auto target = ResultRef<MessageQueue>::Adopt(new MessageQueue);
  target->Interrupt();
  auto source = ResultRef<MessageQueue>::Adopt(new MessageQueue);
  std::atomic<uint32_t> code{0};
  std::thread sender([&] {
    try {
      source->Send(&Record, 1);
    } catch (const Common::Error& error) {
      code = error.Code();
    }
  });
  while (source->PendingCount() != 1) std::this_thread::yield();
  target->MoveTo(*source);
  sender.join();
  EXPECT_EQ(code, Processor::kErrorMessageQueueClosed);
}

// Stands in for _beginthreadex, whose return value of 0 means that no thread was created.
uintptr_t NoThread(void*, unsigned, unsigned (*)(void*), void*, unsigned, unsigned*) { return 0; }
uint32_t Nothing(void*) { return 0; }

TEST(ThreadMessage, StartAnswersFalseWhenNoThreadStarts) {
  ThreadMessage holder;
  KestrumSetBeginThreadFunction(&NoThread);
  EXPECT_FALSE(holder.Start(&Nothing, nullptr));
  // Put back before the remaining checks, so that later tests start real threads. The check above
  // is an EXPECT, so a failure there does not skip this step.
  KestrumSetBeginThreadFunction(&_beginthreadex);
  EXPECT_EQ(holder.Worker(), nullptr);
  EXPECT_EQ(holder.GetThreadId(), 0u);
  holder.Wait();  // nothing to wait for
  EXPECT_TRUE(holder.Stop(0));
}

TEST(ThreadMessage, PriorityLevels) {
  struct Case {
    int level;
    int reported;
  };
  // Levels 0 and 2 read back unchanged, while 5 reads back as 1.
  const Case cases[] = {{0, 0}, {2, 2}, {5, 1}};
  for (const Case& c : cases) {
    auto queue = ResultRef<MessageQueue>::Adopt(new MessageQueue);
    ThreadMessage holder(queue.get());
    ASSERT_TRUE(holder.StartPump());
    holder.SetPriority(c.level);
    EXPECT_EQ(holder.Worker()->GetPriority(), c.reported) << "level " << c.level;
    EXPECT_TRUE(holder.Stop(INFINITE));
  }
}

TEST(ThreadMessage, StopIsCooperativeAndSaysWhetherTheWorkerEnded) {
  auto queue = ResultRef<MessageQueue>::Adopt(new MessageQueue);
  HANDLE gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ThreadMessage holder(queue.get());
  ASSERT_TRUE(holder.StartPump());
  ASSERT_TRUE(queue->Post(&Block, Arg(gate)));
  while (!queue->Pumping() || queue->PendingCount() != 0) std::this_thread::yield();
  EXPECT_FALSE(holder.Stop(10)) << "the worker is inside a call and is not killed";
  EXPECT_TRUE(queue->Closed());
  // The stop that gave up has already closed the queue, so once Block returns, the pump finds
  // nothing left and ends, and the second Stop can succeed.
  SetEvent(gate);
  EXPECT_TRUE(holder.Stop(INFINITE));
  EXPECT_FALSE(queue->Pumping());
  CloseHandle(gate);
}

}  // namespace
