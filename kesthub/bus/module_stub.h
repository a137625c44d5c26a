// The stubs of loaded modules: a module hands its object over as a handler
// table of its own, and the foreign-table stub serves that table to the
// object bus, keeping a copy of it, marshalling the ids of its replies for
// the modules that call it and wrapping the stream callbacks its QueryStream
// replies carry. Made when a loaded module connects (CreateObjectStub).
#pragma once

#include <cstdint>

#include "bus/boundary_stub.h"
#include "bus/thunk_pool.h"
#include "core/member_ref.h"

// "ForeignObjectStub": no operation of its own; the object registry's
// handle adapters ask a target for it.
class ForeignObjectStub : public virtual ExportableObject {
 public:
  static constexpr uint32_t kInterfaceId = 0x9c174826;
  using Bases = Processor::InterfaceBases<ExportableObject>;
};

// Owned by its references (the registry, the module's connection); its
// table may be called from any thread. The module's table must stay valid
// while the stub lives.
class ForeignTableStub final : public BoundaryStub, public virtual ForeignObjectStub {
 public:
  // A stub over a copy of `foreign`. A module whose entry 11 is unset
  // counts no references: ids through the stub then stay plain, and its
  // releases go to its entry 4. (Filling in the registry's handlers
  // instead would send a release through the registry back to this stub.)
  explicit ForeignTableStub(const HandlerTable& foreign);
  ~ForeignTableStub() override;

  Processor::InterfaceRef GetInterface(uint32_t id) override;
  Processor::MetaClass* GetMetaClass() const override;

  Processor::ResultRef<Processor::RefObject> GetStubTarget() override;
  uint32_t GetStubKind() override { return 2; }
  // The module let go of the stub: entry 10 of its table is told.
  void OnDetach() override;
  const HandlerTable& Foreign() const noexcept { return foreign_; }
  // Keeps `keeper` (the library whose code the table points into) alive
  // while the stub lives, so that the code cannot be unmapped under a call.
  void KeepAlive(Processor::RefObject* keeper) noexcept { keeper_.Assign(keeper); }

 private:
  static uint64_t QueryStreamEntry(void* owner, uintptr_t request, uintptr_t replyOut) noexcept;
  static uint64_t ForwardReleaseEntry(void* owner, uintptr_t request, uintptr_t replyOut) noexcept;

  HandlerTable foreign_;
  ForeignTableStub* self_;  // after the copy, as the module's table form has it
  CallbackThunkTable ownThunks_;
  Processor::MemberRefPtr<Processor::RefObject> keeper_;
};
static_assert(sizeof(HandlerTable) == 52);

// A counted stub over a loaded module's table; the thread's pending handles
// are attached to it at once, as they are to any object handed over.
Processor::ResultRef<ForeignTableStub> CreateObjectStub(const HandlerTable& table);
