#include "streams/context_adapters.h"

#include <vector>

#include "bus/object_table.h"
#include "bus/peer_handler.h"
#include "contexts/chunk_link.h"
#include "core/error.h"
#include "interfaces/interface_impl.h"

namespace Processor {

namespace {

// The peer of the calling thread's request: the peer handler serving it
// (every connection into this process is served through one object table,
// which cannot tell them apart), else its serving table (a module's own
// table), or null for a caller of this process.
RefObject* CurrentPeer() noexcept {
  if (PeerHandler* peer = ServingPeer()) return static_cast<RefObject*>(peer);
  ObjectTable* table = ServingTable();
  return table != nullptr ? static_cast<RefObject*>(table) : nullptr;
}

}  // namespace

// --- ContextAdapter ---------------------------------------------------------------

ContextAdapter::ContextAdapter(ChunkContainer* context) noexcept
    : context_(this, context), contextHold_(this) {}

ContextAdapter::~ContextAdapter() {
  // Only this adapter's registration: a newer adapter may stand there now.
  if (const ResultRef<ChunkContainer> context = context_.Resolve()) {
    context->RemoveChunkOf(kChunkId, this);
  }
}

InterfaceRef ContextAdapter::Make(void* context) {
  auto* adapter = new ContextAdapter(static_cast<ChunkContainer*>(context));
  return InterfaceRef::Adopt(static_cast<PublicContext*>(adapter), MetaClassOf<PublicContext>());
}

ResultRef<ContextAdapter> ContextAdapter::FindOrMake(ChunkContainer* context) {
  if (context == nullptr) return {};
  // In one hold of the context's lock: two askers get one adapter.
  const InterfaceRef found = context->GetOrAddChunk(kChunkId, &Make, context);
  const ResultRef<RefObject> object = InterfaceRef::ToRefObject(found);
  auto* adapter = dynamic_cast<ContextAdapter*>(object.get());
  return ResultRef<ContextAdapter>(adapter);
}

InterfaceRef ContextAdapter::GetInterface(uint32_t id) {
  switch (id) {
    case kRootInterfaceId: return MakeInterfaceRef<RefObject>(this);
    case kSurrogateId:
    case ContextChunkLink::kInterfaceId: return {};
    case ChunkContainer::kInterfaceId: {
      const ResultRef<ChunkContainer> context = context_.Resolve();
      return context ? MakeInterfaceRef<ChunkContainer>(context.get()) : InterfaceRef();
    }
    case PublicContext::kInterfaceId: return MakeInterfaceRef<PublicContext>(this);
    default: break;
  }
  InterfaceRef answer = InterfaceImplAnswer<Kestrum::Context>(this, id);
  if (!answer.Empty()) return answer;
  const ResultRef<ChunkContainer> context = context_.Resolve();
  return context ? context->GetInterface(id) : InterfaceRef();
}

void ContextAdapter::RegisterChunk(uint32_t id, const InterfaceRef& chunk) {
  if (chunk.Empty()) ThrowNullReference();
  // A peer's chunk under an id every object answers for itself would stand
  // in for the object's own answer: refused, nothing registered.
  if (IsSystemChunkId(id)) ThrowError(kErrorInvalidParameter, u"Invalid parameter");
  const ResultRef<ChunkContainer> context = context_.Resolve();
  if (!context) return;
  RefObject* peer = CurrentPeer();
  const ResultRef<ChunkContainer> chunks = context->PeerChunks(peer, true);
  if (!chunks) return;
  const ResultRef<RefObject> object = InterfaceRef::ToRefObject(chunk);
  if (!object) ThrowNullReference();
  InterfaceRef link = object->GetInterface(ContextChunkLink::kInterfaceId);
  chunks->AddChunk(id, link.Empty() ? chunk : link);
  const ResultRef<ContextMembership> member = QueryInterface<ContextMembership>(chunk);
  if (!member) return;
  member->JoinContext(id, this);
  Strong replaced;
  {
    ProtectedObject::Guard guard(lock_);
    Strong& cell = live_[{peer, id}];
    replaced = std::exchange(cell, std::make_unique<MemberRefPtr<ContextMembership>>(this, member.get()));
    if (!contextHold_.Resolve()) contextHold_.Assign(context.get());
  }
}

bool ContextAdapter::HoldChunk(uint32_t id) {
  RefObject* peer = CurrentPeer();
  const Key key{peer, id};
  ResultRef<ContextMembership> member;
  {
    ProtectedObject::Guard guard(lock_);
    auto found = live_.find(key);
    if (found != live_.end()) member = found->second->Resolve();
  }
  // Only a chunk this peer registered here reaches the context.
  const ResultRef<ChunkContainer> context = context_.Resolve();
  const ResultRef<ChunkContainer> chunks =
      context && member ? context->PeerChunks(peer, false) : nullptr;
  const ResultRef<RefObject> object = member ? ResultRef<RefObject>(member.get()) : nullptr;
  if (chunks && chunks->HoldChunk(id, object.get())) {
    Strong was;
    bool dropHold = false;
    {
      ProtectedObject::Guard guard(lock_);
      auto found = live_.find(key);
      if (found == live_.end()) return false;
      parked_[key] = std::make_unique<MemberRefPtr<ContextMembership, kMemberWeak>>(this, member.get());
      was = std::move(found->second);
      live_.erase(found);
      dropHold = live_.empty();
    }
    if (dropHold) contextHold_.Reset();
    return true;
  }
  Weak was;
  ProtectedObject::Guard guard(lock_);
  auto found = parked_.find(key);
  if (found != parked_.end()) {
    was = std::move(found->second);
    parked_.erase(found);
  }
  return false;
}

ResultRef<RefObject> ContextAdapter::FindChunk(uint32_t id) {
  const ResultRef<ChunkContainer> context = context_.Resolve();
  if (!context) return {};
  InterfaceRef found;
  if (const ResultRef<ChunkContainer> chunks = context->PeerChunks(CurrentPeer(), false)) {
    found = chunks->GetChunk(id);
  }
  if (found.Empty()) found = context->GetChunk(id);
  return InterfaceRef::ToRefObject(found);
}

void ContextAdapter::ChunkRevived(uint32_t id) {
  const ResultRef<ChunkContainer> context = context_.Resolve();
  Strong replaced;
  bool takeHold = false;
  {
    ProtectedObject::Guard guard(lock_);
    const bool noneLive = live_.empty();
    // The revival comes within the peer's own FindChunk, on its thread;
    // a revival from elsewhere finds the first parked chunk of the id.
    auto found = parked_.find({CurrentPeer(), id});
    if (found == parked_.end()) {
      for (found = parked_.begin(); found != parked_.end(); ++found) {
        if (found->first.second == id) break;
      }
    }
    if (found == parked_.end()) return;
    const ResultRef<ContextMembership> member = found->second->Resolve();
    if (!member) return;
    // The weak entry promotes whenever the count is above 0, also within
    // the chunk's own Destroy after it let its owner go: the chunk's Revive
    // gives the owner back, so that this entry's last release parks the
    // chunk instead of deleting it.
    // (Cast here, not asked: a peer's chunk is a proxy, whose casts may
    // go to the peer.)
    if (auto* link = dynamic_cast<ChunkLinkBase*>(member.get())) link->Revive();
    Strong& cell = live_[found->first];
    replaced = std::exchange(cell, std::make_unique<MemberRefPtr<ContextMembership>>(this, member.get()));
    takeHold = noneLive && context;
  }
  if (takeHold) contextHold_.Assign(context.get());
}

// --- ContextChunkAdapter ------------------------------------------------------------

ContextChunkAdapter::ContextChunkAdapter(RefObject* owner, ContextChunkLink* chunk) noexcept
    : chunk_(this, chunk),
      link_(chunk),
      chunkObject_(chunk),
      hold_(this),
      owner_(this, owner) {}

InterfaceRef ContextChunkAdapter::GetInterface(uint32_t id) {
  switch (id) {
    case kRootInterfaceId: return MakeInterfaceRef<RefObject>(this);
    case kSurrogateId:
    case ChunkContainer::kInterfaceId: return {};
    case ContextChunkLink::kInterfaceId: {
      const ResultRef<RefObject> chunk = chunk_.Resolve();
      return chunk ? MakeInterfaceRef<ContextChunkLink>(link_) : InterfaceRef();
    }
    case PublicContextChunk::kInterfaceId: return MakeInterfaceRef<PublicContextChunk>(this);
    default: break;
  }
  InterfaceRef answer = InterfaceImplAnswer<Kestrum::ContextChunk>(this, id);
  if (!answer.Empty()) return answer;
  const ResultRef<RefObject> chunk = chunk_.Resolve();
  return chunk ? chunk->GetInterface(id) : InterfaceRef();
}

bool ContextChunkAdapter::HoldChunk() {
  const ResultRef<RefObject> chunk = chunk_.Resolve();
  if (!chunk) return false;
  hold_.Assign(chunk.get());
  return true;
}

ResultRef<RefObject> ContextChunkAdapter::ReviveChunk() {
  const ResultRef<RefObject> chunk = chunk_.Resolve();
  if (!chunk) return {};
  ResultRef<RefObject> revived = link_->Revive();
  hold_.Reset();
  return revived;
}

}  // namespace Processor
