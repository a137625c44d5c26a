/*
 * Turns calls on a table of bound thunks into work on one server object. FillHandlerTable binds
 * the thunks, some to the registry adapters and some to the static entries here, which get the
 * server back from their owner pointer. Connect and stream requests run inside AnswerErrors, so
 * that what they raise becomes a reply, while references and releases go on to the adapters. The
 * exported function at the end ties this together: read the parameters, create, fill, serialise,
 * register, and pin last.
 */
#include "bus/interprocess_server.h"

#include "boundary/block_readers.h"
#include "boundary/error_block.h"
#include "bus/peer_object_table.h"
#include "bus/plugin_seams.h"
#include "interfaces/interface_cast.h"
#include "kesthub/kesthub.h"
#include "siblings/memhost/memhost.h"

using Processor::InterfaceRef;
using Processor::ResultRef;

namespace {

// Right only for thunks bound through ownThunks_, whose owner is the server; those of
// adapterThunks_ carry the address of adapters_ instead.
InterprocessServer* Self(void* owner) { return static_cast<InterprocessServer*>(owner); }

}  // namespace

InterprocessServer::InterprocessServer(uint32_t mode, KestrumObjectRef served)
    : mode_(mode),
      adapters_(PeerContext{}),
      adapterThunks_(&adapters_),
      ownThunks_(this),
      servedEntry_(this),
      servedId_(served.id & KESTRUM_OBJECT_ID_KEY_MASK),
      servedHigh_(served.high),
      peerHandlers_(DefaultHandlerTable()) {
  // Id 0 means that no object is served: nothing is looked up and the entry stays unassigned.
  if (served.id != 0) servedEntry_.Assign(ObjectRegistry::Lookup(kAdapterLookupLineTag, served.id).get());
}

ResultRef<InterprocessServer> InterprocessServer::Create(uint32_t mode, KestrumObjectRef served) {
  return ResultRef<InterprocessServer>::Adopt(new InterprocessServer(mode == 3 ? 3 : mode, served));
}

InterprocessServer::~InterprocessServer() { servedEntry_.ReleaseMember(); }

InterfaceRef InterprocessServer::GetInterface(uint32_t id) {
  // ObjectProvider is the one interface answered here; another id gives an empty reference, not an
  // error.
  if (id == ObjectProvider::kInterfaceId) return Processor::MakeInterfaceRef<ObjectProvider>(this);
  return {};
}

Processor::MetaClass* InterprocessServer::GetMetaClass() const {
  return Processor::MetaClassOf<ObjectProvider>();
}

KestrumObjectRef InterprocessServer::GetObject(const char* /*name*/) {
  const ResultRef<RegistryEntry> entry = servedEntry_.Deref();
  const HandlerTable* table = entry->GetHandlerTable();
  if (table == nullptr) ThrowHandlerTableMissing();
  // The reference is added before the result is marked as counted. If this raises, no counted
  // reference leaves the method, and so nobody releases one that was never added.
  SendAddReference(table->addReference, {servedId_, servedHigh_});
  return {servedId_ | KESTRUM_OBJECT_ID_COUNTED, servedHigh_};
}

void InterprocessServer::FillHandlerTable(HandlerTable& table) {
  // Works on a copy, because RequireThunk can raise halfway through; `table` then still holds what
  // the caller passed in.
  HandlerTable filled = table;
  // Must come first: the assignments below replace some of the entries that the adapters fill in,
  // and the other order would undo them.
  adapters_.FillTable(adapterThunks_, filled);
  filled.connect = reinterpret_cast<RequestHandler>(RequireThunk(ownThunks_.Bind(&ConnectEntry)));
  filled.forwardRelease =
      reinterpret_cast<RequestHandler>(RequireThunk(ownThunks_.Bind(&ReleaseEntry)));
  filled.queryStream =
      reinterpret_cast<RequestHandler>(RequireThunk(ownThunks_.Bind(&QueryStreamEntry)));
  // Detach takes no request and no reply pointer, so it is bound through BindAlt, for functions
  // that get only the owner.
  filled.detach = reinterpret_cast<DetachHandler>(RequireThunk(ownThunks_.BindAlt(&DetachEntry)));
  filled.addReference =
      reinterpret_cast<ReferenceHandler>(RequireThunk(ownThunks_.Bind(&AddReferenceEntry)));
  filled.releaseReference =
      reinterpret_cast<ReferenceHandler>(RequireThunk(ownThunks_.Bind(&ForwardReleaseEntry)));
  table = filled;
}

// The server holds a reference to itself, so its count cannot reach zero until Detach moves that
// reference out.
void InterprocessServer::PinUntilDetach() noexcept { pin_ = ResultRef<InterprocessServer>(this); }

void InterprocessServer::Detach() noexcept {
  // Done before the pin is let go, since no member may be touched once the server may have ended.
  peerHandlers_ = DefaultHandlerTable();
  // A local takes the reference over, so that it is dropped when the scope ends and not while
  // pin_, a member of the object being destroyed, is still being changed.
  ResultRef<InterprocessServer> pin = std::move(pin_);
  // `pin` may be the last reference: the server ends as this returns.
}

void InterprocessServer::QueryStream(const KestrumTaggedBlock* request,
                                     KestrumTaggedBlock** replyOut) {
  // This return and the one after the descriptor is read leave *replyOut as it was. Later refusals
  // are raised, and QueryStreamEntry turns them into an error reply.
  if (request == nullptr || replyOut == nullptr) return;
  TransportDescriptor descriptor;
  KestrumObjectRef ref{};
  if (!ReadTransportDescriptor(TaggedBlockReader(request), descriptor, &ref,
                               DescriptorSource::kOutside)) {
    return;
  }
  // The peer reaches only what it holds; a server without a peer table
  // has given it nothing.
  PeerIdTable* peer = adapters_.Peer().table;
  const uint32_t key = ref.id & KESTRUM_OBJECT_ID_KEY_MASK;
  // Comes before the registry lookup, so an id that the peer does not hold is refused in the same
  // way whether or not it is registered here.
  if (peer == nullptr || peer->ImportedCount(key) == 0) ThrowUnknownObjectId(kPeerHoldsLineTag, key);
  const ResultRef<RegistryEntry> entry = ObjectRegistry::Lookup(kAdapterLookupLineTag, ref.id);
  const bool local = entry->GetContext() == 0;
  const bool asAsked = (descriptor.kind & kTransportAsAsked) != 0;
  const bool named = (descriptor.kind & kTransportNamedMask) != 0;
  // Answered here only when the descriptor is named, its value1 is 0, and it is marked as asked or
  // the object's context is 0. A named descriptor with value1 0 for an object of context 5 is thus
  // refused unless kTransportAsAsked is set.
  if (!((asAsked || local) && named && descriptor.value1 == 0)) {
    // Forwarding and making an endpoint need the transports.
    ThrowError(kErrorTransportUnavailable,
               u"The transport of this stream mode is not available in this library.");
  }
  // Adds the bits of this server's mode to those that the request brought; the other fields go
  // back as they were read.
  descriptor.kind |= TransportKindForMode(mode_);
  TaggedBlockWriter reply(ReplyCodeForRequest(KESTRUM_REQUEST_QUERY_STREAM));
  AddTransportDescriptor(reply, descriptor);
  KestrumTaggedBlock* copy = reply.CopyOut();
  // Tested before *replyOut is written, so that a failed copy does not replace the caller's value
  // with null.
  if (copy == nullptr) ThrowError(0xfff2, u"Not enough memory.");
  *replyOut = copy;
}

uint64_t InterprocessServer::ConnectEntry(void* owner, uintptr_t request,
                                          uintptr_t replyOut) noexcept {
  auto* block = reinterpret_cast<const KestrumTaggedBlock*>(request);
  if (block == nullptr) return 0;
  AnswerErrors(ReplyCodeForRequest(KESTRUM_REQUEST_CONNECT),
               reinterpret_cast<KestrumTaggedBlock**>(replyOut), [&] {
                 // A block through this entry may come from the other
                 // process: its code addresses mean nothing here and are
                 // never taken.
                 HandlerTable table = DefaultHandlerTable();
                 // Only a flag is set during the walk, and the refusal follows once the block has
                 // been walked. One handler-entry tag is enough, whatever address it carries.
                 bool foreign = false;
                 VisitBlockElements(TaggedBlockReader(block), [&](const TaggedElementView& e) {
                   if (HandlerTableEntryForTag(e.tag) >= 0) foreign = true;
                 });
                 if (foreign) {
                   ThrowError(kErrorForeignCodeAddress,
                              u"A connect block from outside this process names code addresses.");
                 }
                 // `table` still holds the defaults, so an accepted connect resets the peer
                 // handlers. A refused one does not get here and leaves them as they were.
                 Self(owner)->SetPeerHandlers(table);
               });
  return 0;
}

uint64_t InterprocessServer::ReleaseEntry(void* owner, uintptr_t request,
                                          uintptr_t replyOut) noexcept {
  Self(owner)->adapters_.ReleaseReference(reinterpret_cast<const KestrumTaggedBlock*>(request),
                                          reinterpret_cast<KestrumTaggedBlock**>(replyOut));
  return 0;
}

uint64_t InterprocessServer::AddReferenceEntry(void* owner, uintptr_t request,
                                               uintptr_t replyOut) noexcept {
  return Self(owner)->adapters_.AddReference(reinterpret_cast<const KestrumTaggedBlock*>(request),
                                             reinterpret_cast<KestrumTaggedBlock**>(replyOut));
}

uint64_t InterprocessServer::ForwardReleaseEntry(void* owner, uintptr_t request,
                                                 uintptr_t replyOut) noexcept {
  // Releases arrive through entry 4; entry 12 never asks for unregistration.
  ReleaseEntry(owner, request, replyOut);
  return 0;
}

uint64_t InterprocessServer::QueryStreamEntry(void* owner, uintptr_t request,
                                              uintptr_t replyOut) noexcept {
  auto** out = reinterpret_cast<KestrumTaggedBlock**>(replyOut);
  // The entry is noexcept, so an exception that got past this call would end the process.
  AnswerErrors(ReplyCodeForRequest(KESTRUM_REQUEST_QUERY_STREAM), out, [&] {
    Self(owner)->QueryStream(reinterpret_cast<const KestrumTaggedBlock*>(request), out);
  });
  return 0;
}

uint64_t InterprocessServer::DetachEntry(void* owner) noexcept {
  // The server may be gone when this returns, so `owner` must not be used after it.
  Self(owner)->Detach();
  return 0;
}

void ReadInterprocessServerBlock(TaggedBlockReader block, HandlerTable& table,
                                 KestrumObjectRef& ref, uint32_t& mode, std::string& name) {
  // An element that is absent leaves its output as the caller set it, so callers put their
  // defaults in first. A repeated element overwrites the value read before it.
  VisitBlockElements(block, [&](const TaggedElementView& e) {
    switch (e.tag) {
      case KESTRUM_TAG_OBJECT_REF: ref = {e.PayloadU32(0), e.PayloadU32(4)}; return;
      case KESTRUM_TAG_OBJECT_NAME: name.assign(reinterpret_cast<const char*>(e.Payload())); return;
      case KESTRUM_TAG_SERVER_MODE: mode = e.PayloadU32(); return;
      default: ReadHandlerTableField(e, table); return;
    }
  });
}

KESTHUB_API bool KestrumCreateInterprocessServer(const KestrumTaggedBlock* params,
                                                 KestrumTaggedBlock** replyOut) {
  return AnswerErrors(KESTRUM_REPLY_ERROR, replyOut, [&] {
    // Gives the reader a place for handler entries in the parameters; the server's own table is
    // filled separately below.
    HandlerTable ignored = DefaultHandlerTable();
    KestrumObjectRef ref{0, 0};
    uint32_t mode = 1;
    std::string name;
    if (params != nullptr) {
      ReadInterprocessServerBlock(TaggedBlockReader(params), ignored, ref, mode, name);
    }
    ResultRef<InterprocessServer> server = InterprocessServer::Create(mode, ref);
    HandlerTable table = DefaultHandlerTable();
    server->FillHandlerTable(table);
    TaggedBlockWriter reply(KESTRUM_REPLY_ERROR);
    SerializeHandlerTable(static_cast<const HandlerTable&>(table), reply);
    if (replyOut != nullptr) {
      *replyOut = reply.CopyOut();
      if (*replyOut == nullptr) ThrowError(0xfff2, u"Not enough memory.");
    }
    // Registering and pinning wait until the reply has been copied. A failure before this point
    // drops the last reference, and the server ends without having been registered.
    if (!name.empty()) RegisterPluginServer(name, server.get());
    // The other side holds only thunk addresses: the server keeps itself
    // until that side detaches.
    server->PinUntilDetach();
  });
}
