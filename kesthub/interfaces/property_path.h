// Reading properties of objects by name and by dotted path through their
// InterfaceLookup: what sort keys and compiled conditions read of each
// element. Any thread; the objects read are the caller's to share.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/variant.h"
#include "interfaces/interface_description.h"

namespace Processor {

// Codes of the path walk's errors: a value on the path that is no object
// (message 429), a name the object lacks and a member that is no readable
// property (both message 425 with the name).
constexpr uint32_t kErrorPropertyNotFound = 0xe00d4;
constexpr uint32_t kErrorIncompatibleObject = 0xe00d5;
constexpr uint32_t kErrorNotReadableProperty = 0xe00d6;
constexpr uint32_t kMessageMemberNotSupported = 425;
constexpr uint32_t kMessageIncompatibleObject = 429;

// The value's lookup: a TInterface already held as a lookup is itself;
// any other value is converted to the lookup interface; null when the
// value offers none (no object, or an object without a lookup).
ResultRef<InterfaceLookup> ToInterfaceLookup(const Variant& value);

// The current value of the property `name` of `object` (null raises the
// incompatible-object error).
Variant GetProperty(InterfaceLookup* object, std::string_view name);

// The value of a dotted path: every segment but the last names a property
// whose value is turned into the lookup of the next step. An empty segment
// is looked up as the empty name.
Variant GetPropertyPath(InterfaceLookup* object, std::string_view path);

}  // namespace Processor
