/*
 * Carries object requests over one connection in both directions. A local caller enters through
 * the handler table, where the adapters translate ids and pass the request to connectionTable_,
 * whose thunks lead through SendEntry and Send to the connection. A request from the peer enters
 * through Call and goes on to Serve, which checks the block and what the peer holds before the
 * local adapters run it. Both directions share table_, which counts the handles made here and the
 * local ids the peer holds. SetUp must run before either direction is used, and Disconnect takes
 * effect once.
 */
#include "bus/peer_handler.h"


#include "boundary/block_readers.h"
#include "boundary/error_block.h"
#include "bus/interprocess_server.h"
#include "bus/object_table.h"
#include "boundary/reply_block.h"
#include "boundary/tagged_block.h"
#include "boundary/tagged_block_writer.h"
#include "core/valgrind_annotations.h"
#include "interfaces/interface_cast.h"
#include "kesthub/kesthub.h"
#include "siblings/memhost/memhost.h"

using Processor::InterfaceRef;
using Processor::ResultRef;

namespace {

// An id word carries flag bits beside its key, so table lookups and tests for zero use the masked
// value.
constexpr uint32_t kKeyMask = KESTRUM_OBJECT_ID_KEY_MASK;
constexpr uint32_t kReplyRelease = 44012;
constexpr uint32_t kReplyStream = 44014;
// The low word of the target id starts at offset 12, so it is readable once 12 + 4 = 16 bytes are
// there. The low word of the second id starts at 20 and needs 24, and the whole fixed request
// needs 20 + 8 = 28.
constexpr uint32_t kFixedTargetEnd = 16;
constexpr uint32_t kFixedSecondEnd = 24;
constexpr uint32_t kFixedClassInfoSize = 28;  // two 64-bit ids at 12 and 20

// Drops const because an ObjectIdSlot can write: where Serve masks flag bits through such a slot,
// the caller's request block changes in place.
uint8_t* Bytes(const KestrumTaggedBlock* block) {
  return const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(block));
}

// Accepts null so that the catch blocks of SendEntry and Call can still choose a reply code for a
// request that has no block.
uint32_t CodeOf(const KestrumTaggedBlock* request) {
  return request != nullptr ? request->code : KESTRUM_REPLY_ERROR;
}

// The one check of a block from the peer, before any of it is read: a
// fixed layout (fast invoke, fixed class information) holds its fields, any
// other request walks whole. A block that fails is 0x120018.
void RequireSoundRequest(const KestrumTaggedBlock* request) {
  TaggedBlockReader reader(request);
  if (reader.IsNull() || reader.Fault() != BlockFault::kNone) ThrowMalformedBlock(reader.Fault());
  const uint32_t code = reader.Code();
  // The fixed layouts are checked by size rather than by walking tags. Passing this test is what
  // lets TargetOf read the id word at its fixed offset.
  if (code == KESTRUM_REQUEST_FAST_INVOKE) {
    if (reader.Size() < KESTRUM_FAST_REQUEST_MIN_SIZE) {
      ThrowMalformedBlock(BlockFault::kPayloadTooShort);
    }
    return;
  }
  if (code == KESTRUM_REQUEST_QUERY_CLASS_INFO_FIXED) {
    if (reader.Size() < kFixedClassInfoSize) ThrowMalformedBlock(BlockFault::kPayloadTooShort);
    return;
  }
  RequireSoundBlock(reader);
}

// The id a request is addressed to: the fixed word of a fast invoke or a
// fixed class-information request, else the first object id. The request
// passed RequireSoundRequest.
ObjectIdSlot TargetOf(const KestrumTaggedBlock* request) {
  const uint32_t code = request->code;
  if (code == KESTRUM_REQUEST_FAST_INVOKE || code == KESTRUM_REQUEST_QUERY_CLASS_INFO_FIXED) {
    return ObjectIdSlot(Bytes(request) + KESTRUM_FIXED_CLASS_INFO_TARGET);
  }
  return TaggedBlock::FindObjectId(Bytes(request));
}

// Must be called from inside a catch block: it rethrows the exception in flight to sort it by
// type, and with none in flight the bare throw would end the process. Keeping this here gives the
// noexcept entries one shared way to turn a failure into a reply.
void ReportFailure(uint32_t replyCode, KestrumTaggedBlock** replyOut) noexcept {
  try {
    throw;
  } catch (const Common::Error& error) {
    ReplaceWithErrorReply(replyCode, error.get(), replyOut);
  } catch (...) {
    // An exception of a foreign type is first turned into an error record, so the caller gets the
    // same form of reply as for a Common::Error.
    ErrorRecordRef error = CurrentForeignError();
    ReplaceWithErrorReply(replyCode, error.get(), replyOut);
  }
}

void NoConnect(const KestrumTaggedBlock*, KestrumTaggedBlock**) noexcept {}

// Null means not installed. Without a joiner ForwardQueryStream raises kErrorTransportUnavailable,
// and without a notifier Disconnect skips that step. Constant initialization makes both readable
// before any start-up code has run.
constinit PeerStreamJoiner g_streamJoiner = nullptr;
constinit PeerGoneNotifier g_goneNotifier = nullptr;
// The bits that select a descriptor's form (none, entries, the transports).
constexpr uint32_t kTransportFormMask = 0x1f;
void NoDetach() noexcept {}

}  // namespace

// --- Disconnected entries -----------------------------------------------------

namespace {

// Builds the "connection terminated" reply and puts the request's id in it. The id is read only
// after the block shows no fault and is long enough; a null or faulty block leaves it 0, which
// gives the token "0x0". For the fixed class-information request the second id is named, not the
// target.
void Disconnected(uint64_t lineTag, const KestrumTaggedBlock* request,
                  KestrumTaggedBlock** replyOut) noexcept {
  uint32_t id = 0;
  TaggedBlockReader reader(request);
  if (!reader.IsNull() && reader.Fault() == BlockFault::kNone) {
    if (reader.Code() == KESTRUM_REQUEST_FAST_INVOKE && reader.Size() >= kFixedTargetEnd) {
      id = LoadU32(reader.Data() + KESTRUM_FIXED_CLASS_INFO_TARGET);
    } else if (reader.Code() == KESTRUM_REQUEST_QUERY_CLASS_INFO_FIXED &&
               reader.Size() >= kFixedSecondEnd) {
      id = LoadU32(reader.Data() + KESTRUM_FIXED_CLASS_INFO_SECOND);
    } else {
      id = TaggedBlock::FindObjectId(Bytes(request)).Get();
    }
  }
  // The longest token is "0x", eight hex digits and the terminator, 11 characters in all, so 16
  // hold any 32-bit id.
  char token[16];
  std::snprintf(token, sizeof token, "0x%x", id);
  ErrorRecordRef error = MakeModuleError(LineTagA(lineTag), LineTagB(lineTag),
                                         kErrorConnectionTerminated,
                                         u"Tolvend Network connection terminated.", nullptr, token);
  ReportRequestError(request, error.get(), replyOut);
}

}  // namespace

void ReportDisconnected(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) noexcept {
  Disconnected(kDisconnectedLineTag, request, replyOut);
}

// Answers false beside the error reply, which tells the caller that no reference was added.
bool ReportDisconnectedReference(const KestrumTaggedBlock* request,
                                 KestrumTaggedBlock** replyOut) noexcept {
  Disconnected(kDisconnectedReferenceLineTag, request, replyOut);
  return false;
}

void FillDisconnectedHandlerTable(HandlerTable& table, RequestHandler release4,
                                  ReferenceHandler release12) noexcept {
  // Callers may be inside the table right now: each entry is one word,
  // stored whole.
  RequestHandler* requests[] = {&table.connect,           &table.queryClassInfo,
                                &table.queryMembers,      &table.queryInterface,
                                &table.queryMemberByName, &table.queryMemberInfo,
                                &table.queryMethodParameters, &table.invoke,
                                &table.queryStream};
  for (RequestHandler* entry : requests) {
    __atomic_store_n(entry, &ReportDisconnected, __ATOMIC_RELEASE);
  }
  // The two releases come from the caller because they still have to adjust that handler's own
  // object table, which needs an entry bound to the handler. The other replacements need no owner.
  __atomic_store_n(&table.forwardRelease, release4, __ATOMIC_RELEASE);
  __atomic_store_n(&table.detach, &NoDetach, __ATOMIC_RELEASE);
  __atomic_store_n(&table.addReference, &ReportDisconnectedReference, __ATOMIC_RELEASE);
  __atomic_store_n(&table.releaseReference, release12, __ATOMIC_RELEASE);
}

// --- The handler -----------------------------------------------------------------

ExportedObject& PeerHandlerAsExported(PeerHandler& handler) noexcept { return handler; }

// Members are built in the order the class declares them, and the adapters take the raw pointer of
// table_, so table_ must stay declared before them. Those raw pointers, like the thunks' owner
// pointers, hold no reference: they are good only as long as this handler.
PeerHandler::PeerHandler(PeerConnection* connection, uint32_t mode)
    : mode_(mode),
      connection_(this, connection),
      table_(ResultRef<PeerObjectTable>::Adopt(new PeerObjectTable)),
      connectionTable_(DefaultHandlerTable()),
      adapters_(PeerBinding{&connectionTable_, PeerContext{table_.get(), this}}),
      localAdapters_(PeerContext{table_.get(), this}),
      adapterThunks_(&adapters_),
      ownThunks_(this) {
  if (connection == nullptr) ThrowNullReference();
  // Disconnect rewrites the entries, each one word stored whole, while
  // callers of the table may be reading them.
  KESTHUB_ATOMIC_RANGE(&Handlers(), sizeof(HandlerTable));
}

PeerHandler::~PeerHandler() = default;

ResultRef<PeerHandler> PeerHandler::Create(PeerConnection* connection, uint32_t mode) {
  // HostPeerHandler passes mode 2 to the base itself, so GetContext answers 2 on this path as
  // well.
  if (mode == 2) return ResultRef<PeerHandler>::Adopt(new HostPeerHandler(connection));
  return ResultRef<PeerHandler>::Adopt(new PeerHandler(connection, mode));
}

InterfaceRef PeerHandler::GetInterface(uint32_t id) {
  // ObjectHandler is a second base beside ObjectStorage, so its id is answered here and other ids
  // are left to the storage.
  if (id == ObjectHandler::kInterfaceId) return Processor::OwnCast<ObjectHandler>(this, id);
  return ObjectStorage::GetInterface(id);
}

Processor::MetaClass* PeerHandler::GetMetaClass() const {
  return Processor::MetaClassOf<ExportableObject>();
}

// Fills two tables. connectionTable_ is what the adapters call once ids are translated, and its
// entries send to the peer. Handlers() is what local callers use, and its entries lead to the
// adapters or to this handler's own functions.
void PeerHandler::SetUp() {
  table_->SetEmptiedHook(&PeerHandler::Emptied, this);
  // A table entry is a plain function pointer with no room for an owner. The thunk supplies `this`
  // as the first argument of the static entry function.
  auto bind = [this](Trampoline2 trampoline) {
    return RequireThunk(ownThunks_.Bind(trampoline));
  };
  HandlerTable& c = connectionTable_;
  c.queryClassInfo = reinterpret_cast<RequestHandler>(bind(&SendEntry<PeerOperation::kQueryClassInfo>));
  c.queryMembers = reinterpret_cast<RequestHandler>(bind(&SendEntry<PeerOperation::kQueryMembers>));
  c.queryInterface =
      reinterpret_cast<RequestHandler>(bind(&SendEntry<PeerOperation::kQueryInterface>));
  c.queryMemberByName =
      reinterpret_cast<RequestHandler>(bind(&SendEntry<PeerOperation::kQueryMemberByName>));
  c.queryMemberInfo =
      reinterpret_cast<RequestHandler>(bind(&SendEntry<PeerOperation::kQueryMemberInfo>));
  c.queryMethodParameters =
      reinterpret_cast<RequestHandler>(bind(&SendEntry<PeerOperation::kQueryMethodParameters>));
  c.invoke = reinterpret_cast<RequestHandler>(bind(&SendEntry<PeerOperation::kInvoke>));
  c.queryStream = reinterpret_cast<RequestHandler>(bind(&SendEntry<PeerOperation::kQueryStream>));
  // This entry and releaseReference below both send kReleaseReference, so the peer sees one kind
  // of release whichever entry was used.
  c.forwardRelease =
      reinterpret_cast<RequestHandler>(bind(&SendEntry<PeerOperation::kReleaseReference>));
  c.addReference =
      reinterpret_cast<ReferenceHandler>(bind(&SendEntry<PeerOperation::kAddReference>));
  c.releaseReference =
      reinterpret_cast<ReferenceHandler>(bind(&SendEntry<PeerOperation::kReleaseReference>));

  HandlerTable& t = Handlers();
  // Runs before the assignments below, so that connect, detach, the stream query and the reference
  // entries end up as the handler's own whatever was filled in here.
  adapters_.FillTable(adapterThunks_, t);
  t.connect = &NoConnect;
  // One thunk serves both release entries. They differ in their result only: forwardRelease
  // returns nothing, while releaseReference hands the entry's 0 back as false.
  const uintptr_t release = bind(&ReleaseEntry<true>);
  t.forwardRelease = reinterpret_cast<RequestHandler>(release);
  t.releaseReference = reinterpret_cast<ReferenceHandler>(release);
  t.queryStream = reinterpret_cast<RequestHandler>(bind(&QueryStreamEntry));
  t.detach = reinterpret_cast<DetachHandler>(RequireThunk(ownThunks_.BindAlt(&CloseEntry)));
  t.addReference = reinterpret_cast<ReferenceHandler>(bind(&AddReferenceEntry));
  // Made now, so that Disconnect never has to make a thunk.
  bind(&ReleaseEntry<false>);
  // Comes last because the peer's requests may arrive, on other threads, as soon as the connection
  // knows its handler. Both tables have to be complete by then.
  ResultRef<PeerConnection> connection = connection_.Deref();
  if (connection->CanTakeHandler()) connection->SetRequestHandler(this);
}

// Can be reached from the peer through Call, from the detach entry and from the connection's
// owner. The entries are switched before the connection is closed, so a new local caller gets the
// disconnected answer instead of entering a closing connection.
void PeerHandler::Disconnect() noexcept {
  ResultRef<PeerConnection> connection = connection_.Resolve();
  if (!connection) return;
  // The exchange lets exactly one caller go on. A second or concurrent call returns here, so
  // imported references are given back once.
  if (__atomic_exchange_n(&disconnected_, true, __ATOMIC_ACQ_REL)) return;
  const uintptr_t release = ownThunks_.Bind(&ReleaseEntry<false>);
  FillDisconnectedHandlerTable(Handlers(), reinterpret_cast<RequestHandler>(release),
                               reinterpret_cast<ReferenceHandler>(release));
  // A peer handler's Connect does nothing, connected or not.
  __atomic_store_n(&Handlers().connect, &NoConnect, __ATOMIC_RELEASE);
  // A failure in either call does not stop the steps that follow, which give back the peer's
  // references and tell the streams.
  try {
    connection->SetRequestHandler(nullptr);
    connection->Close();
  } catch (...) {
    // The connection is gone either way.
  }
  // What the peer held goes with it, even while handles of its objects
  // are still held here.
  table_->GiveBackImported();
  // The streams opened to the peer's objects learn that their far end is gone.
  if (const PeerGoneNotifier notify = __atomic_load_n(&g_goneNotifier, __ATOMIC_ACQUIRE)) {
    // The address of the table serves as the peer's identity: what was imported through this
    // handler answers through the same table.
    notify(&Handlers());
  }
}

// Holds its own reference to the connection for the length of the call, so a concurrent Disconnect
// cannot take the object away while the request is under way.
bool PeerHandler::Send(PeerOperation operation, const KestrumTaggedBlock* request,
                       KestrumTaggedBlock** replyOut) {
  ResultRef<PeerConnection> connection = connection_.Deref();
  return connection->Call(operation, request, replyOut);
}

// The entry signature has no place for the operation, so each operation gets its own instance. An
// exception must not cross the table's boundary: it becomes an error reply with the code that
// belongs to the request, and the entry answers 0.
template <PeerOperation Op>
uint64_t PeerHandler::SendEntry(void* owner, uintptr_t request, uintptr_t replyOut) noexcept {
  auto* self = static_cast<PeerHandler*>(owner);
  const auto* block = reinterpret_cast<const KestrumTaggedBlock*>(request);
  auto** out = reinterpret_cast<KestrumTaggedBlock**>(replyOut);
  try {
    return self->Send(Op, block, out);
  } catch (...) {
    ReportFailure(ReplyCodeForRequest(CodeOf(block)), out);
  }
  return 0;
}

// Drops `count` local references of a handle and tells the peer when the last one has gone. For
// example, a handle mapped twice for peer object 0x55 sends nothing on its first release; the
// second sends one release of 0x55 with count 2.
bool PeerHandler::Release(const KestrumTaggedBlock* request, bool connected) {
  // Registry entries of the handles own this handler, so removing the last handle may drop the
  // last reference to it. The guard keeps it alive for the Send below.
  ResultRef<PeerHandler> guard(this);
  KestrumObjectRef ref{0, 0};
  uint32_t count = 1;
  ReadReferenceRequest(request, ref, count);
  if (ref.id == 0) return false;
  uint32_t remoteId = 0;
  uint32_t localRefs = 0;
  // True means references remain and nothing more is to be done. On false the entry is already out
  // of the table, and remoteId and localRefs describe what the peer has to be told.
  if (!table_->ReleaseExported(ref.id & kKeyMask, count, remoteId, localRefs)) {
    if (!connected) ThrowStorageHandleNotRegistered();  // the peer is gone
    // The high word is passed on from the request, since only the low word of a reference is
    // translated by the table.
    TaggedBlockWriter release = MakeReleaseReferenceRequest({remoteId, ref.high}, localRefs);
    KestrumTaggedBlock* reply = nullptr;
    Send(PeerOperation::kReleaseReference,
         reinterpret_cast<const KestrumTaggedBlock*>(release.Data()), &reply);
    KestrumFree(reply);
  }
  return false;
}

// The flag is stored before the first check. If exported entries remain at this point the handler
// stays marked, and a later CloseIfUnused can still close the connection.
void PeerHandler::CloseWhenUnused() noexcept {
  KESTHUB_ATOMIC_ACCESS_BEGIN();
  __atomic_store_n(&closeWhenUnused_, true, __ATOMIC_RELEASE);
  KESTHUB_ATOMIC_ACCESS_END();
  CloseIfUnused();
}

// Does nothing unless the handler was marked, is still connected and exports no entry. It closes
// the connection only and leaves the table's entries as they are.
void PeerHandler::CloseIfUnused() noexcept {
  KESTHUB_ATOMIC_ACCESS_BEGIN();
  const bool closeWhenUnused = __atomic_load_n(&closeWhenUnused_, __ATOMIC_ACQUIRE);
  KESTHUB_ATOMIC_ACCESS_END();
  if (!closeWhenUnused || Disconnected()) return;
  try {
    if (table_->ExportedCount() != 0) return;
    Processor::ResultRef<PeerConnection> connection = connection_.Resolve();
    if (connection) connection->Close();
  } catch (...) {
    // A connection that cannot be resolved any more has ended already.
  }
}

// The parameter picks the behaviour after the last release: true sends it to the peer, false
// reports that the handle is no longer registered. Disconnect swaps one instance for the other.
template <bool kConnected>
uint64_t PeerHandler::ReleaseEntry(void* owner, uintptr_t request, uintptr_t replyOut) noexcept {
  auto** out = reinterpret_cast<KestrumTaggedBlock**>(replyOut);
  try {
    return static_cast<PeerHandler*>(owner)->Release(
        reinterpret_cast<const KestrumTaggedBlock*>(request), kConnected);
  } catch (...) {
    ReportFailure(kReplyRelease, out);
  }
  return 0;
}

// The extra reference is counted in the object table without a Send. The peer learns of local
// references in the one count that the last release carries.
uint64_t PeerHandler::AddReferenceEntry(void* owner, uintptr_t request,
                                        uintptr_t replyOut) noexcept {
  auto** out = reinterpret_cast<KestrumTaggedBlock**>(replyOut);
  try {
    return static_cast<PeerHandler*>(owner)->table_->AddExportedReference(
        reinterpret_cast<const KestrumTaggedBlock*>(request));
  } catch (...) {
    ReportFailure(ReplyCodeForRequest(KESTRUM_REQUEST_ADD_REFERENCE), out);
  }
  return 0;
}

// Both seams are one word each, read by connection threads while start-up
// (run again by tests) stores it whole.
void SetPeerStreamJoiner(PeerStreamJoiner joiner) noexcept {
  KESTHUB_ATOMIC_RANGE(&g_streamJoiner, sizeof g_streamJoiner);
  __atomic_store_n(&g_streamJoiner, joiner, __ATOMIC_RELEASE);
}

void SetPeerGoneNotifier(PeerGoneNotifier notifier) noexcept {
  KESTHUB_ATOMIC_RANGE(&g_goneNotifier, sizeof g_goneNotifier);
  __atomic_store_n(&g_goneNotifier, notifier, __ATOMIC_RELEASE);
}

uint64_t PeerHandler::QueryStreamEntry(void* owner, uintptr_t request, uintptr_t replyOut) noexcept {
  // ForwardQueryStream writes through replyOut at its end, so a null slot is turned away here, and
  // so is a null request. The caller then gets no reply at all.
  if (request == 0 || replyOut == 0) return 0;
  auto** out = reinterpret_cast<KestrumTaggedBlock**>(replyOut);
  try {
    static_cast<PeerHandler*>(owner)->ForwardQueryStream(
        reinterpret_cast<const KestrumTaggedBlock*>(request), out);
  } catch (...) {
    ReportFailure(kReplyStream, out);
  }
  return 0;
}

// Entry functions mean nothing in the peer: the peer is asked for a
// transport endpoint instead, this side connects to it, and the caller gets
// an in-process stream of this side over that connection.
void PeerHandler::ForwardQueryStream(const KestrumTaggedBlock* request,
                                     KestrumTaggedBlock** replyOut) {
  ResultRef<PeerHandler> guard(this);
  RequireSoundRequest(request);
  TransportDescriptor asked;
  KestrumObjectRef ref{0, 0};
  // A request without a readable descriptor, or with an id of 0 under the mask, is left
  // unanswered: the reply slot keeps what it held. The request comes from this process, so its
  // descriptor may name entry functions, unlike the peer's below.
  if (!ReadTransportDescriptor(TaggedBlockReader(request), asked, &ref,
                               DescriptorSource::kThisProcess) ||
      (ref.id & kKeyMask) == 0) {
    return;
  }
  // Looked up before the peer is asked, so that no endpoint is opened there when nothing here
  // could connect to it.
  const PeerStreamJoiner joiner = __atomic_load_n(&g_streamJoiner, __ATOMIC_ACQUIRE);
  if (joiner == nullptr) {
    throw Common::Error(MakeModuleError(LineTagA(kDisconnectedLineTag),
                                        LineTagB(kDisconnectedLineTag), kErrorTransportUnavailable,
                                        u"No stream transport is available.", nullptr, ""));
  }
  TransportDescriptor forwarded;
  // Replaces the low five form bits and keeps the rest. An asked kind of 0x803 keeps 0x800 and
  // takes the named form in place of the 3.
  forwarded.kind = (asked.kind & ~kTransportFormMask) | kTransportNamedAlt;
  TaggedBlockWriter peerRequest(KESTRUM_REQUEST_QUERY_STREAM);
  peerRequest.AddObjectRef(ref.id, ref.high);
  AddTransportDescriptor(peerRequest, forwarded);
  ReplyBlock peerReply;
  // Calls the adapter directly. The queryStream entry of Handlers() leads back to this function
  // and would recurse.
  adapters_.QueryStream(reinterpret_cast<const KestrumTaggedBlock*>(peerRequest.Data()),
                        peerReply.Slot());
  if (peerReply.Empty()) return;
  // An error from the peer is raised here and reaches the local caller through QueryStreamEntry as
  // a stream reply.
  ThrowIfErrorReply(peerReply.Block());
  TransportDescriptor answered;
  KestrumObjectRef streamRef{0, 0};
  // The peer's descriptor is outside input: it never names entry functions.
  const bool named = ReadTransportDescriptor(TaggedBlockReader(peerReply.Block()), answered,
                                             &streamRef, DescriptorSource::kOutside);
  InterfaceRef remote;
  // The reference is used only when the descriptor was read. Otherwise remote stays empty, the
  // joiner is not called and the caller is told there is no stream.
  if (named && (streamRef.id & kKeyMask) != 0) {
    const ResultRef<Processor::ObjectTable> objects = Processor::ObjectTable::Default();
    if (!objects) ThrowNullReference();
    remote = objects->Resolve({streamRef.id, streamRef.high});
  }
  const ResultRef<Processor::RefObject> remoteObject = InterfaceRef::ToRefObject(remote);
  TransportDescriptor local;
  ResultRef<Processor::RefObject> stream;
  if (remoteObject && (answered.kind & (kTransportHostPort | kTransportNamedMask)) != 0) {
    stream = joiner(answered, remoteObject.get(), local);
  }
  TaggedBlockWriter reply(kReplyStream);
  if (stream) {
    const ResultRef<Processor::ObjectTable> objects = Processor::ObjectTable::Default();
    if (!objects) ThrowNullReference();
    // The caller is given the id of the stream made here, not the peer's endpoint object.
    const Processor::ObjectTableId id = objects->Register(Processor::MakeInterfaceRef<Processor::RefObject>(stream.get()));
    reply.AddObjectRef(id.objectWord, id.interfaceId);
  } else {
    // The joiner may have written to local before it answered null, so the descriptor is started
    // afresh. The bits above the form are kept from the peer's answer.
    local = {};
    local.kind = (answered.kind & ~kTransportFormMask) | kTransportNone;
  }
  AddTransportDescriptor(reply, local);
  // The copy is made before the old reply is freed, so running out of memory leaves the caller's
  // slot pointing at a valid block.
  KestrumTaggedBlock* copy = reply.CopyOut();
  if (copy == nullptr) throw std::bad_alloc();
  if (*replyOut != nullptr) KestrumFree(*replyOut);
  *replyOut = copy;
}

uint64_t PeerHandler::CloseEntry(void* owner) noexcept {
  auto* self = static_cast<PeerHandler*>(owner);
  // Disconnect gives up references and calls out to others. The guard keeps the handler until that
  // work has finished.
  ResultRef<PeerHandler> guard(self);
  self->Disconnect();
  return 0;
}

// --- The face the peer calls ---------------------------------------------------------

namespace {
thread_local PeerHandler* t_servingPeer = nullptr;
}  // namespace

// Saves what the thread was serving before. If serving peer A leads to serving peer B on the same
// thread, A is the serving peer again once B's scope ends.
ServingPeerScope::ServingPeerScope(PeerHandler& peer) noexcept : previous_(t_servingPeer) {
  t_servingPeer = &peer;
}

ServingPeerScope::~ServingPeerScope() { t_servingPeer = previous_; }

PeerHandler* ServingPeer() noexcept { return t_servingPeer; }

bool PeerHandler::Call(PeerOperation operation, const KestrumTaggedBlock* request,
                       KestrumTaggedBlock** replyOut) {
  // The call's guard: the handler, and with it its table and connection,
  // stay while the request runs, whatever a concurrent Disconnect does.
  ResultRef<PeerHandler> guard(this);
  ResultRef<PeerObjectTable> table = table_;
  // Declared after the guard, so it is undone first, while the handler it names is still
  // referenced.
  ServingPeerScope serving(*this);
  try {
    return Serve(operation, request, replyOut);
  } catch (...) {
    ReportFailure(ReplyCodeForRequest(CodeOf(request)), replyOut);
  }
  return false;
}

// Works in three passes: check the block, check what the peer holds and finish the operations that
// need special care, then hand the plain queries and invokes to the local adapters. A refusal is
// raised and becomes an error reply in Call.
bool PeerHandler::Serve(PeerOperation operation, const KestrumTaggedBlock* request,
                        KestrumTaggedBlock** replyOut) {
  // The peer reaches only the local ids it holds.
  auto requireHeld = [&](uint32_t id) {
    if (table_->ImportedCount(id & kKeyMask) == 0) {
      ThrowUnknownObjectId(kPeerHoldsLineTag, id & kKeyMask);
    }
  };
  // kDisconnected may come with a null request, so blocks are checked by operation.
  // kReleaseAlternate is not listed because it enters Serve again as kReleaseReference and is
  // checked there.
  switch (operation) {
    case PeerOperation::kQueryClassInfo:
    case PeerOperation::kQueryMembers:
    case PeerOperation::kQueryInterface:
    case PeerOperation::kQueryMemberByName:
    case PeerOperation::kQueryMemberInfo:
    case PeerOperation::kQueryMethodParameters:
    case PeerOperation::kInvoke:
    case PeerOperation::kQueryStream:
    case PeerOperation::kAddReference:
    case PeerOperation::kReleaseReference:
      RequireSoundRequest(request);
      break;
    default:
      break;
  }
  switch (operation) {
    case PeerOperation::kQueryClassInfo:
    case PeerOperation::kQueryMembers:
    case PeerOperation::kQueryInterface:
    case PeerOperation::kQueryMemberByName:
    case PeerOperation::kQueryMemberInfo:
    case PeerOperation::kQueryMethodParameters:
    case PeerOperation::kInvoke:
      // The target here; every other id the request carries in the
      // adapter, before anything is called.
      requireHeld(TargetOf(request).Get());
      break;
    case PeerOperation::kReleaseAlternate:
      Serve(PeerOperation::kReleaseReference, request, replyOut);
      return false;
    case PeerOperation::kAddReference: {
      ObjectIdSlot slot = TaggedBlock::FindObjectId(Bytes(request));
      // Clears the flag bits in the request itself, since the same block is passed on to the local
      // object's entry.
      slot.Mask();
      const uint32_t id = slot.Get();
      requireHeld(id);
      const HandlerTable* target = ObjectRegistry::GetHandlerTable(id);
      if (!IsReferenceEntrySet(target->addReference)) return false;
      const bool added = target->addReference(request, replyOut);
      // Recorded only after the object has accepted the reference. A refused or failed add must
      // leave no count, or Disconnect would later give back a reference that was not taken.
      if (added) table_->RecordImported(id);
      return added;
    }
    case PeerOperation::kQueryStream:
      requireHeld(TargetOf(request).Get());
      localAdapters_.QueryStream(request, replyOut);
      return false;
    case PeerOperation::kDisconnected:
      Disconnect();
      return false;
    case PeerOperation::kReserved11:
    case PeerOperation::kReserved12:
      return false;
    case PeerOperation::kReleaseReference: {
      KestrumObjectRef ref{0, 0};
      uint32_t count = 1;
      ReadReferenceRequest(request, ref, count);
      ObjectIdSlot slot = TaggedBlock::FindObjectId(Bytes(request));
      if ((ref.id & KESTRUM_OBJECT_ID_COUNTED) != 0) slot.Mask();
      const uint32_t id = ref.id & kKeyMask;
      // Only what the peer holds, at most as often as it holds it.
      if (!table_->TakeImported(id, count)) ThrowUnknownObjectId(kPeerHoldsLineTag, id);
      return ReleaseThroughHandlerTable(ObjectRegistry::GetHandlerTable(id), id, request,
                                        replyOut);
    }
  }
  switch (operation) {
    case PeerOperation::kQueryClassInfo:
      localAdapters_.QueryClassInfo(request, replyOut);
      break;
    case PeerOperation::kQueryMembers:
      localAdapters_.QueryMembers(request, replyOut);
      break;
    case PeerOperation::kQueryInterface:
      localAdapters_.QueryInterface(request, replyOut);
      break;
    case PeerOperation::kQueryMemberByName:
      localAdapters_.QueryMemberByName(request, replyOut);
      break;
    case PeerOperation::kQueryMemberInfo:
      localAdapters_.QueryMemberInfo(request, replyOut);
      break;
    case PeerOperation::kQueryMethodParameters:
      localAdapters_.QueryMethodParameters(request, replyOut);
      break;
    default:
      localAdapters_.Invoke(request, replyOut);
      break;
  }
  return false;
}
