// Each thread keeps its values in a table of its own. Only its own thread
// changes the table's shape (adds slots), so that thread reads its values
// without a lock; every change of a value, by its thread or by
// DeleteThreadObject from another, is made under the table's lock. The list
// of tables is walked only by DeleteThreadObject and thread exit.
#include "siblings/thrstore/thrstore.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

struct Value {
  void* value = nullptr;
  ThreadObjectCleanup cleanup = nullptr;
};

// A value as the table keeps it: the pointer readable without the lock.
struct Slot {
  std::atomic<void*> value{nullptr};
  ThreadObjectCleanup cleanup = nullptr;  // guarded by the table's lock

  Slot() = default;
  Slot(const Slot& other) : value(other.value.load(std::memory_order_relaxed)), cleanup(other.cleanup) {}
  // Called with the table's lock held.
  Value Exchange(Value next) {
    Value previous{value.exchange(next.value, std::memory_order_acq_rel), cleanup};
    cleanup = next.cleanup;
    return previous;
  }
};

// Ids below this are kept in a vector indexed by id, the rest in a map.
constexpr uint32_t kDenseIds = 1024;
// Rounds of cleanups at thread exit; a cleanup may set new values.
constexpr int kExitRounds = 4;

// One thread's values. Listed by the registry while the thread runs; freed
// at the thread's exit. Its lock guards the values' changes; the shape of
// dense and sparse changes only on the owning thread, under the lock.
struct ThreadTable {
  std::mutex lock;
  std::vector<Slot> dense;
  std::unordered_map<uint32_t, Slot> sparse;

  Slot* Find(uint32_t id) {
    if (id < kDenseIds) return id < dense.size() ? &dense[id] : nullptr;
    auto found = sparse.find(id);
    return found == sparse.end() ? nullptr : &found->second;
  }
  Slot& At(uint32_t id) {
    if (id >= kDenseIds) return sparse[id];
    if (id >= dense.size()) dense.resize(id + 1);
    return dense[id];
  }
  // Takes every value out, for cleanup outside the lock.
  std::vector<Value> TakeAll() {
    std::vector<Value> taken;
    for (Slot& slot : dense) {
      Value value = slot.Exchange(Value{});
      if (value.value != nullptr) taken.push_back(value);
    }
    for (auto& [id, slot] : sparse) {
      Value value = slot.Exchange(Value{});
      if (value.value != nullptr) taken.push_back(value);
    }
    sparse.clear();
    return taken;
  }
};

std::atomic<uint32_t> g_nextId{1};

// Every live thread's table. Never destroyed: threads may exit after the
// process's static destructors ran.
struct Registry {
  std::mutex lock;
  std::vector<ThreadTable*> tables;
  pthread_key_t key;
};
Registry& TheRegistry();

thread_local ThreadTable* t_table = nullptr;

void RunCleanups(const std::vector<Value>& values) {
  for (const Value& value : values) {
    if (value.cleanup != nullptr) value.cleanup(value.value);
  }
}

void OnThreadExit(void* data) {
  auto* table = static_cast<ThreadTable*>(data);
  Registry& registry = TheRegistry();
  for (int round = 0; round < kExitRounds; ++round) {
    std::vector<Value> values;
    {
      std::lock_guard<std::mutex> hold(table->lock);
      values = table->TakeAll();
    }
    if (values.empty()) break;
    RunCleanups(values);
  }
  {
    std::lock_guard<std::mutex> hold(registry.lock);
    auto& tables = registry.tables;
    for (size_t i = 0; i < tables.size(); ++i) {
      if (tables[i] == table) {
        tables[i] = tables.back();
        tables.pop_back();
        break;
      }
    }
  }
  // A cleanup that set a value after the last round leaves it undisposed:
  // its thread is gone.
  t_table = nullptr;
  delete table;
}

Registry& TheRegistry() {
  static Registry* registry = [] {
    auto* made = new Registry();
    pthread_key_create(&made->key, &OnThreadExit);
    return made;
  }();
  return *registry;
}

ThreadTable* CallingThreadTable(bool create) {
  if (t_table != nullptr || !create) return t_table;
  auto* table = new (std::nothrow) ThreadTable();
  if (table == nullptr) return nullptr;
  Registry& registry = TheRegistry();
  {
    std::lock_guard<std::mutex> hold(registry.lock);
    registry.tables.push_back(table);
  }
  pthread_setspecific(registry.key, table);
  t_table = table;
  return table;
}

bool IsHandedOut(uint32_t id) { return id != 0 && id < g_nextId.load(std::memory_order_relaxed); }

}  // namespace

THRSTORE_API uint32_t GetNextId(void) { return g_nextId.fetch_add(1, std::memory_order_relaxed); }

THRSTORE_API int AddThreadObject(uint32_t id, void* value, ThreadObjectCleanup cleanup) {
  if (!IsHandedOut(id)) return 0;
  ThreadTable* table = CallingThreadTable(true);
  if (table == nullptr) return 0;
  Value previous;
  try {
    std::lock_guard<std::mutex> hold(table->lock);
    previous = table->At(id).Exchange(Value{value, cleanup});
  } catch (const std::bad_alloc&) {
    return 0;
  }
  if (previous.value != nullptr && previous.value != value && previous.cleanup != nullptr) {
    previous.cleanup(previous.value);
  }
  return 1;
}

THRSTORE_API void* FindThreadObject(uint32_t id) {
  ThreadTable* table = CallingThreadTable(false);
  if (table == nullptr) return nullptr;
  Slot* slot = table->Find(id);  // no lock: only this thread changes the shape
  return slot != nullptr ? slot->value.load(std::memory_order_acquire) : nullptr;
}

THRSTORE_API int DeleteThreadObject(uint32_t id) {
  if (!IsHandedOut(id)) return 0;
  std::vector<Value> values;
  Registry& registry = TheRegistry();
  {
    std::lock_guard<std::mutex> hold(registry.lock);
    for (ThreadTable* table : registry.tables) {
      std::lock_guard<std::mutex> holdTable(table->lock);
      Slot* slot = table->Find(id);
      if (slot == nullptr) continue;
      Value value = slot->Exchange(Value{});
      if (value.value != nullptr) values.push_back(value);
    }
  }
  RunCleanups(values);
  return values.empty() ? 0 : 1;
}
