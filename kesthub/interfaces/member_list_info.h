// Member-info aggregates: MemberListInfo gathers the descriptions of the
// sub-interfaces registered for one parent interface into one description,
// so that a caller finds "CreateLogon" among the members of a Global object.
// Built and cached by the interface registry (GetSubinterfaceList).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/critical_section.h"
#include "interfaces/interface_registry.h"

namespace Processor {

// The name of an aggregate without items.
inline constexpr char kEmptyMemberListName[] = "empty MLI";

// One description for all sub-interfaces of one parent id. Counted; made by
// a registry and kept in its cache. Items only grow (pending extensions are
// taken in by the next query). One critical section serialises every
// operation, calls into items and extension registries included. Any
// thread.
class MemberListInfo final : public virtual InterfaceDescription {
 public:
  explicit MemberListInfo(uint32_t parentId) noexcept : parentId_(parentId) {}

  InterfaceRef GetInterface(uint32_t id) override {
    return AnswerOneOf<InterfaceDescription, PlainInterface>(this, id);
  }
  MetaClass* GetMetaClass() const override { return MetaClassOf<InterfaceDescription>(); }

  void AddItem(InterfaceDescription* description);
  void AddPendingExtension(InterfaceRegistry* registry);

  // The first item's; "empty MLI" without items.
  std::string GetName() override;
  // The first item's; without items, the parent id it gathers for.
  uint32_t GetId() override;
  ResultRef<RemoteProxy> QueryMemberById(uint32_t memberId) override;
  ResultRef<RemoteProxy> QueryMemberByName(std::string_view name, bool ignoreCase) override;
  // The bindings of the items, chained in list order (null ones skipped).
  ResultRef<InterfaceLookup> BindToObject(RefObject* object) override;
  // The members of every item, in list order, each item once.
  InfoCursorPtr ListMembers(RefObject* source) override;

  uint32_t ParentId() const noexcept { return parentId_; }
  // Items and pending extensions now (tests).
  uint32_t ItemCount();
  uint32_t PendingCount();
  // Whether nothing can ever be answered: no items and nothing pending.
  // Lock-free (the registry's lookups ask it on every call).
  bool Vacant() const noexcept { return __atomic_load_n(&entries_, __ATOMIC_ACQUIRE) == 0; }

 private:
  using Item = MemberHolder<InterfaceDescription, kMemberCounted>;
  // The items after taking in the pending extensions. Caller holds lock_.
  std::vector<ResultRef<InterfaceDescription>> Items();

  uint32_t parentId_;
  CriticalSection lock_;
  std::vector<Item> items_;
  std::vector<MemberHolder<InterfaceRegistry, kMemberWeak>> pending_;
  // Items and pending links ever added; written under lock_.
  uint32_t entries_ = 0;
};

// The item over one sub-interface: its description, and when the registry
// held a live factory, the factory, so that binding gives a lookup whose
// members act on the sub-interface the factory makes for the object, made
// on first use. Once the description is gone its texts are empty, its id
// stays, and every other answer is null. Immutable; any thread.
class SubinterfaceItem final : public virtual InterfaceDescription {
 public:
  SubinterfaceItem(InterfaceDescription* description, uint32_t subId,
                   SubinterfaceFactory* factory) noexcept
      : description_(this, description), subId_(subId), factory_(this, factory) {}

  InterfaceRef GetInterface(uint32_t id) override {
    return AnswerOneOf<InterfaceDescription, PlainInterface>(this, id);
  }
  MetaClass* GetMetaClass() const override { return MetaClassOf<InterfaceDescription>(); }
  std::string GetName() override;
  uint32_t GetId() override { return subId_; }
  ResultRef<RemoteProxy> QueryMemberById(uint32_t memberId) override;
  ResultRef<RemoteProxy> QueryMemberByName(std::string_view name, bool ignoreCase) override;
  // A new lookup per call: with a factory, one over a SubinterfaceSource
  // of the object; without, the description's own binding.
  ResultRef<InterfaceLookup> BindToObject(RefObject* object) override;
  InfoCursorPtr ListMembers(RefObject* source) override;

 private:
  MemberRefPtr<InterfaceDescription> description_;
  uint32_t subId_;
  MemberRefPtr<SubinterfaceFactory> factory_;
};

class SubinterfaceSource;

// A sub-interface item bound to one object: its members reach the object
// through the source, which makes the sub-interface on first use. Asked
// for "Kestrum.InterfaceLookup" it answers itself, even once the
// description is gone; every other id, the member list and the member
// queries then raise the null-reference error, since a bound lookup that
// silently lost its members would look like an empty interface. Counted;
// immutable; any thread.
class BoundSubinterfaceItem final : public virtual InterfaceLookup {
 public:
  BoundSubinterfaceItem(InterfaceDescription* description, uint32_t subId,
                        SubinterfaceFactory* factory, RefObject* object);

  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override { return MetaClassOf<InterfaceLookup>(); }
  std::string GetName() override;
  uint32_t GetId() override { return subId_; }
  ResultRef<RemoteProxy> QueryMemberById(uint32_t memberId) override;
  ResultRef<RemoteProxy> QueryMemberByName(std::string_view name, bool ignoreCase) override;
  ResultRef<InterfaceLookup> BindToObject(RefObject* object) override;
  InfoCursorPtr ListMembers(RefObject* source) override;

 private:
  ResultRef<RemoteProxy> BoundMember(ResultRef<RemoteProxy> member);

  MemberRefPtr<InterfaceDescription> description_;
  uint32_t subId_;
  MemberRefPtr<SubinterfaceFactory> factory_;
  MemberRefPtr<SubinterfaceSource> source_;
};

}  // namespace Processor
