// The internal interfaces through which an object held in a TInterface
// Variant takes part in conversions and comparisons: ValueConvertible (the
// value of the object in a scalar or text tag), EquatableObject and
// ComparableObject. Asked by the Variant's conversion and comparison rules
// (interface_variant.cpp). Every local object offers ValueConvertible
// through the registry (value_conversion.h); objects held elsewhere answer
// all three through the client proxies of proxies/value_proxies.h. None of
// them has a name or a reflection record: the member ids are their own.
#pragma once

#include <cstdint>

#include "core/variant.h"
#include "interfaces/interface_metaclass.h"

namespace Processor {

// The wire code of a wanted type, which is not the Variant tag: TDate 1,
// TDouble 2, TLong 3, TString 4, TLong64 5, TInterface 6, TBinary 7,
// TIdentifier 8, TBool 9, TVariant 10, TError 11, TEmpty (and any tag above
// it) 12, TULong 13, TULong64 14. Codes 0, 12 and above 14 read as TEmpty.
uint32_t ValueTypeCodeOf(uint32_t tag) noexcept;
uint32_t TagOfValueTypeCode(uint32_t code) noexcept;

// An object whose value can be had in another tag. Any thread the object
// allows.
class ValueConvertible : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0xa8c08c89;
  static constexpr CastForm kCastForm = CastForm::kProxied;
  static constexpr uint32_t kGetValueId = 0x10000001;
  // The object's value in `tag`; the caller checks that the answer has
  // exactly that tag.
  virtual Variant GetValue(uint32_t tag) = 0;
  // The interface's second operation: nothing calls it and no member id
  // serves it; every implementation answers the empty pair or forwards.
  virtual InterfaceRef GetValueInterface(uint32_t /*code*/) { return {}; }
  // What the served member runs: the wanted type comes as its wire code.
  Variant GetValueByCode(uint32_t code) { return GetValue(TagOfValueTypeCode(code)); }
};

// An object that says itself whether another object is equal to it.
class EquatableObject : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0xa4f68610;
  static constexpr CastForm kCastForm = CastForm::kProxied;
  static constexpr uint32_t kIsEqualId = 0xfb89c6ea;
  // `other` is the plain object of the other value (not null for remote
  // callers; local callers may pass null).
  virtual bool IsEqual(RefObject* other) = 0;
};

// CompareWith's answers; any other answer means "not before".
constexpr uint32_t kCompareAfter = 0;
constexpr uint32_t kCompareEqual = 1;
constexpr uint32_t kCompareBefore = 2;

// An object that orders itself against another object; equality is
// CompareWith's kCompareEqual, so an implementation needs CompareWith only.
class ComparableObject : public virtual EquatableObject {
 public:
  static constexpr uint32_t kInterfaceId = 0xa4f0da10;
  static constexpr CastForm kCastForm = CastForm::kProxied;
  using Bases = InterfaceBases<EquatableObject>;
  static constexpr uint32_t kCompareWithId = 0xfb89c6eb;
  virtual uint32_t CompareWith(RefObject* other) = 0;
  bool IsEqual(RefObject* other) override { return CompareWith(other) == kCompareEqual; }
};

}  // namespace Processor
