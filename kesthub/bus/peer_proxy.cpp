#include "bus/peer_proxy.h"

#include "bus/interprocess_server.h"
#include "bus/peer_handler.h"

using Processor::ResultRef;

// --- PeerStub ----------------------------------------------------------------------

PeerStub::PeerStub(PeerBinding binding) : adapters_(binding), adapterThunks_(&adapters_) {}

PeerStub::~PeerStub() = default;

void PeerStub::BindForwarding() { adapters_.FillTable(adapterThunks_, Handlers()); }

PeerProxyBase::PeerProxyBase(Processor::RefObject* object, PeerBinding binding)
    : PeerStub(binding), object_(this, object) {}

// --- PeerProxy ----------------------------------------------------------------------

PeerProxy::PeerProxy(Processor::RefObject* object, PeerObjectTable* table, PeerHandler* owner,
                     uint32_t mode)
    : PeerProxyBase(object, PeerBinding{nullptr, PeerContext{table, owner}}),
      mode_(mode),
      table_(table),
      foreign_(DefaultHandlerTable()),
      ownThunks_(this) {
  if (table == nullptr) ThrowNullReference();
  // The binding's target is the proxy's own copy of the foreign table,
  // whose address is known only now.
  Adapters().SetBinding(PeerBinding{&foreign_, PeerContext{table, owner}});
  BindForwarding();
  HandlerTable& t = Handlers();
  t.forwardRelease = reinterpret_cast<RequestHandler>(RequireThunk(ownThunks_.Bind(&ReleaseEntry)));
  t.releaseReference =
      reinterpret_cast<ReferenceHandler>(RequireThunk(ownThunks_.Bind(&ReleaseAnsweringFalse)));
  t.addReference =
      reinterpret_cast<ReferenceHandler>(RequireThunk(ownThunks_.Bind(&AddReferenceEntry)));
  t.queryStream = reinterpret_cast<RequestHandler>(RequireThunk(ownThunks_.Bind(&QueryStreamEntry)));
  t.detach = reinterpret_cast<DetachHandler>(RequireThunk(ownThunks_.BindAlt(&DetachEntry)));
}

PeerProxy::~PeerProxy() = default;

ResultRef<PeerProxy> PeerProxy::Create(Processor::RefObject* object, PeerObjectTable* table,
                                       PeerHandler* owner, uint32_t mode) {
  ResultRef<PeerProxy> proxy =
      mode == 2 ? ResultRef<PeerProxy>::Adopt(new PeerProxy2(object, table, owner))
                : ResultRef<PeerProxy>::Adopt(new PeerProxy(object, table, owner, mode));
  // Alive until the other side detaches it.
  proxy->self_ = proxy;
  return proxy;
}

void PeerProxy::Connect(const HandlerTable& foreign) noexcept {
  const auto* from = reinterpret_cast<const uintptr_t*>(&foreign);
  auto* to = reinterpret_cast<uintptr_t*>(&foreign_);
  // Callers may be inside the table: each entry is stored whole.
  for (uint32_t i = 0; i < kHandlerTableEntries; i++) __atomic_store_n(&to[i], from[i], __ATOMIC_RELEASE);
}

void PeerProxy::Detach() noexcept {
  // A release that would have to reach the other side now meets the
  // default entry, which reports 0x120024; the peer table is adjusted all
  // the same.
  FillDisconnectedHandlerTable(foreign_, &DefaultRequestHandler, &ReportDisconnectedReference);
  DropObject();
  ResultRef<PeerProxy> self = std::move(self_);
  // `self` goes last: it may be the proxy's final reference.
}

uint64_t PeerProxy::ReleaseEntry(void* owner, uintptr_t request, uintptr_t replyOut) noexcept {
  return static_cast<PeerProxy*>(owner)->Adapters().PeerRelease(
      reinterpret_cast<const KestrumTaggedBlock*>(request),
      reinterpret_cast<KestrumTaggedBlock**>(replyOut));
}

uint64_t PeerProxy::ReleaseAnsweringFalse(void* owner, uintptr_t request,
                                          uintptr_t replyOut) noexcept {
  ReleaseEntry(owner, request, replyOut);
  return 0;  // releases arrive through entry 4; the caller never unregisters
}

uint64_t PeerProxy::AddReferenceEntry(void* owner, uintptr_t request, uintptr_t replyOut) noexcept {
  return static_cast<PeerProxy*>(owner)->Adapters().ProxyAddReference(
      reinterpret_cast<const KestrumTaggedBlock*>(request),
      reinterpret_cast<KestrumTaggedBlock**>(replyOut));
}

uint64_t PeerProxy::QueryStreamEntry(void*, uintptr_t request, uintptr_t replyOut) noexcept {
  if (request == 0 || replyOut == 0) return 0;
  ErrorRecordRef error = MakeModuleError(
      LineTagA(kDisconnectedLineTag), LineTagB(kDisconnectedLineTag), kErrorTransportUnavailable,
      u"Streams over a peer connection need a transport this library does not have yet.", nullptr,
      "");
  ReplaceWithErrorReply(44014, error.get(), reinterpret_cast<KestrumTaggedBlock**>(replyOut));
  return 0;
}

uint64_t PeerProxy::DetachEntry(void* owner) noexcept {
  auto* proxy = static_cast<PeerProxy*>(owner);
  ResultRef<PeerProxy> guard(proxy);
  proxy->Detach();
  return 0;
}
