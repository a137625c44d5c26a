// ValueRecord: one value at the library boundary (16 bytes, kind at 0, value
// at 8), its constructors and release, the record made of a block element,
// and the maps between its kinds and the Variant's type codes. The
// conversions of values to and from Processor::Variant are in
// value_record_variant.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "boundary/tagged_block.h"

// The boundary record with its operations. A plain value: copying copies the
// pointer of a text, binary or error-data record, not the bytes; exactly one
// copy is released with Release, which frees them (KestrumFree). Any thread;
// one record is not for concurrent use.
struct ValueRecord : KestrumValueRecord {
  // The empty record (kind 8), every byte else 0.
  ValueRecord() noexcept;

  static ValueRecord MakeLong(int32_t value) noexcept;
  static ValueRecord MakeULong(uint32_t value) noexcept;
  static ValueRecord MakeDate(double value) noexcept;
  static ValueRecord MakeDouble(double value) noexcept;
  // A KestrumAlloc copy of the text and its NUL; null gives a null pointer.
  static ValueRecord MakeString(const char16_t* text) noexcept;
  // The same from `length` units (no NUL needed in the source).
  static ValueRecord MakeString(const char16_t* text, size_t length) noexcept;
  static ValueRecord MakeLong64(uint32_t low, uint32_t high) noexcept;
  static ValueRecord MakeULong64(uint32_t low, uint32_t high) noexcept;
  static ValueRecord MakeObjectId(KestrumObjectRef id) noexcept;
  static ValueRecord MakeIdentifier(const char* text) noexcept;
  static ValueRecord MakeIdentifier(const char* text, size_t length) noexcept;
  static ValueRecord MakeBool(uint8_t value) noexcept;
  // A KestrumAlloc copy of n bytes; n = 0 gives a null pointer and count 0.
  static ValueRecord MakeBinary(const void* bytes, uint32_t n) noexcept;
  static ValueRecord MakeErrorData(const void* bytes, uint32_t n) noexcept;
  static ValueRecord MakeEmpty() noexcept { return ValueRecord(); }

  // Frees what the record owns and leaves it empty (kind 8); a second call
  // does nothing.
  static void Release(KestrumValueRecord& record) noexcept;
};
static_assert(sizeof(ValueRecord) == 16);
static_assert(offsetof(ValueRecord, kind) == 0);
static_assert(offsetof(ValueRecord, value) == 8);

// The record that an element's payload makes, by the low byte of its tag;
// wire types without a record kind give the empty record. Never fails: the
// walk that produced the element has checked its payload.
ValueRecord ValueRecordFromElement(const TaggedElementView& element) noexcept;

// Type codes only (member descriptions, enumerator element types); values
// convert through value_record_variant.h, which treats object ids apart.
uint32_t ValueKindToVariantType(uint32_t kind) noexcept;
uint32_t VariantTypeToValueKind(uint32_t variantType) noexcept;

// 1 when x is 1, else 0: the yes/no flag of member lookups on the wire.
constexpr uint32_t NormalizeFlag(uint32_t x) { return x == 1 ? 1 : 0; }
