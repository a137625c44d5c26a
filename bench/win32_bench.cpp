// Costs of the win32 layer's hot primitives against their plain Linux
// counterparts measured in the same run.
#include <benchmark/benchmark.h>

#include <mutex>

#include "win32/sync.h"

namespace {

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
  HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(WaitForSingleObject(event, 0));
  CloseHandle(event);
}
BENCHMARK(BM_WaitOnSignalledEvent);

}  // namespace
