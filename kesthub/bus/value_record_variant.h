// The conversions between ValueRecord and Processor::Variant, and the
// writer's Variant appends. Declarations only: this header joins the build
// together with Processor::Variant (core/variant.h), whose tags and accessors
// the bodies need; nothing includes it before then.
//
// Bodies to write, by Variant tag / record kind:
//   VariantFromValueRecord: 0 TLong, 15 TULong, 1 TDate, 2 TDouble, 4 TLong64,
//     14 TULong64, 7 TBool (byte != 0), 3 TString (from the text), 6
//     TIdentifier, 10 TBinary (a new BinaryBuffer of the count, the copy's
//     first reference dropped), 13 TError (ErrorRecord::Deserialize, the
//     rebuilt chain's first reference released); 5, 8, 9, 11, 12 and others
//     TEmpty.
//   VariantToValueRecord: TDate 1, TDouble 2, TLong 0, TULong 15, TLong64 4,
//     TULong64 14, TBool 7, TString 3 (copy of the NUL-terminated buffer),
//     TIdentifier 6, TBinary 10 (KestrumAlloc copy; null buffer: null, 0),
//     TError 13 (ErrorRecord::Serialize copied out; count 0: null pointer);
//     TInterface, TVariant, TEmpty and others 8.
//   VariantFromWire / VariantToWire: as above, except that kind 5 resolves
//     its id in the object table (ResolveObjectId, object_ids.h) into a
//     TInterface, and a TInterface registers its object (RegisterObjectId)
//     into kind 5 (an empty reference gives the empty record).
#pragma once

#include "bus/tagged_block_writer.h"
#include "bus/value_record.h"
#include "core/variant.h"

Processor::Variant VariantFromValueRecord(const KestrumValueRecord& record);
ValueRecord VariantToValueRecord(const Processor::Variant& variant);

Processor::Variant VariantFromWire(const KestrumValueRecord& record);
ValueRecord VariantToWire(const Processor::Variant& variant);

// Appends the value as the element of its wire type under a base tag
// (wire type 0): TLong 15, TULong 1, TDate 2, TDouble 3, TString 4, TLong64
// 5, TULong64 14, TIdentifier 7, TBool 8, TBinary 10, TError 12, TEmpty 13.
void AddVariant(TaggedBlockWriter& writer, uint32_t baseTag, const Processor::Variant& value);
