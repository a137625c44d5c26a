// ChunkContextImpl: the cache and name space of one object. It keeps the
// object's chunks by 32-bit id (weakly while clients hold them, strongly
// while they are parked) and named companion objects by text. The imported
// object entries of the object table derive from it, so that client proxies
// released by all their clients park there and come back on the next cast.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/critical_section.h"
#include "core/member_ref.h"
#include "interfaces/subinterface_cache.h"

namespace Processor {

// Always built as a base of a larger object. Thread-safe: any thread; the
// lock is never held while a chunk or named object is released, because a
// release can run a chunk's Destroy, which calls HoldChunk here.
class ChunkContextImpl : public ChunkContainer {
 public:
  ChunkContextImpl() = default;
  ~ChunkContextImpl() override;
  ChunkContextImpl(const ChunkContextImpl&) = delete;
  ChunkContextImpl& operator=(const ChunkContextImpl&) = delete;

  // The container itself, a chunk registered under `id`, or the first
  // named object (in name order) that answers `id`.
  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override;

  // RegisterChunk: a later registration of an id replaces the earlier one
  // and releases a chunk parked under it.
  void AddChunk(uint32_t id, const InterfaceRef& chunk) override;
  // FindChunk: a live chunk, or a parked one revived; the empty pair when
  // the id was never registered or its chunk is gone.
  InterfaceRef GetChunk(uint32_t id) override;
  // Parks the chunk registered under `id` when `chunk` is that chunk;
  // false for an unregistered id and for any other asker.
  bool HoldChunk(uint32_t id, RefObject* chunk) override;
  // In one hold of the lock (which is recursive, so `make` may ask this
  // context again on its own thread).
  InterfaceRef GetOrAddChunk(uint32_t id, ChunkMaker make, void* argument) override;
  void RemoveChunk(uint32_t id) override;
  void RemoveChunkOf(uint32_t id, const RefObject* chunk) override;
  // Kept until Clear; a peer that is gone loses its chunks when the next
  // peer's are made.
  ResultRef<ChunkContainer> PeerChunks(RefObject* peer, bool make) override;

  // An existing name keeps its object.
  void AddNamed(const std::string& name, RefObject* object) override;
  // The exact name (byte order).
  ResultRef<RefObject> FindNamed(const std::string& name) override;
  // The first name in name order equal to `name` when ASCII letters are
  // compared without case; what the context's description looks up.
  ResultRef<RefObject> FindNamedIgnoringCase(std::string_view name);
  void RemoveNamed(const std::string& name) override;
  // Releases every named and parked object, one at a time with the lock
  // free; live chunks lose their registration.
  void Clear() override;

  // The named objects in name order, with references (the description's
  // member list is taken from this copy, not from the live map).
  struct NamedObject {
    std::string name;
    ResultRef<RefObject> object;
  };
  std::vector<NamedObject> NamedObjects();

 protected:
  // The context's lock, which derived entries also take for their own state.
  const ProtectedObject& ContextLock() const noexcept { return lock_; }

 private:
  // A registration: weak, so that live chunks are not kept by the context.
  struct Registration {
    explicit Registration(RefObject* owner, RefObject* chunk, InterfacePair view)
        : link(owner, chunk), pair(view), object(chunk) {}
    MemberRefPtr<RefObject, kMemberWeak> link;
    InterfacePair pair;
    // Which chunk the registration is for, compared with HoldChunk's asker
    // only (never dereferenced): it stays while the chunk is parked.
    RefObject* object;
    // The chunk's link face, or null for an object that is none; used only
    // while the hold keeps the chunk.
    ContextChunkLink* chunkLink = nullptr;
  };
  // A hold slot: strong while a parked chunk is in it. `pair` is the
  // chunk's view and owns nothing; the link holds the one reference.
  struct HoldSlot {
    explicit HoldSlot(RefObject* owner) : link(owner) {}
    MemberRefPtr<RefObject> link;
    InterfacePair pair;
  };
  using Named = std::unique_ptr<MemberRefPtr<RefObject>>;

  static InterfaceRef Promote(const Registration& registration);
  // What a registration replaced, released once the lock is left.
  struct Replaced {
    std::unique_ptr<Registration> registration;
    std::unique_ptr<HoldSlot> slot;
    ResultRef<RefObject> parked;
  };
  // The locked part of AddChunk; the caller holds the lock.
  void AddChunkLocked(uint32_t id, const InterfaceRef& chunk, ContextChunkLink* link,
                      Replaced& replaced);

  // One peer's chunks: a weak link to the peer, which tells a gone peer,
  // and the context its chunks are registered in.
  struct Peer {
    Peer(RefObject* owner, RefObject* peer) : link(owner, peer) {}
    MemberRefPtr<RefObject, kMemberWeak> link;
    ResultRef<ChunkContainer> chunks;
  };

  ProtectedObject lock_;
  std::map<RefObject*, std::unique_ptr<Peer>> peers_;
  std::map<std::string, Named> named_;
  std::map<uint32_t, std::unique_ptr<HoldSlot>> holds_;
  std::map<uint32_t, std::unique_ptr<Registration>> registrations_;
};

}  // namespace Processor
