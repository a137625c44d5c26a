// Interprocess servers: stubs that answer requests from another process for
// an object of this process. KestrumCreateInterprocessServer makes one and
// hands back its serialised handler table for the other side; the plug-in
// providers of the server modes make one per table they fill. The
// connection-side pieces (the peer object table, the peer proxy) attach
// through SetPeer and SetPeerHandlers.
#pragma once

#include <cstdint>

#include "bus/handler_table.h"
#include "bus/object_provider.h"
#include "bus/object_registry.h"
#include "bus/request_adapters.h"
#include "bus/thunk_pool.h"
#include "boundary/transport_descriptor.h"
#include "core/member_ref.h"

// A stream mode whose transport is not part of this library yet.
constexpr uint32_t kErrorTransportUnavailable = 0x12002d;
// A Connect block that names code addresses reached a server from outside.
constexpr uint32_t kErrorForeignCodeAddress = 0x12002e;

// Owned by its references: its provider, the object registry and the
// other side's handles; a server made by KestrumCreateInterprocessServer
// keeps itself until its Detach (entry 10). Its table may be called from
// any thread; SetPeer and SetPeerHandlers run while it is being connected.
class InterprocessServer : public ObjectProvider {
 public:
  // Mode 3 makes the default server (named endpoints of the second form);
  // every other mode the plain one (mode 1: host and port). A reference
  // whose low word is not 0 must be registered (else 0x120023).
  static Processor::ResultRef<InterprocessServer> Create(uint32_t mode, KestrumObjectRef served);
  ~InterprocessServer() override;

  Processor::InterfaceRef GetInterface(uint32_t id) override;
  Processor::MetaClass* GetMetaClass() const override;

  // The served reference with bit 31, after one reference was added for
  // it through the served entry; the name is not looked at.
  KestrumObjectRef GetObject(const char* name) override;

  // Binds the 13 entries into `table` (kErrorThunkUnavailable when no thunk
  // can be had).
  void FillHandlerTable(HandlerTable& table);
  // The peer connection's id table, which the peer adapters translate
  // with and which says what the peer holds. Until it is set the server
  // has given its peer nothing: every request is refused with 0x120023.
  void SetPeer(PeerContext peer) noexcept { adapters_.SetPeer(peer); }
  // The 13 entries of the other side, as the connection layer made them
  // callable in this process.
  void SetPeerHandlers(const HandlerTable& table) noexcept { peerHandlers_ = table; }
  const HandlerTable& PeerHandlers() const noexcept { return peerHandlers_; }
  // Keeps the server alive until Detach.
  void PinUntilDetach() noexcept;
  void Detach() noexcept;

  uint32_t Mode() const noexcept { return mode_; }
  uint32_t ServedId() const noexcept { return servedId_; }
  // QueryStream (43012) -> 44014: the endpoint descriptor for the object the
  // request names, which the peer must hold (else 0x120023). Descriptors
  // arrive from the other process: entry functions in them are refused.
  void QueryStream(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut);

 private:
  InterprocessServer(uint32_t mode, KestrumObjectRef served);
  static uint64_t ConnectEntry(void* owner, uintptr_t request, uintptr_t replyOut) noexcept;
  static uint64_t ReleaseEntry(void* owner, uintptr_t request, uintptr_t replyOut) noexcept;
  static uint64_t AddReferenceEntry(void* owner, uintptr_t request, uintptr_t replyOut) noexcept;
  static uint64_t ForwardReleaseEntry(void* owner, uintptr_t request,
                                      uintptr_t replyOut) noexcept;
  static uint64_t QueryStreamEntry(void* owner, uintptr_t request, uintptr_t replyOut) noexcept;
  static uint64_t DetachEntry(void* owner) noexcept;

  uint32_t mode_;
  RegistryPeerAdapters adapters_;
  CallbackThunkTable adapterThunks_;
  CallbackThunkTable ownThunks_;
  Processor::MemberRefPtr<RegistryEntry> servedEntry_;
  uint32_t servedId_;
  uint32_t servedHigh_;
  HandlerTable peerHandlers_;
  Processor::ResultRef<InterprocessServer> pin_;
};

// The parameter block of KestrumCreateInterprocessServer: 0x1080006 the
// served reference, 0x7020007 a name, 0x7040001 the mode; every other
// element goes to the handler-table reader (a carried error is raised).
void ReadInterprocessServerBlock(TaggedBlockReader block, HandlerTable& table,
                                 KestrumObjectRef& ref, uint32_t& mode, std::string& name);
