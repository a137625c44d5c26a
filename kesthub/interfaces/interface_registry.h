// The interface registry: descriptions and base ids of interfaces, and the
// factories of sub-interfaces, answering every interface request that an
// object does not answer itself. LayeredInterfaceRegistry is the registry of
// one module, layered on the process-wide registry (its parent); the
// process-wide one (global_interface_registry.h) derives from it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/member_ref.h"
#include "core/read_write_lock.h"
#include "core/valgrind_annotations.h"
#include "interfaces/interface_description.h"
#include "interfaces/interface_registry_seam.h"

namespace Processor {

class MemberListInfo;
class InterfaceRegistry;

// The most base ids one interface may name; more is refused at registration.
constexpr uint32_t kMaxBaseIds = 32;
// The deepest walk through base ids (an interface, its bases, theirs...);
// deeper means a cycle or a malformed export, refused as an error.
constexpr uint32_t kMaxBaseDepth = 32;
// The most base ids one walk may visit; bases shared along many paths (a
// ladder of diamonds) would otherwise make a walk exponential.
constexpr uint32_t kMaxBaseVisits = 4096;

// Errors of the registry (core area).
constexpr uint32_t kErrorInterfaceBaseCycle = 0x10012;  // "Interface base ids form a cycle."
constexpr uint32_t kErrorTooManyBaseIds = 0x10013;      // "Too many base interface ids."
[[noreturn]] void ThrowInterfaceBaseCycle();
// One more step of a walk through base ids at `depth`; too deep or too
// many raises kErrorInterfaceBaseCycle.
void StepBaseWalk(uint32_t depth, uint32_t& visits);

// A copy of the base ids of one interface, in registration order, kept in
// place (no heap). Owned by the caller.
struct BaseIdList {
  uint32_t count = 0;
  uint32_t ids[kMaxBaseIds] = {};
};

// A counted cell shared by containers and callers: one collector member link
// from `owner` to the target (kind 5 keeps it alive, kind 7 does not and
// resolves to null once the target died). The cell goes with its last holder.
template <typename T, uint32_t N>
using MemberHolder = std::shared_ptr<MemberRefPtr<T, N>>;

template <typename T, uint32_t N>
MemberHolder<T, N> MakeMemberHolder(RefObject* owner, T* target) {
  return std::make_shared<MemberRefPtr<T, N>>(owner, target);
}

// The target of a counted holder, with a reference added, read without
// asking the collector (whose resolution locks the member). Only while the
// caller holds the lock under which the holder may be replaced or erased:
// the holder's own reference keeps the target alive until then.
template <typename T>
ResultRef<T> HeldTarget(const MemberHolder<T, kMemberCounted>& holder) noexcept {
  return holder ? ResultRef<T>(holder->Stored()) : ResultRef<T>();
}

// Makes the sub-interface of one parent object. Counted; made per
// registration, kept by the registries; Create may run on any thread and
// runs outside every registry lock.
class SubinterfaceFactory : public virtual RefObject {
 public:
  // The sub-interface for `object`, or the empty pair when it cannot.
  virtual InterfaceRef Create(RefObject* object) = 0;
};

// The face of the process-wide registry through which the module registries
// tell it about their registrations. Any thread; it locks itself.
class RegistryParent : public virtual Interface {
 public:
  // Pushes a link that does not keep `factory` alive; `description` unused.
  virtual void AddSubinterfaceFactory(uint32_t subId, uint32_t parentId,
                                      SubinterfaceFactory* factory,
                                      InterfaceDescription* description) = 0;
  // Records the bases of `id`; bases that would make `id` its own base
  // (directly or through others) raise kErrorInterfaceBaseCycle and change
  // nothing.
  virtual void SetBaseIds(uint32_t id, const uint32_t* baseIds, uint32_t count) = 0;
};

// The registry interface (id 0xa1122de6). Descriptions go in as plain
// pointers (a reference is added for what is kept) and come back counted;
// "not found" is null or the empty pair. Every operation may run on any
// thread.
class InterfaceRegistry : public virtual InterfaceRegistryAccess {
 public:
  static constexpr uint32_t kInterfaceId = kLayeredInterfaceRegistryId;

  // A second registration of an id replaces the first. More than
  // kMaxBaseIds base ids raise kErrorTooManyBaseIds; bases that make a
  // cycle raise kErrorInterfaceBaseCycle; either leaves the registry as it
  // was.
  virtual void RegisterInterface(uint32_t id, const uint32_t* baseIds, uint32_t count,
                                 InterfaceDescription* description) = 0;
  virtual void RegisterSubinterface(uint32_t subId, uint32_t parentId,
                                    SubinterfaceFactory* factory,
                                    InterfaceDescription* description) = 0;
  virtual void RemoveBase(uint32_t id, uint32_t baseId) = 0;
  // Lists `registry` as an extension through a link that does not keep it.
  virtual void AddExtension(InterfaceRegistry* registry) = 0;
  virtual ResultRef<InterfaceDescription> GetSubinterfaceDescription(uint32_t id) = 0;
  virtual ResultRef<InterfaceDescription> FindDescriptionByName(std::string_view name) = 0;
  // Never null: an empty member list ("empty MLI") when nothing is known.
  virtual ResultRef<InterfaceDescription> GetDescription(uint32_t id) = 0;
  virtual ResultRef<InterfaceDescription> GetDescriptionByName(std::string_view name) = 0;
  // A copy of the base ids of `id` in *out; the count (0 when unknown, and
  // *out is left as it was).
  virtual uint32_t GetBaseIds(uint32_t id, BaseIdList* out) = 0;
  virtual InterfaceRef CreateSubinterface(uint32_t subId, uint32_t parentId,
                                          RefObject* object) = 0;
  virtual ResultRef<MemberListInfo> GetSubinterfaceList(uint32_t id) = 0;
  virtual ResultRef<InterfaceDescription> GetDescriptionChain(uint32_t id) = 0;

  // The seam's form: the description's own id.
  void RegisterInterface(InterfaceDescription* description, const uint32_t* bases,
                         uint32_t count) override;
};

// The registry of one module (or, as the base of GlobalInterfaceRegistry,
// of the process). Counted; created with a parent (null for the process's),
// kept alive by the module that made it. Four reader/writer locks guard its
// containers; no lock of this registry is held while a factory, an
// extension, a parent or a description is called, except the parent's
// SetBaseIds, which runs under L1 so that a refused base list leaves both
// registries unchanged.
class LayeredInterfaceRegistry : public virtual InterfaceRegistry, public virtual Interface {
 public:
  explicit LayeredInterfaceRegistry(RegistryParent* parent);
  ~LayeredInterfaceRegistry() override;

  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override;

  using InterfaceRegistry::RegisterInterface;
  void RegisterInterface(uint32_t id, const uint32_t* baseIds, uint32_t count,
                         InterfaceDescription* description) override;
  void RegisterSubinterface(uint32_t subId, uint32_t parentId, SubinterfaceFactory* factory,
                            InterfaceDescription* description) override;
  void RemoveBase(uint32_t id, uint32_t baseId) override;
  void AddExtension(InterfaceRegistry* registry) override;
  InterfaceRef QueryInterface(uint32_t id, uint32_t ownerId, RefObject* object) override;
  ResultRef<InterfaceDescription> GetSubinterfaceDescription(uint32_t id) override;
  ResultRef<InterfaceDescription> FindDescriptionByName(std::string_view name) override;
  ResultRef<InterfaceDescription> GetDescription(uint32_t id) override;
  ResultRef<InterfaceDescription> GetDescriptionByName(std::string_view name) override;
  uint32_t GetBaseIds(uint32_t id, BaseIdList* out) override;
  InterfaceRef CreateSubinterface(uint32_t subId, uint32_t parentId, RefObject* object) override;
  ResultRef<MemberListInfo> GetSubinterfaceList(uint32_t id) override;
  ResultRef<InterfaceDescription> GetDescriptionChain(uint32_t id) override;

  // How many extension links are listed, dead ones included (tests).
  uint32_t ExtensionLinkCount();

 protected:
  // The live extensions, in order, each with a reference; dead links seen
  // are pruned under L3 held exclusively before this returns. The caller
  // holds no lock of this registry.
  std::vector<ResultRef<InterfaceRegistry>> LiveExtensions();
  // The description the process-wide registry leaves out (the outside
  // request); the module registry asks the object protocol.
  virtual ResultRef<InterfaceDescription> OutsideDescription(uint32_t id);
  virtual ResultRef<InterfaceDescription> OutsideDescriptionByName(std::string_view name);
  // Whether AddExtension tells the cached member lists.
  virtual bool TellsMemberListsOfExtensions() const noexcept { return true; }
  // Steps 1 to 3 of GetDescription.
  ResultRef<InterfaceDescription> LocalDescription(uint32_t id);
  // The default answer of CreateSubinterface: the first factory of this
  // registry for (parentId, subId).
  InterfaceRef CreateLocalSubinterface(uint32_t subId, uint32_t parentId, RefObject* object);

 private:
  struct InterfaceEntry {
    MemberHolder<InterfaceDescription, kMemberCounted> description;
    BaseIdList bases;
    std::string name;  // the description's, as indexed in names_
  };
  // Looked up by a string_view without making a string.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
  };
  using NameIndex = std::unordered_map<std::string, std::vector<uint32_t>, NameHash, std::equal_to<>>;
  struct SubinterfaceEntry {
    uint32_t subId;
    MemberHolder<SubinterfaceFactory, kMemberCounted> factory;
  };
  using ExtensionLink = MemberHolder<InterfaceRegistry, kMemberWeak>;

  ResultRef<InterfaceDescription> DescriptionChain(uint32_t id, uint32_t depth, uint32_t& visits);
  // Null when no sub-interface adds anything.
  ResultRef<InterfaceDescription> SubinterfaceDescription(uint32_t id, uint32_t depth,
                                                          uint32_t& visits);
  // Whether the cached aggregate of `id` exists and is empty.
  bool CachedListVacant(uint32_t id);
  // The entry's description and a copy of its bases; false without entry.
  bool ReadEntry(uint32_t id, ResultRef<InterfaceDescription>* description, BaseIdList* bases);
  // Would `bases` make `id` reachable from itself through this registry's
  // entries? Caller holds L1.
  bool MakesLocalCycle(uint32_t id, const uint32_t* bases, uint32_t count) const;
  bool Reaches(uint32_t from, uint32_t target, uint32_t depth, uint32_t& visits) const;
  // Caller holds L1 exclusively.
  void IndexName(const std::string& name, uint32_t id);
  void UnindexName(const std::string& name, uint32_t id);

  MemberRefPtr<RegistryParent, kMemberWeak> parent_;
  std::map<uint32_t, InterfaceEntry> interfaces_;                      // L1
  // Ids by their description's name, each list ascending as interfaces_
  // is walked; an empty name is not listed.
  NameIndex names_;                                                    // L1
  std::multimap<uint32_t, SubinterfaceEntry> subinterfaces_;           // L2
  std::vector<ExtensionLink> extensions_;                              // L3
  std::map<uint32_t, MemberHolder<MemberListInfo, kMemberCounted>> memberLists_;  // L4
  ReadWriteLock interfacesLock_;
  ReadWriteLock subinterfacesLock_;
  ReadWriteLock extensionsLock_;
  ReadWriteLock memberListsLock_;
};

// Takes a ReadWriteLock shared or exclusively for a scope. The marks tell
// valgrind's thread checkers, which do not see the lock's futex waits, that
// what one holder wrote is seen by the next.
class SharedLockGuard {
 public:
  explicit SharedLockGuard(ReadWriteLock& lock) noexcept : lock_(lock) {
    lock_.LockShared();
    KESTHUB_HAPPENS_AFTER(&lock_);
  }
  ~SharedLockGuard() {
    KESTHUB_HAPPENS_BEFORE(&lock_);
    lock_.Unlock();
  }
  SharedLockGuard(const SharedLockGuard&) = delete;
  SharedLockGuard& operator=(const SharedLockGuard&) = delete;

 private:
  ReadWriteLock& lock_;
};

class ExclusiveLockGuard {
 public:
  explicit ExclusiveLockGuard(ReadWriteLock& lock) noexcept : lock_(lock) {
    lock_.LockExclusive();
    KESTHUB_HAPPENS_AFTER(&lock_);
  }
  ~ExclusiveLockGuard() {
    KESTHUB_HAPPENS_BEFORE(&lock_);
    lock_.Unlock();
  }
  ExclusiveLockGuard(const ExclusiveLockGuard&) = delete;
  ExclusiveLockGuard& operator=(const ExclusiveLockGuard&) = delete;

 private:
  ReadWriteLock& lock_;
};

// Joins two descriptions: the chain (ranked or plain) of both, or the one
// that is set, or null.
ResultRef<InterfaceDescription> JoinDescriptions(ResultRef<InterfaceDescription> first,
                                                 ResultRef<InterfaceDescription> second,
                                                 bool ranked);

}  // namespace Processor
