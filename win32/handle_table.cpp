#include "win32/handle_table.h"

#include <sched.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <new>

#include "win32/error.h"

namespace Win32Kernel {
namespace {

// Slot state word: generation (12 bits) | open (1 bit) | pins (19 bits).
// A pin is held only for the few instructions in which a lookup takes its
// own reference, so that Remove never drops an object a lookup is reading.
constexpr uint32_t kGenerationShift = 20;
constexpr uint32_t kGenerationMask = 0xFFFu;
constexpr uint32_t kOpenBit = 1u << 19;
constexpr uint32_t kPinMask = kOpenBit - 1;

constexpr uint32_t kChunkSlots = 1024;
constexpr uint32_t kChunkCount = (kMaxHandles + kChunkSlots) / kChunkSlots;
// Closed slots are reused only once this many wait, so that a stale handle
// value stays dead for a long while.
constexpr size_t kFreeSlotsBeforeReuse = 1024;

struct Slot {
  std::atomic<uint32_t> state{0};
  KernelObject* object = nullptr;
};

// The table. Lookups read it without a lock; Insert and Remove's bookkeeping
// take `lock`. Chunks are never freed: the table lives as long as the process.
class HandleTable {
 public:
  HANDLE Insert(KernelObject* object) {
    std::lock_guard<std::mutex> guard(lock_);
    uint32_t index;
    if (!free_.empty() && (free_.size() >= kFreeSlotsBeforeReuse || fresh_ == kMaxHandles)) {
      index = free_.front();
      free_.pop_front();
    } else if (fresh_ < kMaxHandles) {
      index = fresh_;
      Slot* chunk = chunks_[index / kChunkSlots].load(std::memory_order_relaxed);
      if (chunk == nullptr) {
        chunk = new (std::nothrow) Slot[kChunkSlots];
        if (chunk == nullptr) return nullptr;
        KESTHUB_HAPPENS_BEFORE(&chunks_[index / kChunkSlots]);
        chunks_[index / kChunkSlots].store(chunk, std::memory_order_release);
      }
      ++fresh_;
    } else {
      return nullptr;
    }
    Slot& slot = SlotAt(index);
    slot.object = object;
    const uint32_t generation = slot.state.load(std::memory_order_relaxed) >> kGenerationShift;
    KESTHUB_HAPPENS_BEFORE(&slot);
    slot.state.store((generation << kGenerationShift) | kOpenBit, std::memory_order_release);
    return reinterpret_cast<HANDLE>(
        static_cast<uintptr_t>((generation << kGenerationShift) | ((index + 1) << 2)));
  }

  KernelObject* LookUp(HANDLE handle) {
    Slot* slot = Find(handle);
    if (slot == nullptr) return nullptr;
    const uint32_t generation = Generation(handle);
    uint32_t state = slot->state.load(std::memory_order_acquire);
    for (;;) {
      if ((state >> kGenerationShift) != generation || (state & kOpenBit) == 0) return nullptr;
      if ((state & kPinMask) == kPinMask) {
        sched_yield();
        state = slot->state.load(std::memory_order_acquire);
        continue;
      }
      if (slot->state.compare_exchange_weak(state, state + 1, std::memory_order_acquire)) break;
    }
    KESTHUB_HAPPENS_AFTER(slot);
    KernelObject* object = slot->object;
    object->AddRef();
    KESTHUB_HAPPENS_BEFORE(slot);
    slot->state.fetch_sub(1, std::memory_order_release);
    return object;
  }

  bool Remove(HANDLE handle) {
    Slot* slot = Find(handle);
    if (slot == nullptr) return false;
    const uint32_t generation = Generation(handle);
    uint32_t state = slot->state.load(std::memory_order_acquire);
    for (;;) {
      if ((state >> kGenerationShift) != generation || (state & kOpenBit) == 0) return false;
      if (slot->state.compare_exchange_weak(state, state & ~kOpenBit,
                                            std::memory_order_acq_rel)) {
        break;
      }
    }
    // Only this thread can reach the slot now, but lookups that pinned it
    // before the open bit went may still be taking their reference.
    while ((slot->state.load(std::memory_order_acquire) & kPinMask) != 0) sched_yield();
    KESTHUB_HAPPENS_AFTER(slot);
    KernelObject* object = slot->object;
    slot->object = nullptr;
    {
      std::lock_guard<std::mutex> guard(lock_);
      slot->state.store(((generation + 1) & kGenerationMask) << kGenerationShift,
                        std::memory_order_release);
      try {
        free_.push_back(Index(handle));
      } catch (const std::bad_alloc&) {
        // Out of memory: the slot is simply never reused.
      }
    }
    object->Release();
    return true;
  }

 private:
  static uint32_t Value(HANDLE handle) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
  }
  static uint32_t Generation(HANDLE handle) { return Value(handle) >> kGenerationShift; }
  static uint32_t Index(HANDLE handle) { return ((Value(handle) >> 2) & kMaxHandles) - 1; }

  Slot& SlotAt(uint32_t index) {
    return chunks_[index / kChunkSlots].load(std::memory_order_acquire)[index % kChunkSlots];
  }

  // The slot a well-formed handle value names, or null.
  Slot* Find(HANDLE handle) {
    const uint32_t value = Value(handle);
    if ((value & 3u) != 0 || ((value >> 2) & kMaxHandles) == 0) return nullptr;
    const uint32_t index = Index(handle);
    Slot* chunk = chunks_[index / kChunkSlots].load(std::memory_order_acquire);
    if (chunk == nullptr) return nullptr;
    KESTHUB_HAPPENS_AFTER(&chunks_[index / kChunkSlots]);
    return &chunk[index % kChunkSlots];
  }

  std::mutex lock_;
  std::atomic<Slot*> chunks_[kChunkCount] = {};
  uint32_t fresh_ = 0;  // slots below it have been used at least once
  std::deque<uint32_t> free_;
};

// Never destroyed: handles may be used by other modules' exit code.
HandleTable& Table() {
  static HandleTable* table = new HandleTable;
  return *table;
}

}  // namespace

HANDLE InsertHandle(ObjectRef<KernelObject> object) {
  KernelObject* raw = object.Detach();
  HANDLE handle = Table().Insert(raw);
  if (handle == nullptr) {
    raw->Release();
    SetLastError(ERROR_NO_SYSTEM_RESOURCES);
  }
  return handle;
}

ObjectRef<KernelObject> LookUpHandle(HANDLE handle) {
  return ObjectRef<KernelObject>::Adopt(Table().LookUp(handle));
}

bool RemoveHandle(HANDLE handle) { return Table().Remove(handle); }

}  // namespace Win32Kernel
