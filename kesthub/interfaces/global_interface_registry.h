// The process-wide interface registry, the "Kestrum.Global" object that owns
// it and the singleton holder that owns that object. GetProcessInterfaceRegistry
// (behind the seam's GetInterfaceRegistry) and GetGlobalObject are the ways in.
// The full Global object belongs to the global-object subsystem: it derives
// from Global and installs itself with SetGlobalObjectMaker.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "core/cleanup_list.h"
#include "core/critical_section.h"
#include "core/singleton.h"
#include "interfaces/interface_registry.h"
#include "interfaces/service_shelf.h"

namespace Processor {

class GlobalInterfaceRegistry;

// The registry face of the process-wide registry (id 0xb7022de6, based on
// 0xa1122de6).
class GlobalRegistryFace : public virtual InterfaceRegistry, public virtual RegistryParent {
 public:
  static constexpr uint32_t kInterfaceId = kGlobalInterfaceRegistryId;
  using Bases = InterfaceBases<InterfaceRegistry>;
};

// The process-wide registry: a LayeredInterfaceRegistry without parent,
// which also keeps the bases of every interface of every module and a stack
// of sub-interface factories per (sub-interface, parent). Counted; owned by
// the Global object. Any thread. A reader/writer lock of its own guards the
// base-id and factory maps only for the map work (lookups take it shared;
// dead factory links are popped under it held exclusively); nothing is
// called while it is held.
class GlobalInterfaceRegistry final : public LayeredInterfaceRegistry,
                                      public virtual GlobalRegistryFace {
 public:
  // Ids never answered by the process-wide registry's QueryInterface.
  static constexpr uint32_t kRefusedIds[] = {0x941b0610, kSurrogateId, 0xadab0610, 0xe9c403f4,
                                             0x7bd0cc76};

  GlobalInterfaceRegistry();

  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override;

  void AddSubinterfaceFactory(uint32_t subId, uint32_t parentId, SubinterfaceFactory* factory,
                              InterfaceDescription* description) override;
  void SetBaseIds(uint32_t id, const uint32_t* baseIds, uint32_t count) override;

  using InterfaceRegistry::RegisterInterface;
  void RegisterInterface(uint32_t id, const uint32_t* baseIds, uint32_t count,
                         InterfaceDescription* description) override;
  void RegisterSubinterface(uint32_t subId, uint32_t parentId, SubinterfaceFactory* factory,
                            InterfaceDescription* description) override;
  void AddExtension(InterfaceRegistry* registry) override;
  InterfaceRef QueryInterface(uint32_t id, uint32_t ownerId, RefObject* object) override;
  ResultRef<InterfaceDescription> GetDescription(uint32_t id) override;
  ResultRef<InterfaceDescription> GetDescriptionByName(std::string_view name) override;
  InterfaceRef CreateSubinterface(uint32_t subId, uint32_t parentId, RefObject* object) override;

  // The bases recorded for `id` (tests); 0 when none.
  uint32_t RecordedBaseIds(uint32_t id, BaseIdList* out);
  // Holders in the stack of (subId, parentId), dead ones included (tests).
  uint32_t FactoryStackSize(uint32_t subId, uint32_t parentId);
  // True the first time only: whether the built-in interfaces are still to
  // be registered into this registry.
  bool ClaimBuiltinRegistration() noexcept {
    return !__atomic_exchange_n(&builtinsClaimed_, true, __ATOMIC_ACQ_REL);
  }
  // After a registration that failed: the next try registers again.
  void ReleaseBuiltinClaim() noexcept { __atomic_store_n(&builtinsClaimed_, false, __ATOMIC_RELEASE); }

 protected:
  bool TellsMemberListsOfExtensions() const noexcept override { return false; }
  ResultRef<InterfaceDescription> OutsideDescription(uint32_t) override { return {}; }

 private:
  // A link that does not keep the factory; for a factory registered in this
  // registry itself (which keeps it anyway) also a counted one, read under
  // the lock without asking the collector.
  struct FactoryLink {
    MemberHolder<SubinterfaceFactory, kMemberWeak> weak;
    MemberHolder<SubinterfaceFactory, kMemberCounted> own;
    ResultRef<SubinterfaceFactory> Target() const noexcept {
      return own ? HeldTarget(own) : weak->Resolve();
    }
  };
  using FactoryStack = std::deque<FactoryLink>;

  void PushFactory(uint32_t subId, uint32_t parentId, SubinterfaceFactory* factory, bool own);

  // The stack for parentId, or for the first base of parentId (depth first)
  // that has one; null when none. Caller holds lock_ (either way).
  FactoryStack* FindStack(std::map<uint32_t, FactoryStack>& stacks, uint32_t parentId,
                          uint32_t depth, uint32_t& visits);
  bool Reaches(uint32_t from, uint32_t target, uint32_t depth, uint32_t& visits) const;

  // Pops the dead links on top of the stack of (subId, parentId).
  void PopDeadFactories(uint32_t subId, uint32_t parentId);

  // What answers from a stack: a factory of this registry (kept, no
  // reference) or a module's (resolved); whether dead links were seen.
  struct PickedFactory {
    SubinterfaceFactory* kept = nullptr;
    ResultRef<SubinterfaceFactory> factory;
    bool sawDead = false;
  };
  // The newest live link of `stack`. Caller holds lock_ (either way).
  static void PickFactory(const FactoryStack& stack, PickedFactory& picked);
  // Calls what was picked (outside the lock), popping dead links first.
  InterfaceRef CreateFrom(PickedFactory& picked, uint32_t subId, uint32_t parentId,
                          RefObject* object);

  ReadWriteLock lock_;
  std::map<uint32_t, BaseIdList> baseIds_;                            // lock_
  std::map<uint32_t, std::map<uint32_t, FactoryStack>> factories_;    // lock_
  bool builtinsClaimed_ = false;
};

// "Kestrum.Global": the process-wide object that owns the interface
// registry. Counted; held by the registry holder. Any thread.
class Global : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x588e51bc;
  static constexpr const char kInterfaceName[] = "Kestrum.Global";
  // A Global object held elsewhere is reached through its client proxy.
  static constexpr CastForm kCastForm = CastForm::kProxied;

  // The registry it owns; null when its link is unset.
  virtual ResultRef<GlobalInterfaceRegistry> OwnRegistry() = 0;
  // Where its idle service objects wait for the next cast; null for a
  // Global object that keeps none (proxies, objects that are Global views).
  virtual ServiceShelf* Shelf() noexcept { return nullptr; }
};

// The least Global object: owns the registry through a counted link and
// answers GetInterface as the Global object does. The global-object
// subsystem replaces it through SetGlobalObjectMaker.
class GlobalObject : public virtual Global {
 public:
  GlobalObject();
  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override { return MetaClassOf<Global>(); }
  ResultRef<GlobalInterfaceRegistry> OwnRegistry() override { return registry_.Resolve(); }
  ServiceShelf* Shelf() noexcept override { return &shelf_; }

 private:
  MemberRefPtr<GlobalInterfaceRegistry> registry_;
  // Ends first: the parked service objects are freed while this object is
  // still whole.
  ServiceShelf shelf_;
};

// Makes the Global object for a new holder. Installed before the first
// GetInterfaceRegistry; null restores the least Global object.
using GlobalObjectMaker = ResultRef<Global> (*)();
void SetGlobalObjectMaker(GlobalObjectMaker maker) noexcept;

// The singleton that holds the Global object. Made by the first accessor;
// its clean-up entry keeps it until the process-wide clean-up (or, in
// tests, Unlink) releases it. Creation runs under the singleton's lock; the
// accessors' steady state takes no lock.
class GlobalRegistryHolder final : public Singleton<GlobalRegistryHolder> {
 public:
  GlobalRegistryHolder();
  ~GlobalRegistryHolder() override;
  ResultRef<Global> GlobalObjectRef() const noexcept { return globalRead_.Resolve(); }
  CleanupEntry& Entry() noexcept { return cleanup_; }

 protected:
  void Destroy() noexcept override;

 private:
  MemberRefPtr<Global> global_;
  MemberRefPtr<Global> globalRead_;
  std::map<std::string, MemberHolder<RefObject, kMemberCounted>> map_;
  CleanupEntry cleanup_;
};

// The process-wide registry, with a reference; raises the null-reference
// error when the Global object or its registry cannot be had. Lock-free
// once made.
ResultRef<GlobalInterfaceRegistry> GetProcessInterfaceRegistry();
// The Global object, with a reference; the same error.
ResultRef<Global> GetGlobalObject();
// Tests: releases the holder's clean-up entry, so that the holder (and with
// it the Global object and the registry) goes when its last user lets go.
void ReleaseGlobalRegistryHolderForTest();

}  // namespace Processor
