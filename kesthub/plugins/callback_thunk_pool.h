// A small pool of executable thunks that turn a plain cdecl callback taking
// one 32-bit argument (a collector event) into a call of a method of one
// owner object. Each 32-byte slot holds the 15 bytes of the object bus's
// thunk and, from byte 16, its binding record {owner, reserved, method,
// adjustment}; the bus's member entry routine reads the record and calls
// the method's trampoline with the owner moved by the adjustment and the
// caller's first argument.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bus/thunk_pool.h"

namespace Processor {

// The binding record of a slot, at byte 16.
struct CallbackBinding {
  void* owner;
  uint32_t reserved;
  uintptr_t method;
  int32_t adjustment;
};
static_assert(sizeof(CallbackBinding) == 16);
static_assert(offsetof(CallbackBinding, method) == 8);
static_assert(offsetof(CallbackBinding, adjustment) == 12);

// Owned by its owner and destroyed with it, which ends every thunk it
// handed out. Not locked: filled while its owner is made (under the owner's
// singleton lock); the thunks may be called from any thread afterwards.
class CallbackThunkPool {
 public:
  static constexpr uint32_t kSlotSize = 32;
  static constexpr uint32_t kSlots = 32;
  static constexpr uint32_t kBlockBytes = kSlotSize * kSlots;  // 1024
  static constexpr uint32_t kBindingOffset = 16;

  // Takes the block from memhost; a pool without one answers 0 to every
  // Allocate.
  explicit CallbackThunkPool(void* owner) noexcept;
  ~CallbackThunkPool();
  CallbackThunkPool(const CallbackThunkPool&) = delete;
  CallbackThunkPool& operator=(const CallbackThunkPool&) = delete;

  // The executable entry of the slot bound to this trampoline and
  // adjustment, made when there is none; 0 when all 32 slots are used or
  // the pool has no memory (and nothing is written then).
  uintptr_t Allocate(Trampoline2 method, int32_t adjustment) noexcept;

  uint32_t Count() const noexcept { return count_; }
  bool HasMemory() const noexcept { return block_ != nullptr; }
  // The writable bytes of a slot (tests); null without memory.
  const uint8_t* Slot(uint32_t index) const noexcept;

 private:
  void* owner_;
  void* block_;
  uint32_t count_ = 0;
};

}  // namespace Processor
