// memhost: the memory that crosses module boundaries, process-wide object
// ids and executable memory for thunks. One instance per process (a shared
// library), so every module allocates, frees and draws ids through it.
// Thread-safe: every entry point may be called from any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define MEMHOST_API extern "C" __attribute__((visibility("default")))
#else
#define MEMHOST_API __attribute__((visibility("default")))
#endif

// --- Blocks that cross module boundaries ---------------------------------
// One heap for the whole process: a block allocated by one module may be
// freed by any other. Never answers null: a request that cannot be met ends
// the process with a message on standard error, since callers write into the
// block at once. A size of 0 gives a distinct, freeable block. Blocks are
// the C library's (malloc and free may be mixed with these); each thread
// keeps a few of its freed small blocks for its own next requests, given
// back when it ends or this library unloads (not in the sanitizers' builds).
MEMHOST_API void* KestrumAlloc(size_t size);
// Accepts null.
MEMHOST_API void KestrumFree(void* block);

// --- Object ids ------------------------------------------------------------
// Ids are nonzero and below 2^29 (they are the key part of an object id).
#define MEMHOST_MAX_HANDLE 0x1fffffffu

// Writes `count` fresh ids to out[0..count). An id is never handed out again
// while it is live, and an id stays live until it is given back with
// KestrumFreeHandles; callers that never give ids back (the object registry)
// therefore get ids unique for the life of the process. Ids given back are
// reused only after every never-used id is spent. Answers the number of ids
// written: `count`; 0 when out is null or count is 0; fewer than count when
// the whole id space is live (the rest of out is left as it was), which the
// caller reports as an error of its own.
MEMHOST_API uint32_t KestrumAllocHandles(uint32_t* out, uint32_t count);
// Gives ids back for reuse. Ids of 0, above MEMHOST_MAX_HANDLE or never
// handed out are ignored; giving an id back twice is the caller's fault and
// makes it reusable twice.
MEMHOST_API void KestrumFreeHandles(const uint32_t* ids, uint32_t count);

// --- Executable memory for thunks ----------------------------------------
// A block is seen through two views of the same pages: the address answered
// here, writable and never executable, and an executable alias that is never
// writable. Code is written through the writable view and run at the address
// ExecutableMemoryGetExecPointer gives. Blocks start zeroed. Answers null
// when size is 0, above MEMHOST_MAX_EXECUTABLE_BLOCK or when the system
// refuses the mapping.
#define MEMHOST_MAX_EXECUTABLE_BLOCK (16u * 1024u * 1024u)
MEMHOST_API void* ExecutableMemoryAlloc(size_t size);
// The executable alias of `address`, which must lie inside `block` (the end
// of the block included); null when block is not a live block of this
// library or address lies outside it.
MEMHOST_API void* ExecutableMemoryGetExecPointer(void* block, void* address);
// Accepts null. After the call neither view of the block may be used.
MEMHOST_API void ExecutableMemoryFree(void* block);
