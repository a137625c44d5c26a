// The sub-interface cache: GetOrCreateSubinterface makes a sub-interface for
// a parent object through a creator, and keeps it in the object's chunk
// container when the object has one, so that the same object asked twice
// gives the same sub-interface. Every factory of the built-in sub-interfaces
// goes through it. The chunk container and the chunk link are the interfaces
// of the context-chunk machinery, declared here with what this file uses.
#pragma once

#include <cstdint>
#include <string>

#include "interfaces/interface_cast.h"
#include "interfaces/interface_registry.h"

namespace Processor {

class ChunkContainer;

// Marks a sub-interface object that a chunk container may keep. A chunk that
// parks itself in its container (contexts/chunk_link.h) also answers Revive
// and Attach; plain marked objects keep the defaults.
class ContextChunkLink : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x941b0610;
  // The chunk, counted, made live again after its container held it.
  virtual ResultRef<RefObject> Revive() { return ResultRef<RefObject>(this); }
  // Gives the chunk its container, unless it has one already.
  virtual void Attach(ChunkContainer* /*owner*/) {}
};

// An object's container of chunks by id. Implemented by the context-chunk
// machinery; any thread (it locks itself).
class ChunkContainer : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0xadab0610;
  // The chunk kept under `id` with a reference, or the empty pair.
  virtual InterfaceRef GetChunk(uint32_t id) = 0;
  virtual void AddChunk(uint32_t id, const InterfaceRef& chunk) = 0;
  // A chunk whose last client let go offers itself: true when the
  // container now holds it (the chunk is parked). `chunk` is the asking
  // chunk's object: a container answers false when another chunk is
  // registered under the id, so that a stale chunk never parks a newer
  // one. Containers that keep no parked chunks answer false, and the chunk
  // is deleted.
  virtual bool HoldChunk(uint32_t /*id*/, RefObject* /*chunk*/) { return false; }
  // Forgets the id; a chunk parked under it is let go.
  virtual void RemoveChunk(uint32_t /*id*/) {}
  // Named companion objects; containers without names keep none.
  virtual void AddNamed(const std::string& /*name*/, RefObject* /*object*/) {}
  virtual ResultRef<RefObject> FindNamed(const std::string& /*name*/) { return {}; }
  virtual void RemoveNamed(const std::string& /*name*/) {}
  // Lets every named and parked object go.
  virtual void Clear() {}
  // Forgets the registration of `id` only while it is `chunk`'s: a newer
  // registration of the id stays.
  virtual void RemoveChunkOf(uint32_t /*id*/, const RefObject* /*chunk*/) {}
  // The chunks that one peer (a serving table, or null for this process's
  // own callers) registered through the object's "Kestrum.Context": kept
  // by this container apart from its own chunks, so that neither its casts
  // nor other peers see them. With `make`, made on first use; null when the
  // container keeps none.
  virtual ResultRef<ChunkContainer> PeerChunks(RefObject* /*peer*/, bool /*make*/) { return {}; }

  // Makes the chunk of an id when the container keeps none: the creation
  // reference passes into the answer; the empty pair when it cannot.
  using ChunkMaker = InterfaceRef (*)(void* argument);
  // The chunk kept under `id`, or else the one `make(argument)` gives,
  // kept under `id`. Containers that lock do both in one hold of their
  // lock, so that two callers never make two chunks for one id; `make`
  // then runs under that lock and must not wait for another thread that
  // uses the container. The default takes two steps.
  virtual InterfaceRef GetOrAddChunk(uint32_t id, ChunkMaker make, void* argument) {
    InterfaceRef found = GetChunk(id);
    if (!found.Empty()) return found;
    InterfaceRef made = make(argument);
    if (!made.Empty()) AddChunk(id, made);
    return made;
  }
};

// Makes the sub-interface object for one parent view; the empty pair when
// it cannot. The creation reference passes into the answer.
using SubinterfaceCreator = InterfaceRef (*)(const InterfaceRef& parent);

// The sub-interface `subId` of `object` seen through its parent interface
// `parentId` (0: the object itself), made by `creator` unless the object's
// chunk container already keeps one. The empty pair when the object does
// not support the parent view (the creator is not called). Any thread.
InterfaceRef GetOrCreateSubinterface(uint32_t subId, uint32_t parentId, RefObject* object,
                                     SubinterfaceCreator creator);

// The factory of one built-in sub-interface: Create goes through
// GetOrCreateSubinterface with the fixed ids and creator. Stateless beyond
// its count; any thread.
template <uint32_t kSubId, uint32_t kParentId, SubinterfaceCreator kCreator>
class CachedSubinterfaceFactory final : public SubinterfaceFactory {
 public:
  InterfaceRef Create(RefObject* object) override {
    return GetOrCreateSubinterface(kSubId, kParentId, object, kCreator);
  }
  static ResultRef<SubinterfaceFactory> Make() {
    return ResultRef<SubinterfaceFactory>::Adopt(new CachedSubinterfaceFactory());
  }
};

}  // namespace Processor
