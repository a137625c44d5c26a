// The object binder behind KestrumGetObject: a stub whose handler table
// forwards every request to the object registry of this process, so that a
// plug-in reaches the object it asked for by name (and any object whose id
// a reply hands it) through one table of plain function pointers.
#pragma once

#include <cstdint>

#include "bus/handler_table.h"
#include "bus/request_adapters.h"
#include "bus/thunk_pool.h"
#include "core/member_ref.h"

// Owned by the provider that made it (released there when the provider goes
// or when the binder's user detaches it). Its table may be called from any
// thread; Connect and Detach are the user's, one at a time.
class ObjectBinder final : public virtual Processor::RefObject {
 public:
  ObjectBinder();
  ~ObjectBinder() override;

  // Binds the 13 entries into `table`; raises kErrorThunkUnavailable when no
  // thunk can be made (the table is then left as it was).
  void FillHandlerTable(HandlerTable& table);
  // The connecting side's table (entry 0), kept while the binder lives.
  void Connect(const HandlerTable& table);
  // The user is done with the table (entry 10): the binder lets go of
  // what it keeps and leaves its owner.
  void Detach();
  bool Detached() const noexcept { return __atomic_load_n(&detached_, __ATOMIC_ACQUIRE); }
  const HandlerTable& Connected() const noexcept { return connected_; }

  // Called on detach: the owner drops its reference.
  using DetachNotice = void (*)(void* owner, ObjectBinder* binder);
  void SetOwner(void* owner, DetachNotice notice) noexcept {
    owner_ = owner;
    notice_ = notice;
  }

 private:
  void ReleaseReference(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut);
  void QueryStream(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut);
  static uint64_t ReleaseEntry(void* owner, uintptr_t request, uintptr_t replyOut) noexcept;
  static uint64_t QueryStreamEntry(void* owner, uintptr_t request, uintptr_t replyOut) noexcept;
  static uint64_t DetachEntry(void* owner) noexcept;

  RegistryModuleAdapters adapters_;
  CallbackThunkTable adapterThunks_;
  CallbackThunkTable ownThunks_;
  HandlerTable connected_;
  void* owner_ = nullptr;
  DetachNotice notice_ = nullptr;
  bool detached_ = false;
};
