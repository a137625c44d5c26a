// The peer handler: the whole of a peer process as the local object bus
// sees it. Its handler table (the storage's own) forwards local requests
// for the peer's objects to the connection, translating ids through its
// peer object table; its ObjectHandler face answers the peer's requests by
// the tables of the local objects the peer holds. When the connection ends
// every entry answers "connection terminated".
#pragma once

#include <cstdint>

#include "bus/object_storage.h"
#include "bus/peer_connection.h"
#include "bus/peer_object_table.h"
#include "bus/request_adapters.h"
#include "bus/thunk_pool.h"
#include "boundary/transport_descriptor.h"
#include "core/member_ref.h"

constexpr uint32_t kErrorConnectionTerminated = 0x120016;
constexpr uint64_t kDisconnectedLineTag = PeerLineTag(0xaf5e4286);
constexpr uint64_t kDisconnectedReferenceLineTag = PeerLineTag(0xaf5e428e);

// Made by a connection provider for one connection, set up once, then
// serving both directions until Disconnect. Owned by its references: its
// provider, and the registry entries of the handles its table made, so it
// lives while the peer's objects are held here (after Disconnect too, until
// their releases). Its table and face
// may be called on any thread; the face's calls keep the handler, its
// table and its connection referenced while they run.
class PeerHandler : public ObjectStorage, public virtual ObjectHandler {
 public:
  // mode 1: a plug-in host's peer; 2: a peer of the host registry.
  static Processor::ResultRef<PeerHandler> Create(PeerConnection* connection, uint32_t mode = 1);
  ~PeerHandler() override;

  Processor::InterfaceRef GetInterface(uint32_t id) override;
  Processor::MetaClass* GetMetaClass() const override;
  uint32_t GetContext() override { return mode_; }

  // Fills the table and, when the connection can take one, registers the
  // face with it. Once, before the table is handed out.
  void SetUp();
  // The face of the connection: the connection ended or must end. The
  // table switches to the disconnected entries and the connection closes.
  void Disconnect() noexcept;
  // The peer's requests. Never raises: failures are error replies with the
  // request's reply code.
  bool Call(PeerOperation operation, const KestrumTaggedBlock* request,
            KestrumTaggedBlock** replyOut) override;

  PeerObjectTable& Table() noexcept { return *table_; }
  PeerContext Context() noexcept { return {table_.get(), this}; }
  bool Disconnected() const noexcept { return __atomic_load_n(&disconnected_, __ATOMIC_ACQUIRE); }

 protected:
  PeerHandler(PeerConnection* connection, uint32_t mode);

 private:
  template <PeerOperation Op>
  static uint64_t SendEntry(void* owner, uintptr_t request, uintptr_t replyOut) noexcept;
  // The releases of entries 4 and 12, connected and after Disconnect.
  template <bool kConnected>
  static uint64_t ReleaseEntry(void* owner, uintptr_t request, uintptr_t replyOut) noexcept;
  static uint64_t AddReferenceEntry(void* owner, uintptr_t request, uintptr_t replyOut) noexcept;
  static uint64_t QueryStreamEntry(void* owner, uintptr_t request, uintptr_t replyOut) noexcept;
  void ForwardQueryStream(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut);
  static uint64_t CloseEntry(void* owner) noexcept;

  bool Send(PeerOperation operation, const KestrumTaggedBlock* request,
            KestrumTaggedBlock** replyOut);
  bool Release(const KestrumTaggedBlock* request, bool connected);
  bool Serve(PeerOperation operation, const KestrumTaggedBlock* request,
             KestrumTaggedBlock** replyOut);

  uint32_t mode_;
  Processor::MemberRefPtr<PeerConnection> connection_;
  Processor::ResultRef<PeerObjectTable> table_;
  HandlerTable connectionTable_;  // the connection's face as a table
  PeerBindingAdapters adapters_;
  RegistryPeerAdapters localAdapters_;
  CallbackThunkTable adapterThunks_;
  CallbackThunkTable ownThunks_;
  bool disconnected_ = false;
};

// The handler of a connection that the plug-in host registry holds.
class HostPeerHandler final : public PeerHandler {
 public:
  explicit HostPeerHandler(PeerConnection* connection) : PeerHandler(connection, 2) {}
};

// While a peer handler serves one of its peer's requests on a thread, that
// handler is the thread's serving peer. Every peer of a process is served
// through the same object table, so the serving table does not tell one
// peer from another; what a request keeps for its peer alone (the chunks a
// peer registers in a context) is keyed by this. Scopes nest; each restores
// what it found. Lives on the stack of the serving thread.
class ServingPeerScope {
 public:
  explicit ServingPeerScope(PeerHandler& peer) noexcept;
  ~ServingPeerScope();
  ServingPeerScope(const ServingPeerScope&) = delete;
  ServingPeerScope& operator=(const ServingPeerScope&) = delete;

 private:
  PeerHandler* previous_;
};
// The calling thread's serving peer, or null outside a peer's request.
PeerHandler* ServingPeer() noexcept;

ExportedObject& PeerHandlerAsExported(PeerHandler& handler) noexcept;

// Streams across a peer connection. The peer answers a QueryStream with a
// transport endpoint (its descriptor and the endpoint's object, imported
// here as `remote`); the joiner connects this side's end of it and answers
// the local stream object to hand out in its place, with `local` its
// in-process descriptor (entry functions, directions, 0x800 when the
// remote object has synchronizers). Null: no stream. May raise. Installed
// at start-up by the object protocol; none installed answers 0x12002d.
using PeerStreamJoiner = Processor::ResultRef<Processor::RefObject> (*)(
    const TransportDescriptor& answered, Processor::RefObject* remote, TransportDescriptor& local);
void SetPeerStreamJoiner(PeerStreamJoiner joiner) noexcept;

// Told of every peer handler that disconnects, with the table its handles
// answer through, so that what was imported through it learns the peer is
// gone. Installed at start-up by the object table's entries; may be null.
using PeerGoneNotifier = void (*)(const KestrumHandlerTable* handles) noexcept;
void SetPeerGoneNotifier(PeerGoneNotifier notifier) noexcept;

// The table of a peer that is gone: entries 0 to 3 and 5 to 9 answer
// 0x120016 "Tolvend Network connection terminated." naming the request's
// id, 11 the same and false, 10 nothing; 4 and 12 are the given releases.
void FillDisconnectedHandlerTable(HandlerTable& table, RequestHandler release4,
                                  ReferenceHandler release12) noexcept;
void ReportDisconnected(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) noexcept;
bool ReportDisconnectedReference(const KestrumTaggedBlock* request,
                                 KestrumTaggedBlock** replyOut) noexcept;
