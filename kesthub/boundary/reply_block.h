// The reply of one request sent through a handler table: whatever the
// receiver stored (KestrumAlloc memory), freed with KestrumFree however the
// call ends. Lives in the caller's frame; one thread.
#pragma once

#include <cstdint>

#include "kesthub/kesthub.h"
#include "kesthub/tagged_block.h"

class ReplyBlock {
 public:
  ReplyBlock() = default;
  // Most requests answer nothing: no call into the allocator's module then.
  ~ReplyBlock() {
    if (block_ != nullptr) KestrumFree(block_);
  }
  ReplyBlock(const ReplyBlock&) = delete;
  ReplyBlock& operator=(const ReplyBlock&) = delete;

  // The slot a handler stores into; a block held from before is freed.
  KestrumTaggedBlock** Slot() noexcept {
    if (block_ != nullptr) KestrumFree(block_);
    block_ = nullptr;
    return &block_;
  }
  const void* Get() const noexcept { return block_; }
  KestrumTaggedBlock* Block() const noexcept { return block_; }
  uint8_t* Bytes() noexcept { return reinterpret_cast<uint8_t*>(block_); }
  const uint8_t* Bytes() const noexcept { return reinterpret_cast<const uint8_t*>(block_); }
  bool Empty() const noexcept { return block_ == nullptr; }
  // The size word; 0 when there is no reply.
  uint32_t Size() const noexcept { return block_ != nullptr ? block_->size : 0; }

 private:
  KestrumTaggedBlock* block_ = nullptr;
};
