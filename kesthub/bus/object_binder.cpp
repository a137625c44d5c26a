/*
 * Fills a table of plain function pointers that leads plug-in requests to the object registry.
 * Adapters supply the general entries, and FillHandlerTable then replaces the ones the binder
 * treats itself. Thunks bring the binder back as the owner argument where an entry needs it.
 * Connect stores the other side's table, and Detach resets it once and notifies the owner.
 */
#include "bus/object_binder.h"

#include "boundary/error_block.h"
#include "bus/object_registry.h"

ObjectBinder::ObjectBinder()
    : adapterThunks_(&adapters_), ownThunks_(this), connected_(DefaultHandlerTable()) {}

ObjectBinder::~ObjectBinder() = default;

void ObjectBinder::FillHandlerTable(HandlerTable& table) {
  // Works on a local copy and assigns it only at the end. If RequireThunk raises halfway, say at
  // detach, the caller's table has not changed at all.
  HandlerTable filled = table;
  adapters_.FillTable(adapterThunks_, filled);
  filled.connect = reinterpret_cast<RequestHandler>(
      RequireThunk(ownThunks_.Bind(&ConnectTrampoline<&ObjectBinder::Connect>)));
  filled.forwardRelease =
      reinterpret_cast<RequestHandler>(RequireThunk(ownThunks_.Bind(&ReleaseEntry)));
  filled.queryStream =
      reinterpret_cast<RequestHandler>(RequireThunk(ownThunks_.Bind(&QueryStreamEntry)));
  // DetachEntry takes only the owner, with no request or reply, hence BindAlt instead of Bind.
  filled.detach = reinterpret_cast<DetachHandler>(RequireThunk(ownThunks_.BindAlt(&DetachEntry)));
  // Needs no binder state, so the function goes in directly without a thunk.
  filled.addReference = &RegistryAddReference;
  // Releases arrive through entry 4; entry 12 never asks the caller to
  // unregister the id.
  filled.releaseReference = reinterpret_cast<ReferenceHandler>(RequireThunk(
      ownThunks_.Bind(&ForwardingTrampoline<&ObjectBinder::ReleaseReference>)));
  table = filled;
}

void ObjectBinder::Connect(const HandlerTable& table) { connected_ = table; }

void ObjectBinder::Detach() {
  // The exchange returns the old flag: the first call gets false and continues, a second gets true
  // and returns, so the notice runs at most once.
  if (__atomic_exchange_n(&detached_, true, __ATOMIC_ACQ_REL)) return;
  connected_ = DefaultHandlerTable();
  // The owner's reference may be the last: keep the binder through the call.
  Processor::ResultRef<ObjectBinder> self(this);
  if (notice_ != nullptr) notice_(owner_, this);
}

void ObjectBinder::ReleaseReference(const KestrumTaggedBlock* request,
                                    KestrumTaggedBlock** replyOut) {
  RegistryReleaseReference(request, replyOut);
}

// A null request returns without touching the reply pointer. Otherwise the id in the block selects
// the table, so the stream request goes straight to the target object's own entry.
void ObjectBinder::QueryStream(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) {
  if (request == nullptr) return;
  ObjectIdSlot id = TaggedBlock::FindObjectId(const_cast<KestrumTaggedBlock*>(request));
  const HandlerTable* table = ObjectRegistry::GetHandlerTable(id.Get());
  table->queryStream(request, replyOut);
}

uint64_t ObjectBinder::ReleaseEntry(void* owner, uintptr_t request, uintptr_t replyOut) noexcept {
  auto* block = reinterpret_cast<const KestrumTaggedBlock*>(request);
  RegistryReleaseReference(block, reinterpret_cast<KestrumTaggedBlock**>(replyOut));
  (void)owner;
  return 0;
}

// QueryStream may raise, and AnswerErrors keeps that from crossing this noexcept boundary.
uint64_t ObjectBinder::QueryStreamEntry(void* owner, uintptr_t request,
                                        uintptr_t replyOut) noexcept {
  auto** out = reinterpret_cast<KestrumTaggedBlock**>(replyOut);
  AnswerErrors(ReplyCodeForRequest(KESTRUM_REQUEST_QUERY_STREAM), out, [&] {
    static_cast<ObjectBinder*>(owner)->QueryStream(
        reinterpret_cast<const KestrumTaggedBlock*>(request), out);
  });
  return 0;
}

// There is no reply pointer here to carry an error. Detach may also drop the last reference as it
// returns, so owner must not be used after the call.
uint64_t ObjectBinder::DetachEntry(void* owner) noexcept {
  try {
    static_cast<ObjectBinder*>(owner)->Detach();
  } catch (...) {
    // Detach raises nothing of its own; a notice that does is dropped here,
    // at the boundary.
  }
  return 0;
}
