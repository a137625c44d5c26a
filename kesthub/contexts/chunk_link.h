// ChunkLinkBase: the part of a chunk (a client proxy, a facet object) that
// lets its context cache it without a reference cycle. While clients hold
// the chunk it keeps its context alive; when the last client lets go it
// offers itself to the context, which parks it, and the context revives it
// when the same chunk id is asked for again. Contexts are in chunk_context.h.
#pragma once

#include <cstdint>

#include "core/critical_section.h"
#include "core/member_ref.h"
#include "core/valgrind_annotations.h"
#include "interfaces/subinterface_cache.h"

namespace Processor {

// The base of every chunk. Owned by its references (and, while parked, by
// its context's hold). Any thread may release the last reference or revive
// it; Attach runs while the chunk is being registered, before other threads
// see it.
class ChunkLinkBase : public ContextChunkLink {
 public:
  // `owner` may be null (an unattached chunk, deleted at its last release).
  ChunkLinkBase(ChunkContainer* owner, uint32_t chunkId);
  ~ChunkLinkBase() override;

  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override;

  // Live again: the strong owner link comes back from the weak one (nothing
  // when the context has gone); one reference is added for the caller.
  ResultRef<RefObject> Revive() override;
  // Keeps the first owner: a chunk with a live owner ignores the call.
  void Attach(ChunkContainer* owner) override;
  // The last reference went: park in the owner, or go.
  void Destroy() noexcept override;

  uint32_t ChunkId() const noexcept { return chunkId_; }
  // True while clients hold the chunk; false while it is parked.
  bool Live() const noexcept {
    KESTHUB_ATOMIC_ACCESS_BEGIN();
    const bool live = __atomic_load_n(&live_, __ATOMIC_ACQUIRE) != 0;
    KESTHUB_ATOMIC_ACCESS_END();
    return live;
  }
  // The owner the strong link holds now (tests and derived classes).
  ResultRef<ChunkContainer> StrongOwner() const noexcept;

 protected:
  // False for a chunk that never had an owner: its last release deletes it.
  bool MayPark() const noexcept { return Links() != nullptr; }

 private:
  // The links to the owner, made with the first owner (at construction or
  // by Attach) and kept to the end: a chunk that never has one (a service
  // object made for each request) registers no member with the collector
  // and never takes its lock.
  struct OwnerLinks {
    OwnerLinks(RefObject* chunk, ChunkContainer* owner) noexcept
        : strong(chunk, owner), weak(chunk, owner) {}
    MemberRefPtr<ChunkContainer> strong;
    MemberRefPtr<ChunkContainer, kMemberWeak> weak;
  };
  // Null until the first owner; published under lock_, read by any thread.
  OwnerLinks* Links() const noexcept { return __atomic_load_n(&links_, __ATOMIC_ACQUIRE); }
  void MakeLinks(ChunkContainer* owner) noexcept;
  // Written under lock_, read by any thread without it.
  void SetLive(uint8_t live) noexcept {
    KESTHUB_ATOMIC_ACCESS_BEGIN();
    __atomic_store_n(&live_, live, __ATOMIC_RELEASE);
    KESTHUB_ATOMIC_ACCESS_END();
  }

  CriticalSection lock_;
  OwnerLinks* links_ = nullptr;
  // Counts every Revive, under lock_: Detach compares it around its call of
  // HoldChunk to tell a chunk revived meanwhile from one the context holds,
  // which a reference count cannot when the context keeps no reference.
  uint32_t revivals_ = 0;
  alignas(OwnerLinks) unsigned char linkStorage_[sizeof(OwnerLinks)];
  uint32_t chunkId_;
  uint8_t live_ = 1;
};

}  // namespace Processor
