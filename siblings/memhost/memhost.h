// memhost: the memory that crosses module boundaries, process-wide object
// ids and executable memory for thunks. One instance per process; every
// module allocates and frees through it. Thread-safe: any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define MEMHOST_API extern "C" __attribute__((visibility("default")))

// Never answers null: a request that cannot be met ends the process with a
// message on standard error, since callers write into the block at once.
MEMHOST_API void* KestrumAlloc(size_t size);
// Accepts null.
MEMHOST_API void KestrumFree(void* block);
