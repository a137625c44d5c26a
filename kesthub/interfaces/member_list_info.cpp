#include "interfaces/member_list_info.h"

#include <utility>

#include "interfaces/chained_description.h"

namespace Processor {

void MemberListInfo::AddItem(InterfaceDescription* description) {
  if (description == nullptr) return;
  auto holder = MakeMemberHolder<InterfaceDescription, kMemberCounted>(this, description);
  CriticalSectionGuard guard(lock_);
  items_.push_back(std::move(holder));
  __atomic_add_fetch(&entries_, 1, __ATOMIC_RELEASE);
}

void MemberListInfo::AddPendingExtension(InterfaceRegistry* registry) {
  if (registry == nullptr) return;
  auto link = MakeMemberHolder<InterfaceRegistry, kMemberWeak>(this, registry);
  CriticalSectionGuard guard(lock_);
  pending_.push_back(std::move(link));
  __atomic_add_fetch(&entries_, 1, __ATOMIC_RELEASE);
}

std::vector<ResultRef<InterfaceDescription>> MemberListInfo::Items() {
  if (!pending_.empty()) {
    // Taken in order; dead links go with the list. An extension that
    // raises leaves the rest pending for the next query.
    while (!pending_.empty()) {
      ResultRef<InterfaceRegistry> registry = pending_.front()->Resolve();
      if (registry) {
        ResultRef<MemberListInfo> theirs = registry->GetSubinterfaceList(parentId_);
        if (theirs && theirs.get() != this) {
          items_.push_back(
              MakeMemberHolder<InterfaceDescription, kMemberCounted>(this, theirs.get()));
        }
      }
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

ResultRef<InterfaceLookup> SubinterfaceItem::BindToObject(RefObject* object) {
  ResultRef<InterfaceDescription> description = description_.Deref();
  ResultRef<SubinterfaceFactory> factory = factory_.Resolve();
  if (!factory) return description->BindToObject(object);
  // The members act on the sub-interface made for the object.
  InterfaceRef sub = factory->Create(object);
  ResultRef<RefObject> target = InterfaceRef::ToRefObject(sub);
  if (!target) return {};
  return description->BindToObject(target.get());
}

}  // namespace Processor
