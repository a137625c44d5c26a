// The conversions between ValueRecord and Processor::Variant, and the
// writer's Variant append. Used by the exports, the handler-table adapters
// and the object protocol wherever a value crosses the boundary.
//
// Records come from other modules: a binary or error-data record whose
// count passes kMaxValueRecordBytes, or whose pointer is null with a count,
// raises kErrorCorruptedPacket; a null text reads as the empty text. Object
// ids (kind 5) turn into interfaces and back only through VariantFromWire
// and VariantToWire, which go through the object table's hooks
// (object_ids.h); the plain conversions give TEmpty and kind 8 for them.
#pragma once

#include <cstdint>

#include "boundary/tagged_block.h"
#include "boundary/tagged_block_writer.h"
#include "boundary/value_record.h"
#include "core/variant.h"

// No binary or error-data value is larger than a block could carry.
constexpr uint32_t kMaxValueRecordBytes = kMaxBlockSize;

// Kinds 0 TLong, 15 TULong, 1 TDate, 2 TDouble, 4 TLong64, 14 TULong64,
// 7 TBool (byte != 0), 3 TString, 6 TIdentifier, 10 TBinary (a copy of the
// bytes), 13 TError (the chain rebuilt; no record read gives a null TError);
// 5, 8, 9, 11, 12 and unknown kinds TEmpty. Does not take over the record.
Processor::Variant VariantFromValueRecord(const KestrumValueRecord& record);
// TDate 1, TDouble 2, TLong 0, TULong 15, TLong64 4, TULong64 14, TBool 7,
// TString 3 and TIdentifier 6 (NUL-terminated KestrumAlloc copies), TBinary
// 10 (a copy; no bytes: null, 0), TError 13 (the byte form, which for a
// null TError is the single byte 0x01); TInterface, TVariant, TEmpty 8.
// Every word not named is zero. The caller releases the record.
ValueRecord VariantToValueRecord(const Processor::Variant& variant);

// As above, except that kind 5 resolves its id through the object table
// into a TInterface (TEmpty when unknown or without a table), and a
// TInterface registers its object into kind 5 (an interface whose link
// resolves to nothing, or no table, gives the empty record).
Processor::Variant VariantFromWire(const KestrumValueRecord& record);
ValueRecord VariantToWire(const Processor::Variant& variant);

// Appends the value as the element of its wire type ORed into a base tag
// (wire type 0): TLong 15, TULong 1, TDate 2, TDouble 3, TString 4, TLong64
// 5, TULong64 14, TInterface 6 (its id registered as by VariantToWire),
// TIdentifier 7, TBool 8, TBinary 10, TError 12, and TEmpty, TVariant or an
// interface without an id 9. TULong goes as u32, not as signed 32-bit, so
// that it reads back as TULong. An empty value goes as the flag, not as the
// empty marker 13: receivers read 13 as "no argument given" and would keep
// a default instead of the empty value sent.
void AddVariant(TaggedBlockWriter& writer, uint32_t baseTag, const Processor::Variant& value);
