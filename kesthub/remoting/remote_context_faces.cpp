#include "remoting/remote_context_faces.h"

#include <utility>

#include "boundary/tagged_block.h"
#include "core/error.h"
#include "interfaces/interface_cast.h"
#include "remoting/fast_reply_readers.h"
#include "remoting/fast_request.h"
#include "remoting/member_call.h"
#include "streams/import_services.h"

namespace Processor::Remoting {

namespace {

using Kestrum::Context;
using Kestrum::ContextChunk;

// Sends one request for `entry`'s object and reads it with `read`. No
// direct handle is asked for or kept: these calls are rare.
template <typename Read>
auto Send(ImportedObjectEntry& entry, FastRequest& request, Read read) {
  MemberCallRoute route;
  route.target = &entry;
  ReplyBlock reply;
  SendFastInvoke(route, request, reply);
  return read(reply.Block());
}

uint32_t ObjectWord(ImportedObjectEntry& entry) {
  return entry.GetObjectId().objectWord & kObjectKeyMask;
}

FastRequest IdRequest(ImportedObjectEntry& entry, uint32_t memberId, uint32_t id) {
  FastRequest request(ObjectWord(entry), Context::kInterfaceId, memberId, 4, 0, 0);
  StoreU32(request.FixedPart(), id);
  return request;
}

}  // namespace

// --- RemoteContextFace -------------------------------------------------------------

InterfaceRef RemoteContextFace::GetInterface(uint32_t id) {
  if (id == kRootInterfaceId) return MakeInterfaceRef<RefObject>(this);
  if (id == ChunkContainer::kInterfaceId) return MakeInterfaceRef<ChunkContainer>(this);
  return {};
}

ResultRef<ContextChunkAdapter> RemoteContextFace::AdapterOf(uint32_t id) {
  std::unique_ptr<Adapter> gone;
  ProtectedObject::Guard guard(lock_);
  auto found = adapters_.find(id);
  if (found == adapters_.end()) return {};
  ResultRef<ContextChunkAdapter> adapter = found->second->link.Resolve();
  if (!adapter) {
    gone = std::move(found->second);
    adapters_.erase(found);
  }
  return adapter;
}

size_t RemoteContextFace::AdapterCount() {
  ProtectedObject::Guard guard(lock_);
  return adapters_.size();
}

void RemoteContextFace::AddChunk(uint32_t id, const InterfaceRef& chunk) {
  const ResultRef<ContextChunkLink> link = QueryInterface<ContextChunkLink>(chunk);
  if (!link) ThrowNullReference();
  const ResultRef<ImportedObjectEntry> entry = entry_.Deref();
  auto adapter = ResultRef<ContextChunkAdapter>::Adopt(new ContextChunkAdapter(this, link.get()));
  std::unique_ptr<Adapter> replaced;
  {
    ProtectedObject::Guard guard(lock_);
    replaced = std::exchange(adapters_[id], std::make_unique<Adapter>(this, adapter.get()));
  }
  link->Attach(this);
  // The adapter travels as "Kestrum.ContextChunk", so that the far side's
  // entry for it knows that interface without asking.
  FastRequest request(ObjectWord(*entry), Context::kInterfaceId, Context::kRegisterChunkId, 5, 1, 0);
  StoreU32(request.FixedPart(), id);
  try {
    request.PutObjectId(0, MakeInterfaceRef<ContextChunk>(adapter.get()));
    Send(*entry, request, [](const void* reply) { return CheckFastReply(reply, kFastReplyHeadSize); });
  } catch (...) {
    // Refused (a system id, a gone context): the chunk is not registered
    // there, and its last release will find no adapter to hold it.
    std::unique_ptr<Adapter> dropped;
    {
      ProtectedObject::Guard guard(lock_);
      auto found = adapters_.find(id);
      if (found != adapters_.end() && found->second->raw == adapter.get()) {
        dropped = std::move(found->second);
        adapters_.erase(found);
      }
    }
    throw;
  }
}

InterfaceRef RemoteContextFace::GetChunk(uint32_t id) {
  const ResultRef<ImportedObjectEntry> entry = entry_.Deref();
  // A local chunk parked there is revived from there on this thread's
  // request; this reference keeps it from parking again before the answer
  // has been taken (the far side lets go of it as soon as it answered).
  ResultRef<RefObject> pinned;
  if (const ResultRef<ContextChunkAdapter> adapter = AdapterOf(id)) {
    pinned = InterfaceRef::ToRefObject(adapter->GetInterface(ContextChunkLink::kInterfaceId));
  }
  FastRequest request = IdRequest(*entry, Context::kFindChunkId, id);
  const InterfaceRef found = Send(*entry, request, &ReadInterfaceFromReply);
  const ResultRef<RefObject> object = InterfaceRef::ToRefObject(found);
  // Chunk ids are interface ids.
  return object ? object->GetInterface(id) : InterfaceRef();
}

bool RemoteContextFace::HoldChunk(uint32_t id, RefObject* chunk) {
  const ResultRef<ContextChunkAdapter> adapter = AdapterOf(id);
  if (!adapter || !adapter->Holds(chunk)) return false;
  const ResultRef<ImportedObjectEntry> entry = entry_.Resolve();
  if (!entry || !adapter->HoldChunk()) return false;
  bool held = false;
  try {
    FastRequest request = IdRequest(*entry, Context::kHoldChunkId, id);
    held = Send(*entry, request, &ReadBoolFromReply);
  } catch (...) {
    adapter->DropHold();
    throw;
  }
  if (!held) adapter->DropHold();
  return held;
}

// --- RemoteChunkFace -------------------------------------------------------------

InterfaceRef RemoteChunkFace::GetInterface(uint32_t id) {
  switch (id) {
    case kRootInterfaceId: return MakeInterfaceRef<RefObject>(this);
    case ContextChunkLink::kInterfaceId: return MakeInterfaceRef<ContextChunkLink>(this);
    case ContextMembership::kInterfaceId: return MakeInterfaceRef<ContextMembership>(this);
    case ChunkContainer::kInterfaceId: return {};
    default: break;
  }
  const ResultRef<ImportedObjectEntry> entry = entry_.Resolve();
  return entry ? entry->GetInterface(id) : InterfaceRef();
}

void RemoteChunkFace::JoinContext(uint32_t id, PublicContext* context) {
  joinedId_ = id;
  joined_.Assign(context);
}

ResultRef<RefObject> RemoteChunkFace::Revive() {
  if (const ResultRef<PublicContext> joined = joined_.Resolve()) joined->ChunkRevived(joinedId_);
  const ResultRef<ImportedObjectEntry> entry = entry_.Deref();
  FastRequest request(ObjectWord(*entry), ContextChunk::kInterfaceId, ContextChunk::kReviveChunkId);
  // The far side's chunk comes back counted for this side; it is let go
  // again here: the far side keeps its chunk live for its own caller.
  const InterfaceRef revived = Send(*entry, request, &ReadInterfaceFromReply);
  (void)revived;
  return ResultRef<RefObject>(this);
}

namespace {

InterfaceRef MakeContextFace(ImportedObjectEntry& entry) {
  auto* face = new RemoteContextFace(&entry);
  return InterfaceRef::Adopt(static_cast<ChunkContainer*>(face), MetaClassOf<ChunkContainer>());
}

InterfaceRef MakeChunkFace(ImportedObjectEntry& entry) {
  auto* face = new RemoteChunkFace(&entry);
  return InterfaceRef::Adopt(static_cast<ContextChunkLink*>(face), MetaClassOf<ContextChunkLink>());
}

constexpr ImportContextFaces kFaces = {&MakeContextFace, &MakeChunkFace};

}  // namespace

void InstallRemoteContextFaces() noexcept { SetImportContextFaces(&kFaces); }

}  // namespace Processor::Remoting
