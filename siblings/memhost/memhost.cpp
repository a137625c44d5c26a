#include "siblings/memhost/memhost.h"

#include <malloc.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>

// Most blocks that cross the boundary are small replies freed on the thread
// that asked for them, often just before it asks again: each thread keeps
// a few freed small blocks for its next requests of the same size. Blocks
// still come from the C library and go back to it (a cached block freed
// with free(), or a malloc block given to KestrumFree, is right either way):
// a block's size is the allocator's own usable size, never a header of
// ours. The sanitizers' builds keep no cache, so that a freed block written
// or read again is still reported.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MEMHOST_BLOCK_CACHE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define MEMHOST_BLOCK_CACHE 0
#endif
#endif
#ifndef MEMHOST_BLOCK_CACHE
#define MEMHOST_BLOCK_CACHE 1
#endif

namespace {

[[noreturn]] void OutOfMemory(size_t size) {
  std::fprintf(stderr, "memhost: out of memory allocating %zu bytes\n", size);
  std::abort();
}

#if MEMHOST_BLOCK_CACHE

// Size classes of 16 bytes, the C library's granule on i386: class c holds
// blocks with at least 16c - 4 usable bytes and serves requests of at most
// that many, so a block is never handed out for more than it holds, whatever
// sizes the allocator really gives.
constexpr size_t kGranule = 16;
constexpr size_t kSlack = 4;
constexpr size_t kClasses = 8;  // requests up to 124 bytes
constexpr size_t kMaxCachedRequest = kClasses * kGranule - kSlack;
constexpr unsigned kPerClass = 4;

enum CacheState : unsigned char {
  kFresh,   // the thread has cached nothing yet
  kOpen,    // the thread's end will give its blocks back
  kClosed,  // the thread is ending, or the library unloading: no caching
};

// One thread's blocks, linked through their first word. Only the owning
// thread touches it. Plain data (no destructor): a thread_local object with
// one would keep the library mapped while any thread that touched it lives;
// a pthread key gives a thread's blocks back when it ends.
struct BlockCache {
  void* heads[kClasses + 1];
  unsigned char counts[kClasses + 1];
  CacheState state;
};
constinit thread_local BlockCache t_cache = {};

pthread_key_t cacheKey;
pthread_once_t keyOnce = PTHREAD_ONCE_INIT;
// Set once in MakeKey, cleared at unload.
bool keyMade = false;
bool KeyMade() noexcept { return __atomic_load_n(&keyMade, __ATOMIC_ACQUIRE); }

void Flush(BlockCache& cache) noexcept {
  for (size_t c = 1; c <= kClasses; c++) {
    void* block = cache.heads[c];
    while (block != nullptr) {
      void* next = *static_cast<void**>(block);
      std::free(block);
      block = next;
    }
    cache.heads[c] = nullptr;
    cache.counts[c] = 0;
  }
}

// At the thread's end (its key's destructor, the thread's storage still
// there): later frees go straight to the C library.
void AtThreadEnd(void*) {
  t_cache.state = kClosed;
  Flush(t_cache);
}

void MakeKey() {
  __atomic_store_n(&keyMade, pthread_key_create(&cacheKey, &AtThreadEnd) == 0, __ATOMIC_RELEASE);
}

// The first block a thread caches ties its cache to the thread's end.
bool Open(BlockCache& cache) noexcept {
  if (cache.state == kClosed) return false;
  pthread_once(&keyOnce, &MakeKey);
  if (!KeyMade() || pthread_setspecific(cacheKey, &cache) != 0) {
    cache.state = kClosed;
    return false;
  }
  cache.state = kOpen;
  return true;
}

// At unload the unloading thread's blocks go back, and the key goes, since
// its destructor is code of this library; the blocks other threads keep are
// left to the C library's heap (those threads run no code of ours any
// more). At process exit only the exiting thread's go: threads still
// running give theirs back when they end. The exit is told apart by a
// handler registered at load, which exit() runs before this library's
// destructors and an unload only after them.
bool processExiting = false;
void NoteProcessExit() { __atomic_store_n(&processExiting, true, __ATOMIC_RELEASE); }
__attribute__((constructor)) void WatchProcessExit() { std::atexit(&NoteProcessExit); }
__attribute__((destructor)) void AtUnload() {
  t_cache.state = kClosed;
  Flush(t_cache);
  if (__atomic_load_n(&processExiting, __ATOMIC_ACQUIRE) || !KeyMade()) return;
  pthread_key_delete(cacheKey);
  __atomic_store_n(&keyMade, false, __ATOMIC_RELEASE);
}

#endif

}  // namespace

MEMHOST_API void* KestrumAlloc(size_t size) {
#if MEMHOST_BLOCK_CACHE
  if (size <= kMaxCachedRequest) {
    BlockCache& cache = t_cache;
    const size_t c = (size + kGranule - 1 + kSlack) / kGranule;
    void* block = cache.heads[c];
    if (block != nullptr) {
      cache.heads[c] = *static_cast<void**>(block);
      cache.counts[c]--;
      return block;
    }
  }
#endif
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) OutOfMemory(size);
  return block;
}

MEMHOST_API void KestrumFree(void* block) {
#if MEMHOST_BLOCK_CACHE
  if (block == nullptr) return;
  const size_t c = (malloc_usable_size(block) + kSlack) / kGranule;
  BlockCache& cache = t_cache;
  if (c - 1 < kClasses && cache.counts[c] < kPerClass &&
      (cache.state == kOpen || Open(cache))) {
    *static_cast<void**>(block) = cache.heads[c];
    cache.heads[c] = block;
    cache.counts[c]++;
    return;
  }
#endif
  std::free(block);
}
