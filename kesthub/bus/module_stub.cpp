/*
 * Puts a stub in front of a handler table that a module supplies. The constructor copies the
 * table, binds the base stub over the copy, then routes queryStream and forwardRelease through
 * thunks that carry the stub as owner. Those two entries recover the stub from the owner pointer
 * and call the copied table inside AnswerErrors. CreateObjectStub builds the stub first and
 * flushes the thread's handles to it afterwards, so they meet a finished table.
 */
#include "bus/module_stub.h"

#include "bus/callback_wrapping.h"
#include "boundary/error_block.h"
#include "bus/handle_registry.h"
#include "interfaces/interface_cast.h"

using Processor::InterfaceRef;
using Processor::ResultRef;

ForeignTableStub::ForeignTableStub(const HandlerTable& foreign)
    : foreign_(foreign), self_(this), ownThunks_(this), keeper_(this) {
  // Binds to the member copy, so the caller's table struct may be a temporary. The two assignments
  // below come after this call so that their thunks are what stays in those entries.
  Bind(&foreign_, 0, this);
  HandlerTable& table = Handlers();
  table.queryStream =
      reinterpret_cast<RequestHandler>(RequireThunk(ownThunks_.Bind(&QueryStreamEntry)));
  table.forwardRelease =
      reinterpret_cast<RequestHandler>(RequireThunk(ownThunks_.Bind(&ForwardReleaseEntry)));
}

ForeignTableStub::~ForeignTableStub() = default;

InterfaceRef ForeignTableStub::GetInterface(uint32_t id) {
  if (id == ForeignObjectStub::kInterfaceId) return Processor::OwnCast<ForeignObjectStub>(this, id);
  return ObjectStorage::GetInterface(id);
}

Processor::MetaClass* ForeignTableStub::GetMetaClass() const {
  return Processor::MetaClassOf<ForeignObjectStub>();
}

ResultRef<Processor::RefObject> ForeignTableStub::GetStubTarget() {
  return ResultRef<Processor::RefObject>(static_cast<ExportableObject*>(this));
}

// A module may leave detach unset; nothing is called then.
void ForeignTableStub::OnDetach() {
  if (foreign_.detach != nullptr) foreign_.detach();
}

// A null request returns at once and leaves the reply pointer untouched. The return value is 0 in
// every case, so errors travel in the reply.
uint64_t ForeignTableStub::QueryStreamEntry(void* owner, uintptr_t request,
                                            uintptr_t replyOut) noexcept {
  auto* stub = static_cast<ForeignTableStub*>(owner);
  const auto* block = reinterpret_cast<const KestrumTaggedBlock*>(request);
  auto** out = reinterpret_cast<KestrumTaggedBlock**>(replyOut);
  if (block == nullptr) return 0;
  AnswerErrors(ReplyCodeForRequest(KESTRUM_REQUEST_QUERY_STREAM), out, [&] {
    // Raised inside the lambda so that AnswerErrors handles it; an exception leaving this noexcept
    // function would end the process.
    if (stub->foreign_.queryStream == nullptr) ThrowHandlerTableMissing();
    stub->foreign_.queryStream(block, out);
    // The module's stream functions attach what the calling thread
    // registers while they run, as handing an object over does.
    if (out != nullptr && *out != nullptr) {
      WrapCallbacksAfterCall(static_cast<ExportedObject*>(stub), *out);
    }
  });
  return 0;
}

uint64_t ForeignTableStub::ForwardReleaseEntry(void* owner, uintptr_t request,
                                               uintptr_t replyOut) noexcept {
  auto* stub = static_cast<ForeignTableStub*>(owner);
  const auto* block = reinterpret_cast<const KestrumTaggedBlock*>(request);
  auto** out = reinterpret_cast<KestrumTaggedBlock**>(replyOut);
  // A null request is still passed on to the module, unlike in QueryStreamEntry; with no code to
  // derive a reply from, the error code is used.
  const uint32_t code = block != nullptr ? ReplyCodeForRequest(block->code) : KESTRUM_REPLY_ERROR;
  AnswerErrors(code, out, [&] {
    if (stub->foreign_.forwardRelease == nullptr) ThrowHandlerTableMissing();
    stub->foreign_.forwardRelease(block, out);
  });
  return 0;
}

ResultRef<ForeignTableStub> CreateObjectStub(const HandlerTable& table) {
  auto stub = ResultRef<ForeignTableStub>::Adopt(new ForeignTableStub(table));
  HandleRegistry::FlushThreadHandlesIfEnabled(static_cast<ExportedObject*>(stub.get()));
  return stub;
}
