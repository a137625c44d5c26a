// The process-wide queue of library modules whose library objects are gone:
// a module is not freed with its last object (code of it may still be on
// some stack, or referenced by objects the collector has yet to reclaim)
// but when the collector raises its event after a collection. Library
// objects hand their modules here.
#pragma once

#include <cstdint>
#include <memory>

#include "core/critical_section.h"
#include "core/member_ref.h"
#include "core/singleton.h"
#include "platform/loaded_module.h"
#include "plugins/callback_thunk_pool.h"

namespace Processor {

// A collector singleton. While it has modules queued, a pinned link to
// itself keeps it, and a collector event subscribed on that link calls
// OnCollectorEvent through a thunk; once the queue is empty the link is
// let go, and the unloader goes when nobody holds it. Any
// thread: the pending list and the subscription change under its lock;
// the modules are freed outside it, newest first, on the thread that runs
// the collection.
class DeferredLibraryUnloader final : public Singleton<DeferredLibraryUnloader> {
 public:
  static ResultRef<DeferredLibraryUnloader> Instance() { return Get(); }

  DeferredLibraryUnloader();
  ~DeferredLibraryUnloader() override;

  // Queues the module (null is ignored). Without a thunk (no executable
  // memory) nothing is subscribed and the module stays loaded.
  void Enqueue(std::unique_ptr<LoadedModule> module) noexcept;
  // The collector event: frees every queued module, then ends the
  // subscription. The argument is not used.
  void OnCollectorEvent(uint32_t context) noexcept;

  // Modules queued and not yet freed (tests).
  uint32_t Pending() noexcept;

  // A host's call that may have let the last objects of a library go
  // (KestrumUnloadPlugin, KestrumFreeLibrary): a collection now, so that
  // what they released is reclaimed and the libraries it alone held are
  // freed before the call returns; a host that then unloads this library is
  // not kept from doing so by a plug-in that nothing uses. The module whose
  // code made the call (`caller`, an address in it) is kept for a later
  // collection, as its code is still on the stack. Any thread.
  static void CollectAfterRelease(const void* caller) noexcept;
  // The thunk the collector calls (tests); 0 without executable memory.
  uintptr_t Thunk() const noexcept { return thunk_; }

 private:
  struct Node {
    Node* next;
    LoadedModule* module;
  };

  // Modules queued in any unloader and not yet freed, read without one.
  static inline constinit uint32_t queuedModules_ = 0;  // atomic

  CriticalSection lock_;
  Node* pending_ = nullptr;                                  // lock_
  MemberRefPtr<DeferredLibraryUnloader, kMemberPinned> keep_;  // lock_
  CallbackThunkPool pool_;
  uintptr_t thunk_ = 0;
  GCHandle subscription_ = 0;  // lock_
};

}  // namespace Processor
