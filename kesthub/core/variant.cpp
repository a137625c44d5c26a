/*
 * Builds, copies, destroys and converts the tagged values of the framework, and writes them out as
 * fixed-size records. The tag decides which member of the value union may be read, so nearly
 * everything here is a switch on it. Texts, identifiers and interface holders belong to one value,
 * while buffers and error records are shared by counting, and a payload is released exactly once
 * when its value is cleared. Numeric conversions read scalars directly and send texts and
 * interfaces through an intermediate value of the wanted tag. What cannot be converted ends in one
 * of two formatted errors. For packed output the caller sizes the block first, then writes records
 * while two cursors advance.
 */
#include "core/variant.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/formatter.h"
#include "core/message_table.h"
#include "core/variant_payload_pool.h"
#include "core/variant_text.h"

namespace Processor {
namespace {

VariantPayloadPool& Pool() noexcept { return VariantPayloadPool::Instance(); }

// The largest buffer whose base64 text a String can hold.
constexpr uint32_t kMaxBase64Bytes = INT32_MAX / 4 * 3;

// The low 32 bits of a count of seconds, as a signed number, in
// milliseconds: dates and integers convert as whole seconds.
double SecondsToDate(uint64_t bits) noexcept {
  // The narrowing to 32 bits comes before the sign is applied, so the upper word has no effect.
  // Bits 0xFFFFFFFF give -1 and so -1000.0, whether they came from a TLong or a TULong; a TLong64
  // of 5000000000 keeps only 705032704 seconds.
  return static_cast<double>(static_cast<int32_t>(static_cast<uint32_t>(bits))) * 1000.0;
}

uint64_t DateToSecondsBits(double milliseconds) noexcept {
  return TruncateToBits(milliseconds / 1000.0);
}

String Widen(const std::string& text) {
  // Byte by byte, up to the first NUL.
  size_t length = std::strlen(text.c_str());
  return String::FromNarrow(text.data(), static_cast<int32_t>(length));
}

// Keeps the low byte of each UTF-16 unit and stops at the first NUL, so the result is lossy above
// U+00FF: U+0141 becomes the byte 0x41. A bogus ICU string is treated as empty.
std::string Narrow(const icu::UnicodeString& text) {
  std::string narrow;
  int32_t length = text.isBogus() ? 0 : text.length();
  narrow.reserve(static_cast<size_t>(length));
  for (int32_t i = 0; i < length; ++i) {
    char16_t unit = text[i];
    if (unit == 0) break;
    narrow.push_back(static_cast<char>(unit & 0xff));
  }
  return narrow;
}

const char16_t* MessageOrDefault(uint32_t number, const char16_t* fallback) {
  const char16_t* text = MessageText(number);
  // An entry that exists but is empty also falls back, so an error message never loses its
  // pattern.
  return (text == nullptr || text[0] == 0) ? fallback : text;
}

// The argument count is fixed at 3, so `arguments` must point to at least three Variants. Without
// a formatter the error is still thrown, with its code and line tags but an empty text.
[[noreturn]] void ThrowFormatted(uint64_t lineTag, uint32_t code, const char16_t* pattern,
                                 const Variant* arguments) {
  String text;
  if (std::unique_ptr<MessageFormatter> formatter = CreateMessageFormatter()) {
    formatter->Format(text, String(pattern), arguments, 3);
  }
  throw Variant::Error(MakeErrorWithText(LineTagA(lineTag), LineTagB(lineTag), code, text));
}

}  // namespace

Variant::Variant(const icu::UnicodeString& text) {
  String* payload = Pool().TakeString(text);
  SetScalar(TString).s = payload;
}

Variant::Variant(const char16_t* text) {
  String* payload = Pool().TakeString();
  // A length of -1 tells ICU that the text ends at its NUL.
  if (text != nullptr) payload->setTo(text, -1);
  SetScalar(TString).s = payload;
}

Variant::Variant(const std::string& text) {
  std::string* payload = Pool().TakeNarrow(text);
  SetScalar(TIdentifier).id = payload;
}

Variant::Variant(const ErrorRecordRef& record) noexcept {
  // The reference is counted before the pointer is stored, because ClearPayload later releases one
  // for this Variant.
  AddErrorRecordRef(record.get());
  SetScalar(TError).e = record.get();
}

Variant::Variant(BinaryRef buffer) noexcept {
  // A missing buffer becomes TEmpty, so a TBinary holds a real buffer and the other methods can
  // use `value_.bin` without a null test.
  if (!buffer) {
    SetScalar(TEmpty);
    return;
  }
  // Detach hands the caller's reference over, so the count stays as it is and ClearPayload gives
  // the reference back.
  SetScalar(TBinary).bin = buffer.Detach();
}

Variant Variant::FromNarrowText(const char* text) {
  return Variant(static_cast<const icu::UnicodeString&>(String(text)));
}

Variant Variant::FromInterfaceHolder(InterfaceHolder* holder) noexcept {
  Variant v;
  if (holder != nullptr) v.SetScalar(TInterface).i = holder;
  return v;
}

Variant Variant::WithTag(uint32_t tag) {
  Variant v;
  // SetScalar zeroes the value, so a TError made here has a null record. For other tags the error
  // is raised with the still empty `v`: asking for TLong reports TLong as expected and TEmpty as
  // found.
  if (tag == TEmpty || tag == TVariant || tag == TError) {
    v.SetScalar(tag);
    return v;
  }
  ThrowTypeCheckError(v, tag);
}

// Copies first and swaps afterwards, so when the copy throws this Variant still has its old value.
Variant& Variant::AssignPayload(const Variant& other) {
  if (this == &other) return *this;
  Variant copy(other);
  Swap(copy);
  return *this;  // the old value leaves with `copy`
}

// On entry each `to[i]` has the same payload pointer as `from[i]` and owns nothing; the loop
// replaces these one by one with payloads of its own. If i = 1 of 4 fails, to[0] owns a copy,
// to[1] is already TEmpty, and to[2] and to[3] must be emptied before the destructors run, or they
// would release payloads still owned by `from`.
void Variant::DeepenCopies(Variant* to, const Variant* from, uint32_t count) {
  uint32_t i = 0;
  try {
    for (; i < count; i++) {
      if (HasPayload(to[i].tag_)) to[i].CopyPayload(from[i], nullptr, false);
    }
  } catch (...) {
    // The failed one is left TEmpty; those after it still hold `from`'s
    // payloads, which are not theirs to release.
    for (uint32_t k = i + 1; k < count; k++) to[k].SetScalar(TEmpty);
    for (uint32_t k = 0; k < count; k++) to[k].~Variant();
    throw;
  }
}

Variant Variant::CopyWithOwner(const Variant& source, RefObject* owner) {
  Variant v;
  v.value_ = source.value_;
  v.tag_ = source.tag_;
  // Passing true makes `owner` count even when it is null; the ordinary copy passes false and
  // keeps the source holder's owner.
  if (HasPayload(v.tag_)) v.CopyPayload(source, owner, true);
  return v;
}

// `other` must be a different Variant, since this one is emptied before the payload is read.
// Emptying it first matters when a copy step throws: the value bytes may still be those of
// `other`, and a destructor running on them would release a payload this Variant does not own.
void Variant::CopyPayload(const Variant& other, RefObject* owner, bool useOwner) {
  uint32_t tag = other.tag_;
  SetScalar(TEmpty);  // nothing is owned until the copy is made
  Value value{};
  switch (tag) {
    case TString:
      value.s = Pool().TakeString(*other.value_.s);
      break;
    case TIdentifier:
      value.id = Pool().TakeNarrow(*other.value_.id);
      break;
    case TInterface: {
      const VariantInterfaceOps& ops = InterfaceOps();
      value.i = ops.CloneHolder(other.value_.i, useOwner ? owner : ops.HolderOwner(other.value_.i));
      break;
    }
    case TBinary:
      // Buffers are shared, not duplicated: both Variants see the same bytes, and each holds one
      // reference.
      other.value_.bin->AddRef();
      value.bin = other.value_.bin;
      break;
    case TError:
      AddErrorRecordRef(other.value_.e);
      value.e = other.value_.e;
      break;
    default:
      value = other.value_;
      break;
  }
  // Value and tag are set together, after the last step that can throw.
  value_ = value;
  tag_ = tag;
}

// Releases the payload but leaves the tag and the pointer in place. Clear sets TEmpty right
// afterwards; calling this alone would let the destructor release the same payload again.
void Variant::ClearPayload() noexcept {
  switch (tag_) {
    case TString:
      Pool().GiveString(value_.s);
      break;
    case TIdentifier:
      Pool().GiveNarrow(value_.id);
      break;
    case TInterface:
      // A holder exists only once the object model has installed its table.
      InterfaceOps().ReleaseHolder(value_.i);
      break;
    case TBinary:
      value_.bin->Release();
      break;
    case TError:
      ReleaseErrorRecord(value_.e);
      break;
    default:
      break;
  }
}

// ---- checked accessors ----

void Variant::CheckType(uint32_t tag) const {
  if (tag_ != tag) ThrowTypeCheckError(*this, tag);
}

double Variant::GetDate() const {
  CheckType(TDate);
  return value_.d;
}

String Variant::GetString() const { return StringRef(); }

// The reference points into this Variant's own payload, so it is valid only until the Variant is
// assigned, cleared or destroyed.
const String& Variant::StringRef() const {
  CheckType(TString);
  return *value_.s;
}

std::string Variant::GetIdentifier() const { return IdentifierRef(); }

const std::string& Variant::IdentifierRef() const {
  CheckType(TIdentifier);
  return *value_.id;
}

BinaryRef Variant::GetBinary() const {
  CheckType(TBinary);
  return BinaryRef::Share(value_.bin);
}

ErrorRecordRef Variant::GetError() const {
  CheckType(TError);
  return ErrorRecordRef::Share(value_.e);
}

bool Variant::GetBool() const {
  CheckType(TBool);
  return value_.b != 0;
}

// Stricter than ToInterface: only TEmpty stands for null here, and a numeric zero throws the
// type-check error.
ObjectRef Variant::ToObject() const {
  if (tag_ == TEmpty) return ObjectRef();
  CheckType(TInterface);
  return ObjectRef::Adopt(InterfaceOps().ResolveObject(value_.i));
}

// Reads the holder without testing the tag, so callers must have established TInterface first.
Variant Variant::ValueOf(uint32_t tag) const {
  Variant result;
  if (!InterfaceOps().ConvertValue(value_.i, tag, result)) ThrowConversionError(*this, tag);
  // Confirms that the object model delivered the requested tag. Callers read the matching union
  // member directly, and another tag would make them misread the bytes.
  result.CheckType(tag);
  return result;
}

Variant Variant::IndirectValue(uint32_t tag) const {
  switch (tag_) {
    case TString:
      return ParseTextAs(*value_.s, tag);
    case TIdentifier:
      return ParseTextAs(Widen(*value_.id), tag);
    case TInterface:
      return ValueOf(tag);
    default:
      // Scalars handle themselves in the calling conversions, so what arrives here is a tag with
      // no route to the target.
      ThrowConversionError(*this, tag);
  }
}

// ---- conversions ----

bool Variant::ToBool() const {
  switch (tag_) {
    case TDate:
      // A date is true whatever its value, including 0, the epoch itself.
      return true;
    case TDouble:
      // Both comparisons fail for NaN, so NaN is false, as is a tiny value such as 1e-17.
      return value_.d > kVariantEpsilon || value_.d < -kVariantEpsilon;
    case TLong:
    case TULong:
      return value_.ul != 0;
    case TLong64:
    case TULong64:
      return value_.ull != 0;
    case TString:
      return ParseBoolText(*value_.s);
    case TIdentifier:
      return ParseBoolText(Widen(*value_.id));
    case TInterface:
      // True when the holder resolves to an object; the temporary reference is dropped at once.
      return static_cast<bool>(ToObject());
    case TBool:
      return value_.b != 0;
    case TEmpty:
      return false;
    default:
      ThrowConversionError(*this, TBool);
  }
}

uint32_t Variant::ToULong() const { return Low32(TULong); }

// Shared by ToLong and ToULong, which differ only in how they read the 32 bits. `target` picks the
// parsing type for texts and interfaces and the type named in the error. A TLong64 loses its upper
// word: 0x100000005 gives 5.
uint32_t Variant::Low32(uint32_t target) const {
  switch (tag_) {
    case TDate:
      return static_cast<uint32_t>(DateToSecondsBits(value_.d));
    case TDouble:
      return static_cast<uint32_t>(TruncateToBits(value_.d));
    case TLong:
    case TULong:
      return value_.ul;
    case TLong64:
    case TULong64:
      return static_cast<uint32_t>(value_.ull);
    case TString:
    case TIdentifier:
    case TInterface:
      // The result has tag TLong or TULong, and both share the same four bytes, so `ul` is right
      // for either.
      return IndirectValue(target).value_.ul;
    case TBool:
      return value_.b;
    default:
      ThrowConversionError(*this, target);
  }
}

double Variant::ToDouble() const {
  switch (tag_) {
    case TDate:
    case TDouble:
      // A date is returned in milliseconds, unlike the integer conversions, which go through
      // seconds: the date 5000.0 gives 5000.0 here.
      return value_.d;
    case TLong:
      return value_.l;
    case TULong:
      return value_.ul;
    case TLong64:
      // Magnitudes above 2^53 may be rounded, since a double cannot hold all of them exactly.
      return static_cast<double>(value_.ll);
    case TULong64:
      return static_cast<double>(value_.ull);
    case TString:
    case TIdentifier:
    case TInterface:
      return IndirectValue(TDouble).value_.d;
    case TBool:
      return value_.b;
    default:
      ThrowConversionError(*this, TDouble);
  }
}

double Variant::ToDate() const {
  switch (tag_) {
    case TDate:
    case TDouble:
      // A double counts as milliseconds already, while the integers below count as seconds:
      // TDouble 5.0 gives 5.0, TLong 5 gives 5000.0.
      return value_.d;
    case TLong:
    case TULong:
    case TLong64:
    case TULong64:
      // Reading all 64 bits is fine for the 32-bit tags too, as SecondsToDate uses only the low
      // word.
      return SecondsToDate(value_.ull);
    case TString:
      return ParseDateText(*value_.s);
    case TIdentifier:
      return ParseDateText(Widen(*value_.id));
    case TInterface:
      return ValueOf(TDate).value_.d;
    default:
      ThrowConversionError(*this, TDate);
  }
}

int64_t Variant::ToLong64() const {
  switch (tag_) {
    case TDate:
      // Whole seconds, sign-extended from 32 bits.
      return static_cast<int32_t>(static_cast<uint32_t>(DateToSecondsBits(value_.d)));
    case TDouble:
      return static_cast<int64_t>(TruncateToBits(value_.d));
    case TLong:
      return value_.l;
    case TULong:
      // Widened without a sign: the bits 0xFFFFFFFF give 4294967295 here but -1 as a TLong.
      return value_.ul;
    case TLong64:
    case TULong64:
      return value_.ll;
    case TString:
    case TIdentifier:
    case TInterface:
      return IndirectValue(TLong64).value_.ll;
    case TBool:
      return value_.b;
    default:
      ThrowConversionError(*this, TLong64);
  }
}

// Texts and interfaces are converted straight to TULong64, so that the parser is asked for the
// unsigned type. The rest pass through ToLong64 and keep their bits: a TLong of -1 becomes
// 18446744073709551615, and a TULong64 comes back unchanged.
uint64_t Variant::ToULong64() const {
  switch (tag_) {
    case TString:
    case TIdentifier:
    case TInterface:
      return IndirectValue(TULong64).value_.ull;
    case TDate:
    case TDouble:
    case TLong:
    case TULong:
    case TLong64:
    case TULong64:
    case TBool:
      return static_cast<uint64_t>(ToLong64());
    default:
      ThrowConversionError(*this, TULong64);
  }
}

String Variant::ToString() const {
  String text;
  ToStringInto(text);
  return text;
}

void Variant::ToStringInto(String& out) const {
  switch (tag_) {
    case TDate:
    case TDouble:
    case TLong:
    case TULong:
    case TBool:
      FormatScalarTextInto(out, *this, false);
      return;
    case TLong64:
    case TULong64:
      FormatScalarTextInto(out, *this, true);
      return;
    case TString:
      out = *value_.s;
      return;
    case TIdentifier:
      out = Widen(*value_.id);
      return;
    case TInterface:
      // The temporary from ValueOf lives until the end of this statement, long enough for the text
      // to be copied out of it.
      out = ValueOf(TString).StringRef();
      return;
    case TBinary: {
      uint32_t size = value_.bin->Size();
      // The text's length must fit a String's 32-bit signed length.
      if (size > kMaxBase64Bytes) ThrowConversionError(*this, TString);
      int32_t capacity = static_cast<int32_t>(Base64EncodedLength(size));
      // Asks for at least one unit, so an empty buffer still gets writable storage. ICU requires a
      // releaseBuffer after a successful getBuffer before the string is used again.
      char16_t* buffer = out.getBuffer(capacity > 0 ? capacity : 1);
      if (buffer == nullptr) ThrowNullReference();
      char16_t* end = Base64Encode(value_.bin->Data(), size, buffer);
      // The length comes from where the encoder stopped, not from the capacity, which may be
      // larger.
      out.releaseBuffer(static_cast<int32_t>(end - buffer));
      return;
    }
    case TEmpty:
      out.remove();
      return;
    default:
      ThrowConversionError(*this, TString);
  }
}

std::string Variant::ToIdentifier() const {
  switch (tag_) {
    case TIdentifier:
      // A plain copy keeps embedded NUL bytes, whereas a TString passing through Narrow ends at
      // the first one.
      return *value_.id;
    case TString:
      return Narrow(*value_.s);
    case TInterface:
      return ValueOf(TIdentifier).IdentifierRef();
    case TBinary:
    case TVariant:
    case TError:
      ThrowConversionError(*this, TIdentifier);
    case TEmpty:
      return std::string();
    default:
      // Dates, numbers and booleans take their ordinary text form and are then narrowed.
      return Narrow(ToString());
  }
}

ObjectRef Variant::ToInterface() const {
  switch (tag_) {
    case TDouble:
      // Only a number that counts as zero stands for a null interface; other numbers, and NaN,
      // leave the switch and throw.
      if (std::fabs(value_.d) < kVariantEpsilon) return ObjectRef();
      break;
    case TLong:
    case TULong:
      if (value_.ul == 0) return ObjectRef();
      break;
    case TLong64:
    case TULong64:
      if (value_.ull == 0) return ObjectRef();
      break;
    case TInterface:
      return ObjectRef::Adopt(InterfaceOps().ResolveObject(value_.i));
    case TEmpty:
      return ObjectRef();
    default:
      break;
  }
  ThrowConversionError(*this, TInterface);
}

BinaryRef Variant::ToBinary() const {
  switch (tag_) {
    case TBinary:
      return BinaryRef::Share(value_.bin);
    case TIdentifier:
      // An identifier's bytes are taken as they are, while a TString is read as base64.
      return BinaryBuffer::Copy(value_.id->data(), static_cast<uint32_t>(value_.id->size()));
    case TEmpty:
      return BinaryBuffer::Create(0);
    case TString: {
      const String& text = *value_.s;
      size_t length = static_cast<size_t>(text.length());
      // Four base64 characters give at most three bytes, so this is an upper bound. "QUJDRA==" has
      // 8 characters and reserves 6 bytes; decoding writes 4, and Shrink cuts the buffer to that.
      BinaryRef buffer = BinaryBuffer::Create(static_cast<uint32_t>(length / 4 * 3));
      size_t written = 0;
      if (!Base64Decode(text.getBuffer(), length, buffer->Data(), buffer->Size(), &written)) {
        ThrowConversionError(*this, TBinary);
      }
      buffer->Shrink(static_cast<uint32_t>(written));
      return buffer;
    }
    default:
      ThrowConversionError(*this, TBinary);
  }
}

bool Variant::CheckEmptyConvertible() const {
  switch (tag_) {
    case TEmpty:
      return true;
    case TString:
      return value_.s->length() == 0;
    case TIdentifier:
      return value_.id->empty();
    case TBinary:
      return value_.bin->Size() == 0;
    case TInterface:
      // Asks the object model whether the link still leads to an object, which is where this test
      // differs from IsEmpty. Scalars are not convertible to TEmpty, even when zero.
      return !ToObject();
    default:
      return false;
  }
}

bool Variant::IsEmpty() const noexcept {
  switch (tag_) {
    case TEmpty:
      return true;
    case TString:
      return value_.s->length() == 0;
    case TIdentifier:
      return value_.id->empty();
    case TBinary:
      return value_.bin->Size() == 0;
    default:
      return false;
  }
}

Variant Variant::ConvertTo(uint32_t tag) const {
  // Testing for the same tag first is what lets a TError convert to TError; the switch has no case
  // for it.
  if (tag == tag_ || tag == TVariant) return *this;
  Variant v;
  switch (tag) {
    case TDate:
      // The tag is set by hand because the constructor taking a double would make a TDouble.
      v.SetScalar(TDate).d = ToDate();
      return v;
    case TDouble:
      return Variant(ToDouble());
    case TLong:
      return Variant(ToLong());
    case TULong:
      return Variant(ToULong());
    case TLong64:
      return Variant(ToLong64());
    case TULong64:
      return Variant(ToULong64());
    case TBool:
      return Variant(ToBool());
    case TString: {
      // Formats straight into a pooled String, whose buffer is reused.
      String* text = Pool().TakeString();
      try {
        ToStringInto(*text);
      } catch (...) {
        // No Variant owns the text yet, so it must go back to the pool here or it would be lost.
        Pool().GiveString(text);
        throw;
      }
      v.SetScalar(TString).s = text;
      return v;
    }
    case TIdentifier:
      return Variant(ToIdentifier());
    case TInterface:
      // No tag but TInterface itself (copied above) yields an object here.
      ToInterface();
      // ToInterface was called only for its check: a TLong of 0 passes and yields TEmpty, a TLong
      // of 7 has already thrown.
      return v;
    case TBinary:
      return Variant(ToBinary());
    case TEmpty:
      if (CheckEmptyConvertible()) return v;
      break;
    default:
      break;
  }
  ThrowConversionError(*this, tag);
}

// The names are indexed by tag, so their order must follow VariantTag. A tag out of range gives an
// empty name, which keeps the error functions usable for unknown tags.
const char* Variant::TypeName(uint32_t tag) noexcept {
  static constexpr const char* kNames[kVariantTagCount] = {
      "TDate",      "TDouble",     "TLong", "TULong",   "TString", "TLong64", "TULong64",
      "TInterface", "TBinary", "TIdentifier", "TBool", "TVariant", "TError",  "TEmpty"};
  return tag < kVariantTagCount ? kNames[tag] : "";
}

// ---- errors ----

void Variant::ThrowConversionError(const Variant& value, uint32_t target) {
  // The order matches the placeholders: source type, value, target type. The type-check error
  // below uses another order, with the expected type first and the value last.
  const Variant arguments[3] = {Variant(std::string(TypeName(value.tag_))), value,
                                Variant(std::string(TypeName(target)))};
  ThrowFormatted(kVariantConversionLineTag, kErrorVariantConversion,
                 MessageOrDefault(kMessageVariantConversion,
                                  u"Failed to convert from {0}(\"{1}\") to {2}."),
                 arguments);
}

void Variant::ThrowTypeCheckError(const Variant& value, uint32_t expected) {
  const Variant arguments[3] = {Variant(std::string(TypeName(expected))),
                                Variant(std::string(TypeName(value.tag_))), value};
  ThrowFormatted(kVariantTypeCheckLineTag, kErrorVariantTypeCheck,
                 MessageOrDefault(kMessageVariantTypeCheck,
                                  u"Failed to get value of type {0} from variant value {1}(\"{2}\")."),
                 arguments);
}

// ---- boundary helpers ----

VariantValueRecord Variant::ScalarValueRecord(const Variant& value) noexcept {
  VariantValueRecord record;
  // Clears the padding and the unused part of the value as well, so no leftover stack bytes travel
  // with the record.
  std::memset(&record, 0, sizeof record);
  switch (value.tag_) {
    case TDate:
      record.kind = KestrumValueDate;
      record.value.asDouble = value.value_.d;
      break;
    case TDouble:
      record.kind = KestrumValueDouble;
      record.value.asDouble = value.value_.d;
      break;
    case TLong:
      record.kind = KestrumValueLong;
      record.value.asLong = value.value_.l;
      break;
    case TULong:
      record.kind = KestrumValueULong;
      record.value.asULong = value.value_.ul;
      break;
    case TLong64:
      record.kind = KestrumValueLong64;
      record.value.asLong64 = value.value_.ll;
      break;
    case TULong64:
      record.kind = KestrumValueULong64;
      record.value.asULong64 = value.value_.ull;
      break;
    case TBool:
      record.kind = KestrumValueBool;
      record.value.asBool = value.value_.b != 0 ? 1 : 0;
      break;
    default:
      // Payload tags land here too; ToPackedValueRecord then replaces the kind for those it can
      // write.
      record.kind = KestrumValueEmpty;
      break;
  }
  return record;
}

// Must agree byte for byte with how far ToPackedValueRecord moves the data cursor, or the caller's
// block has the wrong size. A new payload case has to be added to both.
size_t Variant::PackedDataSize(const Variant& value) {
  switch (value.tag_) {
    case TString:
      return sizeof(char16_t) * static_cast<size_t>(value.value_.s->length());
    case TIdentifier:
      return value.value_.id->size();
    case TBinary:
      return value.value_.bin->Size();
    case TError:
      // The record is serialized here just for its size and again when it is written, so both runs
      // must give the same length.
      return ErrorRecord::Serialize(value.value_.e).size();
    default:
      return 0;
  }
}

void Variant::ToPackedValueRecord(VariantValueRecord& record, const Variant& value,
                                  uint8_t*& dataCursor, uint8_t*& idCursor) {
  record = ScalarValueRecord(value);  // every word zero but those written below
  switch (value.tag_) {
    case TString: {
      const String& text = *value.value_.s;
      uint32_t length = static_cast<uint32_t>(text.length());
      record.kind = KestrumValueWideText;
      // The record holds the length in UTF-16 units, but the cursor moves in bytes: "abc" stores 3
      // and advances by 6. The other data kinds store bytes.
      record.value.asULong = length;
      // Copied with memcpy because the cursor may be at an odd address, for example after a 3-byte
      // identifier.
      if (length != 0) std::memcpy(dataCursor, text.getBuffer(), sizeof(char16_t) * length);
      dataCursor += sizeof(char16_t) * length;
      break;
    }
    case TIdentifier: {
      const std::string& text = *value.value_.id;
      record.kind = KestrumValueIdentifier;
      record.value.asULong = static_cast<uint32_t>(text.size());
      if (!text.empty()) std::memcpy(dataCursor, text.data(), text.size());
      dataCursor += text.size();
      break;
    }
    case TBinary: {
      const BinaryBuffer& buffer = *value.value_.bin;
      record.kind = KestrumValueBinary;
      record.value.asULong = buffer.Size();
      if (buffer.Size() != 0) std::memcpy(dataCursor, buffer.Data(), buffer.Size());
      dataCursor += buffer.Size();
      break;
    }
    case TError: {
      std::vector<uint8_t> bytes = ErrorRecord::Serialize(value.value_.e);
      record.kind = KestrumValueErrorData;
      record.value.asULong = static_cast<uint32_t>(bytes.size());
      if (!bytes.empty()) std::memcpy(dataCursor, bytes.data(), bytes.size());
      dataCursor += bytes.size();
      break;
    }
    case TInterface:
      record.kind = KestrumValueObjectId;
      InterfaceOps().RegisterObjectTableId(value.value_.i, idCursor);
      // The 8 bytes match PackedIdSize; the data cursor stays where it is, since an interface adds
      // nothing there.
      idCursor += 8;
      break;
    default:
      break;
  }
}

// The second flag is stored before the first: code 0x1234 with flags 1, 2, 3 gives the bytes 34 12
// 02 01 03 00 00 00.
void TypeDescriptor(uint8_t out[8], uint16_t code, uint8_t first, uint8_t second,
                    uint8_t third) noexcept {
  out[0] = static_cast<uint8_t>(code);
  out[1] = static_cast<uint8_t>(code >> 8);
  out[2] = second;
  out[3] = first;
  out[4] = third;
  out[5] = out[6] = out[7] = 0;
}

}  // namespace Processor
