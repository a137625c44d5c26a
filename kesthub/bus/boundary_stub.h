// The boundary stub: an object storage whose handler table forwards to a
// held binding (the table of an object in another module or on the far side
// of a connection) and marshals the ids its replies carry for the module
// that calls it. The connection-side stubs derive from it and supply what
// their binding is.
#pragma once

#include <cstdint>

#include "bus/object_storage.h"
#include "bus/request_adapters.h"
#include "bus/thunk_pool.h"

// Owned by its references (the object registry holds its registrations).
// Its table may be called from any thread once bound; Bind runs while the
// stub is being set up, before its table is handed out.
class BoundaryStub : public ObjectStorage {
 public:
  BoundaryStub();
  ~BoundaryStub() override;

  // Points the stub at `held` (the served object's table and id; `served`
  // is the object on whose behalf reply ids are marshalled, not owned) and
  // binds entries 1 to 3, 5 to 8, 11 and 12 of the stub's own table to the
  // held-binding adapters. Raises kErrorThunkUnavailable when no thunk can
  // be had; the table then keeps what it had.
  void Bind(const HandlerTable* held, uint32_t servedId, Processor::RefObject* served);
  const HandlerTable* Held() const noexcept { return adapters_.Held(); }

  // What each kind of stub supplies: the object it stands for (counted), a
  // word that tells its kind, and what it does when the other side lets go.
  virtual Processor::ResultRef<Processor::RefObject> GetStubTarget() = 0;
  virtual uint32_t GetStubKind() = 0;
  virtual void OnDetach() = 0;

 private:
  static uint64_t AddReferenceEntry(void* owner, uintptr_t request, uintptr_t replyOut) noexcept;
  static uint64_t ReleaseReferenceEntry(void* owner, uintptr_t request,
                                        uintptr_t replyOut) noexcept;

  HeldBindingAdapters adapters_;
  CallbackThunkTable thunks_;
};
