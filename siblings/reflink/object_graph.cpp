// The entry points that build and change the reference graph: objects,
// members and links, and the collector's memory. None of them takes a lock
// shared by the whole process on its steady path.
#include <cstdlib>
#include <mutex>

#include "siblings/reflink/collector.h"

namespace reflink {

namespace {

constinit RecordPool<ObjectRecord> g_objects;
constinit RecordPool<MemberRecord> g_members;

// Attachments of the process's modules; the collector itself lives on.
std::atomic<uint32_t> g_attached{0};
// The collector handle: the address of a word of this library.
constinit uint32_t g_collector = 0;

// A link record: the owner it roots and its key. Links are few and not hot:
// plain heap records.
struct LinkRecord {
  uint32_t tag = kTagLink;
  uint32_t key = 0;  // guarded by g_linkLock
  ObjectRecord* owner = nullptr;
  uint32_t ownerGeneration = 0;
  GCHandle member = 0;
};
std::mutex g_linkLock;

LinkRecord* LinkFromHandle(GCHandle handle) {
  auto* link = reinterpret_cast<LinkRecord*>(static_cast<uintptr_t>(handle));
  return link != nullptr && link->tag == kTagLink ? link : nullptr;
}

// Adds delta to the pins of the link's owner when the owner is still the
// object the link was made for. Called with g_linkLock held.
void Pin(LinkRecord* link, int32_t delta) {
  ObjectRecord* owner = link->owner;
  if (owner == nullptr) return;
  SpinHold hold(owner->lock);
  if (owner->tag.load(std::memory_order_relaxed) == kTagObject &&
      owner->generation.load(std::memory_order_relaxed) == link->ownerGeneration) {
    owner->pins.fetch_add(delta, std::memory_order_relaxed);
  }
}

void* AllocateBlock(uint32_t size) { return std::malloc(size == 0 ? 1 : size); }

// When this library is unloaded before the process exits, the collector's
// memory goes with it: a host that loads and unloads the object manager
// would otherwise keep its record slabs. At exit other threads may still use
// them, so nothing is freed; the exit is told apart by a handler registered
// at load, which exit() runs before this library's destructors and an
// unload only after them.
bool g_processExiting = false;
void NoteProcessExit() { __atomic_store_n(&g_processExiting, true, __ATOMIC_RELEASE); }
__attribute__((constructor)) void WatchProcessExit() { std::atexit(&NoteProcessExit); }
void ReleasePoolsAtUnload();
__attribute__((destructor)) void ReleaseAtUnload() {
  if (__atomic_load_n(&g_processExiting, __ATOMIC_ACQUIRE)) return;
  ReleasePoolsAtUnload();
  ReleaseScratchAtUnload();
  ReleaseEventsAtUnload();
}

}  // namespace

template <>
RecordPool<ObjectRecord>* RecordPool<ObjectRecord>::Instance() { return &g_objects; }
template <>
RecordPool<MemberRecord>* RecordPool<MemberRecord>::Instance() { return &g_members; }
RecordPool<ObjectRecord>& Objects() { return g_objects; }
RecordPool<MemberRecord>& Members() { return g_members; }

namespace {
void ReleasePoolsAtUnload() {
  g_objects.ReleaseAtUnload();
  g_members.ReleaseAtUnload();
}
}  // namespace

bool HookWeak(MemberRecord* member, ObjectRecord* target) {
  SpinHold hold(target->lock);
  // An object whose destructor has begun takes no new weak members.
  if (target->tag.load(std::memory_order_relaxed) != kTagObject) return false;
  member->weakPrev = nullptr;
  member->weakNext = target->weakIn;
  if (target->weakIn != nullptr) target->weakIn->weakPrev = member;
  target->weakIn = member;
  return true;
}

void UnhookWeak(MemberRecord* member, ObjectRecord* target) {
  SpinHold hold(target->lock);
  if (member->weakPrev != nullptr) {
    member->weakPrev->weakNext = member->weakNext;
  } else if (target->weakIn == member) {
    target->weakIn = member->weakNext;
  }
  if (member->weakNext != nullptr) member->weakNext->weakPrev = member->weakPrev;
  member->weakPrev = member->weakNext = nullptr;
}

void ClearWeakMembers(ObjectRecord* object) {
  for (;;) {
    MemberRecord* weak;
    {
      SpinHold hold(object->lock);
      weak = object->weakIn;
    }
    if (weak == nullptr) return;
    // A resolve of this member in progress holds its lock and may be reading
    // the object's count: wait for it, then clear the owner's pointer.
    SpinHold hold(weak->lock);
    if (weak->tag.load(std::memory_order_relaxed) == kTagMember &&
        weak->target.load(std::memory_order_relaxed) == object) {
      weak->callback(weak->cell, GC_OP_STORE, nullptr);
      UnhookWeak(weak, object);
      weak->target.store(nullptr, std::memory_order_relaxed);
    }
  }
}

bool MemberIsBound(GCHandle handle, uint32_t generation) {
  MemberRecord* member = MemberFromHandle(handle);
  return member != nullptr && member->tag.load(std::memory_order_acquire) == kTagMember &&
         member->generation.load(std::memory_order_relaxed) == generation;
}

}  // namespace reflink

using namespace reflink;

REFLINK_API GCHandle GCAttach(uint32_t) {
  g_attached.fetch_add(1, std::memory_order_relaxed);
  return HandleOf(&g_collector);
}

REFLINK_API void GCDetach(GCHandle collector) {
  if (collector != HandleOf(&g_collector)) return;
  uint32_t attached = g_attached.load(std::memory_order_relaxed);
  while (attached != 0 && !g_attached.compare_exchange_weak(attached, attached - 1)) {
  }
}

REFLINK_API void* GCRefObjectAlloc(uint32_t size) { return AllocateBlock(size); }
REFLINK_API void GCRefObjectFree(void* block) { std::free(block); }
REFLINK_API void* GCMemberRefAlloc(uint32_t size) { return AllocateBlock(size); }
REFLINK_API void GCMemberRefFree(void* cell) { std::free(cell); }

REFLINK_API GCHandle GCAddObjectDebug(GCHandle, volatile uint32_t* count, void* object) {
  if (count == nullptr) return 0;
  ObjectRecord* record = Objects().Allocate();
  {
    SpinHold hold(record->lock);
    record->state = ObjectState::kLive;
    // The count is a plain aligned u32 changed only by locked operations.
    record->count = reinterpret_cast<std::atomic<uint32_t>*>(const_cast<uint32_t*>(count));
    record->object = object;
    record->weakIn = nullptr;
    record->pins.store(0, std::memory_order_relaxed);
    record->tag.store(kTagObject, std::memory_order_release);
  }
  return HandleOf(record);
}

REFLINK_API int GCReleaseObject(GCHandle handle, uint32_t flag) {
  ObjectRecord* record = ObjectFromHandle(handle);
  if (record == nullptr) return 1;
  // Most objects are never a weak member's target: then one hold of the
  // record's lock does it all, since a weak member hooks itself only under
  // that lock.
  bool cleared = false;
  if (flag == 0) {
    for (;;) {
      {
        SpinHold hold(record->lock);
        if (record->tag.load(std::memory_order_relaxed) != kTagObject) return 1;
        if (cleared || record->weakIn == nullptr) {
          record->state = ObjectState::kReleased;
          return 1;
        }
      }
      ClearWeakMembers(record);
      cleared = true;
    }
  }
  {
    SpinHold hold(record->lock);
    if (record->tag.load(std::memory_order_relaxed) != kTagObject) return 1;
    if (record->weakIn == nullptr) {
      // No weak member targets it, and none can hook itself from here.
      record->tag.store(kTagFree, std::memory_order_release);
      // Written only under the record's lock: no locked operation needed.
      record->generation.store(record->generation.load(std::memory_order_relaxed) + 1,
                               std::memory_order_relaxed);
      record->count = nullptr;
      record->object = nullptr;
      cleared = true;
    }
  }
  if (cleared) {
    Objects().Free(record);
    return 1;
  }
  ClearWeakMembers(record);
  {
    SpinHold hold(record->lock);
    if (record->tag.load(std::memory_order_relaxed) != kTagObject) return 1;
    // From here no weak member can be hooked to the object; those hooked
    // since the clearing above are cleared now, before the memory goes.
    record->tag.store(kTagFree, std::memory_order_release);
    record->generation.fetch_add(1, std::memory_order_relaxed);
  }
  ClearWeakMembers(record);
  {
    SpinHold hold(record->lock);
    record->count = nullptr;
    record->object = nullptr;
  }
  Objects().Free(record);
  return 1;
}

REFLINK_API void GCReuseObject(GCHandle handle) {
  ObjectRecord* record = ObjectFromHandle(handle);
  if (record == nullptr) return;
  SpinHold hold(record->lock);
  record->state = ObjectState::kLive;
}

REFLINK_API GCHandle GCAddMember(GCHandle, GCHandle owner, GCHandle target, uint32_t kind, void* cell,
                                 GCMemberCallback callback) {
  if (cell == nullptr || callback == nullptr) return 0;
  ObjectRecord* ownerRecord = ObjectFromHandle(owner);
  ObjectRecord* targetRecord = ObjectFromHandle(target);
  MemberRecord* member = Members().Allocate();
  SpinHold hold(member->lock);
  member->kind.store(kind, std::memory_order_relaxed);
  member->cell = cell;
  member->callback = callback;
  member->owner.store(ownerRecord, std::memory_order_relaxed);
  member->ownerGeneration.store(ownerRecord ? ownerRecord->generation.load(std::memory_order_relaxed) : 0,
                                std::memory_order_relaxed);
  member->target.store(targetRecord, std::memory_order_relaxed);
  member->targetGeneration.store(
      targetRecord ? targetRecord->generation.load(std::memory_order_relaxed) : 0, std::memory_order_relaxed);
  member->weakPrev = member->weakNext = nullptr;
  if (kind == GC_KIND_WEAK && targetRecord != nullptr && !HookWeak(member, targetRecord)) {
    member->target.store(nullptr, std::memory_order_relaxed);
  }
  member->tag.store(kTagMember, std::memory_order_release);
  return HandleOf(member);
}

REFLINK_API void GCResetMember(GCHandle handle, GCHandle target, void* argument) {
  MemberRecord* member = MemberFromHandle(handle);
  if (member == nullptr) return;
  ObjectRecord* targetRecord = ObjectFromHandle(target);
  SpinHold hold(member->lock);
  if (member->tag.load(std::memory_order_relaxed) != kTagMember) return;
  member->callback(member->cell, GC_OP_STORE, argument);
  ObjectRecord* previous = member->target.load(std::memory_order_relaxed);
  if (member->kind.load(std::memory_order_relaxed) == GC_KIND_WEAK && previous != targetRecord) {
    if (previous != nullptr) UnhookWeak(member, previous);
    if (targetRecord != nullptr && !HookWeak(member, targetRecord)) {
      // The target's destructor has begun: the member must not keep it.
      member->callback(member->cell, GC_OP_STORE, nullptr);
      targetRecord = nullptr;
    }
  }
  member->target.store(targetRecord, std::memory_order_relaxed);
  member->targetGeneration.store(
      targetRecord ? targetRecord->generation.load(std::memory_order_relaxed) : 0, std::memory_order_relaxed);
}

REFLINK_API void GCResolveMember(GCHandle handle, void* out) {
  MemberRecord* member = MemberFromHandle(handle);
  if (member == nullptr) return;
  member->lock.Lock();
  if (member->tag.load(std::memory_order_relaxed) == kTagMember) member->callback(member->cell, GC_OP_COPY, out);
  member->lock.Unlock();
}

REFLINK_API void GCReleaseMember(GCHandle handle) {
  MemberRecord* member = MemberFromHandle(handle);
  if (member == nullptr) return;
  {
    SpinHold hold(member->lock);
    if (member->tag.load(std::memory_order_relaxed) != kTagMember) return;
    ObjectRecord* target = member->target.load(std::memory_order_relaxed);
    if (member->kind.load(std::memory_order_relaxed) == GC_KIND_WEAK && target != nullptr) {
      UnhookWeak(member, target);
    }
    member->tag.store(kTagFree, std::memory_order_release);
    member->generation.store(member->generation.load(std::memory_order_relaxed) + 1,
                             std::memory_order_relaxed);
    member->target.store(nullptr, std::memory_order_relaxed);
    member->owner.store(nullptr, std::memory_order_relaxed);
    member->cell = nullptr;
  }
  Members().Free(member);
}

REFLINK_API GCHandle GCAddLink(GCHandle, uint32_t key, GCHandle owner, GCHandle member) {
  auto* link = new LinkRecord();
  link->owner = ObjectFromHandle(owner);
  link->ownerGeneration = link->owner ? link->owner->generation.load(std::memory_order_relaxed) : 0;
  link->member = member;
  std::lock_guard<std::mutex> hold(g_linkLock);
  link->key = key;
  if (key != 0) Pin(link, 1);
  return HandleOf(link);
}

REFLINK_API void GCResetLink(GCHandle handle, uint32_t key) {
  LinkRecord* link = LinkFromHandle(handle);
  if (link == nullptr) return;
  std::lock_guard<std::mutex> hold(g_linkLock);
  if ((link->key != 0) != (key != 0)) Pin(link, key != 0 ? 1 : -1);
  link->key = key;
}

REFLINK_API void GCReleaseLink(GCHandle handle) {
  LinkRecord* link = LinkFromHandle(handle);
  if (link == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(g_linkLock);
    if (link->key != 0) Pin(link, -1);
    link->tag = kTagFree;
  }
  delete link;
}
