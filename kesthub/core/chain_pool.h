// ChainPool: a process-wide pool of released chain objects (the chained
// descriptions and lookups), one per chain class, kept for reuse on a
// lock-free stack and released by the clean-up list at unload.
#pragma once

#include <cstdint>

#include "core/cleanup_list.h"
#include "core/critical_section.h"
#include "core/lock_free_stack.h"
#include "core/singleton.h"

namespace Processor {

// The base a pooled chain object carries: the link of the pool's stack.
// The owner is a RefObject (the chain class derives from both).
struct PooledChain {
  LockFreeStack::Node poolNode{};
};

// Objects kept at most, per pool, unless the class asks for more.
constexpr int32_t kChainPoolMaxKept = 10;

// The pool of one chain class T (derived from RefObject and PooledChain),
// keeping at most kMaxKept. A singleton revived by count; its clean-up
// entry holds it until unload. Thread-safe: Take and Give from any thread.
template <typename T, int32_t kMaxKept = kChainPoolMaxKept>
class ChainPool final : public Singleton<ChainPool<T, kMaxKept>, true>, public ProtectedObject {
 public:
  // Raises the out-of-memory error when the pool's lock cannot be made.
  ChainPool() : cleanup_(this) {}
  // The clean-up entry has left the list by now (the list's references
  // kept the pool alive until then).
  ~ChainPool() override { Drain(); }

  // A parked object, or null. The caller revives it (count and collector).
  T* Take() noexcept {
    LockFreeStack::Node* node = free_.Pop();
    if (node == nullptr) return nullptr;
    __atomic_sub_fetch(&kept_, 1, __ATOMIC_SEQ_CST);
    return FromNode(node);
  }
  // Parks an object; false when the pool is full (the caller deletes it).
  bool Give(T* object) noexcept {
    if (__atomic_add_fetch(&kept_, 1, __ATOMIC_SEQ_CST) > kMaxKept) {
      __atomic_sub_fetch(&kept_, 1, __ATOMIC_SEQ_CST);
      return false;
    }
    free_.Push(&static_cast<PooledChain*>(object)->poolNode);
    return true;
  }
  int32_t Kept() const noexcept { return __atomic_load_n(&kept_, __ATOMIC_SEQ_CST); }

  // Deletes the parked objects whose count is 0; others are only dropped.
  void Drain() noexcept {
    while (LockFreeStack::Node* node = free_.Pop()) {
      __atomic_sub_fetch(&kept_, 1, __ATOMIC_SEQ_CST);
      T* object = FromNode(node);
      RefObject* base = object;
      if (base->RefCount() == 0) delete base;
    }
  }

 private:
  static T* FromNode(LockFreeStack::Node* node) noexcept {
    // poolNode is PooledChain's first and only member.
    return static_cast<T*>(reinterpret_cast<PooledChain*>(node));
  }

  LockFreeStack free_;
  int32_t kept_ = 0;
  CleanupEntry cleanup_;
};

}  // namespace Processor
