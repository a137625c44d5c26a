// Handles and the waitable kernel objects of the layer: events, semaphores,
// mutexes, and waits over any mix of them and of thread and process handles;
// also critical sections, the Interlocked family, thread ids and Sleep.
// Thread-safe: every function may be called from any thread.
#pragma once

#include "win32/types.h"

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64u

#define SYNCHRONIZE 0x00100000u
#define EVENT_MODIFY_STATE 0x0002u
#define SEMAPHORE_MODIFY_STATE 0x0002u
#define MUTEX_MODIFY_STATE 0x0001u
#define EVENT_ALL_ACCESS 0x1F0003u
#define SEMAPHORE_ALL_ACCESS 0x1F0003u
#define MUTEX_ALL_ACCESS 0x1F0001u

// Closes any handle the layer hands out. Pseudo-handles (GetCurrentProcess,
// GetCurrentThread) are accepted and ignored.
WIN32_API BOOL CloseHandle(HANDLE handle);

// A name of null makes an unnamed object, private to the process.
WIN32_API HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset,
                              BOOL initialState, LPCSTR name);
WIN32_API HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset,
                              BOOL initialState, LPCWSTR name);
WIN32_API HANDLE OpenEventA(DWORD access, BOOL inherit, LPCSTR name);
WIN32_API BOOL SetEvent(HANDLE event);
WIN32_API BOOL ResetEvent(HANDLE event);

WIN32_API HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES attributes, LONG initialCount,
                                  LONG maximumCount, LPCSTR name);
WIN32_API HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES attributes, LONG initialCount,
                                  LONG maximumCount, LPCWSTR name);
WIN32_API HANDLE OpenSemaphoreA(DWORD access, BOOL inherit, LPCSTR name);
// Fails with ERROR_TOO_MANY_POSTS, changing nothing, past the maximum.
WIN32_API BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LPLONG previousCount);

// Recursive: the owner may wait again and must release as often. A mutex
// whose owning thread ended without releasing it is handed to the next
// waiter with WAIT_ABANDONED.
WIN32_API HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name);
WIN32_API HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name);
WIN32_API HANDLE OpenMutexA(DWORD access, BOOL inherit, LPCSTR name);
// Fails with ERROR_NOT_OWNER when the caller does not own the mutex.
WIN32_API BOOL ReleaseMutex(HANDLE mutex);

// Waits on events, semaphores, mutexes, threads and processes. Answers
// WAIT_OBJECT_0 + i (or WAIT_ABANDONED_0 + i) for the lowest index that is
// signalled, WAIT_TIMEOUT, or WAIT_FAILED with the last error set.
// Only wait-any is served: waitAll = TRUE fails with ERROR_NOT_SUPPORTED.
WIN32_API DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
WIN32_API DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                       DWORD milliseconds);

// A recursive lock. All-zero storage is an unlocked, usable section, so a
// static CRITICAL_SECTION works before any constructor runs.
struct CRITICAL_SECTION {
  void* DebugInfo;
  LONG LockCount;        // futex word: 0 free, 1 held, 2 held with waiters
  LONG RecursionCount;
  HANDLE OwningThread;   // the owner's thread id, 0 when free
  HANDLE LockSemaphore;  // unused
  ULONG_PTR SpinCount;   // unused
};
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;
static_assert(sizeof(CRITICAL_SECTION) == 24);

WIN32_API void InitializeCriticalSection(LPCRITICAL_SECTION section);
WIN32_API void DeleteCriticalSection(LPCRITICAL_SECTION section);
WIN32_API void EnterCriticalSection(LPCRITICAL_SECTION section);
WIN32_API BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
WIN32_API void LeaveCriticalSection(LPCRITICAL_SECTION section);

// Full barriers, as on Windows. Defined inline: they sit on every hot path.
inline LONG InterlockedIncrement(LONG volatile* target) {
  return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(LONG volatile* target) {
  return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(LONG volatile* target, LONG value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchangeAdd(LONG volatile* target, LONG value) {
  return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(LONG volatile* target, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;
}
// cmpxchg8b on i686.
inline LONGLONG InterlockedCompareExchange64(LONGLONG volatile* target, LONGLONG exchange,
                                             LONGLONG comparand) {
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;
}
inline void* InterlockedExchangePointer(void* volatile* target, void* value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline void* InterlockedCompareExchangePointer(void* volatile* target, void* exchange,
                                               void* comparand) {
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;
}

// The kernel's thread id: never 0, unique among the live threads of the system.
WIN32_API DWORD GetCurrentThreadId();
WIN32_API DWORD GetCurrentProcessId();
// Sleep(0) yields the processor.
WIN32_API void Sleep(DWORD milliseconds);
// Milliseconds since an arbitrary start, from the monotonic clock.
WIN32_API DWORD GetTickCount();
