// Threads of the layer: the runtime's thread starter with _beginthreadex
// semantics, thread handles, exit codes and priorities.
#pragma once

#include "win32/types.h"

#define STILL_ACTIVE 259u
#define CREATE_SUSPENDED 0x00000004u

#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF

typedef unsigned (*BEGINTHREAD_ROUTINE)(void* argument);

// Starts `start(argument)` on a new thread and answers a waitable thread
// handle (signalled when the routine returns, its result the exit code), or
// 0 with errno set. The new thread's id is stored through `threadId` before
// the call returns. `security` and `stackSize` are accepted; only flags 0 are
// served (others fail with EINVAL).
WIN32_API uintptr_t _beginthreadex(void* security, unsigned stackSize, BEGINTHREAD_ROUTINE start,
                                   void* argument, unsigned flags, unsigned* threadId);

// A pseudo-handle for the calling thread, valid only on that thread.
WIN32_API HANDLE GetCurrentThread();
WIN32_API BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
WIN32_API DWORD GetThreadId(HANDLE thread);
// Priorities are kept per thread and applied as a nice value as far as the
// process's rights allow; GetThreadPriority answers what was set.
WIN32_API BOOL SetThreadPriority(HANDLE thread, int priority);
WIN32_API int GetThreadPriority(HANDLE thread);
// Linux cannot stop a thread safely from outside: this always fails with
// ERROR_CALL_NOT_IMPLEMENTED, and callers stop their threads cooperatively.
WIN32_API BOOL TerminateThread(HANDLE thread, DWORD exitCode);
