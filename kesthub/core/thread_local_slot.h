// ThreadLocalSlot: one value per thread, kept by the thread-object store
// (libthrstore), which disposes of each value with the slot's cleanup when
// its thread exits, when it is replaced, or when the slot is released. The
// Variant's per-thread pools stand on it.
#pragma once

#include <cstdint>

#include "siblings/thrstore/thrstore.h"

namespace Processor {

constexpr uint64_t kThreadLocalSlotCreationTag = 0x11e2f2ea1881b4bdull;
constexpr uint32_t kThreadLocalSlotCreationCode = 6;
constexpr uint32_t kMessageCreationFailed = 170;

// A slot of per-thread values. The constructor gives the creating thread
// `initial` (a failure raises Common::Error 6 "Creation failed."). Owned by
// its creator; Get and Set act on the calling thread's value, from any
// thread; Release (also run by the destructor) disposes of every thread's
// value, and threads must no longer use the slot then.
class ThreadLocalSlot {
 public:
  ThreadLocalSlot(ThreadObjectCleanup cleanup, void* initial);
  ~ThreadLocalSlot() { Release(); }
  ThreadLocalSlot(const ThreadLocalSlot&) = delete;
  ThreadLocalSlot& operator=(const ThreadLocalSlot&) = delete;

  void* Get() const noexcept { return FindThreadObject(id_); }
  // False when the store is out of memory (the value is then not kept and
  // not disposed of: the caller still owns it).
  bool Set(void* value) noexcept { return AddThreadObject(id_, value, cleanup_) != 0; }
  void Release() noexcept;
  uint32_t Id() const noexcept { return id_; }

 private:
  uint32_t id_;
  ThreadObjectCleanup cleanup_;
};

}  // namespace Processor
