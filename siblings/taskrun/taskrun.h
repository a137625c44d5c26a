// taskrun: the thread pool. It starts no thread until asked; each request
// runs entry(argument) on a pool thread, reusing an idle one or starting a
// new one up to the pool's bound, and keeps the run's exit code and error
// bytes readable through its handle after it ends. The object manager's
// pool threads (background producers, request chains) stand on it.
// Thread-safe: every entry point may be called from any thread.
//
// Bounds, read once from the environment at the first call:
// - KESTHUB_POOL_THREADS (default TASKRUN_DEFAULT_THREADS, 1 to
//   TASKRUN_MAX_THREADS): the most pool threads at once. With all of them
//   busy, a run waits in the queue and is taken up, in arrival order, by
//   the first thread that finishes. A run that waits for a run queued
//   after it therefore waits until a thread frees.
// - KESTHUB_POOL_STACK_KB (default TASKRUN_DEFAULT_STACK_KB, within
//   TASKRUN_MIN_STACK_KB to TASKRUN_MAX_STACK_KB): each pool thread's stack.
// So the pool's stacks take at most threads x stack of address space
// (64 x 256 KiB, 16 MiB, by default), which a 32-bit process can always
// spare. The object manager's deepest pool runs (a served call that calls
// its caller back through the member layer) touch under 20 KiB of stack.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
#define TASKRUN_API extern "C" __attribute__((visibility("default")))
#else
#define TASKRUN_API __attribute__((visibility("default")))
#endif

// The pool thread's work; its result is the exit code.
typedef uint32_t (*ThreadPoolEntry)(void* argument);

// Exit code of a run that has not ended, or that ended by an exception or
// thread exit instead of returning.
#define TASKRUN_NO_EXIT_CODE 0xffffffffu
// The most error bytes a run may keep.
#define TASKRUN_MAX_ERROR_SIZE (1u << 20)
// Waits with this timeout wait without limit.
#define TASKRUN_INFINITE 0xffffffffu
// The pool's bounds (see above).
#define TASKRUN_DEFAULT_THREADS 64u
#define TASKRUN_MAX_THREADS 1024u
#define TASKRUN_DEFAULT_STACK_KB 256u
#define TASKRUN_MIN_STACK_KB 64u
#define TASKRUN_MAX_STACK_KB 16384u
// The name every pool thread carries (/proc/<pid>/task/<tid>/comm).
#define TASKRUN_THREAD_NAME "taskrun"

// Runs entry(argument) on a pool thread. `flags` are accepted for callers
// that pass them (the stream worker passes 1) and change nothing. Answers
// the run's handle (nonzero), or 0 when entry is null or the thread started
// for it could not start (then the run is forgotten and nothing else
// changes). A run beyond the bound is queued and answers its handle. The
// handle stays valid until ThreadPoolCloseThread, which may come before or
// after the run ends.
TASKRUN_API uint32_t ThreadPoolCreateThread(ThreadPoolEntry entry, void* argument, uint32_t flags);

// The operations below take the handle and an error-size out value (which
// may be null): once the run has ended, the size of its error bytes (0 for
// none), else 0. The caller reads nonzero error bytes with ThreadPoolReadError.

// Waits at most timeoutMs (TASKRUN_INFINITE: without limit) for the run to
// end; nonzero when it has ended. 0 for an unknown handle.
TASKRUN_API int ThreadPoolWaitForThreadExit(uint32_t handle, uint32_t timeoutMs, uint32_t* errorSize);
// Waits without limit; nonzero when the run has ended (0 only for an
// unknown handle).
TASKRUN_API int ThreadPoolInfiniteWaitForThreadExit(uint32_t handle, uint32_t* errorSize);
// The id (Linux thread id) of the pool thread that runs or ran it, waiting
// until a thread has taken the run up (with the pool full, until the runs
// before it are done); 0 for an unknown handle.
TASKRUN_API uint32_t ThreadPoolGetThreadId(uint32_t handle, uint32_t* errorSize);
// The priority level: 0 idle, 1 normal, 2 above normal. Pool threads keep
// normal priority (setting it is not offered), so this answers 1.
TASKRUN_API int ThreadPoolGetPriority(uint32_t handle, uint32_t* errorSize);
// entry's result, or TASKRUN_NO_EXIT_CODE while it runs, when it did not
// return, and for an unknown handle.
TASKRUN_API uint32_t ThreadPoolGetExitCode(uint32_t handle, uint32_t* errorSize);
// Ends the handle; the run itself goes on. Unknown handles are ignored.
TASKRUN_API void ThreadPoolCloseThread(uint32_t handle);
// Copies the run's error bytes (opaque to the pool: the byte form of an
// error record) into buffer. Nonzero when the run has ended with error
// bytes and size is at least their size; 0 otherwise, copying nothing.
TASKRUN_API int ThreadPoolReadError(uint32_t handle, void* buffer, uint32_t size);

// Called from inside a pool thread's entry: sets (replaces) the run's error
// bytes with a copy of buffer[0..size); size 0 clears them. Answers 0, and
// changes nothing, on a thread that is not running a pool entry, when
// buffer is null with a nonzero size, or when size exceeds
// TASKRUN_MAX_ERROR_SIZE.
TASKRUN_API int ThreadPoolSetError(const void* buffer, uint32_t size);
