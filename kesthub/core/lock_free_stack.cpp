#include "core/lock_free_stack.h"

#include "core/valgrind_annotations.h"
#include "win32/sync.h"

namespace Processor {
namespace {

static_assert(sizeof(void*) == 4, "the head is a 32-bit pointer");

constexpr uint32_t kPushStep = 0x10001;  // depth + 1, sequence + 1
// A pop holds the flag for a few instructions: spin a while before yielding.
constexpr uint32_t kSpinsBeforeYield = 1000;

uint64_t Compose(LockFreeStack::Node* head, uint32_t tag) {
  return (uint64_t{tag} << 32) | reinterpret_cast<uintptr_t>(head);
}
LockFreeStack::Node* HeadOf(uint64_t word) {
  return reinterpret_cast<LockFreeStack::Node*>(static_cast<uintptr_t>(word));
}
uint32_t TagOf(uint64_t word) { return static_cast<uint32_t>(word >> 32); }

}  // namespace

void LockFreeStack::Push(Node* node) noexcept {
  uint64_t seen = Load();
  for (;;) {
    __atomic_store_n(&node->next, HeadOf(seen), __ATOMIC_RELAXED);
    KESTHUB_HAPPENS_BEFORE(node);
    if (__atomic_compare_exchange_n(&word_, &seen, Compose(node, TagOf(seen) + kPushStep), true,
                                    __ATOMIC_RELEASE, __ATOMIC_ACQUIRE)) {
      return;
    }
  }
}

LockFreeStack::Node* LockFreeStack::Pop() noexcept {
  if (HeadOf(Load()) == nullptr) return nullptr;
  // Test before exchanging, so that waiting poppers only read the flag.
  // The flag is only ever touched atomically; DRD, which does not see
  // atomics, is told so at each access and shown the hand-over between
  // poppers on the flag's address.
  for (uint32_t spins = 0;; ++spins) {
    KESTHUB_ATOMIC_ACCESS_BEGIN();
    const bool taken = __atomic_load_n(&popping_, __ATOMIC_RELAXED) == 0 &&
                       __atomic_exchange_n(&popping_, 1u, __ATOMIC_ACQUIRE) == 0;
    KESTHUB_ATOMIC_ACCESS_END();
    if (taken) {
      KESTHUB_HAPPENS_AFTER(&popping_);
      break;
    }
    if (spins < kSpinsBeforeYield) {
      __builtin_ia32_pause();
    } else {
      Sleep(0);
    }
  }
  uint64_t seen = Load();
  Node* head = nullptr;
  for (;;) {
    head = HeadOf(seen);
    if (head == nullptr) break;
    // Pushers may change the word meanwhile, but only this popper removes
    // nodes, so `head` stays valid here.
    KESTHUB_HAPPENS_AFTER(head);
    Node* next = __atomic_load_n(&head->next, __ATOMIC_RELAXED);
    if (__atomic_compare_exchange_n(&word_, &seen, Compose(next, TagOf(seen) - 1), true,
                                    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      break;
    }
  }
  KESTHUB_HAPPENS_BEFORE(&popping_);
  KESTHUB_ATOMIC_ACCESS_BEGIN();
  __atomic_store_n(&popping_, 0u, __ATOMIC_RELEASE);
  KESTHUB_ATOMIC_ACCESS_END();
  return head;
}

}  // namespace Processor
