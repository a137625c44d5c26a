// The element types of typed enumerators: for each Variant tag from TDate
// to TVariant, the native value a typed enumerator keeps and hands out and
// the Variant its Value makes of it; for object elements, the element
// class (the one interface every element has and how an element is cast
// to it). Used as the parameter of every typed level and result template.
#pragma once

#include <cstdint>
#include <string>

#include "core/binary_buffer.h"
#include "core/processor_string.h"
#include "core/variant.h"
#include "interfaces/interface_cast.h"
#include "interfaces/interface_variant.h"

namespace Kestrum {

// Scalar and value element types: Native is kept, handed out by Current
// and by the typed face's TypedValue alike.
template <uint32_t Tag>
struct Elements;

template <uint32_t Tag, typename N>
struct ScalarElements {
  static constexpr uint32_t kTag = Tag;
  using Native = N;
  using Typed = N;
  static Typed ToTyped(const Native& value) { return value; }
};

template <>
struct Elements<Processor::TDate> : ScalarElements<Processor::TDate, double> {
  static Processor::Variant ToVariant(const Native& value) noexcept {
    return Processor::Variant::FromDate(value);
  }
};
template <>
struct Elements<Processor::TDouble> : ScalarElements<Processor::TDouble, double> {
  static Processor::Variant ToVariant(const Native& value) noexcept { return value; }
};
template <>
struct Elements<Processor::TLong> : ScalarElements<Processor::TLong, int32_t> {
  static Processor::Variant ToVariant(const Native& value) noexcept { return value; }
};
template <>
struct Elements<Processor::TULong> : ScalarElements<Processor::TULong, uint32_t> {
  static Processor::Variant ToVariant(const Native& value) noexcept { return value; }
};
template <>
struct Elements<Processor::TLong64> : ScalarElements<Processor::TLong64, int64_t> {
  static Processor::Variant ToVariant(const Native& value) noexcept { return value; }
};
template <>
struct Elements<Processor::TULong64> : ScalarElements<Processor::TULong64, uint64_t> {
  static Processor::Variant ToVariant(const Native& value) noexcept { return value; }
};
// An 8-bit boolean: any non-zero byte is true.
template <>
struct Elements<Processor::TBool> : ScalarElements<Processor::TBool, uint8_t> {
  static Processor::Variant ToVariant(const Native& value) noexcept { return value != 0; }
};
template <>
struct Elements<Processor::TString> : ScalarElements<Processor::TString, Processor::String> {
  static Processor::Variant ToVariant(const Native& value) { return Processor::Variant(value); }
};
template <>
struct Elements<Processor::TIdentifier> : ScalarElements<Processor::TIdentifier, std::string> {
  static Processor::Variant ToVariant(const Native& value) { return Processor::Variant(value); }
};
// No buffer gives TEmpty.
template <>
struct Elements<Processor::TBinary> : ScalarElements<Processor::TBinary, Processor::BinaryRef> {
  static Processor::Variant ToVariant(const Native& value) noexcept {
    return Processor::Variant(value);
  }
};
// Any Variant, whatever its tag.
template <>
struct Elements<Processor::TVariant> : ScalarElements<Processor::TVariant, Processor::Variant> {
  static Processor::Variant ToVariant(const Native& value) { return value; }
};

// The element class of enumerators whose elements are any objects: the
// element's root part, typed under the root metaclass (id 0).
struct AnyObject {
  using Pointer = Processor::RefObject;
  static Processor::ResultRef<Pointer> Cast(const Processor::InterfaceRef& element) {
    return Processor::InterfaceRef::ToRefObject(element);
  }
};

// The element class of enumerators whose elements all have interface I.
template <typename I>
struct ObjectsOf {
  using Pointer = I;
  static Processor::ResultRef<Pointer> Cast(const Processor::InterfaceRef& element) {
    return Processor::QueryInterface<I>(element);
  }
};

// Object elements of element class C: a counted C pointer is kept and
// handed out by Current, its InterfaceRef by TypedValue; a null element
// gives TEmpty.
template <typename C>
struct ObjectElements {
  static constexpr uint32_t kTag = Processor::TInterface;
  using Class = C;
  using Native = Processor::ResultRef<typename C::Pointer>;
  using Typed = Processor::InterfaceRef;
  static Typed ToTyped(const Native& value) { return Processor::MakeInterfaceRef(value.get()); }
  static Processor::Variant ToVariant(const Native& value) {
    if (!value) return {};
    return Processor::MakeInterfaceVariant(Processor::MakeInterfaceRef(value.get()));
  }
};

}  // namespace Kestrum
