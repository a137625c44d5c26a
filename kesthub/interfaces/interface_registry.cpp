/*
 * Keeps, for interface ids, their base ids, descriptions and subinterface factories, and answers
 * queries from these, from weakly held extension registries and from outside sources. Registration
 * checks the bases for cycles, replaces the entry and moves the subinterface generation on.
 * Description queries walk an id's bases recursively and join what each level gives, while
 * subinterface queries pick a factory by owner id and let it create the answer. Entries,
 * factories, extensions and cached member lists each have a lock of their own. Readers copy
 * counted references out under the lock, and factories run after it is released.
 */
#include "interfaces/interface_registry.h"

#include <algorithm>
#include <utility>

#include "core/error.h"
#include "interfaces/chained_description.h"
#include "interfaces/member_list_info.h"
#include "interfaces/service_shelf.h"

namespace Processor {

// Raised for a real cycle and also for a walk that passed the depth or visit limit, so the error
// alone does not prove that an id repeats.
void ThrowInterfaceBaseCycle() {
  throw Processor::Error(kSharedRaiserTagA, kSharedRaiserTagB, kErrorInterfaceBaseCycle,
                         "Interface base ids form a cycle.");
}

// The depth limit stops a cycle; the visit count, shared by all branches of one walk, stops wide
// graphs that stay shallow. If every id had two bases and both led on to the same two ids, ten
// levels would already mean 1024 paths. The caller starts visits at 0 and passes the same variable
// down.
void StepBaseWalk(uint32_t depth, uint32_t& visits) {
  if (depth > kMaxBaseDepth || ++visits > kMaxBaseVisits) ThrowInterfaceBaseCycle();
}

namespace {

[[noreturn]] void ThrowTooManyBaseIds() {
  throw Processor::Error(kSharedRaiserTagA, kSharedRaiserTagB, kErrorTooManyBaseIds,
                         "Too many base interface ids.");
}

// Runs before any lock is taken. The count is checked first, so an oversized list is refused
// without reading it, and a null list is accepted only with count 0. Only an id naming itself
// directly is caught here; longer loops are left to MakesLocalCycle.
void CheckBaseIds(uint32_t id, const uint32_t* baseIds, uint32_t count) {
  if (count > kMaxBaseIds) ThrowTooManyBaseIds();
  if (count != 0 && baseIds == nullptr) ThrowNullReference();
  for (uint32_t i = 0; i < count; ++i) {
    if (baseIds[i] == id) ThrowInterfaceBaseCycle();
  }
}

}  // namespace

// A missing side returns the other one unchanged, so a chain object is made only when there are
// two parts to join, and two nulls give null. Callers pass ranked as true when the second part
// comes from a base id, and as false when it is another source for the same id.
ResultRef<InterfaceDescription> JoinDescriptions(ResultRef<InterfaceDescription> first,
                                                 ResultRef<InterfaceDescription> second,
                                                 bool ranked) {
  if (!first) return second;
  if (!second) return first;
  return ranked ? CreateRankedChainedDescription(first.get(), second.get())
                : CreateChainedDescription(first.get(), second.get());
}

namespace {

using DescriptionHolder = MemberHolder<InterfaceDescription, kMemberCounted>;

// A registered description's counted answer. Readers of many threads ask
// for the same few descriptions, so the first reader pins it (when its slot
// is free) and each then counts it in its own stripe instead of the shared
// word. Caller holds the lock under which the holder may be replaced or
// erased (as for HeldTarget).
ResultRef<InterfaceDescription> ReadRegistered(const DescriptionHolder& holder) noexcept {
  InterfaceDescription* target = holder ? holder->Stored() : nullptr;
  if (target == nullptr) return {};
  RefObject* counted = target;
  counted->PinShared();
  RefObject::Section section;
  // The count is taken while the section is open, because Unpin waits for open sections. The
  // section closes only on return, when the result already owns the count.
  counted->AddRefInSection();
  return ResultRef<InterfaceDescription>::Adopt(target);
}

// Whoever lets a registered description's holder go unpins it first, while
// the holder's reference still keeps it (outside the registry's locks:
// Unpin waits for the readers' sections).
void UnpinRegistered(const DescriptionHolder& holder) noexcept {
  if (InterfaceDescription* target = holder ? holder->Stored() : nullptr) {
    static_cast<RefObject*>(target)->Unpin();
  }
}

}  // namespace

void InterfaceRegistry::RegisterInterface(InterfaceDescription* description,
                                          const uint32_t* bases, uint32_t count) {
  // The description is read for its id on the next line, so null is refused here, whereas the
  // overload taking an id accepts a null description.
  if (description == nullptr) ThrowNullReference();
  RegisterInterface(description->GetId(), bases, count, description);
}

LayeredInterfaceRegistry::LayeredInterfaceRegistry(RegistryParent* parent)
    : parent_(this, parent) {}

LayeredInterfaceRegistry::~LayeredInterfaceRegistry() {
  // Each container is emptied under its lock and its content let go after.
  decltype(interfaces_) interfaces;
  decltype(subinterfaces_) subinterfaces;
  decltype(extensions_) extensions;
  decltype(memberLists_) memberLists;
  {
    ExclusiveLockGuard guard(interfacesLock_);
    interfaces.swap(interfaces_);
  }
  // The swapped-out map still holds its references here, so each description is alive while it is
  // unpinned; the map itself is destroyed when the destructor returns.
  for (const auto& [id, entry] : interfaces) UnpinRegistered(entry.description);
  {
    ExclusiveLockGuard guard(subinterfacesLock_);
    subinterfaces.swap(subinterfaces_);
  }
  {
    ExclusiveLockGuard guard(extensionsLock_);
    extensions.swap(extensions_);
  }
  {
    ExclusiveLockGuard guard(memberListsLock_);
    memberLists.swap(memberLists_);
  }
}

// Only the registry's own id is answered. The pair is made for the InterfaceRegistry part,
// matching the metaclass that GetMetaClass reports.
InterfaceRef LayeredInterfaceRegistry::GetInterface(uint32_t id) {
  if (id == kLayeredInterfaceRegistryId) return MakeInterfaceRef<InterfaceRegistry>(this);
  return {};
}

MetaClass* LayeredInterfaceRegistry::GetMetaClass() const {
  return MetaClassOf<InterfaceRegistry>();
}

// Tells whether target can be reached from `from` through locally registered bases. An id without
// an entry here ends its branch with false. The caller holds interfacesLock_, since the map is
// read directly.
bool LayeredInterfaceRegistry::Reaches(uint32_t from, uint32_t target, uint32_t depth,
                                       uint32_t& visits) const {
  // Too deep or too wide counts as a cycle: the list is refused.
  if (depth > kMaxBaseDepth || ++visits > kMaxBaseVisits) return true;
  auto found = interfaces_.find(from);
  if (found == interfaces_.end()) return false;
  const BaseIdList& bases = found->second.bases;
  for (uint32_t i = 0; i < bases.count; ++i) {
    if (bases.ids[i] == target || Reaches(bases.ids[i], target, depth + 1, visits)) return true;
  }
  return false;
}

// Asks whether the new bases already lead back to id, before the entry is changed. With 7 based on
// 9 and 9 based on 5, registering 5 with base 7 goes from 7 to 9, finds 5 in the list of 9 and is
// refused. One visits count covers all the bases together.
bool LayeredInterfaceRegistry::MakesLocalCycle(uint32_t id, const uint32_t* bases,
                                               uint32_t count) const {
  uint32_t visits = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (bases[i] == id || Reaches(bases[i], id, 1, visits)) return true;
  }
  return false;
}

// Replaces the whole entry, not just the parts given: a null description drops the earlier one and
// its name, and the new base list takes the place of the old.
void LayeredInterfaceRegistry::RegisterInterface(uint32_t id, const uint32_t* baseIds,
                                                 uint32_t count,
                                                 InterfaceDescription* description) {
  CheckBaseIds(id, baseIds, count);
  // Asked before the lock: a description is foreign code.
  std::string name = description != nullptr ? description->GetName() : std::string();
  // Both holders are declared outside the locked block, so the one swapped out is let go only
  // after the lock is free and UnpinRegistered has run.
  auto holder = MakeMemberHolder<InterfaceDescription, kMemberCounted>(this, description);
  MemberHolder<InterfaceDescription, kMemberCounted> previous;
  {
    ExclusiveLockGuard guard(interfacesLock_);
    if (MakesLocalCycle(id, baseIds, count)) ThrowInterfaceBaseCycle();
    // The parent refuses a cycle through other modules' bases before
    // anything here changes.
    if (count != 0) {
      if (ResultRef<RegistryParent> parent = parent_.Resolve()) {
        parent->SetBaseIds(id, baseIds, count);
      }
    }
    InterfaceEntry& entry = interfaces_[id];
    // An unchanged name leaves the index alone, which keeps IndexName from entering the same id
    // twice under one name.
    if (entry.name != name) {
      IndexName(name, id);  // the one step that may fail, before any change
      UnindexName(entry.name, id);
      entry.name = std::move(name);
    }
    previous = std::exchange(entry.description, std::move(holder));
    // The list is reset first so that no ids of a longer earlier list remain past the new count.
    // The copy below relies on CheckBaseIds having limited count.
    entry.bases = BaseIdList{};
    entry.bases.count = count;
    std::copy(baseIds, baseIds + count, entry.bases.ids);
  }
  UnpinRegistered(previous);
  AdvanceSubinterfaceGeneration();
}

void LayeredInterfaceRegistry::RegisterSubinterface(uint32_t subId, uint32_t parentId,
                                                    SubinterfaceFactory* factory,
                                                    InterfaceDescription* description) {
  bool known;
  {
    SharedLockGuard guard(interfacesLock_);
    known = interfaces_.count(subId) != 0;
  }
  // A subinterface already known and given without a description keeps its entry; registering it
  // again would wipe its description and bases. Otherwise it is registered with parentId as its
  // single base, which replaces any bases it had.
  if (description != nullptr || !known) RegisterInterface(subId, &parentId, 1, description);
  auto holder = MakeMemberHolder<SubinterfaceFactory, kMemberCounted>(this, factory);
  {
    ExclusiveLockGuard guard(subinterfacesLock_);
    // Adds an entry without looking for an earlier one, so the same pair registered twice is held
    // twice, and CreateLocalSubinterface uses the first match it meets.
    subinterfaces_.emplace(parentId, SubinterfaceEntry{subId, std::move(holder)});
  }
  AdvanceSubinterfaceGeneration();
  if (ResultRef<RegistryParent> parent = parent_.Resolve()) {
    parent->AddSubinterfaceFactory(subId, parentId, factory, description);
  }
}

// Takes one base away from an id. An entry left with no bases is dropped whole, together with its
// name and description. An unknown id changes nothing.
void LayeredInterfaceRegistry::RemoveBase(uint32_t id, uint32_t baseId) {
  InterfaceEntry erased;
  {
    ExclusiveLockGuard guard(interfacesLock_);
    auto found = interfaces_.find(id);
    if (found == interfaces_.end()) return;
    AdvanceSubinterfaceGeneration();
    BaseIdList& bases = found->second.bases;
    // Every occurrence goes and the others keep their order: removing 3 from {3, 8, 3} leaves {8}
    // with count 1.
    uint32_t* end = std::remove(bases.ids, bases.ids + bases.count, baseId);
    bases.count = static_cast<uint32_t>(end - bases.ids);
    if (bases.count == 0) {
      UnindexName(found->second.name, id);
      // Moved out so that the description is unpinned after the lock is released. If nothing was
      // erased, the holder stays empty and UnpinRegistered does nothing.
      erased = std::move(found->second);
      interfaces_.erase(found);
    }
  }
  UnpinRegistered(erased.description);
}

// Keeps the ids of a name sorted, which FindDescriptionByName needs to find the lowest id first:
// adding 6 to {4, 9} gives {4, 6, 9}. An empty name is not indexed. The caller holds
// interfacesLock_ exclusively.
void LayeredInterfaceRegistry::IndexName(const std::string& name, uint32_t id) {
  if (name.empty()) return;
  std::vector<uint32_t>& ids = names_[name];
  ids.insert(std::lower_bound(ids.begin(), ids.end(), id), id);
}

// Removing an id keeps the rest sorted, and a name whose last id goes is erased so the index holds
// no empty lists. An empty or unknown name is ignored.
void LayeredInterfaceRegistry::UnindexName(const std::string& name, uint32_t id) {
  if (name.empty()) return;
  auto found = names_.find(name);
  if (found == names_.end()) return;
  std::vector<uint32_t>& ids = found->second;
  ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
  if (ids.empty()) names_.erase(found);
}

void LayeredInterfaceRegistry::AddExtension(InterfaceRegistry* registry) {
  if (registry == nullptr) ThrowNullReference();
  {
    ExclusiveLockGuard guard(extensionsLock_);
    // The link is weak: adding an extension does not keep it alive, and LiveExtensions drops the
    // link once it no longer resolves.
    extensions_.push_back(MakeMemberHolder<InterfaceRegistry, kMemberWeak>(this, registry));
  }
  AdvanceSubinterfaceGeneration();
  if (!TellsMemberListsOfExtensions()) return;
  std::vector<ResultRef<MemberListInfo>> cached;
  {
    SharedLockGuard guard(memberListsLock_);
    for (auto& [id, holder] : memberLists_) {
      // The lists are counted out under the shared lock and told after it is released, so
      // AddPendingExtension runs without memberListsLock_ held.
      if (ResultRef<MemberListInfo> list = HeldTarget(holder)) cached.push_back(std::move(list));
    }
  }
  for (auto& list : cached) list->AddPendingExtension(registry);
}

// Returns counted references, so callers can use the extensions without the lock. Dead links are
// only noted during the shared walk and pruned in a second pass.
std::vector<ResultRef<InterfaceRegistry>> LayeredInterfaceRegistry::LiveExtensions() {
  std::vector<ResultRef<InterfaceRegistry>> live;
  bool sawDead = false;
  {
    SharedLockGuard guard(extensionsLock_);
    if (extensions_.empty()) return live;
    live.reserve(extensions_.size());
    for (auto& link : extensions_) {
      if (ResultRef<InterfaceRegistry> registry = link->Resolve()) {
        live.push_back(std::move(registry));
      } else {
        sawDead = true;
      }
    }
  }
  if (sawDead) {
    // Pruned under the exclusive lock, never while readers walk the list;
    // the links go after the lock is let go.
    std::vector<ExtensionLink> dead;
    ExclusiveLockGuard guard(extensionsLock_);
    // Links are resolved again because the list may have changed between the two locks. The stable
    // partition keeps the order of registration, which matters because LocalDescription and
    // FindDescriptionByName take the first extension that answers.
    auto keep = std::stable_partition(extensions_.begin(), extensions_.end(),
                                      [](const ExtensionLink& link) {
                                        return static_cast<bool>(link->Resolve());
                                      });
    dead.assign(std::make_move_iterator(keep), std::make_move_iterator(extensions_.end()));
    extensions_.erase(keep, extensions_.end());
  }
  return live;
}

// Counts links, not live registries: a dead extension is included until LiveExtensions prunes it.
uint32_t LayeredInterfaceRegistry::ExtensionLinkCount() {
  SharedLockGuard guard(extensionsLock_);
  return static_cast<uint32_t>(extensions_.size());
}

InterfaceRef LayeredInterfaceRegistry::QueryInterface(uint32_t id, uint32_t ownerId,
                                                      RefObject* object) {
  if (object == nullptr) return {};
  // The built-in ids are handled before the factories, so a factory registered for one of them is
  // not reached from here. Detach passes the description's reference to the pair, which releases
  // it through the metaclass named beside it.
  if (id == kInterfaceDescriptionId) {
    return InterfaceRef::Adopt(GetDescription(ownerId).Detach(),
                               MetaClassOf<InterfaceDescription>());
  }
  if (id == kMemberDispatcherId) return {};
  if (id == kInterfaceLookupId) {
    ResultRef<InterfaceDescription> description = GetDescription(ownerId);
    if (!description) {
      return InterfaceRef::Adopt(nullptr, MetaClassOf<InterfaceDescription>());
    }
    return InterfaceRef::Adopt(description->BindToObject(object).Detach(),
                               MetaClassOf<InterfaceLookup>());
  }
  // Factories registered under the root id serve objects of other owners and are asked first; an
  // empty answer falls through to the owner's own. For the root itself that would repeat the same
  // lookup, and for the surrogate id the root factories are not asked. The owner's bases are not
  // walked.
  if (ownerId != kRootInterfaceId && ownerId != kSurrogateId) {
    InterfaceRef any = CreateSubinterface(id, kRootInterfaceId, object);
    if (!any.Empty()) return any;
  }
  return CreateSubinterface(id, ownerId, object);
}

InterfaceRef LayeredInterfaceRegistry::CreateSubinterface(uint32_t subId, uint32_t parentId,
                                                          RefObject* object) {
  return CreateLocalSubinterface(subId, parentId, object);
}

InterfaceRef LayeredInterfaceRegistry::CreateLocalSubinterface(uint32_t subId, uint32_t parentId,
                                                               RefObject* object) {
  ResultRef<SubinterfaceFactory> factory;
  {
    SharedLockGuard guard(subinterfacesLock_);
    auto [first, last] = subinterfaces_.equal_range(parentId);
    for (auto it = first; it != last; ++it) {
      if (it->second.subId == subId) {
        // The factory is counted out under the lock and Create runs after it, so a factory may use
        // this registry and stays alive if its entry goes meanwhile.
        factory = HeldTarget(it->second.factory);
        break;
      }
    }
  }
  if (!factory) return {};
  return factory->Create(object);
}

// Copies description and bases under one lock, so both belong to the same registration. A null
// output is skipped. The result only says that an entry exists: it may be true while the
// description is null.
bool LayeredInterfaceRegistry::ReadEntry(uint32_t id,
                                         ResultRef<InterfaceDescription>* description,
                                         BaseIdList* bases) {
  SharedLockGuard guard(interfacesLock_);
  auto found = interfaces_.find(id);
  if (found == interfaces_.end()) return false;
  if (description != nullptr) *description = ReadRegistered(found->second.description);
  if (bases != nullptr) *bases = found->second.bases;
  return true;
}

// Returns 0 both for an unknown id and for one without bases; for an unknown id, out is left
// untouched.
uint32_t LayeredInterfaceRegistry::GetBaseIds(uint32_t id, BaseIdList* out) {
  BaseIdList copy;
  if (!ReadEntry(id, nullptr, &copy)) return 0;
  if (out != nullptr) *out = copy;
  return copy.count;
}

ResultRef<InterfaceDescription> LayeredInterfaceRegistry::GetDescriptionChain(uint32_t id) {
  uint32_t visits = 0;
  return DescriptionChain(id, 0, visits);
}

ResultRef<InterfaceDescription> LayeredInterfaceRegistry::DescriptionChain(uint32_t id,
                                                                           uint32_t depth,
                                                                           uint32_t& visits) {
  StepBaseWalk(depth, visits);
  ResultRef<InterfaceDescription> description;
  BaseIdList bases;
  if (!ReadEntry(id, &description, &bases)) return {};
  // An id without a description of its own ends the chain here, and its bases are not asked.
  if (!description) return {};
  // Own members first, then the bases' in registration order, depth first.
  for (uint32_t i = 0; i < bases.count; ++i) {
    description = JoinDescriptions(std::move(description), DescriptionChain(bases.ids[i], depth + 1, visits),
                                   true);
  }
  return description;
}

ResultRef<InterfaceDescription> LayeredInterfaceRegistry::GetSubinterfaceDescription(uint32_t id) {
  uint32_t visits = 0;
  if (ResultRef<InterfaceDescription> found = SubinterfaceDescription(id, 0, visits)) return found;
  // Never null: the aggregate itself, empty.
  ResultRef<MemberListInfo> own = GetSubinterfaceList(id);
  return ResultRef<InterfaceDescription>(own.get());
}

// False also when nothing is cached yet, which makes the caller build the list through
// GetSubinterfaceList.
bool LayeredInterfaceRegistry::CachedListVacant(uint32_t id) {
  SharedLockGuard guard(memberListsLock_);
  auto found = memberLists_.find(id);
  if (found == memberLists_.end() || !found->second) return false;
  MemberListInfo* list = found->second->Stored();
  return list != nullptr && list->Vacant();
}

// Joins the own list, then those of the extensions, then the same for each base. Null means that
// none of them had anything to offer. Callers start with depth 0 and visits 0.
ResultRef<InterfaceDescription> LayeredInterfaceRegistry::SubinterfaceDescription(
    uint32_t id, uint32_t depth, uint32_t& visits) {
  // Needed although registration refuses cycles, because MakesLocalCycle sees only local entries.
  // If 5 is based on 7 here and 7 on 5 in an extension, the walk alternates between them until the
  // depth or visit limit raises the error.
  StepBaseWalk(depth, visits);
  ResultRef<InterfaceDescription> result;
  // An aggregate that can never answer anything adds nothing to a chain
  // (asked without taking a reference on the cached one).
  if (!CachedListVacant(id)) {
    ResultRef<MemberListInfo> own = GetSubinterfaceList(id);
    if (own && !own->Vacant()) result = ResultRef<InterfaceDescription>(own.get());
  }
  const std::vector<ResultRef<InterfaceRegistry>> extensions = LiveExtensions();
  for (auto& extension : extensions) {
    ResultRef<MemberListInfo> theirs = extension->GetSubinterfaceList(id);
    if (theirs && !theirs->Vacant()) {
      result = JoinDescriptions(std::move(result), ResultRef<InterfaceDescription>(theirs.get()),
                                false);
    }
  }
  if (id != kRootInterfaceId) {
    BaseIdList bases;
    // A local entry decides the bases alone, even with an empty list; the extensions' base lists
    // are used only when the id is not registered here.
    if (ReadEntry(id, nullptr, &bases)) {
      for (uint32_t i = 0; i < bases.count; ++i) {
        result = JoinDescriptions(std::move(result), SubinterfaceDescription(bases.ids[i], depth + 1, visits),
                                  true);
      }
    } else {
      for (auto& extension : extensions) {
        BaseIdList theirs;
        const uint32_t count = extension->GetBaseIds(id, &theirs);
        // The count comes from another registry, so the loop is also held to kMaxBaseIds when
        // indexing the local list.
        for (uint32_t i = 0; i < count && i < kMaxBaseIds; ++i) {
          result = JoinDescriptions(std::move(result),
                                    SubinterfaceDescription(theirs.ids[i], depth + 1, visits), true);
        }
      }
    }
  }
  return result;
}

// The first description chain found wins, the own one before those of the extensions, whereas
// subinterfaces are gathered from all of them. When neither exists the empty aggregate is
// returned, so callers do not get null.
ResultRef<InterfaceDescription> LayeredInterfaceRegistry::LocalDescription(uint32_t id) {
  ResultRef<InterfaceDescription> description = GetDescriptionChain(id);
  if (!description) {
    for (auto& extension : LiveExtensions()) {
      description = extension->GetDescriptionChain(id);
      if (description) break;
    }
  }
  uint32_t visits = 0;
  ResultRef<InterfaceDescription> subinterfaces = SubinterfaceDescription(id, 0, visits);
  if (!subinterfaces) {
    if (description) return description;
    return GetSubinterfaceDescription(id);  // the empty aggregate
  }
  return JoinDescriptions(std::move(description), std::move(subinterfaces), false);
}

ResultRef<InterfaceDescription> LayeredInterfaceRegistry::GetDescription(uint32_t id) {
  ResultRef<InterfaceDescription> description = LocalDescription(id);
  return JoinDescriptions(std::move(description), OutsideDescription(id), false);
}

ResultRef<InterfaceDescription> LayeredInterfaceRegistry::OutsideDescription(uint32_t id) {
  return QueryRemoteInfo(id);
}

ResultRef<InterfaceDescription> LayeredInterfaceRegistry::OutsideDescriptionByName(
    std::string_view) {
  // The object protocol's request by name is not installed yet.
  return {};
}

ResultRef<InterfaceDescription> LayeredInterfaceRegistry::FindDescriptionByName(
    std::string_view name) {
  {
    // The first id by id order whose description is held, as a walk of
    // every entry would find it.
    SharedLockGuard guard(interfacesLock_);
    auto found = names_.find(name);
    if (found != names_.end()) {
      for (uint32_t id : found->second) {
        auto entry = interfaces_.find(id);
        if (entry == interfaces_.end()) continue;
        if (ResultRef<InterfaceDescription> d = ReadRegistered(entry->second.description)) return d;
      }
    }
  }
  // The extensions are asked after interfacesLock_ is released, and only when no local description
  // has the name.
  for (auto& extension : LiveExtensions()) {
    if (ResultRef<InterfaceDescription> d = extension->FindDescriptionByName(name)) return d;
  }
  return {};
}

ResultRef<InterfaceDescription> LayeredInterfaceRegistry::GetDescriptionByName(
    std::string_view name) {
  if (ResultRef<InterfaceDescription> d = FindDescriptionByName(name)) return d;
  return OutsideDescriptionByName(name);
}

// Returns the cached list of the subinterfaces registered under id, or builds one from the current
// factories. The result is not null, but it may hold no items.
ResultRef<MemberListInfo> LayeredInterfaceRegistry::GetSubinterfaceList(uint32_t id) {
  {
    SharedLockGuard guard(memberListsLock_);
    auto found = memberLists_.find(id);
    if (found != memberLists_.end()) {
      if (ResultRef<MemberListInfo> cached = HeldTarget(found->second)) return cached;
    }
  }
  struct Pending {
    uint32_t subId;
    ResultRef<SubinterfaceFactory> factory;
  };
  // Factories are copied out first so that subinterfacesLock_ is free again before ReadEntry takes
  // interfacesLock_ for each of them.
  std::vector<Pending> registered;
  {
    SharedLockGuard guard(subinterfacesLock_);
    auto [first, last] = subinterfaces_.equal_range(id);
    for (auto it = first; it != last; ++it) {
      registered.push_back({it->second.subId, HeldTarget(it->second.factory)});
    }
  }
  auto made = ResultRef<MemberListInfo>::Adopt(new MemberListInfo(id));
  for (auto& entry : registered) {
    ResultRef<InterfaceDescription> description;
    // A subinterface without a description in this registry is left out of the list, though
    // CreateLocalSubinterface can still create it.
    if (!ReadEntry(entry.subId, &description, nullptr) || !description) continue;
    auto item = ResultRef<InterfaceDescription>::Adopt(
        new SubinterfaceItem(description.get(), entry.subId, entry.factory.get()));
    made->AddItem(item.get());
  }
  {
    ExclusiveLockGuard guard(memberListsLock_);
    auto& slot = memberLists_[id];
    // The list is built outside the lock, so two threads may build one for the same id; a slot
    // already filled is kept.
    if (!slot) slot = MakeMemberHolder<MemberListInfo, kMemberCounted>(this, made.get());
  }
  return made;
}

}  // namespace Processor
