// Lazily bound members of sub-interfaces. When the members of an object are
// listed with those of a sub-interface registered for its interface, the
// sub-interface object usually does not exist yet, and making it for a mere
// listing would be waste. SubinterfaceSource stands for one such
// sub-interface of one object: it binds the sub-interface's description to
// the object (through the factory) on first use only. The member objects
// here answer descriptive questions from the description and bind, then
// forward, only when a member is read, written, called or asked for another
// interface. The sub-interface items of the interface registry bind through
// the same source.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/member_ref.h"
#include "interfaces/interface_description.h"
#include "interfaces/interface_registry.h"
#include "interfaces/member_info_forwarder.h"

namespace Processor {

constexpr uint32_t kErrorSubinterfaceFailed = 0x12001d;

// One sub-interface of one object. Counted; its links are collector links.
// No lock: two threads binding at once both bind, the last result is kept
// (each is a lookup of the same sub-interface when the factory answers the
// same object for the same parent). Any thread.
class SubinterfaceSource final : public virtual RefObject {
 public:
  SubinterfaceSource(uint32_t subinterfaceId, InterfaceDescription* description,
                     SubinterfaceFactory* factory, RefObject* object) noexcept;

  uint32_t SubinterfaceId() const noexcept { return subinterfaceId_; }
  // The description bound to the sub-interface object, made on first use
  // and kept while it lives. A gone description raises the null-reference
  // error; a binding that gives nothing raises 0x12001d "Failed to create
  // subinterface required to invoke a member." naming the sub-interface.
  ResultRef<InterfaceLookup> GetBoundLookup();
  // The description, counted; null once it is gone.
  ResultRef<InterfaceDescription> Description() const noexcept { return description_.Resolve(); }

 private:
  uint32_t subinterfaceId_;
  MemberRefPtr<InterfaceDescription> description_;
  MemberRefPtr<SubinterfaceFactory> factory_;
  MemberRefPtr<RefObject> object_;
  MemberRefPtr<InterfaceLookup> boundLookup_;
};

// What a description is bound to for a sub-interface: the object itself,
// except that the sub-interface id, when the object does not answer it, is
// made by the factory; the object-bound id is never answered. Counted;
// immutable; any thread.
class SubinterfaceBinding final : public virtual RefObject {
 public:
  SubinterfaceBinding(uint32_t subinterfaceId, SubinterfaceFactory* factory,
                      RefObject* object) noexcept
      : subinterfaceId_(subinterfaceId), factory_(this, factory), object_(this, object) {}
  InterfaceRef GetInterface(uint32_t id) override;

 private:
  uint32_t subinterfaceId_;
  MemberRefPtr<SubinterfaceFactory> factory_;
  MemberRefPtr<RefObject> object_;
};

// A member-info object of the sub-interface's description, tied to its
// source: asked for a face that acts (MethodInvoker, RemoteProxyExtension2,
// PropertySetter, ReadWriteProperty) it answers a new lazily bound member;
// everything else is the wrapped member's answer. Counted; any thread.
class SubinterfaceMemberInfo final : public MemberInfoForwarder {
 public:
  SubinterfaceMemberInfo(RefObject* member, SubinterfaceSource* source) noexcept
      : MemberInfoForwarder(member), source_(this, source) {}
  // A wrapped member that is gone raises the null-reference error.
  InterfaceRef GetInterface(uint32_t id) override;

 private:
  MemberRefPtr<SubinterfaceSource> source_;
};

// The member cursor of a sub-interface in a listing: the description's
// cursor, each item wrapped in a SubinterfaceMemberInfo. Belongs to the
// thread that walks it.
class SubinterfaceMemberCursor final : public InfoCursor {
 public:
  SubinterfaceMemberCursor(InfoCursorPtr wrapped, SubinterfaceSource* source) noexcept
      : wrapped_(std::move(wrapped)), source_(source) {}
  void StepBack() override {
    if (wrapped_) wrapped_->StepBack();
  }
  void Next() override {
    if (wrapped_) wrapped_->Next();
  }
  bool IsValid() override { return wrapped_ && wrapped_->IsValid(); }
  ResultRef<RefObject> CurrentItem() override;

 private:
  InfoCursorPtr wrapped_;
  ResultRef<SubinterfaceSource> source_;
};

// The part every lazily bound member shares: the source, the member-info
// object it stands for, and the real bound member, found on first use.
// Counted; no lock (two first uses may both bind; either result serves).
class LazyBoundCore {
 public:
  LazyBoundCore(RefObject* owner, SubinterfaceSource* source, RemoteProxy* member) noexcept
      : source_(owner, source), member_(owner, member), target_(owner) {}

 protected:
  // The member-info object; the null-reference error once it is gone.
  ResultRef<RemoteProxy> Member() const { return member_.Deref(); }
  // The real member of the bound sub-interface, seen through `id`.
  ResultRef<RefObject> Target(uint32_t id);

 private:
  MemberRefPtr<SubinterfaceSource> source_;
  MemberRefPtr<RemoteProxy> member_;
  MemberRefPtr<RefObject> target_;
};

class LazyBoundMethod final : public virtual MethodInvoker, private LazyBoundCore {
 public:
  LazyBoundMethod(SubinterfaceSource* source, MethodInfo* member) noexcept
      : LazyBoundCore(this, source, member) {}
  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override { return MetaClassOf<MethodInvoker>(); }
  uint32_t GetId() override { return Member()->GetId(); }
  std::string GetName() override { return Member()->GetName(); }
  ValueDescriptor GetType() override { return Member()->GetType(); }
  ResultRef<ParameterInfo> FindParameter(std::string_view name, bool ignoreCase) override;
  uint32_t GetParameterCount() override;
  InfoCursorPtr CreateCursor(uint32_t kind) override;
  ResultRef<ThreadMessageTarget> FindArgument(std::string_view name, bool ignoreCase) override;
  bool Call(Variant& result) override;

 private:
  ResultRef<MethodInvoker> Bound();
};

class LazyBoundGetter final : public virtual RemoteProxyExtension2, private LazyBoundCore {
 public:
  LazyBoundGetter(SubinterfaceSource* source, RemoteProxy* member) noexcept
      : LazyBoundCore(this, source, member) {}
  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override { return MetaClassOf<RemoteProxyExtension2>(); }
  uint32_t GetId() override { return Member()->GetId(); }
  std::string GetName() override { return Member()->GetName(); }
  ValueDescriptor GetType() override { return Member()->GetType(); }
  Variant Get() override;
};

class LazyBoundSetter final : public virtual PropertySetter, private LazyBoundCore {
 public:
  LazyBoundSetter(SubinterfaceSource* source, RemoteProxy* member) noexcept
      : LazyBoundCore(this, source, member) {}
  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override { return MetaClassOf<PropertySetter>(); }
  uint32_t GetId() override { return Member()->GetId(); }
  std::string GetName() override { return Member()->GetName(); }
  ValueDescriptor GetType() override { return Member()->GetType(); }
  bool Set(const Variant& value) override;
};

class LazyBoundReadWriteProperty final : public virtual ReadWriteProperty, private LazyBoundCore {
 public:
  LazyBoundReadWriteProperty(SubinterfaceSource* source, RemoteProxy* member) noexcept
      : LazyBoundCore(this, source, member) {}
  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override { return MetaClassOf<ReadWriteProperty>(); }
  uint32_t GetId() override { return Member()->GetId(); }
  std::string GetName() override { return Member()->GetName(); }
  ValueDescriptor GetType() override { return Member()->GetType(); }
  Variant Get() override;
  bool Set(const Variant& value) override;
};

}  // namespace Processor
