// The two adapters between the chunk machinery and its remotable faces:
// ContextAdapter shows an object's chunk context as "Kestrum.Context" to
// other modules and processes (the export entry makes it when a peer asks
// an exported object for "Kestrum.Context"), and ContextChunkAdapter shows
// a local chunk as "Kestrum.ContextChunk" to the remote context it was
// registered in. They stand above the object bus because a peer's chunks
// are kept apart by the peer (its handler, or the serving table) of the
// request that registered them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "contexts/public_context.h"
#include "core/critical_section.h"
#include "core/member_ref.h"
#include "interfaces/subinterface_cache.h"

namespace Processor {

// The "Kestrum.Context" of one chunk context. Owned by its references (a
// peer's import of it, usually); it keeps its context alive only while a
// chunk registered through it is live, so a context whose peer chunks are
// all parked can go with its object. Any thread: its lock guards its maps
// and the context hold, and it calls into the context without it.
class ContextAdapter final : public virtual PublicContext {
 public:
  static constexpr uint32_t kChunkId = Kestrum::Context::kInterfaceId;

  // The adapter registered in `context` under 0x548b2399 while anyone holds
  // it, else a new one registered there; null for a null context.
  static ResultRef<ContextAdapter> FindOrMake(ChunkContainer* context);
  ~ContextAdapter() override;

  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override { return MetaClassOf<PublicContext>(); }

  // Kept with the calling thread's peer (the peer handler serving the
  // request, else the serving table), apart from the context's own chunks.
  // A system id is refused with 0x12000a "Invalid parameter"; a gone
  // context takes nothing.
  void RegisterChunk(uint32_t id, const InterfaceRef& chunk) override;
  // Parks a chunk this peer registered through this adapter; false for any
  // other id (the context's own chunks are never parked by a peer).
  bool HoldChunk(uint32_t id) override;
  // This peer's chunk of the id, revived if parked; else the context's own.
  ResultRef<RefObject> FindChunk(uint32_t id) override;
  void ChunkRevived(uint32_t id) override;

  // For tests: whether the adapter keeps its context alive now.
  bool HoldsContext() const noexcept { return static_cast<bool>(contextHold_.Resolve()); }

 private:
  explicit ContextAdapter(ChunkContainer* context) noexcept;
  static InterfaceRef Make(void* context);

  // {peer (a serving peer handler, a serving table, or null), chunk id}.
  using Key = std::pair<const RefObject*, uint32_t>;
  using Strong = std::unique_ptr<MemberRefPtr<ContextMembership>>;
  using Weak = std::unique_ptr<MemberRefPtr<ContextMembership, kMemberWeak>>;

  ProtectedObject lock_;
  MemberRefPtr<ChunkContainer, kMemberWeak> context_;
  MemberRefPtr<ChunkContainer> contextHold_;
  std::map<Key, Strong> live_;
  std::map<Key, Weak> parked_;
};

// A local chunk as "Kestrum.ContextChunk": made by the remote-context face
// of an imported object entry when a local chunk is registered there. It
// keeps that face (the chunk's owner) alive, the chunk only while the
// remote context has it parked. Any thread: the links are the collector's.
class ContextChunkAdapter final : public virtual PublicContextChunk {
 public:
  // `owner`: the object whose context the chunk was registered in.
  ContextChunkAdapter(RefObject* owner, ContextChunkLink* chunk) noexcept;

  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override { return MetaClassOf<PublicContextChunk>(); }

  bool HoldChunk() override;
  // The chunk made live again (its hold dropped), null once it is gone.
  ResultRef<RefObject> ReviveChunk() override;
  // Gives back a hold without reviving (a remote context that refused).
  void DropHold() noexcept { hold_.Reset(); }
  // Whether the chunk is the one given.
  bool Holds(const RefObject* chunk) const noexcept { return chunkObject_ == chunk; }

 private:
  MemberRefPtr<RefObject, kMemberWeak> chunk_;
  ContextChunkLink* link_;
  // Compared only, never dereferenced.
  const RefObject* chunkObject_;
  MemberRefPtr<RefObject> hold_;
  MemberRefPtr<RefObject> owner_;
};

// The error of a system id given as a peer's chunk id.
constexpr uint32_t kErrorInvalidParameter = 0x12000a;

}  // namespace Processor
