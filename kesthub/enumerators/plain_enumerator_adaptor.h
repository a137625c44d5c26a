// The plain face of an enumerator: code that walks plain cursors instead
// of reflected interfaces asks an enumerator for PlainInterface and gets a
// PlainEnumeratorAdaptor, whose cursor hands out each element as an
// object: an object element as itself, any other value wrapped in a
// VariantValueObject that shows it as its one member "Value".
#pragma once

#include <cstdint>

#include "core/member_ref.h"
#include "enumerators/enumerator_interfaces.h"
#include "interfaces/interface_description.h"
#include "interfaces/iteration_source.h"

namespace Kestrum {

// Made per request by the common enumerator base; keeps the enumerator
// alive through its link. Any thread may ask it; its cursors belong to one.
class PlainEnumeratorAdaptor final : public virtual Processor::PlainInterface {
 public:
  explicit PlainEnumeratorAdaptor(Enumerator* enumerator) noexcept
      : enumerator_(this, enumerator) {}
  Processor::InterfaceRef GetInterface(uint32_t id) override {
    return Processor::AnswerOneOf<Processor::PlainInterface>(this, id);
  }
  Processor::MetaClass* GetMetaClass() const override {
    return Processor::MetaClassOf<Processor::PlainInterface>();
  }
  // Kind 0: a new cursor over the enumerator, which is reset (all cursors
  // share its position); null for other kinds or a gone enumerator.
  Processor::InfoCursorPtr CreateCursor(uint32_t kind) override;

 private:
  Processor::MemberRefPtr<Enumerator> enumerator_;
};

// The cursor of the adaptor. CurrentItem gives the same object until the
// cursor moves. A gone enumerator raises the null-reference error; its
// own errors pass. Owned by its receiver; one thread.
class EnumeratorIterationSource final
    : public Processor::TypedIterationSource<Processor::RefObject> {
 public:
  explicit EnumeratorIterationSource(Enumerator* enumerator);

  // Forgets the item; the enumerator does not move.
  void StepBack() override { current_.Reset(); }
  void Next() override;
  bool IsValid() override { return enumerator_.Deref()->IsValid(); }
  // An object element itself (null when it refers to nothing, also when a
  // typed object enumerator gives it as TEmpty), else a new value object
  // over the element.
  Processor::ResultRef<Processor::RefObject> CurrentItem() override;

 private:
  static constexpr uint32_t kElementTypeUnknown = 0xffffffff;
  // Whether the enumerator names object elements as its element type;
  // asked once, at the first empty element.
  bool HoldsObjects();

  Processor::MemberRefPtr<Enumerator> enumerator_;
  uint32_t elementType_ = kElementTypeUnknown;
  Processor::MemberRefPtr<Processor::RefObject> current_;
};

// One value shown through the lookup family: a description and lookup of
// exactly one member, id 5, named "Value", whose value is the held one and
// whose type is its tag. The object is that member too (its id and name
// serve both faces). Immutable; any thread.
class VariantValueObject final : public virtual Processor::InterfaceLookup,
                                 public virtual Processor::RemoteProxyExtension2 {
 public:
  static constexpr uint32_t kValueMemberId = 5;
  static constexpr const char kValueMemberName[] = "Value";

  explicit VariantValueObject(Processor::Variant value) noexcept : value_(std::move(value)) {}

  // The lookup family, then the member faces.
  Processor::InterfaceRef GetInterface(uint32_t id) override;
  Processor::MetaClass* GetMetaClass() const override {
    return Processor::MetaClassOf<Processor::InterfaceLookup>();
  }

  std::string GetName() override { return kValueMemberName; }
  uint32_t GetId() override { return kValueMemberId; }
  Processor::ValueDescriptor GetType() override { return {value_.Tag(), 0}; }
  Processor::Variant Get() override { return value_; }

  Processor::ResultRef<Processor::RemoteProxy> QueryMemberById(uint32_t memberId) override;
  Processor::ResultRef<Processor::RemoteProxy> QueryMemberByName(std::string_view name,
                                                                 bool ignoreCase) override;
  Processor::ResultRef<Processor::InterfaceLookup> BindToObject(Processor::RefObject*) override {
    return Processor::ResultRef<Processor::InterfaceLookup>(this);
  }
  // The one member: a single-item source over this object.
  Processor::InfoCursorPtr ListMembers(Processor::RefObject*) override {
    return CreateSingleItemSource();
  }
  Processor::InfoCursorPtr CreateSingleItemSource();

 private:
  Processor::Variant value_;
};

// A cursor over one item: on it when made and after a StepBack, past it
// after any number of Nexts. Owned by its receiver; one thread.
class SingleItemSource final : public Processor::TypedIterationSource<Processor::RefObject> {
 public:
  explicit SingleItemSource(Processor::RefObject* item) noexcept : item_(nullptr, item) {}
  void StepBack() override { valid_ = true; }
  void Next() override { valid_ = false; }
  bool IsValid() override { return valid_; }
  Processor::ResultRef<Processor::RefObject> CurrentItem() override {
    return valid_ ? item_.Resolve() : Processor::ResultRef<Processor::RefObject>();
  }

 private:
  bool valid_ = true;
  Processor::MemberRefPtr<Processor::RefObject> item_;
};

}  // namespace Kestrum
