/*
 * Answers member queries for a group of descriptions and binds them to objects. The aggregate
 * turns pending registry links into items when a member query, a listing or a binding runs, then
 * works from a list of references taken under its lock. A single item forwards to its description
 * and, while its factory lives, binds by building a bound lookup around one source. That lookup
 * wraps each member it finds with the source, so all its members reach the same sub-interface.
 */
#include "interfaces/member_list_info.h"

#include <utility>

#include "interfaces/chained_description.h"
#include "interfaces/subinterface_source.h"

namespace Processor {

// A null description is ignored and leaves the entry count alone, so it cannot end the vacant
// state.
void MemberListInfo::AddItem(InterfaceDescription* description) {
  if (description == nullptr) return;
  auto holder = MakeMemberHolder<InterfaceDescription, kMemberCounted>(this, description);
  CriticalSectionGuard guard(lock_);
  items_.push_back(std::move(holder));
  // Counted after the push and with release order, pairing with the acquire load in Vacant, which
  // runs without the lock.
  __atomic_add_fetch(&entries_, 1, __ATOMIC_RELEASE);
}

void MemberListInfo::AddPendingExtension(InterfaceRegistry* registry) {
  if (registry == nullptr) return;
  auto link = MakeMemberHolder<InterfaceRegistry, kMemberWeak>(this, registry);
  CriticalSectionGuard guard(lock_);
  pending_.push_back(std::move(link));
  // A link counts as an entry before it is resolved and is never subtracted. With one link whose
  // registry has died, a query leaves 0 items and 0 pending, yet the count stays 1 and Vacant
  // stays false.
  __atomic_add_fetch(&entries_, 1, __ATOMIC_RELEASE);
}

// Changes items_ and pending_ as well as reading them, hence the lock its callers must hold. The
// returned references keep each description alive while the caller walks the list.
std::vector<ResultRef<InterfaceDescription>> MemberListInfo::Items() {
  if (!pending_.empty()) {
    // Taken in order; dead links go with the list. An extension that
    // raises leaves the rest pending for the next query.
    while (!pending_.empty()) {
      ResultRef<InterfaceRegistry> registry = pending_.front()->Resolve();
      if (registry) {
        ResultRef<MemberListInfo> theirs = registry->GetSubinterfaceList(parentId_);
        // An extension may answer with this very aggregate. Taken in as an item, it would make
        // every query call back into itself.
        if (theirs && theirs.get() != this) {
          items_.push_back(
              MakeMemberHolder<InterfaceDescription, kMemberCounted>(this, theirs.get()));
        }
      }
      // Erased only after the registry has answered, so one that raises also keeps its own place
      // at the front and is asked again next time.
      pending_.erase(pending_.begin());
    }
  }
  std::vector<ResultRef<InterfaceDescription>> items;
  items.reserve(items_.size());
  for (auto& item : items_) {
    if (ResultRef<InterfaceDescription> d = HeldTarget(item)) items.push_back(std::move(d));
  }
  return items;
}

// Looks only at items already taken in: an extension still pending does not change the name or the
// id until a query, listing or binding has run.
std::string MemberListInfo::GetName() {
  CriticalSectionGuard guard(lock_);
  if (items_.empty()) return kEmptyMemberListName;
  return items_.front()->Deref()->GetName();
}

uint32_t MemberListInfo::GetId() {
  CriticalSectionGuard guard(lock_);
  if (items_.empty()) return parentId_;
  return items_.front()->Deref()->GetId();
}

// The first item in list order that knows the member wins. If two items both answer id 5, the
// later one is never asked.
ResultRef<RemoteProxy> MemberListInfo::QueryMemberById(uint32_t memberId) {
  CriticalSectionGuard guard(lock_);
  for (auto& item : Items()) {
    if (ResultRef<RemoteProxy> member = item->QueryMemberById(memberId)) return member;
  }
  return {};
}

ResultRef<RemoteProxy> MemberListInfo::QueryMemberByName(std::string_view name, bool ignoreCase) {
  CriticalSectionGuard guard(lock_);
  for (auto& item : Items()) {
    if (ResultRef<RemoteProxy> member = item->QueryMemberByName(name, ignoreCase)) return member;
  }
  return {};
}

ResultRef<InterfaceLookup> MemberListInfo::BindToObject(RefObject* object) {
  CriticalSectionGuard guard(lock_);
  ResultRef<InterfaceLookup> joined;
  for (auto& item : Items()) {
    ResultRef<InterfaceLookup> bound = item->BindToObject(object);
    if (!bound) continue;
    // A sole binding is returned as it is, without a chain around it. For bindings A, null, C the
    // result goes from A to chain(A, C).
    joined = joined ? CreateChainedLookup(joined.get(), bound.get()) : std::move(bound);
  }
  return joined;
}

InfoCursorPtr MemberListInfo::ListMembers(RefObject* source) {
  CriticalSectionGuard guard(lock_);
  std::vector<ResultRef<InterfaceDescription>> items = Items();
  if (items.empty()) return nullptr;
  ResultRef<InterfaceDescription> chain = items.front();
  for (size_t i = 1; i < items.size(); ++i) {
    // Folds from the left, which keeps list order: A, B, C become chain(chain(A, B), C). A single
    // item lists its members directly.
    chain = CreateChainedDescription(chain.get(), items[i].get());
  }
  return chain->ListMembers(source);
}

uint32_t MemberListInfo::ItemCount() {
  CriticalSectionGuard guard(lock_);
  return static_cast<uint32_t>(items_.size());
}

uint32_t MemberListInfo::PendingCount() {
  CriticalSectionGuard guard(lock_);
  return static_cast<uint32_t>(pending_.size());
}

std::string SubinterfaceItem::GetName() {
  const ResultRef<InterfaceDescription> description = description_.Resolve();
  return description ? description->GetName() : std::string();
}

ResultRef<RemoteProxy> SubinterfaceItem::QueryMemberById(uint32_t memberId) {
  const ResultRef<InterfaceDescription> description = description_.Resolve();
  return description ? description->QueryMemberById(memberId) : nullptr;
}

ResultRef<RemoteProxy> SubinterfaceItem::QueryMemberByName(std::string_view name,
                                                           bool ignoreCase) {
  const ResultRef<InterfaceDescription> description = description_.Resolve();
  return description ? description->QueryMemberByName(name, ignoreCase) : nullptr;
}

InfoCursorPtr SubinterfaceItem::ListMembers(RefObject* source) {
  const ResultRef<InterfaceDescription> description = description_.Resolve();
  return description ? description->ListMembers(source) : nullptr;
}

// The factory decides the path: without a live one, the description binds itself and no source is
// made.
ResultRef<InterfaceLookup> SubinterfaceItem::BindToObject(RefObject* object) {
  const ResultRef<InterfaceDescription> description = description_.Resolve();
  const ResultRef<SubinterfaceFactory> factory = factory_.Resolve();
  if (!factory) return description ? description->BindToObject(object) : nullptr;
  auto bound = ResultRef<BoundSubinterfaceItem>::Adopt(
      new BoundSubinterfaceItem(description.get(), subId_, factory.get(), object));
  // Adopt takes over the count of 1 the new object starts with; the returned reference adds its
  // own before the local one lets go.
  return ResultRef<InterfaceLookup>(bound.get());
}

// --- BoundSubinterfaceItem ---------------------------------------------------------

BoundSubinterfaceItem::BoundSubinterfaceItem(InterfaceDescription* description, uint32_t subId,
                                             SubinterfaceFactory* factory, RefObject* object)
    : description_(this, description), subId_(subId), factory_(this, factory), source_(this) {
  // Made once per lookup and shared by every member and cursor it hands out, so they all act
  // through one source.
  auto source = ResultRef<SubinterfaceSource>::Adopt(
      new SubinterfaceSource(subId, description, factory, object));
  source_.Assign(source.get());
}

InterfaceRef BoundSubinterfaceItem::GetInterface(uint32_t id) {
  if (id == kInterfaceLookupId) return MakeInterfaceRef<InterfaceLookup>(this);
  return description_.Deref()->GetInterface(id);
}

std::string BoundSubinterfaceItem::GetName() {
  const ResultRef<InterfaceDescription> description = description_.Resolve();
  return description ? description->GetName() : std::string();
}

// Tests for a missing member first, so an unknown id or name gives null without touching the
// source.
ResultRef<RemoteProxy> BoundSubinterfaceItem::BoundMember(ResultRef<RemoteProxy> member) {
  if (!member) return {};
  auto wrapped = ResultRef<SubinterfaceMemberInfo>::Adopt(
      new SubinterfaceMemberInfo(static_cast<RefObject*>(member.get()), source_.Deref().get()));
  return ResultRef<RemoteProxy>(wrapped.get());
}

ResultRef<RemoteProxy> BoundSubinterfaceItem::QueryMemberById(uint32_t memberId) {
  return BoundMember(description_.Deref()->QueryMemberById(memberId));
}

ResultRef<RemoteProxy> BoundSubinterfaceItem::QueryMemberByName(std::string_view name,
                                                                bool ignoreCase) {
  return BoundMember(description_.Deref()->QueryMemberByName(name, ignoreCase));
}

InfoCursorPtr BoundSubinterfaceItem::ListMembers(RefObject* source) {
  InfoCursorPtr members = description_.Deref()->ListMembers(source);
  return std::make_unique<SubinterfaceMemberCursor>(std::move(members), source_.Deref().get());
}

// Binds afresh to the given object with a source of its own; the object this lookup was made for
// plays no part, and this lookup stays unchanged.
ResultRef<InterfaceLookup> BoundSubinterfaceItem::BindToObject(RefObject* object) {
  const ResultRef<InterfaceDescription> description = description_.Resolve();
  const ResultRef<SubinterfaceFactory> factory = factory_.Resolve();
  if (!factory) return description ? description->BindToObject(object) : nullptr;
  auto bound = ResultRef<BoundSubinterfaceItem>::Adopt(
      new BoundSubinterfaceItem(description.get(), subId_, factory.get(), object));
  return ResultRef<InterfaceLookup>(bound.get());
}

}  // namespace Processor
