// Fixed-size records of the collector, carved from slabs that are never
// returned to the system, so that a stale handle still names readable memory
// and the collection can walk every record without a lock. Free records are
// kept per thread, so that binding and releasing members takes no shared
// lock in the steady state. Each slab starts with a map of one byte per
// record, set while the record is handed out, so that the collection reads
// the records in use only: its cost follows the live records, not the most
// the process ever had.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "win32/valgrind_annotations.h"

namespace reflink {

// Record must have a `Record* nextFree` field and be value-initialisable.
// One pool per record type for the life of the process (constant-initialised
// globals, never destroyed). Thread-safe: any thread.
template <class Record>
class RecordPool {
 public:
  // A slab is 64 KiB aligned to its size, so a record finds its slab's map
  // from its own address. The map takes the room of the first records.
  static constexpr size_t kSlabBytes = 65536;
  static constexpr size_t kSlots = kSlabBytes / sizeof(Record);
  static constexpr size_t kMapSlots = (kSlots + sizeof(Record) - 1) / sizeof(Record);
  static constexpr size_t kSlabRecords = kSlots - kMapSlots;
  static constexpr size_t kMaxSlabs = 16384;  // 16M records of each type
  static_assert(kSlabBytes % sizeof(Record) == 0 && kSlots % 4 == 0 && kMapSlots >= 4);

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
    MarkUse(record, 1);
    return record;
  }

  void Free(Record* record) {
    MarkUse(record, 0);
    Cache& cache = LocalCache();
    record->nextFree = cache.head;
    cache.head = record;
    if (++cache.count > kCacheHigh) Spill(cache, kCacheHigh / 2);
  }

  // The library's unload (not exit): gives the calling thread's cached
  // records back, ends the thread key (its destructor is code of this
  // library), and frees every slab when no record is out any more; a slab
  // in use by another thread's cache or a live object is kept. No other
  // thread may use the pool during or after the call.
  void ReleaseAtUnload() {
    Cache& cache = LocalCache();
    Spill(cache, 0);
    cache.registered = false;
    if (keyMade_) {
      pthread_key_delete(key_);
      keyMade_ = false;
    }
    std::lock_guard<std::mutex> hold(lock_);
    const size_t slabs = slabCount_.load(std::memory_order_relaxed);
    for (size_t s = 0; s < slabs; ++s) {
      const auto* words = reinterpret_cast<const uint32_t*>(slabs_[s].load(std::memory_order_relaxed));
      if (__atomic_load_n(&words[kOutstandingWord], __ATOMIC_RELAXED) != 0) return;
    }
    for (size_t s = 0; s < slabs; ++s) {
      std::free(slabs_[s].exchange(nullptr, std::memory_order_relaxed));
    }
    free_ = nullptr;
    slabCount_.store(0, std::memory_order_release);
  }

  // Calls visit(record) for every record handed out and not yet given
  // back, and may call it for a record just handed out or given back (the
  // caller checks the record's own fields as they are at that moment). A
  // record handed out while the walk runs may be missed.
  template <class Visit>
  void ForEach(Visit visit) {
    size_t slabs = slabCount_.load(std::memory_order_acquire);
    for (size_t s = 0; s < slabs; ++s) {
      char* slab = slabs_[s].load(std::memory_order_acquire);
      const auto* words = reinterpret_cast<const uint32_t*>(slab);
      if (__atomic_load_n(&words[kOutstandingWord], __ATOMIC_RELAXED) == 0) continue;
      // Four records a word; the map's own slots read as unused.
      for (size_t w = kMapSlots / 4; w < kSlots / 4; ++w) {
        if (__atomic_load_n(&words[w], __ATOMIC_RELAXED) == 0) continue;
        for (size_t i = w * 4; i < w * 4 + 4; ++i) {
          if (__atomic_load_n(reinterpret_cast<const uint8_t*>(slab) + i, __ATOMIC_RELAXED) != 0) {
            visit(reinterpret_cast<Record*>(slab) + i);
          }
        }
      }
    }
  }

 private:
  static constexpr unsigned kCacheHigh = 128;
  static constexpr unsigned kRefill = 64;

  // The first word of a slab (in the map bytes of the map's own slots):
  // how many of its records are out of the shared free list, in threads'
  // caches or in use. Changed under lock_; a slab at 0 has none in use.
  static constexpr size_t kOutstandingWord = 0;
  static void CountOut(Record* record, int32_t change) {
    auto* word = reinterpret_cast<uint32_t*>(reinterpret_cast<uintptr_t>(record) & ~(kSlabBytes - 1));
    __atomic_store_n(word, __atomic_load_n(word, __ATOMIC_RELAXED) + change, __ATOMIC_RELAXED);
  }

  struct Cache {
    Record* head;
    unsigned count;
    bool registered;
  };

  Cache& LocalCache() {
    static thread_local Cache cache = {nullptr, 0, false};
    if (!cache.registered) {
      cache.registered = true;
      pthread_setspecific(Key(), &cache);
    }
    return cache;
  }

  // A thread's free records go back to the pool when it exits.
  pthread_key_t Key() {
    std::call_once(keyOnce_, [this] {
      keyMade_ = pthread_key_create(&key_, [](void* value) {
        auto* cache = static_cast<Cache*>(value);
        Instance()->Spill(*cache, 0);
        cache->registered = false;
      }) == 0;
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
      CountOut(record, 1);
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
      CountOut(record, -1);
    }
  }

  // The record's byte in its slab's map; written by the thread that holds
  // the record (a plain store), read by the collection.
  static void MarkUse(Record* record, uint8_t used) {
    const auto address = reinterpret_cast<uintptr_t>(record);
    auto* map = reinterpret_cast<uint8_t*>(address & ~(kSlabBytes - 1));
    __atomic_store_n(map + (address & (kSlabBytes - 1)) / sizeof(Record), used, __ATOMIC_RELAXED);
  }

  // Called with lock_ held.
  void AddSlab() {
    size_t index = slabCount_.load(std::memory_order_relaxed);
    void* memory = index < kMaxSlabs ? std::aligned_alloc(kSlabBytes, kSlabBytes) : nullptr;
    if (memory == nullptr) {
      std::fprintf(stderr, "reflink: out of memory for collector records\n");
      std::abort();
    }
    auto* slab = static_cast<char*>(memory);
    std::memset(slab, 0, kMapSlots * sizeof(Record));
    // The map (the use bytes and the outstanding count) is read and written
    // only by relaxed atomics; the collection reads it while holders write.
    KESTHUB_ATOMIC_WORD(reinterpret_cast<uint8_t(*)[kMapSlots * sizeof(Record)]>(slab));
    Record* records = new (slab + kMapSlots * sizeof(Record)) Record[kSlabRecords]();
    for (size_t i = kSlabRecords; i-- > 0;) {
      records[i].nextFree = free_;
      free_ = &records[i];
    }
    slabs_[index].store(slab, std::memory_order_release);
    slabCount_.store(index + 1, std::memory_order_release);
  }

  static RecordPool* Instance();

  std::mutex lock_;
  Record* free_ = nullptr;  // guarded by lock_
  std::atomic<size_t> slabCount_{0};
  std::atomic<char*> slabs_[kMaxSlabs] = {};
  std::once_flag keyOnce_;
  pthread_key_t key_ = 0;
  bool keyMade_ = false;
};

}  // namespace reflink
