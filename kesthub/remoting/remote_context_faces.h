// The faces of an imported object entry that stand for the remote object's
// chunk machinery, over the member layer: RemoteContextFace is the remote
// "Kestrum.Context" as a chunk container (a local chunk registered there
// parks in the remote context), RemoteChunkFace the remote
// "Kestrum.ContextChunk" as a chunk link (revived from here by asking the
// far side). Installed into the streams' import entries at the object
// protocol's start-up.
#pragma once

#include <cstdint>
#include <map>

#include "contexts/public_context.h"
#include "core/critical_section.h"
#include "core/member_ref.h"
#include "interfaces/subinterface_cache.h"
#include "streams/context_adapters.h"
#include "streams/imported_object_entry.h"

namespace Processor::Remoting {

// Owned by its references: the local chunks registered in it (their owner
// link) and their chunk adapters. Any thread: its lock guards the adapter
// map; requests are sent without it.
class RemoteContextFace final : public virtual ChunkContainer {
 public:
  explicit RemoteContextFace(ImportedObjectEntry* entry) noexcept : entry_(this, entry) {}

  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override { return MetaClassOf<ChunkContainer>(); }

  // RegisterChunk: a chunk adapter for the local chunk goes to the far side
  // as the chunk (45 bytes: the id, a null flag, the adapter's id); the
  // chunk's owner becomes this face.
  void AddChunk(uint32_t id, const InterfaceRef& chunk) override;
  // The far side's chunk of the id (36 bytes), asked for that interface:
  // a local chunk parked there comes back as itself.
  InterfaceRef GetChunk(uint32_t id) override;
  // Only the chunk registered here under the id: its adapter holds it, then
  // the far side is asked (36 bytes, a bool reply of 21); a refusal gives
  // the hold back.
  bool HoldChunk(uint32_t id, RefObject* chunk) override;

  // For tests.
  size_t AdapterCount();

 private:
  struct Adapter {
    explicit Adapter(RefObject* owner, ContextChunkAdapter* adapter)
        : link(owner, adapter), raw(adapter) {}
    MemberRefPtr<ContextChunkAdapter, kMemberWeak> link;
    ContextChunkAdapter* raw;
  };
  // The live adapter of an id (a gone one is erased).
  ResultRef<ContextChunkAdapter> AdapterOf(uint32_t id);

  MemberRefPtr<ImportedObjectEntry> entry_;
  ProtectedObject lock_;
  std::map<uint32_t, std::unique_ptr<Adapter>> adapters_;
};

// The remote chunk: a chunk of a context of this process that lives on the
// far side. Owned by its references (the context that holds it, the
// adapter that keeps it live); its end is a plain one, since the far side
// keeps the chunk itself. Any thread.
class RemoteChunkFace final : public virtual ContextChunkLink, public virtual ContextMembership {
 public:
  explicit RemoteChunkFace(ImportedObjectEntry* entry) noexcept
      : entry_(this, entry), joined_(this) {}

  // Its own ids; the bound view of the entry, so that it travels as the
  // remote object's own reference; otherwise the entry's answers.
  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override { return MetaClassOf<ContextChunkLink>(); }

  // Tells the joined context, then asks the far side to revive its chunk
  // (32 bytes); the answer is this face, counted.
  ResultRef<RefObject> Revive() override;
  void Attach(ChunkContainer*) override {}
  // Remembers the context weakly: it keeps this face while the chunk is
  // live there.
  void JoinContext(uint32_t id, PublicContext* context) override;

 private:
  MemberRefPtr<ImportedObjectEntry> entry_;
  MemberRefPtr<PublicContext, kMemberWeak> joined_;
  uint32_t joinedId_ = 0;
};

// Installs both faces into the import entries (the object protocol's
// start-up).
void InstallRemoteContextFaces() noexcept;

}  // namespace Processor::Remoting
