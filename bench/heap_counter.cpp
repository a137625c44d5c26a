// The bench programs' own malloc family: each call is counted for the
// calling thread and passed to glibc's allocator under its exported
// __libc_* names. Defined in the executable, these take the place of
// glibc's for every library of the process (ICU, the sibling libraries),
// which is what makes the count include heap calls made outside
// operator new. Never built with the sanitizers, which bring their own.
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "bench/bench_baseline.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);
}

namespace {

// Thread-local so that counting adds no shared line to a benchmark that
// allocates on several threads; local-exec storage in the executable, so
// reading it never allocates.
constinit thread_local uint64_t heapCalls = 0;

bool ValidAlignment(size_t alignment) noexcept {
  return alignment != 0 && (alignment & (alignment - 1)) == 0 && alignment % sizeof(void*) == 0;
}

}  // namespace

namespace bench {

uint64_t ThreadHeapCalls() noexcept { return heapCalls; }

}  // namespace bench

extern "C" {

void* malloc(size_t size) noexcept {
  ++heapCalls;
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) noexcept {
  ++heapCalls;
  return __libc_calloc(count, size);
}

void* realloc(void* block, size_t size) noexcept {
  ++heapCalls;
  return __libc_realloc(block, size);
}

void free(void* block) noexcept { __libc_free(block); }

void* memalign(size_t alignment, size_t size) noexcept {
  ++heapCalls;
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) noexcept {
  ++heapCalls;
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  ++heapCalls;
  if (!ValidAlignment(alignment)) return EINVAL;
  void* block = __libc_memalign(alignment, size);
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}

}  // extern "C"
