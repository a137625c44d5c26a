#include "interfaces/global_interface_registry.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/current_thread.h"
#include "core/error.h"
#include "core/valgrind_annotations.h"
#include "interfaces/chained_description.h"
#include "win32/sync.h"

namespace Processor {

// ---- GlobalInterfaceRegistry ----

GlobalInterfaceRegistry::GlobalInterfaceRegistry() : LayeredInterfaceRegistry(nullptr) {}

InterfaceRef GlobalInterfaceRegistry::GetInterface(uint32_t id) {
  if (id == kGlobalInterfaceRegistryId) return MakeInterfaceRef<GlobalRegistryFace>(this);
  if (id == kLayeredInterfaceRegistryId) return MakeInterfaceRef<InterfaceRegistry>(this);
  return {};
}

MetaClass* GlobalInterfaceRegistry::GetMetaClass() const {
  return MetaClassOf<InterfaceRegistry>();
}

bool GlobalInterfaceRegistry::Reaches(uint32_t from, uint32_t target, uint32_t depth,
                                      uint32_t& visits) const {
  if (depth > kMaxBaseDepth || ++visits > kMaxBaseVisits) return true;
  auto found = baseIds_.find(from);
  if (found == baseIds_.end()) return false;
  for (uint32_t i = 0; i < found->second.count; ++i) {
    const uint32_t base = found->second.ids[i];
    if (base == target || Reaches(base, target, depth + 1, visits)) return true;
  }
  return false;
}

void GlobalInterfaceRegistry::SetBaseIds(uint32_t id, const uint32_t* baseIds, uint32_t count) {
  if (count > kMaxBaseIds) {
    throw Processor::Error(kSharedRaiserTagA, kSharedRaiserTagB, kErrorTooManyBaseIds,
                           "Too many base interface ids.");
  }
  if (count != 0 && baseIds == nullptr) ThrowNullReference();
  ExclusiveLockGuard guard(lock_);
  auto found = baseIds_.find(id);
  if (found != baseIds_.end() && found->second.count == count &&
      std::equal(baseIds, baseIds + count, found->second.ids)) {
    return;
  }
  uint32_t visits = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (baseIds[i] == id || Reaches(baseIds[i], id, 1, visits)) ThrowInterfaceBaseCycle();
  }
  BaseIdList& entry = baseIds_[id];
  entry = BaseIdList{};
  entry.count = count;
  std::copy(baseIds, baseIds + count, entry.ids);
  AdvanceSubinterfaceGeneration();
}

uint32_t GlobalInterfaceRegistry::RecordedBaseIds(uint32_t id, BaseIdList* out) {
  SharedLockGuard guard(lock_);
  auto found = baseIds_.find(id);
  if (found == baseIds_.end()) return 0;
  if (out != nullptr) *out = found->second;
  return found->second.count;
}

void GlobalInterfaceRegistry::AddSubinterfaceFactory(uint32_t subId, uint32_t parentId,
                                                     SubinterfaceFactory* factory,
                                                     InterfaceDescription*) {
  PushFactory(subId, parentId, factory, false);
}

void GlobalInterfaceRegistry::PushFactory(uint32_t subId, uint32_t parentId,
                                          SubinterfaceFactory* factory, bool own) {
  if (factory == nullptr) ThrowNullReference();
  FactoryLink link{MakeMemberHolder<SubinterfaceFactory, kMemberWeak>(this, factory), nullptr};
  if (own) link.own = MakeMemberHolder<SubinterfaceFactory, kMemberCounted>(this, factory);
  ExclusiveLockGuard guard(lock_);
  factories_[subId][parentId].push_back(std::move(link));
  AdvanceSubinterfaceGeneration();
}

uint32_t GlobalInterfaceRegistry::FactoryStackSize(uint32_t subId, uint32_t parentId) {
  SharedLockGuard guard(lock_);
  auto sub = factories_.find(subId);
  if (sub == factories_.end()) return 0;
  auto stack = sub->second.find(parentId);
  return stack == sub->second.end() ? 0 : static_cast<uint32_t>(stack->second.size());
}

void GlobalInterfaceRegistry::RegisterInterface(uint32_t id, const uint32_t* baseIds,
                                                uint32_t count,
                                                InterfaceDescription* description) {
  if (count != 0 && count <= kMaxBaseIds && baseIds != nullptr) {
    // Refuse a cycle through the bases of the modules before anything
    // changes here.
    SharedLockGuard guard(lock_);
    uint32_t visits = 0;
    for (uint32_t i = 0; i < count; ++i) {
      if (baseIds[i] == id || Reaches(baseIds[i], id, 1, visits)) ThrowInterfaceBaseCycle();
    }
  }
  LayeredInterfaceRegistry::RegisterInterface(id, baseIds, count, description);
  if (count != 0) SetBaseIds(id, baseIds, count);
}

void GlobalInterfaceRegistry::RegisterSubinterface(uint32_t subId, uint32_t parentId,
                                                   SubinterfaceFactory* factory,
                                                   InterfaceDescription* description) {
  LayeredInterfaceRegistry::RegisterSubinterface(subId, parentId, factory, description);
  PushFactory(subId, parentId, factory, true);
}

void GlobalInterfaceRegistry::AddExtension(InterfaceRegistry* registry) {
  LayeredInterfaceRegistry::AddExtension(registry);
}

InterfaceRef GlobalInterfaceRegistry::QueryInterface(uint32_t id, uint32_t ownerId,
                                                     RefObject* object) {
  if (std::find(std::begin(kRefusedIds), std::end(kRefusedIds), id) != std::end(kRefusedIds)) {
    return {};
  }
  const bool plainSubinterface = object != nullptr && id != kInterfaceDescriptionId &&
                                 id != kMemberDispatcherId && id != kInterfaceLookupId &&
                                 ownerId != kRootInterfaceId && ownerId != kSurrogateId;
  if (!plainSubinterface) return LayeredInterfaceRegistry::QueryInterface(id, ownerId, object);
  // The layered answer asks for the sub-interface under the root first and
  // then under the owner; usually the root has none, and then both are
  // looked up in one hold of the lock (a cast to a service pays it once).
  PickedFactory picked;
  bool rootHasStack = false;
  {
    SharedLockGuard guard(lock_);
    auto sub = factories_.find(id);
    if (sub == factories_.end()) return {};
    uint32_t visits = 0;
    rootHasStack = FindStack(sub->second, kRootInterfaceId, 0, visits) != nullptr;
    if (!rootHasStack) {
      visits = 0;
      FactoryStack* stack = FindStack(sub->second, ownerId, 0, visits);
      if (stack == nullptr) return {};
      PickFactory(*stack, picked);
    }
  }
  if (rootHasStack) return LayeredInterfaceRegistry::QueryInterface(id, ownerId, object);
  return CreateFrom(picked, id, ownerId, object);
}

ResultRef<InterfaceDescription> GlobalInterfaceRegistry::GetDescription(uint32_t id) {
  return LocalDescription(id);
}

ResultRef<InterfaceDescription> GlobalInterfaceRegistry::GetDescriptionByName(
    std::string_view name) {
  return FindDescriptionByName(name);
}

GlobalInterfaceRegistry::FactoryStack* GlobalInterfaceRegistry::FindStack(
    std::map<uint32_t, FactoryStack>& stacks, uint32_t parentId, uint32_t depth,
    uint32_t& visits) {
  StepBaseWalk(depth, visits);
  auto own = stacks.find(parentId);
  if (own != stacks.end()) return &own->second;
  auto bases = baseIds_.find(parentId);
  if (bases == baseIds_.end()) return nullptr;
  const BaseIdList list = bases->second;
  for (uint32_t i = 0; i < list.count; ++i) {
    if (FactoryStack* found = FindStack(stacks, list.ids[i], depth + 1, visits)) return found;
  }
  return nullptr;
}

void GlobalInterfaceRegistry::PickFactory(const FactoryStack& stack, PickedFactory& picked) {
  // The newest live link answers; dead ones above it are popped later,
  // under the lock held exclusively, never while readers walk.
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    picked.kept = it->own ? it->own->Stored() : nullptr;
    if (picked.kept != nullptr) return;
    picked.factory = it->Target();
    if (picked.factory) return;
    picked.sawDead = true;
  }
}

InterfaceRef GlobalInterfaceRegistry::CreateFrom(PickedFactory& picked, uint32_t subId,
                                                 uint32_t parentId, RefObject* object) {
  if (picked.sawDead) PopDeadFactories(subId, parentId);
  if (picked.kept != nullptr) return picked.kept->Create(object);
  if (!picked.factory) return {};
  return picked.factory->Create(object);
}

InterfaceRef GlobalInterfaceRegistry::CreateSubinterface(uint32_t subId, uint32_t parentId,
                                                         RefObject* object) {
  // A factory registered here is called without a reference of its own:
  // its counted link keeps it until this registry goes (links are popped
  // only once dead, which a counted one never is), and the caller holds
  // this registry. Readers on many threads then share no count. A module's
  // factory is resolved and kept for the call.
  PickedFactory picked;
  {
    SharedLockGuard guard(lock_);
    auto sub = factories_.find(subId);
    if (sub == factories_.end()) return {};
    uint32_t visits = 0;
    FactoryStack* stack = FindStack(sub->second, parentId, 0, visits);
    if (stack == nullptr) return {};
    PickFactory(*stack, picked);
  }
  return CreateFrom(picked, subId, parentId, object);
}

void GlobalInterfaceRegistry::PopDeadFactories(uint32_t subId, uint32_t parentId) {
  FactoryStack dead;  // let go after the lock
  ExclusiveLockGuard guard(lock_);
  auto sub = factories_.find(subId);
  if (sub == factories_.end()) return;
  uint32_t visits = 0;
  FactoryStack* stack = FindStack(sub->second, parentId, 0, visits);
  if (stack == nullptr) return;
  while (!stack->empty() && !stack->back().Target()) {
    dead.push_back(std::move(stack->back()));
    stack->pop_back();
  }
  if (!dead.empty()) AdvanceSubinterfaceGeneration();
}

// ---- The Global object ----

GlobalObject::GlobalObject() : registry_(this) {
  auto made = ResultRef<GlobalInterfaceRegistry>::Adopt(new GlobalInterfaceRegistry());
  registry_.Assign(made.get());
}

InterfaceRef GlobalObject::GetInterface(uint32_t id) {
  RefObject* self = this;
  switch (id) {
    case kRootInterfaceId: return MakeInterfaceRef<RefObject>(self);
    case Global::kInterfaceId: return MakeInterfaceRef<Global>(this);
    case kSurrogateId:
    case kMemberDispatcherId: return {};
    default: break;
  }
  // A service object parked by an earlier cast: what the registry's
  // factory would make again.
  if (InterfaceRef parked = shelf_.Take(id, this); !parked.Empty()) return parked;
  // Both registries asked below refuse these (a chunk binding asks for the
  // chunk holder on every service made): no need to resolve either.
  if (std::find(std::begin(GlobalInterfaceRegistry::kRefusedIds),
                std::end(GlobalInterfaceRegistry::kRefusedIds),
                id) != std::end(GlobalInterfaceRegistry::kRefusedIds)) {
    return {};
  }
  ResultRef<GlobalInterfaceRegistry> own = registry_.Resolve();
  if (id != kInterfaceLookupId) {
    InterfaceRef answer;
    if (own) answer = own->QueryInterface(id, Global::kInterfaceId, self);
    // The process's registry is looked up only when the own one had
    // nothing: usually they are the same.
    if (!answer.Empty()) return answer;
    const ResultRef<GlobalInterfaceRegistry> process = GetProcessInterfaceRegistry();
    if (process.get() != own.get()) answer = process->QueryInterface(id, Global::kInterfaceId, self);
    return answer;
  }
  ResultRef<GlobalInterfaceRegistry> process = GetProcessInterfaceRegistry();
  if (!own) ThrowNullReference();
  ResultRef<InterfaceLookup> a = InterfaceCast<InterfaceLookup>(
      own->QueryInterface(kInterfaceLookupId, Global::kInterfaceId, self));
  ResultRef<InterfaceLookup> b;
  if (process.get() != own.get()) {
    b = InterfaceCast<InterfaceLookup>(
        process->QueryInterface(kInterfaceLookupId, Global::kInterfaceId, self));
  }
  ResultRef<InterfaceLookup> joined;
  if (a && b) {
    joined = CreateChainedLookup(a.get(), b.get());
  } else {
    joined = a ? std::move(a) : std::move(b);
  }
  if (!joined) ThrowNullReference();
  return MakeInterfaceRef<InterfaceLookup>(joined.get());
}

namespace {

constinit GlobalObjectMaker globalMaker = nullptr;

ResultRef<Global> MakeGlobal() {
  GlobalObjectMaker maker = __atomic_load_n(&globalMaker, __ATOMIC_ACQUIRE);
  if (maker != nullptr) return maker();
  return ResultRef<Global>::Adopt(new GlobalObject());
}

// The steady state of GetProcessInterfaceRegistry. `published` names the
// registry of the live holder; a reader loads it and adds its reference
// inside a RefObject::Section, and the dying holder clears the pointer and
// waits for the sections before the registry can go, so a pointer a reader
// loaded is never freed under it.
constinit GlobalInterfaceRegistry* published = nullptr;
// Only ever read and written atomically; what it hands over is ordered by
// the marks beside each access.
bool MarkPublished() noexcept {
  KESTHUB_ATOMIC_RANGE(&published, sizeof published);
  return true;
}
[[maybe_unused]] const bool g_publishedMarked = MarkPublished();

ResultRef<Global> HolderGlobal(GlobalRegistryHolder& holder) {
  ResultRef<Global> global = holder.GlobalObjectRef();
  if (!global) ThrowNullReference();
  return global;
}

}  // namespace

void SetGlobalObjectMaker(GlobalObjectMaker maker) noexcept {
  __atomic_store_n(&globalMaker, maker, __ATOMIC_RELEASE);
}

// ---- The holder ----

GlobalRegistryHolder::GlobalRegistryHolder()
    : global_(this), globalRead_(this), cleanup_(this) {
  ResultRef<Global> made = MakeGlobal();
  global_.Assign(made.get());
  globalRead_.Assign(made.get());
}

GlobalRegistryHolder::~GlobalRegistryHolder() = default;

void GlobalRegistryHolder::Destroy() noexcept {
  ResultRef<GlobalInterfaceRegistry> registry;
  if (ResultRef<Global> global = globalRead_.Resolve()) {
    registry = global->OwnRegistry();
    if (registry) {
      GlobalInterfaceRegistry* mine = registry.get();
      KESTHUB_HAPPENS_BEFORE(&published);
      __atomic_compare_exchange_n(&published, &mine, nullptr, false, __ATOMIC_SEQ_CST,
                                  __ATOMIC_SEQ_CST);
    }
  }
  RefObject::WaitForSections();
  // Counted in its own word again before the Global object (and whoever
  // else still holds the registry) lets it go.
  if (registry) static_cast<RefObject*>(registry.get())->Unpin();
  registry = {};
  Singleton<GlobalRegistryHolder>::Destroy();
}

ResultRef<GlobalInterfaceRegistry> GetProcessInterfaceRegistry() {
  GlobalInterfaceRegistry* current;
  {
    // While the section is open a published registry is still held by its
    // holder's Global object (the holder clears the pointer and waits for
    // the sections before it lets go), so adding a reference is safe.
    RefObject::Section section;
    current = __atomic_load_n(&published, __ATOMIC_SEQ_CST);
    KESTHUB_HAPPENS_AFTER(&published);
    if (current != nullptr) static_cast<RefObject*>(current)->AddRefInSection();
  }
  if (current != nullptr) [[likely]] return ResultRef<GlobalInterfaceRegistry>::Adopt(current);

  ResultRef<GlobalRegistryHolder> holder = GlobalRegistryHolder::Get();
  ResultRef<GlobalInterfaceRegistry> registry = HolderGlobal(*holder)->OwnRegistry();
  if (!registry) ThrowNullReference();
  RecursiveLock& lock = GlobalRegistryHolder::Lock();
  lock.Enter();
  if (GlobalRegistryHolder::Current() == holder.get()) {
    // Pinned while published: every thread asks for it, and its references
    // then go to the asking thread's stripe, not to one shared count. The
    // holder unpins it before it lets the registry go.
    static_cast<RefObject*>(registry.get())->Pin();
    KESTHUB_HAPPENS_BEFORE(&published);
    __atomic_store_n(&published, registry.get(), __ATOMIC_SEQ_CST);
  }
  lock.Leave();
  return registry;
}

ResultRef<Global> GetGlobalObject() {
  ResultRef<GlobalRegistryHolder> holder = GlobalRegistryHolder::Get();
  return HolderGlobal(*holder);
}

void ReleaseGlobalRegistryHolderForTest() {
  ResultRef<GlobalRegistryHolder> holder;
  {
    RecursiveLock& lock = GlobalRegistryHolder::Lock();
    lock.Enter();
    GlobalRegistryHolder* current = GlobalRegistryHolder::Current();
    if (current != nullptr && static_cast<RefObject*>(current)->TryAddRef()) {
      holder = ResultRef<GlobalRegistryHolder>::Adopt(current);
    }
    lock.Leave();
  }
  if (holder) holder->Entry().Unlink();
}

}  // namespace Processor
