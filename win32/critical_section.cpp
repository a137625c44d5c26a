// Recursive critical sections over a futex on LockCount: 0 free, 1 held,
// 2 held with possible sleepers. All-zero storage is a free section, so
// static sections work before constructors run; nothing is allocated.
#include <sched.h>

#include <cstring>

#include "win32/current_thread.h"
#include "win32/futex.h"
#include "win32/sync.h"
#include "win32/valgrind_annotations.h"

namespace {

using Win32Kernel::CallingThreadId;

uint32_t* LockWord(LPCRITICAL_SECTION section) {
  return reinterpret_cast<uint32_t*>(const_cast<LONG*>(&section->LockCount));
}

HANDLE OwnerValue(DWORD threadId) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(threadId));
}

// Only the owner reads its own id back from OwningThread as equal, so a
// relaxed read is enough for the recursion test. Other threads read the
// field while the owner writes it, atomically, which DRD cannot tell from
// a race.
bool OwnedByCaller(LPCRITICAL_SECTION section, DWORD threadId) {
  KESTHUB_ATOMIC_ACCESS_BEGIN();
  const HANDLE owner = __atomic_load_n(&section->OwningThread, __ATOMIC_RELAXED);
  KESTHUB_ATOMIC_ACCESS_END();
  return owner == OwnerValue(threadId);
}

// The lock word is only ever changed atomically, by every thread that
// enters or leaves.
bool CompareExchangeWord(uint32_t* word, uint32_t& expected, uint32_t value) {
  KESTHUB_ATOMIC_ACCESS_BEGIN();
  const bool swapped =
      __atomic_compare_exchange_n(word, &expected, value, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
  KESTHUB_ATOMIC_ACCESS_END();
  return swapped;
}

uint32_t ExchangeWord(uint32_t* word, uint32_t value, int order) {
  KESTHUB_ATOMIC_ACCESS_BEGIN();
  const uint32_t previous = __atomic_exchange_n(word, value, order);
  KESTHUB_ATOMIC_ACCESS_END();
  return previous;
}

void StoreOwner(LPCRITICAL_SECTION section, DWORD threadId) {
  KESTHUB_ATOMIC_ACCESS_BEGIN();
  __atomic_store_n(&section->OwningThread, OwnerValue(threadId), __ATOMIC_RELAXED);
  KESTHUB_ATOMIC_ACCESS_END();
}

// The lock word's acquire hands the previous owner's writes (the section's
// own fields and the data it guards) to the new owner; DRD sees neither
// the futex nor the atomics, so the hand-over is marked on the word.
void TakeOwnership(LPCRITICAL_SECTION section, DWORD threadId) {
  KESTHUB_HAPPENS_AFTER(LockWord(section));
  StoreOwner(section, threadId);
  section->RecursionCount = 1;
}

}  // namespace

WIN32_API void InitializeCriticalSection(LPCRITICAL_SECTION section) {
  std::memset(section, 0, sizeof *section);
}

WIN32_API void DeleteCriticalSection(LPCRITICAL_SECTION) {}

WIN32_API void EnterCriticalSection(LPCRITICAL_SECTION section) {
  const DWORD threadId = CallingThreadId();
  if (OwnedByCaller(section, threadId)) {
    ++section->RecursionCount;
    return;
  }
  uint32_t* word = LockWord(section);
  uint32_t state = 0;
  if (!CompareExchangeWord(word, state, 1)) {
    if (state != 2) state = ExchangeWord(word, 2, __ATOMIC_ACQUIRE);
    while (state != 0) {
      Win32Kernel::FutexWait(word, 2, false, nullptr);
      state = ExchangeWord(word, 2, __ATOMIC_ACQUIRE);
    }
  }
  TakeOwnership(section, threadId);
}

WIN32_API BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
  const DWORD threadId = CallingThreadId();
  if (OwnedByCaller(section, threadId)) {
    ++section->RecursionCount;
    return TRUE;
  }
  uint32_t state = 0;
  if (!CompareExchangeWord(LockWord(section), state, 1)) return FALSE;
  TakeOwnership(section, threadId);
  return TRUE;
}

WIN32_API void LeaveCriticalSection(LPCRITICAL_SECTION section) {
  // A thread that does not hold the section leaves it alone rather than
  // freeing it under its owner.
  if (!OwnedByCaller(section, CallingThreadId())) return;
  if (--section->RecursionCount > 0) return;
  StoreOwner(section, 0);
  uint32_t* word = LockWord(section);
  KESTHUB_HAPPENS_BEFORE(word);
  if (ExchangeWord(word, 0, __ATOMIC_RELEASE) == 2) Win32Kernel::FutexWake(word, 1, false);
}
