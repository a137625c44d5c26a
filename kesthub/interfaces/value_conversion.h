// How a local object offers ValueConvertible: the registry's root factory
// (LocalValueConvertibleFactory, registered by the built-in rows) wraps a
// new ObjectValueConverter over the object's InterfaceLookup in a
// ValueConvertibleForwarder for each query; the forwarder's member
// dispatcher serves GetValue to fast invokes. The converter answers from
// the object's readable default properties (members answering both
// DefaultProperty and RemoteProxyExtension2), walked afresh on every call.
// Also the member lists of the three value interfaces, which the stubs
// here and the proxies of proxies/value_proxies.h share.
#pragma once

#include <cstdint>

#include "core/member_ref.h"
#include "interfaces/fast_members.h"
#include "interfaces/interface_description.h"
#include "interfaces/interface_registry.h"
#include "interfaces/value_interfaces.h"

namespace Processor {

namespace ValueMembers {
namespace F = Fast;
struct ValueConvertibleMembers {
  using GetValue = F::Member<ValueConvertible::kGetValueId, &ValueConvertible::GetValueByCode,
                             F::Value, F::ULong>;
  using List = F::MemberList<GetValue>;
};
struct EquatableObjectMembers {
  using IsEqual = F::Member<EquatableObject::kIsEqualId, &EquatableObject::IsEqual, F::Bool,
                            F::Object<RefObject>>;
  using List = F::MemberList<IsEqual>;
};
// A ComparableObject's table serves IsEqual too (through CompareWith).
struct ComparableObjectMembers {
  using IsEqual = EquatableObjectMembers::IsEqual;
  using CompareWith = F::Member<ComparableObject::kCompareWithId, &ComparableObject::CompareWith,
                                F::ULong, F::Object<RefObject>>;
  using List = F::MemberList<IsEqual, CompareWith>;
};
}  // namespace ValueMembers

// Errors of the converter.
constexpr uint32_t kErrorNoValueMember = 0xf0002;  // message 373
constexpr uint32_t kErrorAmbiguousConversion = 0xf0004;  // message 266
constexpr uint32_t kMessageAmbiguousConversion = 266;

// The ValueConvertible of one local object. Made per query, holds the
// object's lookup through a strong link; any thread the lookup allows.
class ObjectValueConverter final : public virtual ValueConvertible {
 public:
  explicit ObjectValueConverter(InterfaceLookup* lookup) noexcept : lookup_(this, lookup) {}
  InterfaceRef GetInterface(uint32_t id) override { return AnswerOneOf<ValueConvertible>(this, id); }
  MetaClass* GetMetaClass() const override { return MetaClassOf<ValueConvertible>(); }
  // A member of exactly `tag` (the first such); else the only readable
  // member, or the only one of `tag`'s category, converted; else the first
  // TVariant member as it is. No readable member: 0xf0002; several and no
  // rule decides: 0xf0004 listing them. Errors of a read or a conversion
  // pass on.
  Variant GetValue(uint32_t tag) override;

 private:
  MemberRefPtr<InterfaceLookup> lookup_;
};

// The converter over `object`'s InterfaceLookup; null when the object has
// none (or is null).
ResultRef<ObjectValueConverter> CreateObjectValueConverter(RefObject* object);

// The category of a member or parameter type: types of one category may
// stand for each other when a value is matched with a member (the
// converter) or an argument with a constructor's parameter (the factory).
int TypeCategory(uint32_t type) noexcept;

// Stands for a converter (which may be missing: then GetValue raises the
// null-reference error). It answers only the member dispatcher id, with a
// new dispatcher per query; its own id is answered by its metaclass.
class ValueConvertibleForwarder final : public virtual ValueConvertible {
 public:
  static const std::array<StubEntry, 1> kStubTable;

  explicit ValueConvertibleForwarder(ValueConvertible* target) noexcept : target_(this, target) {}
  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override { return MetaClassOf<ValueConvertible>(); }
  Variant GetValue(uint32_t tag) override { return target_.Deref()->GetValue(tag); }
  InterfaceRef GetValueInterface(uint32_t code) override {
    return target_.Deref()->GetValueInterface(code);
  }

 private:
  MemberRefPtr<ValueConvertible> target_;
};

// The ValueConvertibleDispatcher of a forwarder: the table dispatcher over
// its one row (0x10000001), linked strongly to the forwarder; errors answer
// as every table dispatcher's do (44010, or a level-4 trace without a reply
// slot).
ResultRef<MemberDispatcher> CreateValueConvertibleDispatcher(ValueConvertibleForwarder* forwarder);

// The root factory of ValueConvertible: a new forwarder over a new
// converter for every query, also for an object without a lookup.
class LocalValueConvertibleFactory final : public SubinterfaceFactory {
 public:
  InterfaceRef Create(RefObject* object) override;
  static ResultRef<SubinterfaceFactory> Make() {
    return ResultRef<SubinterfaceFactory>::Adopt(new LocalValueConvertibleFactory());
  }
};

}  // namespace Processor
