// Object ids for interface references that cross the boundary, through the
// process-wide default object table. The object table owns the ids; until it
// starts, the Variant face of this seam (ObjectIdVariantHooks) answers "no
// object", so values that carry ids convert to TEmpty and the empty record.
// The InterfaceRef functions are declared here and defined by the object
// table; a missing table raises the null-reference error.
#pragma once

#include <cstdint>

#include "boundary/tagged_block.h"
#include "core/variant.h"

namespace Processor {
class InterfaceRef;
}

// The table's Register: {registry id | 0x80000000, interface id}; a null
// reference gives {0, 0}.
KestrumObjectRef RegisterObjectId(const Processor::InterfaceRef& reference);
// The table's Resolve(id, 0); the empty pair when unknown.
Processor::InterfaceRef ResolveObjectId(KestrumObjectRef id);
// The same for the 8 bytes at `at` of a received block (read with memcpy).
Processor::InterfaceRef ReadObjectReference(const uint8_t* at);
// Resolves and releases a non-zero id (consuming the reference it carries),
// then sets it to 0.
void DestroyObjectId(KestrumObjectRef& id);
// DestroyObjectId for each 8-byte id in [first, last).
void DestroyObjectIdRange(uint8_t* first, uint8_t* last);
// Sends `request` through the table's CallStorage, resolves the first
// 0x1080006 element of the reply (empty when none) and frees the reply.
Processor::InterfaceRef CallStorageForObject(const void* request);

// What the value conversions (value_record_variant.h) need of the object
// table, on Variants so that this layer needs no interface types. The
// default object table installs its hooks when it starts and removes them
// (null) before it ends. Both may throw Common::Error; both are called on
// any thread.
struct ObjectIdVariantHooks {
  // RegisterObjectId of the interface a TInterface Variant holds; {0, 0}
  // when its link resolves to no object.
  KestrumObjectRef (*Register)(const Processor::Variant& value);
  // ResolveObjectId as a TInterface Variant; TEmpty when the id is unknown.
  Processor::Variant (*Resolve)(KestrumObjectRef id);
};

// Installs `hooks` (null: back to the default, which registers nothing and
// resolves nothing). The table must outlive its installation.
void SetObjectIdVariantHooks(const ObjectIdVariantHooks* hooks) noexcept;
// Through the installed hooks: {0, 0} for a value that is no TInterface or
// when no table is installed.
KestrumObjectRef RegisterVariantObjectId(const Processor::Variant& value);
// TEmpty for an object word of 0 or when no table is installed.
Processor::Variant ResolveVariantObjectId(KestrumObjectRef id);
