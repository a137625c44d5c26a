/*
 * Makes a storage's handler table forward to a held binding. Each replaced entry is a thunk that
 * carries the stub's adapters as its owner, so a plain function call finds its way back to them.
 */
#include "bus/boundary_stub.h"

namespace {
HeldBindingAdapters* Adapters(void* owner) { return static_cast<HeldBindingAdapters*>(owner); }
}  // namespace

// thunks_ keeps the address of adapters_, which is declared first and so is destroyed after it.
BoundaryStub::BoundaryStub() : adapters_(nullptr, 0, nullptr), thunks_(&adapters_) {}

BoundaryStub::~BoundaryStub() = default;

void BoundaryStub::Bind(const HandlerTable* held, uint32_t servedId,
                        Processor::RefObject* served) {
  // Filled as a copy: a missing thunk throws before the stub's own table is touched.
  HandlerTable table = *GetHandlerTable();
  adapters_.FillTable(thunks_, table);
  table.addReference =
      reinterpret_cast<ReferenceHandler>(RequireThunk(thunks_.Bind(&AddReferenceEntry)));
  table.releaseReference =
      reinterpret_cast<ReferenceHandler>(RequireThunk(thunks_.Bind(&ReleaseReferenceEntry)));
  // Set before the table is stored, so the new entries find their binding.
  adapters_.SetHeld(held, servedId, served);
  Handlers() = table;
}

uint64_t BoundaryStub::AddReferenceEntry(void* owner, uintptr_t request,
                                         uintptr_t replyOut) noexcept {
  return Adapters(owner)->AddReference(reinterpret_cast<const KestrumTaggedBlock*>(request),
                                       reinterpret_cast<KestrumTaggedBlock**>(replyOut));
}

uint64_t BoundaryStub::ReleaseReferenceEntry(void* owner, uintptr_t request,
                                             uintptr_t replyOut) noexcept {
  return Adapters(owner)->ReleaseReference(reinterpret_cast<const KestrumTaggedBlock*>(request),
                                           reinterpret_cast<KestrumTaggedBlock**>(replyOut));
}
