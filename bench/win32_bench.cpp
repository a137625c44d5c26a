// Costs of the win32 layer's hot primitives against their plain Linux
// counterparts measured in the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "win32/sync.h"

namespace {

// Measures lock, event and wait calls on one thread without contention, then the cost of handing
// control back and forth between two threads. In the hand-over cases a partner thread starts
// before the loop and answers one signal per iteration; it must be told to stop and be joined
// before the objects it waits on go away.
void BM_StdMutexLockUnlock(benchmark::State& state) {
  std::mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    mutex.unlock();
  }
}
BENCHMARK(BM_StdMutexLockUnlock);

void BM_CriticalSectionEnterLeave(benchmark::State& state) {
  CRITICAL_SECTION section{};
  for (auto _ : state) {
    EnterCriticalSection(&section);
    LeaveCriticalSection(&section);
  }
}
BENCHMARK(BM_CriticalSectionEnterLeave);

void BM_AtomicIncrement(benchmark::State& state) {
  volatile LONG value = 0;
  for (auto _ : state) benchmark::DoNotOptimize(__atomic_add_fetch(&value, 1, __ATOMIC_SEQ_CST));
}
BENCHMARK(BM_AtomicIncrement);

void BM_WaitOnSignalledEvent(benchmark::State& state) {
  // Manual-reset and signalled from the start, so a successful wait leaves it set. An auto-reset
  // event would satisfy the first wait only, and later passes would time a timeout.
  HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(WaitForSingleObject(event, 0));
  CloseHandle(event);
}
BENCHMARK(BM_WaitOnSignalledEvent);

}  // namespace

namespace {

// One round trip between two threads: the partner waits for `ping`, answers
// with `pong`. The std::condition_variable pair below is the baseline.
void BM_EventPingPong(benchmark::State& state) {
  // Auto-reset events release one wait per signal and clear themselves, which keeps the two
  // threads in strict turns. Two are needed so that neither thread can consume its own signal.
  HANDLE ping = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE pong = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::atomic<bool> stop{false};
  std::thread partner([&] {
    for (;;) {
      WaitForSingleObject(ping, INFINITE);
      if (stop.load()) break;
      SetEvent(pong);
    }
  });
  for (auto _ : state) {
    SetEvent(ping);
    WaitForSingleObject(pong, INFINITE);
  }
  // The flag must be set before the last signal. In the other order the partner could wake, read
  // false, answer and wait again for a ping that never comes, and join would hang.
  stop.store(true);
  SetEvent(ping);
  partner.join();
  CloseHandle(ping);
  CloseHandle(pong);
}
// The benchmark thread is blocked for part of each round, which CPU time would leave out.
BENCHMARK(BM_EventPingPong)->UseRealTime();

void BM_CondVarPingPong(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable changed;
  int turn = 0;  // 1: the partner's, 2: the benchmark's, 3: stop
  std::thread partner([&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return turn == 1 || turn == 3; });
      if (turn == 3) break;
      turn = 2;
      changed.notify_all();
    }
  });
  for (auto _ : state) {
    std::unique_lock<std::mutex> lock(mutex);
    turn = 1;
    changed.notify_all();
    // Waiting releases the mutex, which lets the partner in to move `turn` from 1 to 2; the next
    // pass sets it back to 1.
    changed.wait(lock, [&] { return turn == 2; });
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Changed under the mutex so that the partner cannot test the old value and then miss the
    // notification before it sleeps.
    turn = 3;
  }
  changed.notify_all();
  partner.join();
}
BENCHMARK(BM_CondVarPingPong)->UseRealTime();

void BM_WaitAnyOfFourOnSignalledEvent(benchmark::State& state) {
  HANDLE events[4];
  for (auto& e : events) e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // Only the last handle is signalled, so the wait has to get past three unsignalled ones and
  // answers index 3.
  SetEvent(events[3]);
  for (auto _ : state) benchmark::DoNotOptimize(WaitForMultipleObjects(4, events, FALSE, 0));
  for (auto& e : events) CloseHandle(e);
}
BENCHMARK(BM_WaitAnyOfFourOnSignalledEvent);

void BM_SetEventWithoutWaiters(benchmark::State& state) {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  for (auto _ : state) {
    SetEvent(event);
    // Resetting makes the next SetEvent find the event unsignalled again; the time reported covers
    // both calls.
    ResetEvent(event);
  }
  CloseHandle(event);
}
BENCHMARK(BM_SetEventWithoutWaiters);

}  // namespace
