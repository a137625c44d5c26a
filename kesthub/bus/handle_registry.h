// The handle registry: handles of a host's or plug-in's own choosing made
// aliases of objects already in the object registry, so that requests
// addressed to a handle reach its owner's handler table. Handles a thread
// registers stay pending on that thread until it next hands an object
// across a module boundary, when their aliases are re-pointed at that
// object. Behind the four handle exports of include/kesthub/kesthub.h; the
// object registry's MarshalObjectId, the boundary stubs and the stream
// callback thunks flush through it.
#pragma once

#include <cstdint>
#include <map>

#include "bus/exported_object.h"
#include "bus/object_registry.h"
#include "core/critical_section.h"
#include "core/member_ref.h"
#include "core/singleton.h"

// A handle registered over a live id of another kind would shadow it.
constexpr uint32_t kErrorHandleShadowsObject = 0x120040;
// Line tags of the handle registry's sites.
constexpr uint64_t kHandleRegistryLineTag = (uint64_t{0x3a6f0c41} << 32) | 0x51c0aa01u;
constexpr uint64_t kHandleOwnerLineTag = (uint64_t{0x3a6f0c41} << 32) | 0x51c0aa02u;

// Chains of originals are followed at most this deep.
constexpr uint32_t kMaxOriginalDepth = 64;
// Freed entries kept for reuse.
constexpr uint32_t kMaxCachedHandleEntries = 43;

// The registry entry of a handle: answers requests as its target's table
// does and counts the references other modules add through the handle
// (absorbed there instead of reaching the target).
class HandleAlias : public virtual RegistryEntry {
 public:
  static constexpr uint32_t kInterfaceId = 0xa406b426;
  using Bases = Processor::InterfaceBases<RegistryEntry>;

  virtual void AddExternalReference() noexcept = 0;
  // False (and nothing changes) when no external reference is held.
  virtual bool ReleaseExternalReference() noexcept = 0;
};

class HandleRegistry;
class CallbackHandleAliasEntry;

// The alias of one registration: a registry entry over the owner, keyed by
// the handle, holding the handle registry alive. Owned by its references
// (the object registry holds one); any thread.
class HandleAliasEntry : public RegisteredObjectWrapper, public virtual HandleAlias {
 public:
  HandleAliasEntry(ExportedObject& owner, uint32_t handle, HandleRegistry* registry);
  ~HandleAliasEntry() override;

  Processor::InterfaceRef GetInterface(uint32_t id) override;
  Processor::MetaClass* GetMetaClass() const override;

  void AddExternalReference() noexcept override;
  bool ReleaseExternalReference() noexcept override;
  uint32_t ExternalReferences() const noexcept {
    return __atomic_load_n(&external_, __ATOMIC_ACQUIRE);
  }

 private:
  Processor::MemberRefPtr<HandleRegistry, Processor::kMemberPinned> registry_;
  uint32_t external_ = 0;
};

// The alias of a dependent handle: a second collector link roots it under
// the original handle as well.
class DependentHandleAliasEntry final : public HandleAliasEntry {
 public:
  DependentHandleAliasEntry(ExportedObject& owner, uint32_t handle, uint32_t original,
                            HandleRegistry* registry);

 private:
  Processor::LinkedMemberRef originalLink_;
};

// The registrations, by handle, and each thread's pending ones. A
// process-wide collector singleton, alive while an alias holds it.
// Thread-safe: its critical section guards everything; it is taken before
// the object registry's locks, never after them.
class HandleRegistry final : public Processor::Singleton<HandleRegistry> {
 public:
  // The registry, made when absent.
  static Processor::ResultRef<HandleRegistry> Instance();
  ~HandleRegistry() override;

  // Records (ownerId, handle, original) as the newest registration of the
  // handle, pending on the calling thread. The same pair may be added
  // twice; each is removed on its own.
  void Add(uint32_t ownerId, uint32_t handle, uint32_t original);
  // Add, unless another owner holds a registration of the handle: its
  // alias is live, and stacking one over it would let this owner's
  // unregistration take the other's away. That is 0x120040, with nothing
  // changed; the same owner may stack as Add allows.
  void AddExclusive(uint32_t ownerId, uint32_t handle, uint32_t original);
  // Removes the newest registration of (ownerId, handle), also from the
  // pending list of the thread that made it; false when there is none.
  bool Remove(uint32_t ownerId, uint32_t handle);
  // The handle that ownerId registered and `handle` stands for: the handle
  // itself or its original for the owner's own entry, else found through
  // other owners' derivations (a cycle or a chain deeper than
  // kMaxOriginalDepth ends the search). False leaves `out` alone.
  bool FindOriginal(uint32_t ownerId, uint32_t handle, uint32_t& out);
  // Re-points the aliases of the calling thread's pending handles at
  // target's export target (a null target leaves them) and empties the
  // thread's list. A handle whose alias is gone leaves the list with
  // nothing to attach; a failure leaves the unattached entries pending.
  void FlushThreadHandles(ExportedObject* target);
  // The same, except that each pending registration of `handle` gets a new
  // CallbackHandleAliasEntry (attached to target) in place of its alias;
  // answers the last one made, null when the handle was not pending.
  // Defined with the callback wrapping.
  Processor::ResultRef<CallbackHandleAliasEntry> FlushThreadHandlesFor(ExportedObject* target,
                                                                       uint32_t handle);

  // Nothing while no handle is pending anywhere (one relaxed load, inline:
  // every boundary crossing asks), else FlushThreadHandles on the registry.
  // Any thread.
  static void FlushThreadHandlesIfEnabled(ExportedObject* target) {
    if (PendingCount() != 0) FlushPendingSomewhere(target);
  }
  // Raised by each registration, lowered for each entry that leaves a
  // pending list; read unlocked as a hint that something may be pending.
  static uint32_t PendingCount() noexcept {
    return __atomic_load_n(&pendingHandles_, __ATOMIC_RELAXED);
  }

  // For tests: registrations in the buckets, and entries kept for reuse.
  uint32_t EntryCount();
  uint32_t CachedEntryCount();

 private:
  friend class Processor::Singleton<HandleRegistry>;
  HandleRegistry();
  static void FlushPendingSomewhere(ExportedObject* target);
  static void LowerPending() noexcept {
    __atomic_sub_fetch(&pendingHandles_, 1, __ATOMIC_RELAXED);
  }
  static inline constinit uint32_t pendingHandles_ = 0;

  struct Entry {
    Entry* next;
    Entry* nextInThread;
    uint32_t ownerId;
    uint32_t handle;
    uint32_t original;
    uint32_t thread;  // whose pending list links it; 0 once flushed
  };
  Entry*& PendingHead(uint32_t thread);
  // The flush of the calling thread's list; with `replace` set, pending
  // registrations of `handle` get new callback aliases, the last one in
  // *made.
  void FlushPending(ExportedObject* target, bool replace, uint32_t handle,
                    Processor::ResultRef<CallbackHandleAliasEntry>* made);
  void Unpend(Entry* entry) noexcept;
  void Recycle(Entry* entry) noexcept;
  bool FindOriginalFrom(uint32_t ownerId, uint32_t handle, uint32_t& out, uint32_t* visited,
                        uint32_t depth);

  Processor::CriticalSection lock_;
  Entry* buckets_[256] = {};
  std::map<uint32_t, Entry*> pending_;
  Entry* cache_ = nullptr;
  uint32_t cached_ = 0;
};

// The exported object registered under ownerId; 0x120023 when the id is
// not registered, 0x120025 when it names no exported object.
Processor::ResultRef<ExportedObject> FindExportedOwner(uint32_t ownerId);

// The reference adapters of handle aliases, for tables whose ids may be
// handles. AddReference (43016 only; other codes answer false): the alias
// counts one more external reference, true. ReleaseReference (43011 only):
// absorbed while the alias holds external references, else passed on to
// entry 4 of the alias target's table. The entry-12 form answers false. An
// id without an alias is 0x120023 in the reply; a null request is 0x12001b,
// traced, with no reply.
bool HandleAliasAddReference(const KestrumTaggedBlock* request,
                             KestrumTaggedBlock** replyOut) noexcept;
void HandleAliasReleaseReference(const KestrumTaggedBlock* request,
                                 KestrumTaggedBlock** replyOut) noexcept;
bool HandleAliasReleaseEntry(const KestrumTaggedBlock* request,
                             KestrumTaggedBlock** replyOut) noexcept;
constexpr uint32_t kErrorMandatoryPacketAbsent = 0x12001b;
