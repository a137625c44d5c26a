// Process-wide object ids: a 29-bit counter handed out in small per-thread
// batches, so that threads drawing ids do not meet on one cache line, and a
// queue of ids given back that is drawn from only once the counter is spent.
#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "siblings/memhost/memhost.h"

namespace {

// Ids a thread takes from the counter at once. Small, so that ids stay dense
// and a thread that exits wastes few of them.
constexpr uint32_t kBatch = 256;

// The next id never handed out; above MEMHOST_MAX_HANDLE once spent.
std::atomic<uint32_t> g_next{1};

// Ids given back, oldest first. Guarded by g_freedLock.
std::mutex g_freedLock;
std::deque<uint32_t>* g_freed = nullptr;  // guarded by g_freedLock
std::deque<uint32_t>& Freed() {
  if (g_freed == nullptr) g_freed = new std::deque<uint32_t>();  // outlives every thread
  return *g_freed;
}

// At an unload of this library (not at exit, when other threads may still
// give ids back) the queue goes with it. The exit is told apart by a handler
// registered at load, which exit() runs before this library's destructors
// and an unload only after them.
bool g_processExiting = false;
void NoteProcessExit() { __atomic_store_n(&g_processExiting, true, __ATOMIC_RELEASE); }
__attribute__((constructor)) void WatchProcessExit() { std::atexit(&NoteProcessExit); }
__attribute__((destructor)) void FreeQueueAtUnload() {
  if (__atomic_load_n(&g_processExiting, __ATOMIC_ACQUIRE)) return;
  std::lock_guard<std::mutex> hold(g_freedLock);
  delete g_freed;
  g_freed = nullptr;
}

// The calling thread's unused part of its last batch: [next, end).
struct Batch {
  uint32_t next = 0;
  uint32_t end = 0;
};
// Thread-local so that most ids take no lock.
thread_local Batch t_batch;

// 0 when every id is live.
uint32_t TakeFreed() {
  std::lock_guard<std::mutex> hold(g_freedLock);
  auto& freed = Freed();
  if (freed.empty()) return 0;
  uint32_t id = freed.front();
  freed.pop_front();
  return id;
}

uint32_t TakeOne() {
  Batch& batch = t_batch;
  if (batch.next != batch.end) return batch.next++;
  uint32_t first = g_next.load(std::memory_order_relaxed);
  while (first <= MEMHOST_MAX_HANDLE) {
    uint32_t last = first + kBatch > MEMHOST_MAX_HANDLE + 1 ? MEMHOST_MAX_HANDLE + 1 : first + kBatch;
    if (g_next.compare_exchange_weak(first, last, std::memory_order_relaxed)) {
      batch.next = first + 1;
      batch.end = last;
      return first;
    }
  }
  return TakeFreed();
}

}  // namespace

MEMHOST_API uint32_t KestrumAllocHandles(uint32_t* out, uint32_t count) {
  if (out == nullptr || count == 0) return 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t id = TakeOne();
    if (id == 0) return i;  // every id is live: the caller reports it
    out[i] = id;
  }
  return count;
}

MEMHOST_API void KestrumFreeHandles(const uint32_t* ids, uint32_t count) {
  if (ids == nullptr || count == 0) return;
  uint32_t handedOut = g_next.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> hold(g_freedLock);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t id = ids[i];
    // An id at or above the counter was never handed out (batches are taken
    // from the counter before their ids are given).
    if (id == 0 || id > MEMHOST_MAX_HANDLE || id >= handedOut) continue;
    Freed().push_back(id);
  }
}
