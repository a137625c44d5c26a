// Processor::Variant, the one value type of the framework: every argument
// and result of a member call, every element of an enumerator or collection,
// every operand of an expression. Conversions between tags, equality and
// ordering decide what sorts, queries and expressions do. Texts and numbers
// go through the formatting objects (core/formatter.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

#include "core/binary_buffer.h"
#include "core/error_record.h"
#include "core/processor_string.h"
#include "core/variant_error.h"
#include "core/variant_interface.h"
#include "kesthub/tagged_block.h"

namespace Processor {

// The tags; the same codes are the value types of the reflection records
// and the element types of enumerators.
enum VariantTag : uint32_t {
  TDate = 0,  // milliseconds since 1970-01-01 UTC, in a double
  TDouble = 1,
  TLong = 2,
  TULong = 3,
  TString = 4,  // an owned Processor::String, pooled
  TLong64 = 5,
  TULong64 = 6,
  TInterface = 7,  // an owned InterfaceHolder (core/variant_interface.h)
  TBinary = 8,     // one counted reference to a BinaryBuffer
  TIdentifier = 9, // an owned narrow std::string, pooled
  TBool = 10,
  TVariant = 11,  // as a conversion target: any tag
  TError = 12,    // one counted reference to an ErrorRecord, or null
  TEmpty = 13,
};
constexpr uint32_t kVariantTagCount = 14;

// Two doubles within this distance are equal; a double within it of zero is
// false and converts to a null interface.
constexpr double kVariantEpsilon = 2.220446049250313e-16;

// Error codes and line tags of the two errors every failed check or
// conversion throws (as Variant::Error).
constexpr uint32_t kErrorVariantConversion = 0xf0001;
constexpr uint32_t kErrorVariantTypeCheck = 0xf0002;
constexpr uint64_t kVariantConversionLineTag = 0x511e870e2a7a70f9ull;
constexpr uint64_t kVariantTypeCheckLineTag = 0x511e870e2a7a7100ull;
constexpr uint32_t kMessageVariantConversion = 371;
constexpr uint32_t kMessageVariantTypeCheck = 373;

// A value record as it crosses the library boundary: u32 kind at 0, the
// value at 8, 16 bytes, pinned in include/kesthub/tagged_block.h.
using VariantValueRecord = KestrumValueRecord;

// A tagged value: 8 bytes of value, then the 32-bit tag, 12 bytes in all.
// Owns its payload (texts, holder) or one reference (buffer, error record).
// Not locked: one thread at a time; copies are independent, except that
// they share buffers and error records by counting.
class Variant {
 public:
  using Error = VariantError;

  Variant() noexcept { SetScalar(TEmpty); }
  Variant(double value) noexcept { SetScalar(TDouble).d = value; }       // NOLINT
  Variant(int32_t value) noexcept { SetScalar(TLong).l = value; }        // NOLINT
  Variant(uint32_t value) noexcept { SetScalar(TULong).ul = value; }     // NOLINT
  Variant(int64_t value) noexcept { SetScalar(TLong64).ll = value; }     // NOLINT
  Variant(uint64_t value) noexcept { SetScalar(TULong64).ull = value; }  // NOLINT
  Variant(bool value) noexcept { SetScalar(TBool).b = value ? 1 : 0; }  // NOLINT
  Variant(const icu::UnicodeString& text);                              // NOLINT TString
  Variant(const char16_t* text);                                        // NOLINT TString; null: empty
  Variant(const std::string& text);                                     // NOLINT TIdentifier
  // A narrow literal would otherwise become a TBool; say which form is
  // meant: FromNarrowText (TString) or std::string (TIdentifier).
  Variant(const char* text) = delete;
  // TError with a reference of its own; null stays a null TError.
  Variant(const ErrorRecordRef& record) noexcept;  // NOLINT
  // TBinary taking over the reference; no buffer gives TEmpty.
  Variant(BinaryRef buffer) noexcept;  // NOLINT

  static Variant FromDate(double milliseconds) noexcept {
    Variant v;
    v.SetScalar(TDate).d = milliseconds;
    return v;
  }
  // 8-bit text widened byte by byte (TString); null gives the empty text.
  static Variant FromNarrowText(const char* text);
  // TInterface taking over a holder made by the object model; null gives
  // TEmpty.
  static Variant FromInterfaceHolder(InterfaceHolder* holder) noexcept;
  // TBinary over a plain buffer pointer, the form the object protocol and
  // the streams hold: FromBinary takes the caller's reference over,
  // FromBinaryCopy adds one of its own. Null gives TEmpty.
  static Variant FromBinary(BinaryBuffer* buffer) noexcept {
    return Variant(BinaryRef::Adopt(buffer));
  }
  static Variant FromBinaryCopy(BinaryBuffer* buffer) noexcept {
    return Variant(BinaryRef::Share(buffer));
  }
  // A Variant with no payload: TEmpty, TVariant, or a TError holding no
  // record. Other tags throw the type-check error.
  static Variant WithTag(uint32_t tag);

  // Scalars are copied inline; payloads are deepened out of line. The
  // copies, moves and clears are forced inline: left to itself the compiler
  // makes out-of-line copies of them, each setting up the PIC base again,
  // which is most of what a late-bound call with scalar arguments costs.
  [[gnu::always_inline]] Variant(const Variant& other) : value_(other.value_), tag_(other.tag_) {
    if (HasPayload(tag_)) CopyPayload(other, nullptr, false);
  }
  [[gnu::always_inline]] Variant(Variant&& other) noexcept : value_(other.value_), tag_(other.tag_) {
    other.SetScalar(TEmpty);
  }
  // Scalar over scalar is inline (every member call assigns its
  // arguments); anything with a payload is copied and swapped out of line.
  [[gnu::always_inline]] Variant& operator=(const Variant& other) {
    if (!HasPayload(tag_) && !HasPayload(other.tag_)) {
      value_ = other.value_;
      tag_ = other.tag_;
      return *this;
    }
    return AssignPayload(other);
  }
  // Over a scalar a move is a plain copy (every call moves its result);
  // read before `other` is emptied, so a move onto itself keeps the value.
  [[gnu::always_inline]] Variant& operator=(Variant&& other) noexcept {
    if (!HasPayload(tag_)) {
      const Value value = other.value_;
      const uint32_t tag = other.tag_;
      other.SetScalar(TEmpty);
      value_ = value;
      tag_ = tag;
      return *this;
    }
    Variant old(static_cast<Variant&&>(other));
    Swap(old);
    return *this;
  }
  [[gnu::always_inline]] ~Variant() { Clear(); }

  // Copy-constructs `count` Variants in raw storage at `to` from `from`
  // (which must not overlap it): every value's bytes in one pass, then the
  // payloads deepened out of line, only when there are any. When a payload
  // cannot be copied the Variants made are destroyed, `to` holds none, and
  // the error passes on. The frames of late-bound calls are built so.
  [[gnu::always_inline]] static void ConstructCopies(Variant* to, const Variant* from,
                                                     uint32_t count) {
    uint32_t seen = 0;
#pragma GCC unroll 4
    for (uint32_t i = 0; i < count; i++) {
      new (to + i) Variant(RawCopy{}, from[i]);
      seen |= TagBit(from[i].tag_);
    }
    if ((seen & kPayloadTags) != 0) [[unlikely]] DeepenCopies(to, from, count);
  }
  // Destroys `count` Variants at `to`, with one test for all when none has
  // a payload.
  [[gnu::always_inline]] static void DestroyAll(Variant* to, uint32_t count) noexcept {
    uint32_t seen = 0;
#pragma GCC unroll 4
    for (uint32_t i = 0; i < count; i++) seen |= TagBit(to[i].tag_);
    if ((seen & kPayloadTags) != 0) [[unlikely]] {
      for (uint32_t i = 0; i < count; i++) to[i].Clear();
    }
  }

  // A copy whose interface holder has `owner`, so that the object storing
  // the Variant links to the interface in the collector.
  static Variant CopyWithOwner(const Variant& source, RefObject* owner);

  // Gives texts and holders back to the pool, releases a buffer or a record,
  // and leaves TEmpty.
  [[gnu::always_inline]] void Clear() noexcept {
    if (HasPayload(tag_)) ClearPayload();
    SetScalar(TEmpty);
  }
  void Swap(Variant& other) noexcept {
    Value v = value_;
    value_ = other.value_;
    other.value_ = v;
    uint32_t t = tag_;
    tag_ = other.tag_;
    other.tag_ = t;
  }

  uint32_t Tag() const noexcept { return tag_; }

  // Checked accessors: a wrong tag throws the type-check error.
  void CheckType(uint32_t tag) const;
  double GetDate() const;
  String GetString() const;
  const String& StringRef() const;  // no copy
  std::string GetIdentifier() const;
  const std::string& IdentifierRef() const;
  BinaryRef GetBinary() const;
  ErrorRecordRef GetError() const;
  bool GetBool() const;
  // TInterface: the held object (counted); TEmpty: null.
  ObjectRef ToObject() const;

  // Conversions: a new value; the Variant is unchanged. An undefined or
  // failed conversion throws the conversion error.
  bool ToBool() const;
  // 32-bit integers inline: handlers read their arguments this way, and
  // their fast path falls through (the conversion is the branch taken).
  int32_t ToLong() const {
    if (tag_ == TLong || tag_ == TULong) [[likely]] return value_.l;
    return static_cast<int32_t>(Low32(TLong));
  }
  uint32_t ToULong() const;
  double ToDouble() const;
  double ToDate() const;
  int64_t ToLong64() const;
  uint64_t ToULong64() const;
  String ToString() const;
  std::string ToIdentifier() const;
  ObjectRef ToInterface() const;
  BinaryRef ToBinary() const;
  // A Variant of `tag`: a copy for the same tag or TVariant; TEmpty only
  // from an empty-convertible value; TError and unknown tags throw.
  Variant ConvertTo(uint32_t tag) const;

  // TEmpty, texts of length 0, buffers of size 0, an interface whose link
  // resolves to no object.
  bool CheckEmptyConvertible() const;
  // TEmpty and texts or buffers of length 0 (never a TInterface).
  bool IsEmpty() const noexcept;

  static const char* TypeName(uint32_t tag) noexcept;

  // The record of a message whose variable parts follow the records in one
  // block: texts, bytes and error data at `dataCursor` (announced by their
  // length in the record), object ids at `idCursor`; each cursor advances
  // by what was written. Every word not named is zero. The caller sizes the
  // block with PackedDataSize.
  static void ToPackedValueRecord(VariantValueRecord& record, const Variant& value,
                                  uint8_t*& dataCursor, uint8_t*& idCursor);
  // The name the message writers of the object protocol call it by.
  static void ToValueRecord(VariantValueRecord& record, const Variant& value,
                            uint8_t*& dataCursor, uint8_t*& idCursor) {
    ToPackedValueRecord(record, value, dataCursor, idCursor);
  }
  // The bytes ToPackedValueRecord writes at the data cursor and at the id
  // cursor.
  static size_t PackedDataSize(const Variant& value);
  static size_t PackedIdSize(const Variant& value) noexcept {
    return value.tag_ == TInterface ? 8 : 0;
  }
  // The record of a scalar (kinds 0, 1, 2, 4, 7, 14, 15); kind 8 for every
  // other tag. The whole record is written.
  static VariantValueRecord ScalarValueRecord(const Variant& value) noexcept;

  // The two errors, built through a message formatter and thrown.
  [[noreturn]] static void ThrowConversionError(const Variant& value, uint32_t target);
  [[noreturn]] static void ThrowTypeCheckError(const Variant& value, uint32_t expected);

  // Comparisons (core/variant_compare.cpp). The direct steps compare two
  // values of one comparison class; CoerceForCompare brings two copies of
  // different classes to a common type (false when it cannot).
  friend bool operator==(const Variant& a, const Variant& b);
  friend bool operator<(const Variant& a, const Variant& b);
  static bool EqualDirect(const Variant& a, const Variant& b);
  static bool LessDirect(const Variant& a, const Variant& b);
  static bool CoerceForCompare(Variant& x, Variant& y);

  // The held holder of a TInterface, null for other tags; for the object
  // model's side of the seam.
  const InterfaceHolder* Holder() const noexcept {
    return tag_ == TInterface ? value_.i : nullptr;
  }

 private:
  union Value {
    double d;
    int32_t l;
    uint32_t ul;
    int64_t ll;
    uint64_t ull;
    uint8_t b;
    String* s;
    InterfaceHolder* i;
    BinaryBuffer* bin;
    std::string* id;
    ErrorRecord* e;
  };

  // Zeroes all 8 bytes so no stale word ever reaches a record or the wire.
  Value& SetScalar(uint32_t tag) noexcept {
    value_.ull = 0;
    tag_ = tag;
    return value_;
  }
  static constexpr uint32_t kPayloadTags =
      1u << TString | 1u << TIdentifier | 1u << TInterface | 1u << TBinary | 1u << TError;
  // One test of a mask: every copy, assignment and clear asks it.
  static bool HasPayload(uint32_t tag) noexcept {
    return tag < 32 && ((kPayloadTags >> tag) & 1) != 0;
  }
  // The tag's bit, 0 for a tag beyond the mask (which has no payload).
  static uint32_t TagBit(uint32_t tag) noexcept { return tag < 32 ? 1u << tag : 0; }
  // The bytes of `other`, payload not deepened: for ConstructCopies only.
  struct RawCopy {};
  Variant(RawCopy, const Variant& other) noexcept : value_(other.value_), tag_(other.tag_) {}
  // ConstructCopies' second pass, over copies whose payloads are still
  // `from`'s.
  static void DeepenCopies(Variant* to, const Variant* from, uint32_t count);
  void ClearPayload() noexcept;
  Variant& AssignPayload(const Variant& other);
  // Deepens the payload of `other` into this Variant, whose value bytes may
  // still be other's; leaves TEmpty when it throws.
  void CopyPayload(const Variant& other, RefObject* owner, bool useOwner);
  // Integer order of two numeric values, neither a TDouble: < 0, 0, > 0.
  static int CompareIntegers(const Variant& a, const Variant& b) noexcept;
  // The value-convertible path of a TInterface.
  Variant ValueOf(uint32_t tag) const;
  // A text or identifier parsed as `tag`, or an interface's value as `tag`:
  // the numeric conversions' way from the values that hold no number.
  Variant IndirectValue(uint32_t tag) const;
  uint32_t Low32(uint32_t target) const;
  void ToStringInto(String& out) const;

  Value value_;
  uint32_t tag_;

  friend class VariantLayoutCheck;
};

class VariantLayoutCheck {
  static_assert(sizeof(Variant) == 12, "a Variant is 8 bytes of value and a 32-bit tag");
  static_assert(offsetof(Variant, value_) == 0);
  static_assert(offsetof(Variant, tag_) == 8);
};

bool operator==(const Variant& a, const Variant& b);
bool operator<(const Variant& a, const Variant& b);

// The 8-byte descriptor of fast-invoke messages: bytes 0-1 the code
// (little-endian), 2 the second flag, 3 the first, 4 the third, 5-7 zero.
void TypeDescriptor(uint8_t out[8], uint16_t code, uint8_t first, uint8_t second,
                    uint8_t third) noexcept;

}  // namespace Processor
