// Member references: links from an owner object to a target kept in the
// reference-graph collector, so that it can find and break cycles. The
// counted kinds hold a reference on their target; the weak kind holds none
// and yields its target only while the target's count is above 0.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "core/ref_object.h"
#include "core/valgrind_annotations.h"

namespace Processor {

// The argument of the store operation: the new typed pointer, its object,
// and where the previous object goes.
struct MemberStoreArgument {
  void* pointer;
  RefObject* object;
  RefObject** out;
};

// The owner's cell: {member handle, typed pointer}, which the collector's
// callback reads and writes.
template <typename T>
struct MemberCell {
  GCHandle member = 0;
  T* pointer = nullptr;
};
static_assert(sizeof(MemberCell<RefObject>) == 8);

constexpr uint32_t kMemberCounted = GC_KIND_COUNTED;
constexpr uint32_t kMemberWeak = GC_KIND_WEAK;
constexpr uint32_t kMemberPinned = GC_KIND_PINNED;

// The callbacks, one per target type and kind.
template <typename T, uint32_t N>
struct MemberCallbacks {
  static constexpr bool kCounted = N != GC_KIND_WEAK;

  static void Callback(void* raw, uint32_t operation, void* argument) noexcept {
    auto* cell = static_cast<MemberCell<T>*>(raw);
    switch (operation) {
      case GC_OP_STORE: Store(cell, static_cast<MemberStoreArgument*>(argument)); return;
      case GC_OP_DROP: Drop(cell); return;
      case GC_OP_COPY: Copy(cell, static_cast<T**>(argument)); return;
      default: return;
    }
  }

  static void Store(MemberCell<T>* cell, MemberStoreArgument* argument) noexcept {
    if (argument == nullptr) {
      __atomic_store_n(&cell->pointer, nullptr, __ATOMIC_SEQ_CST);
      return;
    }
    T* previous = __atomic_exchange_n(&cell->pointer, static_cast<T*>(argument->pointer),
                                      __ATOMIC_SEQ_CST);
    if (kCounted && argument->out != nullptr) {
      *argument->out = previous != nullptr ? static_cast<RefObject*>(previous) : nullptr;
    }
  }

  static void Drop(MemberCell<T>* cell) noexcept {
    if (!kCounted) {
      GCResetMember(cell->member, 0, nullptr);
      return;
    }
    RefObject* out = nullptr;
    MemberStoreArgument clear{nullptr, nullptr, &out};
    GCResetMember(cell->member, 0, &clear);
    ReleaseOf(out);
  }

  static void Copy(MemberCell<T>* cell, T** slot) noexcept {
    T* target = __atomic_load_n(&cell->pointer, __ATOMIC_SEQ_CST);
    if (target != nullptr) {
      RefObject* object = target;
      if (kCounted) {
        object->AddRef();
      } else if (!object->TryAddRef()) {
        target = nullptr;  // dying: its count reached 0
      }
    }
    T* previous = *slot;
    *slot = target;
    if (previous != nullptr) static_cast<RefObject*>(previous)->Release();
  }
};

// A member reference held inside an owner object (or unowned, owner null).
// N is the collector kind: kMemberCounted (5) holds one reference on the
// target, kMemberWeak (7) none. Lives at a fixed address inside its owner:
// neither copied nor moved. Resolve, Assign and Reset may be called from any
// thread; the collector serialises them per member.
template <typename T, uint32_t N = kMemberCounted>
class MemberRefPtr {
 public:
  static constexpr bool kCounted = N != GC_KIND_WEAK;

  explicit MemberRefPtr(RefObject* owner, T* target = nullptr) noexcept {
    RefObject* object = target;
    if (kCounted) AddRefTo(object);
    const GCHandle ownerHandle = owner != nullptr ? owner->Register() : 0;
    const GCHandle targetHandle = object != nullptr ? object->Register() : 0;
    cell_.member = GCAddMember(Collector(), ownerHandle, targetHandle, N, &cell_,
                               &MemberCallbacks<T, N>::Callback);
    __atomic_store_n(&cell_.pointer, target, __ATOMIC_SEQ_CST);
  }
  ~MemberRefPtr() { ReleaseMember(); }
  // An unowned counted member to the target of `source`, of any kind;
  // empty when the source is empty or its target is dying. Built in place
  // (the result is never moved), as the collector knows the cell's address.
  template <uint32_t M>
  static MemberRefPtr CopyOf(const MemberRefPtr<T, M>& source) noexcept {
    const ResultRef<T> target = source.Resolve();
    return MemberRefPtr(nullptr, target.get());
  }
  MemberRefPtr(const MemberRefPtr&) = delete;
  MemberRefPtr& operator=(const MemberRefPtr&) = delete;

  // Points the member at target (or at nothing), releasing what it held.
  void Assign(T* target) noexcept {
    RefObject* object = target;
    if (kCounted) AddRefTo(object);
    const GCHandle targetHandle = object != nullptr ? object->Register() : 0;
    RefObject* out = nullptr;
    MemberStoreArgument store{target, object, &out};
    GCResetMember(cell_.member, targetHandle, &store);
    ReleaseOf(out);
  }
  void Reset() noexcept {
    if (kCounted) {
      Assign(nullptr);
    } else {
      GCResetMember(cell_.member, 0, nullptr);
    }
  }

  // A counted reference to the target; empty when there is none or a weak
  // target is dying. A null pointer answers without asking the collector.
  // The collector clears a weak link's pointer, atomically, while other
  // threads resolve it; what the target holds is handed over under the
  // collector's lock.
  ResultRef<T> Resolve() const noexcept {
    KESTHUB_ATOMIC_ACCESS_BEGIN();
    const bool empty = __atomic_load_n(&cell_.pointer, __ATOMIC_SEQ_CST) == nullptr;
    KESTHUB_ATOMIC_ACCESS_END();
    if (empty) return {};
    T* slot = nullptr;
    GCResolveMember(cell_.member, &slot);
    return ResultRef<T>::Adopt(slot);
  }
  // As Resolve, but nothing to resolve raises the null-reference error.
  ResultRef<T> Deref() const {
    ResultRef<T> target = Resolve();
    if (!target) ThrowNullReference();
    return target;
  }
  // The name the later subsystems use for Deref.
  ResultRef<T> Lock() const { return Deref(); }
  // The raw target, without keeping a reference: valid only while the
  // caller knows the target lives on.
  T* Peek() const noexcept { return Resolve().get(); }

  // The typed pointer as stored, for tests and for owners that hold the
  // target through another reference.
  T* Stored() const noexcept { return __atomic_load_n(&cell_.pointer, __ATOMIC_SEQ_CST); }
  GCHandle Handle() const noexcept { return cell_.member; }

  // Ends the member now: the destructor then does nothing. The previous
  // target goes last, since it may be the owner, whose destructor ends this.
  void ReleaseMember() noexcept {
    const GCHandle member = cell_.member;
    if (member == 0) return;
    // Once the member is given back (under its lock, after any store or
    // copy in progress) the collector touches the cell no more, so the
    // target is taken out of it directly rather than by a reset first.
    GCReleaseMember(member);
    cell_.member = 0;
    T* previous = __atomic_exchange_n(&cell_.pointer, nullptr, __ATOMIC_SEQ_CST);
    if (kCounted && previous != nullptr) static_cast<RefObject*>(previous)->Release();
  }

 private:
  MemberCell<T> cell_;
};

}  // namespace Processor
