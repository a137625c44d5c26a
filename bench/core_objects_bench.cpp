// Costs of the core runtime's hot paths: reference counts, weak-member
// promotion, the recursive and reader/writer locks, a message queue's Send
// round trip and the lock-free stack, against a plain std::mutex
// lock/unlock and an uncontended atomic increment measured in the same run.
// Multi-threaded figures are per operation of one thread: a path that
// scales shows the same figure on 8 threads as on 1.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "bench/bench_baseline.h"
#include "core/lock_free_stack.h"
#include "core/member_ref.h"
#include "core/message_queue.h"
#include "core/read_write_lock.h"
#include "core/recursive_lock.h"
#include "core/ref_object.h"
#include "core/thread_message.h"

namespace {

using namespace Processor;

class Plain : public virtual RefObject {};

class Holder : public virtual RefObject {
 public:
  explicit Holder(Plain* target) : weak(this, target) {}
  MemberRefPtr<Plain, kMemberWeak> weak;
};

void BM_AtomicIncrement(benchmark::State& state) { bench::AtomicIncrementBaseline(state); }
BENCHMARK(BM_AtomicIncrement)->Threads(1)->Threads(8)->UseRealTime();

void BM_StdMutexLockUnlock(benchmark::State& state) {
  static std::mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    mutex.unlock();
  }
}
BENCHMARK(BM_StdMutexLockUnlock)->Threads(1)->Threads(8)->UseRealTime();

// One object per thread: the count's locked increment and decrement.
void BM_AddRefRelease(benchmark::State& state) {
  auto object = ResultRef<Plain>::Adopt(new Plain);
  for (auto _ : state) {
    object->AddRef();
    object->Release();
  }
}
BENCHMARK(BM_AddRefRelease)->Threads(1)->Threads(8)->UseRealTime();

// A weak member promoted to a counted reference and dropped again.
void BM_WeakMemberPromotion(benchmark::State& state) {
  auto target = ResultRef<Plain>::Adopt(new Plain);
  auto holder = ResultRef<Holder>::Adopt(new Holder(target.get()));
  for (auto _ : state) {
    ResultRef<Plain> promoted = holder->weak.Resolve();
    benchmark::DoNotOptimize(promoted.get());
  }
}
BENCHMARK(BM_WeakMemberPromotion)->Threads(1)->Threads(8)->UseRealTime();

// Uncontended: one lock per thread.
void BM_RecursiveLockUncontended(benchmark::State& state) {
  auto lock = std::make_unique<RecursiveLock>();
  for (auto _ : state) {
    lock->Enter();
    lock->Leave();
  }
}
BENCHMARK(BM_RecursiveLockUncontended)->Threads(1)->UseRealTime();
BENCH_GOAL({"RecursiveLock within 2x std::mutex", "BM_RecursiveLockUncontended/real_time/threads:1",
            "BM_StdMutexLockUnlock/real_time/threads:1", 2});

void BM_RecursiveLockContended(benchmark::State& state) {
  static RecursiveLock lock;
  for (auto _ : state) {
    lock.Enter();
    lock.Leave();
  }
}
BENCHMARK(BM_RecursiveLockContended)->Threads(8)->UseRealTime();

// One lock shared by every reader.
void BM_ReadWriteLockShared(benchmark::State& state) {
  static ReadWriteLock lock;
  for (auto _ : state) {
    lock.LockShared();
    lock.Unlock();
  }
}
BENCHMARK(BM_ReadWriteLockShared)->Threads(1)->Threads(8)->UseRealTime();
BENCH_GOAL({"ReadWriteLock readers flat on 8 threads", "BM_ReadWriteLockShared/real_time/threads:8",
            "BM_ReadWriteLockShared/real_time/threads:1", 1.5});

uint32_t Echo(uint32_t argument) { return argument + 1; }

// A Send from the benchmark thread to a queue pumped by a worker.
void BM_MessageQueueSendRoundTrip(benchmark::State& state) {
  auto queue = ResultRef<MessageQueue>::Adopt(new MessageQueue);
  ThreadMessage pump(queue.get());
  if (!pump.StartPump()) {
    state.SkipWithError("no pump thread");
    return;
  }
  uint32_t value = 0;
  for (auto _ : state) value = queue->Send(&Echo, value);
  benchmark::DoNotOptimize(value);
  pump.Stop(INFINITE);
}
BENCHMARK(BM_MessageQueueSendRoundTrip)->UseRealTime();

// Each thread pushes its own node and pops one from the shared stack.
void BM_LockFreeStackPushPop(benchmark::State& state) {
  static LockFreeStack stack;
  LockFreeStack::Node node{};
  LockFreeStack::Node* mine = &node;
  for (auto _ : state) {
    stack.Push(mine);
    mine = stack.Pop();
  }
  benchmark::DoNotOptimize(mine);
}
BENCHMARK(BM_LockFreeStackPushPop)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

namespace {

// The floor of a cross-thread round trip: a bare mutex and condition
// variable ping-pong with a worker, the two wake-ups a Send needs.
void BM_CondvarPingPongBaseline(benchmark::State& state) {
  std::mutex lock;
  std::condition_variable changed;
  int turn = 0;  // 0 idle, 1 request, 2 reply, 3 stop
  std::thread worker([&] {
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
      changed.wait(hold, [&] { return turn == 1 || turn == 3; });
      if (turn == 3) return;
      turn = 2;
      changed.notify_all();
    }
  });
  for (auto _ : state) {
    std::unique_lock<std::mutex> hold(lock);
    turn = 1;
    changed.notify_all();
    changed.wait(hold, [&] { return turn == 2; });
  }
  {
    std::lock_guard<std::mutex> hold(lock);
    turn = 3;
  }
  changed.notify_all();
  worker.join();
}
BENCHMARK(BM_CondvarPingPongBaseline)->UseRealTime();

// Every thread increments one counter: the contended floor for the stack.
void BM_SharedAtomicIncrement(benchmark::State& state) {
  static bench::PaddedCounter shared;
  for (auto _ : state) benchmark::DoNotOptimize(shared.value.fetch_add(1, std::memory_order_seq_cst));
}
BENCHMARK(BM_SharedAtomicIncrement)->Threads(8)->UseRealTime();

}  // namespace
