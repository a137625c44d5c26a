// Fixed-size records of the collector, carved from slabs that are never
// returned to the system, so that a stale handle still names readable memory
// and the collection can walk every record without a lock. Free records are
// kept per thread, so that binding and releasing members takes no shared
// lock in the steady state.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

namespace reflink {

// Record must have a `Record* nextFree` field and be value-initialisable.
// One pool per record type for the life of the process (constant-initialised
// globals, never destroyed). Thread-safe: any thread.
template <class Record>
class RecordPool {
 public:
  static constexpr size_t kSlabRecords = 1024;
  static constexpr size_t kMaxSlabs = 16384;  // 16M records of each type

  constexpr RecordPool() = default;
  RecordPool(const RecordPool&) = delete;
  RecordPool& operator=(const RecordPool&) = delete;

  Record* Allocate() {
    Cache& cache = LocalCache();
    if (cache.head == nullptr) Refill(cache);
    Record* record = cache.head;
    cache.head = record->nextFree;
    --cache.count;
    record->nextFree = nullptr;
    return record;
  }

  void Free(Record* record) {
    Cache& cache = LocalCache();
    record->nextFree = cache.head;
    cache.head = record;
    if (++cache.count > kCacheHigh) Spill(cache, kCacheHigh / 2);
  }

  // Calls visit(record) for every record ever carved, free or in use. The
  // caller reads a record's fields as they are at that moment.
  template <class Visit>
  void ForEach(Visit visit) {
    size_t slabs = slabCount_.load(std::memory_order_acquire);
    for (size_t s = 0; s < slabs; ++s) {
      Record* slab = slabs_[s].load(std::memory_order_acquire);
      for (size_t i = 0; i < kSlabRecords; ++i) visit(&slab[i]);
    }
  }

 private:
  static constexpr unsigned kCacheHigh = 128;
  static constexpr unsigned kRefill = 64;

  struct Cache {
    Record* head;
    unsigned count;
    bool registered;
  };

  Cache& LocalCache() {
    static thread_local Cache cache __attribute__((tls_model("initial-exec"))) = {nullptr, 0, false};
    if (!cache.registered) {
      cache.registered = true;
      pthread_setspecific(Key(), &cache);
    }
    return cache;
  }

  // A thread's free records go back to the pool when it exits.
  pthread_key_t Key() {
    std::call_once(keyOnce_, [this] {
      pthread_key_create(&key_, [](void* value) {
        auto* cache = static_cast<Cache*>(value);
        Instance()->Spill(*cache, 0);
        cache->registered = false;
      });
    });
    return key_;
  }

  void Refill(Cache& cache) {
    std::lock_guard<std::mutex> hold(lock_);
    if (free_ == nullptr) AddSlab();
    for (unsigned i = 0; i < kRefill && free_ != nullptr; ++i) {
      Record* record = free_;
      free_ = record->nextFree;
      record->nextFree = cache.head;
      cache.head = record;
      ++cache.count;
    }
  }

  void Spill(Cache& cache, unsigned keep) {
    std::lock_guard<std::mutex> hold(lock_);
    while (cache.count > keep) {
      Record* record = cache.head;
      cache.head = record->nextFree;
      --cache.count;
      record->nextFree = free_;
      free_ = record;
    }
  }

  // Called with lock_ held.
  void AddSlab() {
    size_t index = slabCount_.load(std::memory_order_relaxed);
    void* memory = index < kMaxSlabs ? std::aligned_alloc(64, sizeof(Record) * kSlabRecords) : nullptr;
    if (memory == nullptr) {
      std::fprintf(stderr, "reflink: out of memory for collector records\n");
      std::abort();
    }
    Record* slab = new (memory) Record[kSlabRecords]();
    for (size_t i = kSlabRecords; i-- > 0;) {
      slab[i].nextFree = free_;
      free_ = &slab[i];
    }
    slabs_[index].store(slab, std::memory_order_release);
    slabCount_.store(index + 1, std::memory_order_release);
  }

  static RecordPool* Instance();

  std::mutex lock_;
  Record* free_ = nullptr;  // guarded by lock_
  std::atomic<size_t> slabCount_{0};
  std::atomic<Record*> slabs_[kMaxSlabs] = {};
  std::once_flag keyOnce_;
  pthread_key_t key_ = 0;
};

}  // namespace reflink
