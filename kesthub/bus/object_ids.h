// Object ids for interface references that cross the boundary, through the
// process-wide default object table. Declarations only: this header joins
// the build with the object table (bus/object_table.h) and InterfaceRef; a
// missing table raises the null-reference error.
#pragma once

#include <cstdint>

#include "bus/tagged_block.h"
#include "interfaces/interface_ref.h"

// The table's Register: {registry id | 0x80000000, interface id}; a null
// reference gives {0, 0}.
KestrumObjectRef RegisterObjectId(const InterfaceRef& reference);
// The table's Resolve(id, 0); the empty pair when unknown.
InterfaceRef ResolveObjectId(KestrumObjectRef id);
// The same for the 8 bytes at `at` of a received block (read with memcpy).
InterfaceRef ReadObjectReference(const uint8_t* at);
// Resolves and releases a non-zero id (consuming the reference it carries),
// then sets it to 0.
void DestroyObjectId(KestrumObjectRef& id);
// DestroyObjectId for each 8-byte id in [first, last).
void DestroyObjectIdRange(uint8_t* first, uint8_t* last);
// Sends `request` through the table's CallStorage, resolves the first
// 0x1080006 element of the reply (empty when none) and frees the reply.
InterfaceRef CallStorageForObject(const void* request);
