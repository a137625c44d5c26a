/*
 * Builds and releases value records, the tagged values that hold a number, a date, an object id,
 * or a heap copy of text or bytes. ValueRecordFromElement picks the kind from an element's wire
 * type and copies the payload, so the record does not depend on the block it came from. A record
 * that owns memory got it from KestrumAlloc, and Release gives it back according to the kind. The
 * last two functions map kind numbers to variant type codes and back.
 */
#include "boundary/value_record.h"

#include <cstring>

#include "siblings/memhost/memhost.h"

namespace {

ValueRecord OfKind(uint32_t kind) {
  ValueRecord r;
  r.kind = kind;
  return r;
}

// A KestrumAlloc copy of `bytes` bytes followed by `nul` zero bytes.
void* CopyOut(const void* source, size_t bytes, size_t nul) {
  auto* copy = static_cast<uint8_t*>(KestrumAlloc(bytes + nul));
  if (bytes != 0) std::memcpy(copy, source, bytes);
  std::memset(copy + bytes, 0, nul);
  return copy;
}

// Empty or null input gives a record with count 0 and no allocation. Release relies on this and
// frees the data only when the count is not 0.
ValueRecord Bytes(uint32_t kind, const void* bytes, uint32_t n) {
  ValueRecord r = OfKind(kind);
  if (n == 0 || bytes == nullptr) return r;
  r.value.bytes.data = CopyOut(bytes, n, 0);
  r.value.bytes.count = n;
  return r;
}

// Also fills the 64-bit kinds, whose value shares its storage with the two words, low word first:
// -2 is low 0xfffffffe and high 0xffffffff.
ValueRecord TwoWords(uint32_t kind, uint32_t low, uint32_t high) {
  ValueRecord r = OfKind(kind);
  r.value.objectId.id = low;
  r.value.objectId.high = high;
  return r;
}

}  // namespace

// Zeroes the whole record, so that unused fields read as 0. The kind must be set afterwards,
// because kind 0 stands for a long and not for an empty value.
ValueRecord::ValueRecord() noexcept : KestrumValueRecord() {
  std::memset(static_cast<KestrumValueRecord*>(this), 0, sizeof(KestrumValueRecord));
  kind = KestrumValueEmpty;
}

ValueRecord ValueRecord::MakeLong(int32_t value) noexcept {
  ValueRecord r = OfKind(KestrumValueLong);
  r.value.asLong = value;
  return r;
}

ValueRecord ValueRecord::MakeULong(uint32_t value) noexcept {
  ValueRecord r = OfKind(KestrumValueULong);
  r.value.asULong = value;
  return r;
}

ValueRecord ValueRecord::MakeDate(double value) noexcept {
  ValueRecord r = OfKind(KestrumValueDate);
  r.value.asDouble = value;
  return r;
}

ValueRecord ValueRecord::MakeDouble(double value) noexcept {
  ValueRecord r = OfKind(KestrumValueDouble);
  r.value.asDouble = value;
  return r;
}

// A null text skips the count and stays null in the record. An empty text differs: it gets its own
// copy that holds just the terminator.
ValueRecord ValueRecord::MakeString(const char16_t* text) noexcept {
  size_t length = 0;
  if (text != nullptr) {
    while (text[length] != 0) ++length;
  }
  return MakeString(text, length);
}

// The length counts UTF-16 units, not bytes, so "abc" takes 6 bytes plus 2 for the terminator.
// Zero units inside the given length are copied too.
ValueRecord ValueRecord::MakeString(const char16_t* text, size_t length) noexcept {
  ValueRecord r = OfKind(KestrumValueWideText);
  if (text == nullptr) return r;
  r.value.text = static_cast<char16_t*>(CopyOut(text, 2 * length, 2));
  return r;
}

ValueRecord ValueRecord::MakeLong64(uint32_t low, uint32_t high) noexcept {
  return TwoWords(KestrumValueLong64, low, high);
}

ValueRecord ValueRecord::MakeULong64(uint32_t low, uint32_t high) noexcept {
  return TwoWords(KestrumValueULong64, low, high);
}

ValueRecord ValueRecord::MakeObjectId(KestrumObjectRef id) noexcept {
  return TwoWords(KestrumValueObjectId, id.id, id.high);
}

ValueRecord ValueRecord::MakeIdentifier(const char* text) noexcept {
  // The test for null has to come first, as strlen must not be given a null pointer.
  return MakeIdentifier(text, text == nullptr ? 0 : std::strlen(text));
}

ValueRecord ValueRecord::MakeIdentifier(const char* text, size_t length) noexcept {
  ValueRecord r = OfKind(KestrumValueIdentifier);
  if (text == nullptr) return r;
  r.value.identifier = static_cast<char*>(CopyOut(text, length, 1));
  return r;
}

ValueRecord ValueRecord::MakeBool(uint8_t value) noexcept {
  ValueRecord r = OfKind(KestrumValueBool);
  // The byte is kept as it is and not reduced to 0 or 1.
  r.value.asBool = value;
  return r;
}

ValueRecord ValueRecord::MakeBinary(const void* bytes, uint32_t n) noexcept {
  return Bytes(KestrumValueBinary, bytes, n);
}

ValueRecord ValueRecord::MakeErrorData(const void* bytes, uint32_t n) noexcept {
  return Bytes(KestrumValueErrorData, bytes, n);
}

// Works only on records whose buffers came from KestrumAlloc. A plain copy of a record holds the
// same pointer, so only one of the two may be released.
void ValueRecord::Release(KestrumValueRecord& record) noexcept {
  switch (record.kind) {
    case KestrumValueWideText:
    case KestrumValueIdentifier:
      // Identifiers are freed through the text member as well, since both pointers share the same
      // storage.
      KestrumFree(record.value.text);
      break;
    case KestrumValueBinary:
    case KestrumValueErrorData:
      if (record.value.bytes.count != 0) KestrumFree(record.value.bytes.data);
      break;
    default:
      break;
  }
  // Leaves an empty record without pointers, so releasing it a second time frees nothing.
  std::memset(&record, 0, sizeof record);
  record.kind = KestrumValueEmpty;
}

ValueRecord ValueRecordFromElement(const TaggedElementView& element) noexcept {
  const uint8_t* p = element.Payload();
  const uint32_t n = element.PayloadSize();
  // The walk has checked these sizes; checking again keeps a view made by
  // hand from reading past its payload.
  if (n < MinimumPayload(element.tag)) return ValueRecord();
  switch (element.WireType()) {
    case KestrumWireU32:
      return ValueRecord::MakeULong(LoadU32(p));
    case KestrumWireLong:
      return ValueRecord::MakeLong(static_cast<int32_t>(LoadU32(p)));
    case KestrumWireDate:
    case KestrumWireDouble: {
      double d;
      // Elements are not padded, so the eight bytes may be unaligned and are copied instead of
      // read through a double pointer.
      std::memcpy(&d, p, 8);
      return element.WireType() == KestrumWireDate ? ValueRecord::MakeDate(d)
                                                   : ValueRecord::MakeDouble(d);
    }
    case KestrumWireWideText: {
      // Counts units up to a zero unit or the end of the payload, and takes only whole ones: five
      // bytes without a terminator give two units, and the odd byte is dropped.
      size_t units = 0;
      while (2 * units + 1 < n && (p[2 * units] != 0 || p[2 * units + 1] != 0)) ++units;
      ValueRecord r = OfKind(KestrumValueWideText);
      // The payload may sit at an odd address: copy bytes, not units.
      r.value.text = static_cast<char16_t*>(CopyOut(p, 2 * units, 2));
      return r;
    }
    case KestrumWireNarrowText: {
      // Without a NUL the whole payload is the text, and MakeIdentifier adds the missing
      // terminator. A payload of a single 00 gives an empty text, not a null one.
      const void* nul = std::memchr(p, 0, n);
      const size_t length = nul == nullptr ? n : static_cast<const uint8_t*>(nul) - p;
      return ValueRecord::MakeIdentifier(reinterpret_cast<const char*>(p), length);
    }
    case KestrumWireLong64:
      return ValueRecord::MakeLong64(LoadU32(p), LoadU32(p + 4));
    case KestrumWireULong64:
      return ValueRecord::MakeULong64(LoadU32(p), LoadU32(p + 4));
    case KestrumWireObjectRef:
      return ValueRecord::MakeObjectId({LoadU32(p), LoadU32(p + 4)});
    case KestrumWireBool:
      return ValueRecord::MakeBool(p[0]);
    case KestrumWireFlag:
      // A flag says all it has to say by being present. Its record is empty, so a caller that
      // needs the flag must look at the tag.
      return ValueRecord();
    case KestrumWireBinary:
      return ValueRecord::MakeBinary(p, n);
    case KestrumWireErrorData:
      return ValueRecord::MakeErrorData(p, n);
    // Base tags, empty markers and function pointers end up here, so a code address in a block is
    // not passed on as a value.
    default:
      return ValueRecord();
  }
}

// Variant type codes: 0 TDate, 1 TDouble, 2 TLong, 3 TULong, 4 TString,
// 5 TLong64, 6 TULong64, 7 TInterface, 8 TBinary, 9 TIdentifier, 10 TBool,
// 11 TVariant, 12 TError, 13 TEmpty.
uint32_t ValueKindToVariantType(uint32_t kind) noexcept {
  switch (kind) {
    case 0: return 2;
    case 1: return 0;
    case 2: return 1;
    case 3: return 4;
    case 4: return 5;
    case 5: return 7;
    case 6: return 9;
    case 7: return 10;
    case 9: return 11;
    case 10: return 8;
    case 13: return 12;
    case 14: return 6;
    case 15: return 3;
    default: return 13;
  }
}

// The exact inverse of the table above, so a change in one needs the same change in the other.
// Code 13 and unknown codes give kind 8, which maps back to 13.
uint32_t VariantTypeToValueKind(uint32_t variantType) noexcept {
  switch (variantType) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 0;
    case 3: return 15;
    case 4: return 3;
    case 5: return 4;
    case 6: return 14;
    case 7: return 5;
    case 8: return 10;
    case 9: return 6;
    case 10: return 7;
    case 11: return 9;
    case 12: return 13;
    default: return 8;
  }
}
