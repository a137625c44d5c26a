// The peer stub and the peer proxies: storages whose handler tables reach
// an object on the other side of a peer connection through a peer binding
// (the other side's table for it, and the connection's peer object table
// that translates the ids on the way). A proxy stands for that object in
// this process until it is detached; the connection layer hands the other
// side's table over with Connect.
#pragma once

#include <cstdint>

#include "bus/object_storage.h"
#include "bus/peer_object_table.h"
#include "bus/request_adapters.h"
#include "bus/thunk_pool.h"
#include "core/member_ref.h"

class PeerHandler;

// The storage base: entries 1 to 3 and 5 to 8 bound to the peer-binding
// adapters. Owned by its references; its table may be called from any
// thread once bound.
class PeerStub : public ObjectStorage {
 public:
  ~PeerStub() override;

 protected:
  explicit PeerStub(PeerBinding binding);
  // Binds the forwarding entries; kErrorThunkUnavailable when no thunk.
  void BindForwarding();
  PeerBindingAdapters& Adapters() noexcept { return adapters_; }

 private:
  PeerBindingAdapters adapters_;
  CallbackThunkTable adapterThunks_;
};

// A peer stub made for one local object, which it keeps until Detach.
class PeerProxyBase : public PeerStub {
 public:
  Processor::ResultRef<Processor::RefObject> Object() { return object_.Resolve(); }

 protected:
  PeerProxyBase(Processor::RefObject* object, PeerBinding binding);
  void DropObject() noexcept { object_.Reset(); }

 private:
  Processor::MemberRefPtr<Processor::RefObject> object_;
};

// The proxy of a plug-in host's connection (context 1); PeerProxy2 is the
// host registry's (context 2). Entries: 4 the peer release, 9 QueryStream,
// 10 Detach, 11 one more peer reference, 12 the release answering false.
class PeerProxy : public PeerProxyBase {
 public:
  // `owner`: the connection's handler, which new handles stand for.
  static Processor::ResultRef<PeerProxy> Create(Processor::RefObject* object,
                                                PeerObjectTable* table, PeerHandler* owner,
                                                uint32_t mode = 1);
  ~PeerProxy() override;

  uint32_t GetContext() override { return mode_; }
  // The other side's table for the object (defaults until then).
  void Connect(const HandlerTable& foreign) noexcept;
  // The other side let go: the foreign table answers "connection
  // terminated" and the proxy drops its object and itself.
  void Detach() noexcept;
  const HandlerTable& Foreign() const noexcept { return foreign_; }

 protected:
  PeerProxy(Processor::RefObject* object, PeerObjectTable* table, PeerHandler* owner,
            uint32_t mode);

 private:
  static uint64_t ReleaseEntry(void* owner, uintptr_t request, uintptr_t replyOut) noexcept;
  static uint64_t ReleaseAnsweringFalse(void* owner, uintptr_t request,
                                        uintptr_t replyOut) noexcept;
  static uint64_t AddReferenceEntry(void* owner, uintptr_t request, uintptr_t replyOut) noexcept;
  static uint64_t QueryStreamEntry(void* owner, uintptr_t request, uintptr_t replyOut) noexcept;
  static uint64_t DetachEntry(void* owner) noexcept;

  uint32_t mode_;
  Processor::ResultRef<PeerObjectTable> table_;
  HandlerTable foreign_;
  CallbackThunkTable ownThunks_;
  Processor::ResultRef<PeerProxy> self_;
};

class PeerProxy2 final : public PeerProxy {
 public:
  PeerProxy2(Processor::RefObject* object, PeerObjectTable* table, PeerHandler* owner)
      : PeerProxy(object, table, owner, 2) {}
};
