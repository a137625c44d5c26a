// LockFreeStack: the free lists of the chain pools and other pools of
// reusable objects. One 64-bit word holds the head and a tag whose push
// sequence defeats the ABA race of compare-and-exchange stacks.
#pragma once

#include <cstdint>

namespace Processor {

// A stack of caller-owned nodes whose first 32-bit word is the next
// pointer. Pushes are lock-free. Pops are serialised by a flag of their own
// (a pusher never waits for it): a popper reads the head node's next word,
// and with one popper at a time no other thread can have taken that node
// off the stack, and so freed it, in the meantime. A node that is on the
// stack belongs to the stack; once popped it is the popper's, who may free
// it at once. Thread-safe: any thread may push and pop.
class LockFreeStack {
 public:
  struct Node {
    Node* next;
  };

  constexpr LockFreeStack() noexcept = default;
  LockFreeStack(const LockFreeStack&) = delete;
  LockFreeStack& operator=(const LockFreeStack&) = delete;

  void Push(Node* node) noexcept;
  // The node pushed last, or null when the stack is empty (the word then
  // stays unchanged).
  Node* Pop() noexcept;

  // The tag: depth in the low 16 bits, push sequence in the high 16.
  uint32_t Tag() const noexcept { return static_cast<uint32_t>(Load() >> 32); }
  uint32_t Depth() const noexcept { return Tag() & 0xffffu; }
  uint32_t Sequence() const noexcept { return Tag() >> 16; }
  uint64_t Word() const noexcept { return Load(); }

 private:
  uint64_t Load() const noexcept { return __atomic_load_n(&word_, __ATOMIC_ACQUIRE); }

  alignas(8) uint64_t word_ = 0;  // head pointer (low 32 bits), tag (high 32)
  // 64 bytes from the word, so never on its cache line: waiting poppers do
  // not slow the pushers' exchanges. Padding rather than alignas, so that
  // objects embedding a stack need no over-aligned allocation.
  uint8_t apart_[64 - sizeof(uint64_t)] = {};
  uint32_t popping_ = 0;  // 1 while a popper reads the head node
};

}  // namespace Processor
