// InterfaceRef, the counted pair {object, metaclass} through which all code
// holds interfaces; Processor::MetaClass, the base of every metaclass, with
// the process-wide metaclass list and lock; Processor::Interface, the base
// of every interface class. The casts are in interface_cast.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/ref_object.h"
#include "interfaces/interface_ids.h"
#include "win32/valgrind_annotations.h"

namespace Processor {

class MetaClass;

// The plain two words of an interface reference, owning nothing: what a
// base visitor is shown. Any thread.
struct InterfacePair {
  void* object = nullptr;
  MetaClass* metaclass = nullptr;
};
static_assert(sizeof(InterfacePair) == 8);

// An object seen through the metaclass of one interface: `object` points at
// that interface of the object (the metaclass knows its type). Owns one
// reference on the object, added and released through the metaclass. The
// empty pair {null, null} means "not supported"; only the object field is
// tested, so {null, metaclass} is empty too. One holder at a time.
class InterfaceRef {
 public:
  InterfaceRef() noexcept = default;
  // Takes over a reference the caller holds, counted through `metaclass`.
  static InterfaceRef Adopt(void* object, MetaClass* metaclass) noexcept {
    InterfaceRef ref;
    ref.object_ = object;
    ref.metaclass_ = metaclass;
    return ref;
  }
  inline InterfaceRef(const InterfaceRef& other) noexcept;
  InterfaceRef(InterfaceRef&& other) noexcept
      : object_(std::exchange(other.object_, nullptr)),
        metaclass_(std::exchange(other.metaclass_, nullptr)) {}
  InterfaceRef& operator=(InterfaceRef other) noexcept {
    std::swap(object_, other.object_);
    std::swap(metaclass_, other.metaclass_);
    return *this;
  }
  ~InterfaceRef() { Reset(); }

  void* Object() const noexcept { return object_; }
  MetaClass* Meta() const noexcept { return metaclass_; }
  InterfacePair Pair() const noexcept { return {object_, metaclass_}; }
  bool Empty() const noexcept { return object_ == nullptr; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  // The id its metaclass reports; 0 without a metaclass.
  inline uint32_t Id() const noexcept;
  // Releases the reference through the metaclass and leaves the empty pair.
  inline void Reset() noexcept;
  // Hands the reference to the caller and leaves the empty pair.
  InterfacePair Detach() noexcept {
    InterfacePair pair{object_, metaclass_};
    object_ = nullptr;
    metaclass_ = nullptr;
    return pair;
  }

  // The object that answers for this reference, with a reference added:
  // itself for the root metaclass, else what the metaclass resolves; null
  // for the empty pair.
  static ResultRef<RefObject> ToRefObject(const InterfaceRef& ref) noexcept;
  // The same object without a reference of its own: this pair's reference
  // keeps it alive, so the pointer is good only while the pair is held.
  // For internal paths that hold the pair anyway (registrations, bindings),
  // which would otherwise add and drop a count on every call.
  inline RefObject* BorrowTarget() const noexcept;

 private:
  void* object_ = nullptr;
  MetaClass* metaclass_ = nullptr;
};
static_assert(sizeof(InterfaceRef) == 8, "object, metaclass");

// The process-wide empty pair; every "not supported" answer is a copy of it.
extern const InterfaceRef kEmptyInterfaceRef;

// The callback of VisitBases: true stops the walk. Called on the walker's
// thread.
class BaseVisitor {
 public:
  virtual bool Visit(InterfacePair base) = 0;

 protected:
  ~BaseVisitor() = default;
};

// The base of every metaclass. A metaclass is a process-wide object made
// once per interface under the metaclass lock, linked at the head of the
// process-wide list by its constructor and never unlinked; it lives until
// DestroyAllMetaClasses at unload. Memory comes from the process heap.
// Every operation may be called from any thread.
class MetaClass {
 public:
  // The caller holds the metaclass lock. `id` is what GetId reports.
  explicit MetaClass(uint32_t id) noexcept;
  virtual ~MetaClass();
  MetaClass(const MetaClass&) = delete;
  MetaClass& operator=(const MetaClass&) = delete;

  virtual uint32_t GetId() const noexcept = 0;
  // The public name ("Kestrum.Enumerator"); "" for an internal interface.
  virtual const char* GetName() const noexcept { return ""; }
  // The object seen through interface `id`: the own id adds a reference;
  // other ids ask the object. Null object: the empty pair.
  virtual InterfaceRef Cast(uint32_t id, void* object) const = 0;
  // Answers only the own id (a null object gives {null, this}).
  virtual InterfaceRef CastById(uint32_t id, void* object) const = 0;
  // The object that answers queries for this reference; no reference added.
  virtual RefObject* ResolveTarget(void* object) const noexcept = 0;
  // The RefObject part of the pointer itself, never forwarded.
  virtual RefObject* GetRefObject(void* object) const noexcept = 0;
  // Walks the direct bases in declaration order, each followed by its own
  // bases; true when the visitor stopped the walk.
  virtual bool VisitBases(void* object, BaseVisitor& visitor) const = 0;
  // The base reached by VisitBases whose metaclass reports `id`, as that
  // base's pointer; null when none. No reference added.
  virtual void* FindBase(uint32_t id, void* object) const;
  virtual void AddRef(void* object) const noexcept = 0;
  virtual bool TryAddRef(void* object) const noexcept = 0;
  virtual void Release(void* object) const noexcept = 0;

  // The id GetId reports, read without a call (every cast reads it).
  uint32_t Id() const noexcept { return id_; }
  // What ResolveTarget answers, without the call when an object with the
  // same table was resolved before (the casts' first step). `object` is not
  // null.
  inline RefObject* FindTarget(void* object) const noexcept;
  // FindTarget for a cast, with whether the target's class was seen to name
  // its parts (RefObject::FindInterface answering the held part when its
  // table was remembered); false when not known, and then the cast asks
  // GetInterface alone, as it would without the hint.
  inline RefObject* FindCastTarget(void* object, bool& namesParts) const noexcept;
  // The metaclass made before this one; null for the first.
  MetaClass* Next() const noexcept { return next_; }
  // The newest metaclass.
  static MetaClass* ListHead() noexcept;

  static void* operator new(size_t, void* place) noexcept { return place; }
  static void operator delete(void* block) noexcept;

 protected:
  // For a metaclass whose ResolveTarget is the static conversion of the
  // interface pointer to its RefObject part: from then on FindTarget may
  // answer from the remembered offsets.
  void ResolvesToOwnPart() noexcept { remembers_ = true; }
  // Remembers target - object under the object's table pointer. Under the
  // Itanium C++ ABI the conversion to a virtual base reads its offset from
  // the table the object points at, so every object with that table has
  // the same offset. Only tables of the library's own module are kept: a
  // module unloaded could leave its address to another table.
  void RememberTarget(void* object, RefObject* target) const noexcept;

 private:
  struct TargetEntry {
    const void* table;  // null: free; the claim marker: being written
    // target - object, a multiple of 4 (both parts hold a table pointer),
    // with kNamesParts in bit 0.
    ptrdiff_t offset;
  };
  static constexpr ptrdiff_t kNamesParts = 1;
  static constexpr size_t kTargetEntries = 2;

  MetaClass* next_;
  uint32_t id_;
  bool remembers_ = false;
  mutable uint32_t rememberAttempts_ = 0;
  mutable TargetEntry targets_[kTargetEntries] = {};
};

// Inline: every cast runs these.
InterfaceRef::InterfaceRef(const InterfaceRef& other) noexcept
    : object_(other.object_), metaclass_(other.metaclass_) {
  if (object_ != nullptr && metaclass_ != nullptr) metaclass_->AddRef(object_);
}

RefObject* MetaClass::FindTarget(void* object) const noexcept {
  bool namesParts = false;
  return FindCastTarget(object, namesParts);
}

RefObject* MetaClass::FindCastTarget(void* object, bool& namesParts) const noexcept {
  if (remembers_) {
    const void* table = *static_cast<void* const*>(object);
    for (const TargetEntry& entry : targets_) {
      if (__atomic_load_n(&entry.table, __ATOMIC_ACQUIRE) == table) {
        const ptrdiff_t offset = __atomic_load_n(&entry.offset, __ATOMIC_RELAXED);
        namesParts = (offset & kNamesParts) != 0;
        return reinterpret_cast<RefObject*>(static_cast<char*>(object) + (offset & ~kNamesParts));
      }
    }
  }
  namesParts = false;
  return ResolveTarget(object);
}

uint32_t InterfaceRef::Id() const noexcept { return metaclass_ != nullptr ? metaclass_->Id() : 0; }

RefObject* InterfaceRef::BorrowTarget() const noexcept {
  if (object_ == nullptr || metaclass_ == nullptr) return nullptr;
  if (metaclass_->Id() == kRootInterfaceId) return static_cast<RefObject*>(object_);
  return metaclass_->FindTarget(object_);
}

void InterfaceRef::Reset() noexcept {
  if (object_ == nullptr) return;
  void* object = std::exchange(object_, nullptr);
  MetaClass* metaclass = std::exchange(metaclass_, nullptr);
  if (metaclass != nullptr) metaclass->Release(object);
}

// The metaclass lock: recursive, usable from zeroed storage before any
// initialiser has run, never deleted. Guards creation and the list.
void EnterMetaClassLock() noexcept;
void LeaveMetaClassLock() noexcept;

class MetaClassLockGuard {
 public:
  MetaClassLockGuard() noexcept { EnterMetaClassLock(); }
  ~MetaClassLockGuard() { LeaveMetaClassLock(); }
  MetaClassLockGuard(const MetaClassLockGuard&) = delete;
  MetaClassLockGuard& operator=(const MetaClassLockGuard&) = delete;
};

// Process-heap memory of a metaclass; null when it ran out.
void* AllocateMetaClassMemory(size_t size) noexcept;
// Raises the library's out-of-memory error.
[[noreturn]] void ThrowMetaClassOutOfMemory();
// Tests: the next `count` allocations fail.
void FailMetaClassAllocationsForTest(uint32_t count) noexcept;

// Makes the singleton in *slot unless another thread published one first.
// The lock guards only this slow path; readers load *slot with acquire. A
// failed allocation raises the out-of-memory error and leaves *slot null,
// so a later call tries again.
template <typename T, typename... A>
T* CreateMetaClassOnce(T** slot, A&&... args) {
  MetaClassLockGuard guard;
  T* made = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  if (made != nullptr) return made;
  void* memory = AllocateMetaClassMemory(sizeof(T));
  if (memory == nullptr) ThrowMetaClassOutOfMemory();
  made = new (memory) T(std::forward<A>(args)...);
  // The thread check does not see the acquire load of the readers' fast
  // path: the slot is declared atomic and its store marked for them.
  KESTHUB_ATOMIC_WORD(slot);
  KESTHUB_HAPPENS_BEFORE(slot);
  __atomic_store_n(slot, made, __ATOMIC_RELEASE);
  return made;
}

// The fast path's load of a singleton that CreateMetaClassOnce made.
template <typename T>
T* LoadMetaClassOnce(T** slot) noexcept {
  T* made = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  if (made != nullptr) KESTHUB_HAPPENS_AFTER(slot);
  return made;
}

// The unload step after the collector is detached: deletes every metaclass,
// newest first. Singleton pointers are not cleared; nothing may use a
// metaclass afterwards. One thread, at unload.
void DestroyAllMetaClasses() noexcept;

// The abstract base of every interface class, inherited virtually so that an
// object has one RefObject part whatever it implements. GetInterface (on the
// RefObject part) answers queries by id; GetMetaClass names the metaclass
// the object reports (the root metaclass unless the class says otherwise).
class Interface : public virtual RefObject {
 public:
  virtual MetaClass* GetMetaClass() const;
};

}  // namespace Processor
