// The client proxies of the internal value interfaces, for objects held in
// another process: ValueConvertibleProxy (GetValue), EquatableObjectProxy
// (IsEqual), ComparableObjectProxy (CompareWith, and IsEqual through it)
// and InterfaceFactoryProxy (CreateInstance, CreateInstanceByName). None
// keeps a direct handle: within this process each call asks for one and
// drops it (InvokeWithoutHandle), so every call reaches the remote
// reference. Made by the registered makers and by the bound factories of
// the built-in rows (ValueBuiltinRows). Any thread; no lock.
#pragma once

#include <cstdint>
#include <string_view>

#include "contexts/instance_constructor.h"
#include "interfaces/value_conversion.h"
#include "proxies/typed_proxy.h"

namespace Processor::Proxies {

class ValueConvertibleProxy final : public TypedProxy<ValueConvertible> {
 public:
  using TypedProxy::TypedProxy;
  // The wanted tag travels as its ValueTypeCode; the reply's value as it
  // came (the Variant conversion checks its tag).
  Variant GetValue(uint32_t tag) override;
  // Sends nothing.
  InterfaceRef GetValueInterface(uint32_t) override { return {}; }
};

class EquatableObjectProxy final : public TypedProxy<EquatableObject> {
 public:
  using TypedProxy::TypedProxy;
  // A null `other` raises 0x10001 before anything is sent.
  bool IsEqual(RefObject* other) override;
};

class ComparableObjectProxy final : public TypedProxy<ComparableObject> {
 public:
  using TypedProxy::TypedProxy;
  // 0, 1 or 2 as the far object answered; any other answer is 0. A null
  // `other` raises 0x10001 before anything is sent.
  uint32_t CompareWith(RefObject* other) override;
};

class InterfaceFactoryProxy final : public TypedProxy<InterfaceFactory> {
 public:
  using TypedProxy::TypedProxy;
  // The far factory's instance (an object of that process, as its proxy or
  // bound view); the empty pair when it knows no such interface or no
  // constructor takes the value.
  InterfaceRef CreateInstance(uint32_t interfaceId, const Variant& argument) override;
  InterfaceRef CreateInstanceByName(std::string_view name, const Variant& argument) override;
};

}  // namespace Processor::Proxies
