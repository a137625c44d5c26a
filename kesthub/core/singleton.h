// The pattern of every lazily created process-wide object (object and
// handle registries, object table, plug-in manager, interface registry,
// connection registries, pools): a global pointer, a static RecursiveLock of
// its own, and a weak self member; the instance lives from its first Get
// until its last reference goes, and a later Get makes a new one.
#pragma once

#include <cstdint>

#include "core/member_ref.h"
#include "core/recursive_lock.h"
#include "core/ref_object.h"
#include "win32/sync.h"

namespace Processor {

// Derive T from Singleton<T> (T default-constructible). kReviveByCount:
// a Get that finds the instance with count 0 takes it back by a plain
// increment (the chain pools) instead of promoting the weak self member,
// which fails on a dying instance. Get and the instance's Destroy may run
// on any thread; both take the singleton's lock.
template <typename T, bool kReviveByCount = false>
class Singleton : public virtual RefObject {
 public:
  // A counted reference to the instance, made when there is none.
  // Construction errors pass to the caller (the memory is returned).
  static ResultRef<T> Get();
  // The instance now, without a reference (tests and diagnostics).
  static T* Current() noexcept { return __atomic_load_n(&instance_, __ATOMIC_ACQUIRE); }
  static RecursiveLock& Lock() noexcept { return lock_; }

 protected:
  Singleton() noexcept : self_(this) {}
  // Runs when the count reached 0: unless a Get revived the instance
  // meanwhile, clears the pointer (only while it names this instance) and
  // deletes the instance when the collector agrees.
  void Destroy() noexcept override;

 private:
  static ResultRef<T> Revive(T* instance) noexcept {
    if (kReviveByCount) return ResultRef<T>(instance);
    return instance->self_.Resolve();
  }

  static inline constinit T* instance_ = nullptr;
  static inline constinit RecursiveLock lock_{};

  MemberRefPtr<T, kMemberWeak> self_;
  // Destroy calls begun and not yet finished. A revived instance can die
  // again while the Destroy of its first death still waits for the lock;
  // only the last of them may delete it.
  uint32_t pendingDestroys_ = 0;
};

template <typename T, bool kReviveByCount>
ResultRef<T> Singleton<T, kReviveByCount>::Get() {
  lock_.Enter();
  for (T* current; (current = Current()) != nullptr;) {
    ResultRef<T> ref = Revive(current);
    if (ref) {
      lock_.Leave();
      return ref;
    }
    // The last instance is dying: let its Destroy (which needs the lock)
    // and the collector finish it, then look again.
    lock_.Leave();
    GCCleanup();
    Sleep(0);
    lock_.Enter();
  }
  T* made = nullptr;
  try {
    made = new T();
  } catch (...) {
    lock_.Leave();
    throw;
  }
  made->self_.Assign(made);
  __atomic_store_n(&instance_, made, __ATOMIC_RELEASE);
  lock_.Leave();
  return ResultRef<T>::Adopt(made);
}

template <typename T, bool kReviveByCount>
void Singleton<T, kReviveByCount>::Destroy() noexcept {
  __atomic_add_fetch(&pendingDestroys_, 1, __ATOMIC_SEQ_CST);
  lock_.Enter();
  const bool last = __atomic_sub_fetch(&pendingDestroys_, 1, __ATOMIC_SEQ_CST) == 0;
  if (RefCount() != 0 || !last) {
    lock_.Leave();
    return;
  }
  T* current = Current();
  if (current != nullptr && static_cast<RefObject*>(current) == static_cast<RefObject*>(this)) {
    __atomic_compare_exchange_n(&instance_, &current, nullptr, false, __ATOMIC_ACQ_REL,
                                __ATOMIC_ACQUIRE);
  }
  lock_.Leave();
  // An instance the pointer no longer names (or never named) is deleted
  // all the same: nothing can reach it any more.
  RefObject::Destroy();
}

}  // namespace Processor
