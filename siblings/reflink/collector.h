// The collector's records and the state shared by its parts: the object and
// member records behind the handles, the weak-member lists, and the helpers
// the entry points and the collection both use. Internal to libreflink.
#pragma once

#include <atomic>
#include <cstdint>

#include "siblings/reflink/reflink.h"
#include "siblings/reflink/record_pool.h"
#include "siblings/reflink/spin_lock.h"

static_assert(sizeof(void*) == 4, "collector handles are record addresses: a 32-bit build");

namespace reflink {

constexpr uint32_t kTagFree = 0;
constexpr uint32_t kTagObject = 0x4f626a52;  // "RjbO"
constexpr uint32_t kTagMember = 0x4d656d52;  // "RmeM"
constexpr uint32_t kTagLink = 0x4c6e6b52;
constexpr uint32_t kTagEvent = 0x45766e52;

enum class ObjectState : uint32_t {
  kLive,       // registered and counted
  kReleased,   // its count reached 0 and the collector consented; deleted or pooled
  kCondemned,  // part of a cycle the running collection is breaking
};

struct MemberRecord;

// One registered object. Its lock guards state and weakIn; count and object
// are fixed while the record carries kTagObject. scanPass and scanIndex are
// touched by the collecting thread only.
struct alignas(64) ObjectRecord {
  SpinLock lock;
  std::atomic<uint32_t> tag{kTagFree};
  std::atomic<uint32_t> generation{0};
  ObjectState state = ObjectState::kLive;
  std::atomic<uint32_t>* count = nullptr;
  void* object = nullptr;
  MemberRecord* weakIn = nullptr;  // weak members targeting this object
  std::atomic<int32_t> pins{0};    // links with a nonzero key
  uint32_t scanPass = 0;
  uint32_t scanIndex = 0;
  ObjectRecord* nextFree = nullptr;
};

// One member. Its lock serialises the callback's operations on the cell and
// guards target; weakPrev/weakNext are guarded by the target's lock too. The
// fields the collection reads without the lock are atomics.
struct alignas(64) MemberRecord {
  SpinLock lock;
  std::atomic<uint32_t> tag{kTagFree};
  std::atomic<uint32_t> generation{0};
  std::atomic<uint32_t> kind{0};
  void* cell = nullptr;
  GCMemberCallback callback = nullptr;
  std::atomic<ObjectRecord*> owner{nullptr};
  std::atomic<uint32_t> ownerGeneration{0};
  std::atomic<ObjectRecord*> target{nullptr};
  std::atomic<uint32_t> targetGeneration{0};
  MemberRecord* weakPrev = nullptr;
  MemberRecord* weakNext = nullptr;
  MemberRecord* nextFree = nullptr;
};

RecordPool<ObjectRecord>& Objects();
RecordPool<MemberRecord>& Members();

inline ObjectRecord* ObjectFromHandle(GCHandle handle) {
  auto* record = reinterpret_cast<ObjectRecord*>(static_cast<uintptr_t>(handle));
  if (record == nullptr || record->tag.load(std::memory_order_acquire) != kTagObject) return nullptr;
  return record;
}

inline MemberRecord* MemberFromHandle(GCHandle handle) {
  return reinterpret_cast<MemberRecord*>(static_cast<uintptr_t>(handle));
}

inline GCHandle HandleOf(const void* record) {
  return static_cast<GCHandle>(reinterpret_cast<uintptr_t>(record));
}

// Counted kinds whose references the collection subtracts.
inline bool IsCollectible(uint32_t kind) {
  return kind == GC_KIND_INTERFACE || kind == GC_KIND_STRONG || kind == GC_KIND_COUNTED ||
         kind == GC_KIND_EXPORT_SET;
}

// Links a weak member into / out of its target's list. Called with the
// member's lock held; take the target's lock. HookWeak answers false, and
// links nothing, when the target's destructor has begun.
bool HookWeak(MemberRecord* member, ObjectRecord* target);
void UnhookWeak(MemberRecord* member, ObjectRecord* target);

// Clears every weak member targeting `object` through its store operation,
// waiting for a resolve of such a member in progress. Called with no record
// lock held.
void ClearWeakMembers(ObjectRecord* object);

// The member a collector event is tied to is still bound.
bool MemberIsBound(GCHandle member, uint32_t generation);

// Raises the collection events; called at the end of GCCleanup.
void RaiseEvents();
// The library's unload (object_graph.cpp): each file gives back what it
// made for the life of the process, when nothing uses it any more.
void ReleaseScratchAtUnload();
void ReleaseEventsAtUnload();

}  // namespace reflink
