#include "contexts/chunk_link.h"

#include <new>

#include "interfaces/interface_cast.h"

namespace Processor {

ChunkLinkBase::ChunkLinkBase(ChunkContainer* owner, uint32_t chunkId) : chunkId_(chunkId) {
  if (owner != nullptr) MakeLinks(owner);
}

ChunkLinkBase::~ChunkLinkBase() {
  OwnerLinks* links = Links();
  if (links == nullptr) return;
  links->weak.ReleaseMember();
  links->strong.ReleaseMember();
  links->~OwnerLinks();
}

void ChunkLinkBase::MakeLinks(ChunkContainer* owner) noexcept {
  __atomic_store_n(&links_, new (linkStorage_) OwnerLinks(this, owner), __ATOMIC_RELEASE);
}

ResultRef<ChunkContainer> ChunkLinkBase::StrongOwner() const noexcept {
  const OwnerLinks* links = Links();
  return links != nullptr ? links->strong.Resolve() : ResultRef<ChunkContainer>();
}

InterfaceRef ChunkLinkBase::GetInterface(uint32_t id) {
  if (id == ContextChunkLink::kInterfaceId) return MakeInterfaceRef<ContextChunkLink>(this);
  return {};
}

MetaClass* ChunkLinkBase::GetMetaClass() const { return MetaClassOf<ContextChunkLink>(); }

ResultRef<RefObject> ChunkLinkBase::Revive() {
  {
    CriticalSectionGuard guard(lock_);
    // Only a chunk with links was ever parked.
    OwnerLinks* links = Links();
    // Parked, or refused by its context (Destroy let its owner go) while a
    // hold taken on another thread kept it: either way live again with it.
    if (links != nullptr && (live_ == 0 || !links->strong.Resolve())) {
      SetLive(1);
      const ResultRef<ChunkContainer> owner = links->weak.Resolve();
      links->strong.Assign(owner.get());
    }
    ++revivals_;
    AddRef();
  }
  return ResultRef<RefObject>::Adopt(this);
}

void ChunkLinkBase::Attach(ChunkContainer* owner) {
  CriticalSectionGuard guard(lock_);
  OwnerLinks* links = Links();
  if (links == nullptr) {
    if (owner != nullptr) MakeLinks(owner);
    return;
  }
  if (links->strong.Resolve()) return;
  links->strong.Assign(owner);
  links->weak.Assign(owner);
}

void ChunkLinkBase::Destroy() noexcept {
  OwnerLinks* links = Links();
  ResultRef<ChunkContainer> owner = links != nullptr ? links->strong.Resolve() : nullptr;
  if (!owner) {
    RefObject::Destroy();
    return;
  }
  uint32_t revivals;
  {
    CriticalSectionGuard guard(lock_);
    revivals = revivals_;
  }
  // A temporary reference: the chunk survives the call, and the context's
  // weak registration, which promotes only a count above 0, still yields it.
  AddRef();
  bool held = false;
  try {
    held = owner->HoldChunk(chunkId_, this);
  } catch (...) {
    held = false;  // a context that cannot hold the chunk lets it go
  }
  if (held) {
    bool promoted = false;
    {
      CriticalSectionGuard guard(lock_);
      // Revived meanwhile on another thread by the context's Revive (the
      // revival count): the reviver holds it live, with its owner, and the
      // context has taken it out of its hold again.
      if (revivals_ == revivals) {
        // A third reference beside the temporary one and the context's
        // hold: a lookup promoted the weak registration while the
        // temporary reference made that possible, before the context
        // took the chunk into its hold.
        promoted = RefCount() > 2;
        if (!promoted) {
          SetLive(0);
          links->strong.Reset();
        }
      }
    }
    // The promoted chunk is live but sits in the hold: a lookup through the
    // context moves it back to its registration (with the context's lock
    // first, then this chunk's, as everywhere), so that the context does
    // not hold a live chunk that holds the context.
    if (promoted) {
      try {
        owner->GetChunk(chunkId_);
      } catch (...) {
        // The hold stays; Clear or the context's end lets it go.
      }
    }
  } else {
    // Refused: replaced, or parked meanwhile by a peer's hold through its
    // context adapter. A revival since the count was read put the chunk
    // back in its registration, so it keeps its owner; otherwise no
    // registration yields it until a revival, which gives the owner back.
    CriticalSectionGuard guard(lock_);
    if (revivals_ == revivals) links->strong.Reset();
  }
  owner.Reset();
  // Without the context's reference this is the last one: the next Destroy
  // finds no owner and deletes the chunk.
  Release();
}

}  // namespace Processor
