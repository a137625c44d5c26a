// thrstore: per-thread object slots. A slot id from GetNextId names one
// value per thread; each value carries the cleanup that disposes of it,
// which runs when its thread exits, when the value is replaced, or when the
// slot is deleted. The thread-local slots of the object manager (per-thread
// pools of strings and Variant payloads) stand on it.
// Thread-safe: every entry point may be called from any thread; Add and
// Find act on the calling thread's value.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
#define THRSTORE_API extern "C" __attribute__((visibility("default")))
#else
#define THRSTORE_API __attribute__((visibility("default")))
#endif

// Disposes of a value; called on the thread that exits, replaces or deletes.
typedef void (*ThreadObjectCleanup)(void* value);

// A fresh slot id, nonzero and never handed out again.
THRSTORE_API uint32_t GetNextId(void);
// Sets the calling thread's value of slot `id`. A different value held
// before is disposed of with its own cleanup first (the same value set again
// is kept). `cleanup` may be null for a value that needs none. Answers 0 for
// an id GetNextId never gave, or when memory runs out; nonzero otherwise.
THRSTORE_API int AddThreadObject(uint32_t id, void* value, ThreadObjectCleanup cleanup);
// The calling thread's value of slot `id`, or null.
THRSTORE_API void* FindThreadObject(uint32_t id);
// Deletes the slot: the value of every thread is taken out and its cleanup
// run on the calling thread, so that nothing of the slot outlives the owner
// that deletes it. Threads must no longer use the slot's values. Answers
// nonzero when some thread held a value.
THRSTORE_API int DeleteThreadObject(uint32_t id);
