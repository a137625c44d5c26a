#include "streams/chunk_link.h"

#include "interfaces/interface_cast.h"

namespace Processor {

ChunkLinkBase::ChunkLinkBase(ChunkContainer* owner, uint32_t chunkId)
    : strongOwner_(this, owner), weakOwner_(this, owner), chunkId_(chunkId) {}

ChunkLinkBase::~ChunkLinkBase() {
  weakOwner_.ReleaseMember();
  strongOwner_.ReleaseMember();
}

InterfaceRef ChunkLinkBase::GetInterface(uint32_t id) {
  if (id == ContextChunkLink::kInterfaceId) return MakeInterfaceRef<ContextChunkLink>(this);
  return {};
}

MetaClass* ChunkLinkBase::GetMetaClass() const { return MetaClassOf<ContextChunkLink>(); }

ResultRef<RefObject> ChunkLinkBase::Revive() {
  {
    ProtectedObject::Guard guard(lock_);
    if (live_ == 0) {
      __atomic_store_n(&live_, 1, __ATOMIC_RELEASE);
      const ResultRef<ChunkContainer> owner = weakOwner_.Resolve();
      strongOwner_.Assign(owner.get());
    }
    AddRef();
  }
  return ResultRef<RefObject>::Adopt(this);
}

void ChunkLinkBase::Attach(ChunkContainer* owner) {
  if (strongOwner_.Resolve()) return;
  strongOwner_.Assign(owner);
  weakOwner_.Assign(owner);
}

void ChunkLinkBase::Destroy() noexcept {
  ResultRef<ChunkContainer> owner = strongOwner_.Resolve();
  if (!owner) {
    RefObject::Destroy();
    return;
  }
  // A temporary reference: the chunk survives the call, and the context's
  // weak registration, which promotes only a count above 0, still yields it.
  AddRef();
  bool held = false;
  try {
    held = owner->HoldChunk(chunkId_);
  } catch (...) {
    held = false;  // a context that cannot hold the chunk lets it go
  }
  if (held) {
    ProtectedObject::Guard guard(lock_);
    // Above 2: another thread revived the chunk after the context took it.
    if (RefCount() <= 2) {
      __atomic_store_n(&live_, 0, __ATOMIC_RELEASE);
      strongOwner_.Reset();
    }
  } else {
    strongOwner_.Reset();
  }
  owner.Reset();
  // Without the context's reference this is the last one: the next Destroy
  // finds no owner and deletes the chunk.
  Release();
}

}  // namespace Processor
