#include "win32/waitable.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <new>
#include <vector>

#include "win32/futex.h"
#include "win32/sync.h"

namespace Win32Kernel {
namespace {

bool UseFutexWaitv() {
  static std::atomic<bool> use{std::getenv("KESTHUB_WIN32_NO_FUTEX_WAITV") == nullptr};
  return use.load(std::memory_order_relaxed);
}

std::atomic<bool> futexWaitvMissing{false};

// Sleeps until any word differs from what was read. False when the deadline
// passed.
bool SleepOnWords(Waitable* const* objects, const uint32_t* seen, uint32_t count,
                  const KernelTimespec* deadline) {
  if (count > 1 && UseFutexWaitv() && !futexWaitvMissing.load(std::memory_order_relaxed)) {
    FutexWaitEntry entries[MAXIMUM_WAIT_OBJECTS];
    for (uint32_t i = 0; i < count; ++i) {
      entries[i] = {objects[i]->ChangeWord(), seen[i], objects[i]->SharedWord()};
    }
    FutexWaitResult result = FutexWaitAny(entries, count, deadline);
    if (result != FutexWaitResult::kUnsupported) return result == FutexWaitResult::kWoken;
    futexWaitvMissing.store(true, std::memory_order_relaxed);
  }
  if (count == 1) {
    return FutexWait(objects[0]->ChangeWord(), seen[0], objects[0]->SharedWord(), deadline) !=
           FutexWaitResult::kTimedOut;
  }
  // Without a vector wait: sleep on the first word for a slice, then let the
  // caller look at every object again.
  const KernelTimespec sliceEnd = MonotonicAfter(MonotonicNow(), kFallbackSliceMs);
  const bool sliceFirst = deadline == nullptr || MonotonicBefore(sliceEnd, *deadline);
  const FutexWaitResult result = FutexWait(objects[0]->ChangeWord(), seen[0],
                                           objects[0]->SharedWord(), sliceFirst ? &sliceEnd : deadline);
  return result != FutexWaitResult::kTimedOut || sliceFirst;
}

// Mutexes the calling thread owns. A plain pointer (no destructor of its
// own), so that it stays readable while the thread's other thread_local
// objects are destroyed; OwnedMutexesReaper frees it.
struct OwnedMutexes {
  std::vector<MutexObject*> mutexes;  // one reference each
};
thread_local OwnedMutexes* ownedMutexes = nullptr;

// Registered on a thread's first ownership; abandons what is left when the
// thread ends, whoever started it.
struct OwnedMutexesReaper {
  bool armed = false;
  ~OwnedMutexesReaper() {
    if (armed) AbandonMutexesOfCurrentThread();
  }
};
thread_local OwnedMutexesReaper ownedMutexesReaper;

}  // namespace

void NotifyChangeWord(uint32_t* word, bool shared) {
  // What the signaller changed comes before what the woken waiter reads.
  KESTHUB_HAPPENS_BEFORE(word);
  uint32_t old = __atomic_load_n(word, __ATOMIC_SEQ_CST);
  while (!__atomic_compare_exchange_n(word, &old, (old + 1) & ~kChangeWordSleeperBit, false,
                                      __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
  }
  if ((old & kChangeWordSleeperBit) == 0) return;
  FutexWake(word, INT_MAX, shared);
}

DWORD WaitForAny(Waitable* const* objects, uint32_t count, DWORD milliseconds) {
  const DWORD threadId = GetCurrentThreadId();
  KernelTimespec deadline{};
  const bool timed = milliseconds != INFINITE;
  if (timed && milliseconds != 0) deadline = MonotonicAfter(MonotonicNow(), milliseconds);
  bool expired = timed && milliseconds == 0;
  uint32_t seen[MAXIMUM_WAIT_OBJECTS];
  for (;;) {
    for (uint32_t i = 0; i < count; ++i) {
      seen[i] = __atomic_load_n(objects[i]->ChangeWord(), __ATOMIC_SEQ_CST);
    }
    for (uint32_t i = 0; i < count; ++i) {
      switch (objects[i]->TryAcquire(threadId)) {
        case AcquireResult::kAcquired:
          KESTHUB_HAPPENS_AFTER(objects[i]->ChangeWord());
          return WAIT_OBJECT_0 + i;
        case AcquireResult::kAbandoned:
          KESTHUB_HAPPENS_AFTER(objects[i]->ChangeWord());
          return WAIT_ABANDONED_0 + i;
        case AcquireResult::kNotSignalled: break;
      }
    }
    // The last look after the deadline counts, as a signal right at it should.
    if (expired) return WAIT_TIMEOUT;
    bool changed = false;
    for (uint32_t i = 0; i < count && !changed; ++i) {
      if (seen[i] & kChangeWordSleeperBit) continue;
      uint32_t expected = seen[i];
      changed = !__atomic_compare_exchange_n(objects[i]->ChangeWord(), &expected,
                                             seen[i] | kChangeWordSleeperBit, false,
                                             __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
      seen[i] |= kChangeWordSleeperBit;
    }
    if (changed) continue;
    if (!SleepOnWords(objects, seen, count, timed ? &deadline : nullptr)) expired = true;
  }
}

void NoteMutexOwned(MutexObject* mutex) {
  if (ownedMutexes == nullptr) {
    ownedMutexes = new (std::nothrow) OwnedMutexes;
    // Out of memory: the ownership works, only abandonment goes unseen.
    if (ownedMutexes == nullptr) return;
    // Touching the reaper registers its destructor for this thread.
    ownedMutexesReaper.armed = true;
  }
  try {
    ownedMutexes->mutexes.push_back(mutex);
  } catch (const std::bad_alloc&) {
    return;
  }
  mutex->AddRef();
}

void NoteMutexReleased(MutexObject* mutex) {
  if (ownedMutexes == nullptr) return;
  auto& list = ownedMutexes->mutexes;
  // Mutexes are mostly released in the reverse order of taking.
  auto it = std::find(list.rbegin(), list.rend(), mutex);
  if (it == list.rend()) return;
  list.erase(std::next(it).base());
  mutex->Release();
}

void AbandonMutexesOfCurrentThread() {
  OwnedMutexes* owned = ownedMutexes;
  if (owned == nullptr) return;
  const DWORD threadId = GetCurrentThreadId();
  ownedMutexes = nullptr;
  for (auto it = owned->mutexes.rbegin(); it != owned->mutexes.rend(); ++it) {
    (*it)->Abandon(threadId);
    (*it)->Release();
  }
  delete owned;
}

}  // namespace Win32Kernel
