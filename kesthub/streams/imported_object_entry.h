// The local representative of an object that lives behind a handler table
// (in another module, or at the far end of a connection): the object table
// makes one when it resolves a foreign id. It is the reference part of the
// client proxies made for that object and their context (proxies released
// by all their clients park in it), and it learns by remote queries which
// interfaces the object answers.
#pragma once

#include <cstdint>
#include <set>

#include "core/member_ref.h"
#include "interfaces/bound_metaclass.h"
#include "kesthub/handler_table.h"
#include "contexts/chunk_context.h"
#include "streams/far_end.h"

namespace Processor {

class ObjectTable;

// Owned by its references (the proxies and the table's users; the object
// table holds it only weakly). Any thread: the counts change by locked adds,
// the supported ids under the context's lock; remote requests are sent
// without a lock, so concurrent queries for one id may each send one.
class ImportedObjectEntry final : public ChunkContextImpl, public Surrogate {
 public:
  // `id` = {key, interface id}; the entry holds the one reference the id
  // carried. `context` is the value the bus gave with the table.
  ImportedObjectEntry(ObjectTable* table, ObjectTableId id, const KestrumHandlerTable* handlers,
                      uint32_t context);
  ~ImportedObjectEntry() override;

  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override { return BoundMetaClass::Instance(); }

  ObjectTableId GetObjectId() override { return id_; }
  uint32_t TakeReference() override;
  // Asks the holder for one more reference through entry 11; when it counts
  // none (and reports no error) one of this entry's own references goes.
  void AddReference() override;
  uint32_t GetContext() override { return context_; }
  const KestrumHandlerTable* GetHandlerTable() override { return handlers_; }
  ResultRef<RefObject> GetChunkOwner() override;

  // The signal of the streams opened through this entry (made on first
  // demand); set once its peer is gone.
  ResultRef<FarEndSignal> FarEnd();
  // The peer this entry answers through is gone: no stream opens any more,
  // and the streams opened through it learn it. Called by MarkImportsGone
  // under the registry lock.
  void MarkFarEndGone() noexcept;

  uint32_t LocalReferences() const noexcept {
    return __atomic_load_n(&localReferences_, __ATOMIC_SEQ_CST);
  }

 private:
  // Whether the remote object answers `id` (asked once; a confirmed id is
  // remembered). False also for an id another object answers; that
  // object's answer is then left in `other`.
  bool Supports(uint32_t id, InterfaceRef* other = nullptr);
  // A face of the remote object's chunk machinery (the chunk face, or the
  // context face) asked for `asked`, made once through the protocol's maker
  // and kept weakly in `cell`.
  InterfaceRef ContextFace(MemberRefPtr<RefObject, kMemberWeak>& cell, bool chunk, uint32_t asked);
  void ReleaseRemote() noexcept;
  // Entry 12 of the holder's table and, when it answers true, the bus's
  // unregistration, on this thread; failures go to the trace.
  void SendReleaseNow(KestrumObjectRef ref, uint32_t count) noexcept;
  // The stream opened last while it lives, else one opened now with `kind`.
  ResultRef<RefObject> OpenStream(uint32_t kind);

  MemberRefPtr<ObjectTable, kMemberWeak> table_;
  ObjectTableId id_;
  const KestrumHandlerTable* handlers_;
  uint32_t context_;
  uint32_t currentInterface_;
  std::set<uint32_t> supported_;
  uint32_t localReferences_ = 1;
  MemberRefPtr<RefObject, kMemberWeak> contextFace_;
  MemberRefPtr<RefObject, kMemberWeak> chunkFace_;
  MemberRefPtr<RefObject, kMemberWeak> streamCache_;
  // Guarded by the registry lock of the imported entries.
  ResultRef<FarEndSignal> farEnd_;
  bool farEndGone_ = false;
};

}  // namespace Processor
