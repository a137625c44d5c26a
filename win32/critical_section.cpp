// Recursive critical sections over a futex on LockCount: 0 free, 1 held,
// 2 held with possible sleepers. All-zero storage is a free section, so
// static sections work before constructors run; nothing is allocated.
#include <sched.h>

#include <cstring>

#include "win32/current_thread.h"
#include "win32/futex.h"
#include "win32/sync.h"

namespace {

using Win32Kernel::CallingThreadId;

uint32_t* LockWord(LPCRITICAL_SECTION section) {
  return reinterpret_cast<uint32_t*>(const_cast<LONG*>(&section->LockCount));
}

HANDLE OwnerValue(DWORD threadId) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(threadId));
}

// Only the owner reads its own id back from OwningThread as equal, so a
// relaxed read is enough for the recursion test.
bool OwnedByCaller(LPCRITICAL_SECTION section, DWORD threadId) {
  return __atomic_load_n(&section->OwningThread, __ATOMIC_RELAXED) == OwnerValue(threadId);
}

void TakeOwnership(LPCRITICAL_SECTION section, DWORD threadId) {
  __atomic_store_n(&section->OwningThread, OwnerValue(threadId), __ATOMIC_RELAXED);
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
  if (!__atomic_compare_exchange_n(word, &state, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
    if (state != 2) state = __atomic_exchange_n(word, 2, __ATOMIC_ACQUIRE);
    while (state != 0) {
      Win32Kernel::FutexWait(word, 2, false, nullptr);
      state = __atomic_exchange_n(word, 2, __ATOMIC_ACQUIRE);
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
  if (!__atomic_compare_exchange_n(LockWord(section), &state, 1, false, __ATOMIC_ACQUIRE,
                                   __ATOMIC_RELAXED)) {
    return FALSE;
  }
  TakeOwnership(section, threadId);
  return TRUE;
}

WIN32_API void LeaveCriticalSection(LPCRITICAL_SECTION section) {
  // A thread that does not hold the section leaves it alone rather than
  // freeing it under its owner.
  if (!OwnedByCaller(section, CallingThreadId())) return;
  if (--section->RecursionCount > 0) return;
  __atomic_store_n(&section->OwningThread, OwnerValue(0), __ATOMIC_RELAXED);
  uint32_t* word = LockWord(section);
  if (__atomic_exchange_n(word, 0, __ATOMIC_RELEASE) == 2) Win32Kernel::FutexWake(word, 1, false);
}
