/*
 * Hands out callback addresses from one block of executable memory, cut into fixed slots. Allocate
 * searches the slots in use for an equal binding before it fills the next one. Slots are not given
 * back singly: count_ just grows, and the destructor frees the whole block.
 */
#include "plugins/callback_thunk_pool.h"

#include "siblings/memhost/memhost.h"

namespace Processor {
namespace {

// Example: the binding of slot 2 lies at byte 32 * 2 + 16 = 80 of the block.
CallbackBinding* BindingOf(void* block, uint32_t index) noexcept {
  return reinterpret_cast<CallbackBinding*>(static_cast<uint8_t*>(block) +
                                            CallbackThunkPool::kSlotSize * index +
                                            CallbackThunkPool::kBindingOffset);
}

}  // namespace

CallbackThunkPool::CallbackThunkPool(void* owner) noexcept
    : owner_(owner), block_(ExecutableMemoryAlloc(kBlockBytes)) {
  if (block_ == nullptr) return;
  for (uint32_t i = 0; i < kSlots; ++i) {
    CallbackBinding* binding = BindingOf(block_, i);
    binding->owner = nullptr;
    binding->method = 0;
    binding->adjustment = 0;
  }
}

CallbackThunkPool::~CallbackThunkPool() {
  if (block_ != nullptr) ExecutableMemoryFree(block_);
}

const uint8_t* CallbackThunkPool::Slot(uint32_t index) const noexcept {
  if (block_ == nullptr || index >= kSlots) return nullptr;
  return static_cast<const uint8_t*>(block_) + kSlotSize * index;
}

uintptr_t CallbackThunkPool::Allocate(Trampoline2 method, int32_t adjustment) noexcept {
  if (block_ == nullptr) return 0;
  const auto word = reinterpret_cast<uintptr_t>(method);
  // Searched before the test for a full pool, so a known pair still gets its address when all
  // slots are taken.
  for (uint32_t i = 0; i < count_; ++i) {
    const CallbackBinding* binding = BindingOf(block_, i);
    if (binding->method == word && binding->adjustment == adjustment) {
      return reinterpret_cast<uintptr_t>(
          ExecutableMemoryGetExecPointer(block_, static_cast<uint8_t*>(block_) + kSlotSize * i));
    }
  }
  if (count_ >= kSlots) return 0;
  uint8_t* slot = static_cast<uint8_t*>(block_) + kSlotSize * count_;
  // The slot is written through one address and called through the one asked for here. Asking
  // before any write leaves the slot untouched on failure.
  void* exec = ExecutableMemoryGetExecPointer(block_, slot);
  if (exec == nullptr) return 0;
  CallbackBinding* binding = BindingOf(block_, count_);
  binding->owner = owner_;
  binding->method = word;
  binding->adjustment = adjustment;
  WriteCallbackThunk(slot, exec, binding, ThunkEntryRoutine(ThunkEntry::kMemberCall));
  ++count_;
  return reinterpret_cast<uintptr_t>(exec);
}

}  // namespace Processor
