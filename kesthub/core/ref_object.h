// Processor::RefObject, the base of every reference-counted object, and
// ResultRef, the counted pointer that lookups return. Objects are known to
// the reference-graph collector (libreflink) from their first link on; the
// member references that link them are in member_ref.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "siblings/reflink/reflink.h"
#include "win32/valgrind_annotations.h"

namespace Processor {

// The process's collector handle, attaching on first use. Any thread.
GCHandle Collector() noexcept;

// The base of every reference-counted object, always inherited virtually.
// A new object has count 1 and no collector handle; the handle is taken at
// its first link. Memory comes from the collector's allocator. The object
// is owned by its references; counts may change on any thread.
class RefObject {
 public:
  RefObject() noexcept = default;
  virtual ~RefObject();
  RefObject(const RefObject&) = delete;
  RefObject& operator=(const RefObject&) = delete;

  // Called when the count reaches 0: deletes the object unless the
  // collector keeps it. Singletons override it (singleton.h).
  virtual void Destroy() noexcept;
  virtual class InterfaceRef GetInterface(uint32_t id);  // interfaces/interface_ref.cpp
  // The part of this object that interface `id` names, as a pointer to
  // that interface and with no reference added, when GetInterface would
  // answer `id` with exactly that part under the interface's own
  // metaclass; null otherwise, and then the caller asks GetInterface. A
  // class answers here only from its fixed list of parts, and agrees with
  // its own GetInterface. Null is always right: a class whose GetInterface
  // differs from that of a base that answers here overrides this as well.
  // Casts take the part and add the one reference they keep; a metaclass
  // that remembers the object's table asks once whether the class names
  // the held part, and spares a class that does not this call
  // (interfaces/interface_cast.h).
  virtual void* FindInterface(uint32_t id) noexcept;  // interfaces/interface_ref.cpp

  // References to the pinned object (see Pin) are added in its word (with
  // one locked operation, like any other) unless the adder is inside a
  // Section (AddRefInSection), and released in the releasing thread's
  // stripe: the released one is told by one read-mostly pointer, never by
  // a read of the word, since a read before the locked operation would cost
  // every contended count a second transfer of its line. Only Release
  // pays the test: a cast adds a reference and drops it, the registry's
  // readers only drop theirs.
  void AddRef() noexcept { __atomic_add_fetch(&count_, 1, __ATOMIC_SEQ_CST); }
  void Release() noexcept {
    // Whatever a holder did comes before the deletion by the last one, a
    // release counted in a stripe too (the unpin adds it into the word).
    KESTHUB_HAPPENS_BEFORE(&count_);
    if (IsPinnedObject()) [[unlikely]] {
      if (PinnedAdjust(-1)) return;
    }
    if (__atomic_sub_fetch(&count_, 1, __ATOMIC_SEQ_CST) == 0) {
      KESTHUB_HAPPENS_AFTER(&count_);
      Destroy();
    }
  }
  // From a Destroy that keeps the object for reuse (parks it): the count,
  // which reached 0, is 1 again, the keeper's, by one plain store. No one
  // else holds a reference then, and a weak promotion sees 0 until the
  // store (as it would until an AddRef).
  void ReviveInDestroy() noexcept { __atomic_store_n(&count_, 1, __ATOMIC_RELEASE); }
  // Adds a reference only while the count is above 0 (a weak promotion).
  bool TryAddRef() noexcept;
  // For a pinned object the sum of its word and the stripes, as good as a
  // count read while others change it ever is.
  uint32_t RefCount() const noexcept {
    const uint32_t count = __atomic_load_n(&count_, __ATOMIC_SEQ_CST);
    return (count & kPinnedCount) != 0 ? PinnedRefCount(count) : count;
  }

  // Pinning: objects that many threads reference at once for short whiles
  // (the process's interface registry, the descriptions it hands out).
  // While pinned, references added in a Section (AddRefInSection) and
  // released on any thread go to that thread's stripe (they may be released
  // on another thread: only the sum means anything), so the pinned object's
  // own word is only read. Each pinned object has the slot its address
  // hashes to, which Release reads (one read-mostly word, never the count's
  // line). The caller holds a reference across Pin and Unpin, so the count
  // cannot reach 0 while pinned. Pin is the process's one exclusive pin: it
  // answers false when another object holds it, and takes its slot from a
  // shared pin there. PinShared takes a free slot, or one whose shared pin
  // was not asked for (by PinShared) over many asks of other objects of
  // the slot, which it unpins; it answers false when the slot is held or
  // another thread is pinning or unpinning (it never waits for the lock,
  // and waits for the sections only from outside one): a shared pin only
  // makes counts cheaper, and any holder of a reference may undo it. The
  // pinner of a shared pin keeps a reference until it has unpinned it.
  // Unpin folds the stripes back into the object's word, after every
  // thread that was adding or releasing through them has left; all any
  // thread.
  bool Pin() noexcept;
  bool PinShared() noexcept;
  void Unpin() noexcept;
  // A section on the calling thread's stripe: while one is open anywhere,
  // Unpin and WaitForSections wait. A reader that loads a published pointer
  // and adds its reference inside one, against a writer that clears the
  // pointer and waits for the sections before the object can go, never
  // touches a freed object. Sections nest; any thread.
  class Section {
   public:
    Section() noexcept;
    ~Section();
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

   private:
    uint32_t stripe_;
  };
  static void WaitForSections() noexcept;
  // AddRef from inside a Section: for the pinned object only the stripe's
  // change, with no second mark.
  void AddRefInSection() noexcept;
  bool Pinned() const noexcept {
    return (__atomic_load_n(&count_, __ATOMIC_SEQ_CST) & kPinnedCount) != 0;
  }

  // The collector handle, registering the object first when it has none.
  GCHandle Register() noexcept;
  GCHandle CollectorHandle() const noexcept { return __atomic_load_n(&handle_, __ATOMIC_ACQUIRE); }

  // Memory of every derived object: the collector's allocator. A failed
  // allocation raises the out-of-memory Common::Error.
  static void* operator new(size_t size);
  static void operator delete(void* block) noexcept;

 protected:
  // Deletes through the virtual destructor (the deleting destructor).
  void DeleteSelf() noexcept { delete this; }

 private:
  // What Pin adds to the word: the bit that marks it, and a bias far above
  // any real count, so that references counted in the word meanwhile (by
  // code that does not see the pinned pointer, or by a promotion) never
  // bring it to 0 or borrow the bit.
  static constexpr uint32_t kPinnedCount = 0x80000000u;
  static constexpr uint32_t kPinBias = 0x20000000u;
  static constexpr uint32_t kPinSlotBits = 6;

 public:
  static constexpr uint32_t kPinSlots = 1u << kPinSlotBits;
  static uint32_t PinSlotOf(const RefObject* object) noexcept {
    return (static_cast<uint32_t>(reinterpret_cast<uintptr_t>(object)) * 2654435761u) >>
           (32 - kPinSlotBits);
  }

 private:
  bool IsPinnedObject() const noexcept {
    return __atomic_load_n(&pinnedSlots_[PinSlotOf(this)], __ATOMIC_RELAXED) == this;
  }
  // The pinned object of each slot, null when free.
  static RefObject* pinnedSlots_[kPinSlots];
  // Takes the slot (the pin lock held); `evict` unpins a shared pin there
  // (only `idle`, when given).
  bool PinLocked(bool evict, const RefObject* idle) noexcept;
  void UnpinLocked() noexcept;
  // False when this object is no longer the pinned one (the caller then
  // counts in the word as usual).
  bool PinnedAdjust(int32_t delta) noexcept;

 public:
  // One thread's share of the pinned object's count (ref_object.cpp).
  struct alignas(64) PinStripe {
    uint32_t busy;
    uint32_t owner;  // the thread id of its owner; 0: free
    int32_t delta[kPinSlots];  // by pin slot
  };

 private:
  void AdjustStripe(uint32_t stripe, int32_t delta) noexcept;
  uint32_t PinnedRefCount(uint32_t word) const noexcept;

  uint32_t count_ = 1;
  GCHandle handle_ = 0;
};
static_assert(sizeof(RefObject) == 12, "table, count, collector handle");
static_assert(sizeof(RefObject::PinStripe) % 64 == 0);

// Adds a reference to a possibly null object.
inline void AddRefTo(RefObject* object) noexcept {
  if (object != nullptr) object->AddRef();
}
inline void ReleaseOf(RefObject* object) noexcept {
  if (object != nullptr) object->Release();
}

// A counted pointer: one reference on its target, released when it goes.
// Owned by whoever holds it; one holder at a time (the target is shared).
template <typename T>
class ResultRef {
 public:
  ResultRef() noexcept = default;
  ResultRef(std::nullptr_t) noexcept {}  // NOLINT
  // Adds a reference of its own.
  explicit ResultRef(T* target) noexcept : target_(target) { AddRefTo(Base(target_)); }
  // Takes over a reference the caller holds.
  static ResultRef Adopt(T* target) noexcept {
    ResultRef ref;
    ref.target_ = target;
    return ref;
  }
  ResultRef(const ResultRef& other) noexcept : ResultRef(other.target_) {}
  ResultRef(ResultRef&& other) noexcept : target_(std::exchange(other.target_, nullptr)) {}
  template <typename U>
  ResultRef(ResultRef<U>&& other) noexcept : target_(other.Detach()) {}  // NOLINT
  ResultRef& operator=(ResultRef other) noexcept {
    std::swap(target_, other.target_);
    return *this;
  }
  ~ResultRef() { ReleaseOf(Base(target_)); }

  T* get() const noexcept { return target_; }
  T* operator->() const noexcept { return target_; }
  T& operator*() const noexcept { return *target_; }
  explicit operator bool() const noexcept { return target_ != nullptr; }
  // Hands the reference to the caller.
  T* Detach() noexcept { return std::exchange(target_, nullptr); }
  void Reset() noexcept { *this = ResultRef(); }

 private:
  static RefObject* Base(T* target) noexcept { return target; }
  T* target_ = nullptr;
};

}  // namespace Processor
