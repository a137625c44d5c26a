// The internal interfaces through which an object held in a TInterface
// Variant takes part in conversions and comparisons: ValueConvertible
// (the value of the object in a scalar or text tag), EqualityComparer and
// OrderComparer. Asked by the Variant's conversion and comparison rules;
// implemented by objects that want to be compared or converted by value,
// and, for objects held elsewhere, by the client proxies of a later folder.
#pragma once

#include <cstdint>

#include "core/variant.h"
#include "interfaces/interface_metaclass.h"

namespace Processor {

// An object whose value can be had in another tag. Any thread the object
// allows.
class ValueConvertible : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0xa8c08c89;
  static constexpr CastForm kCastForm = CastForm::kProxied;
  // Fills `result` with the object's value in `tag`; the caller checks that
  // the tag is exactly the one asked for.
  virtual void ConvertTo(Variant& result, uint32_t tag) = 0;
};

// An object that says itself whether another object is equal to it.
class EqualityComparer : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0xa4f68610;
  static constexpr CastForm kCastForm = CastForm::kProxied;
  // `other` may be null.
  virtual bool IsEqual(RefObject* other) = 0;
};

// An object that orders itself against another object.
class OrderComparer : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0xa4f0da10;
  static constexpr CastForm kCastForm = CastForm::kProxied;
  // kOrderBefore when this object comes before `other` (null allowed); any
  // other answer means it does not.
  virtual int32_t Compare(RefObject* other) = 0;
};
constexpr int32_t kOrderBefore = 2;

}  // namespace Processor
