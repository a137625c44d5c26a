/*
 * Converts constants between Variants and bytecode units. Reading starts with the header unit:
 * ByForm picks a constant class from its top five bits, that class's Decode or Check takes the
 * payload after it, and ConstantToVariant turns a decoded constant into a Variant. Writing goes
 * through EncodeVariantConstant, which picks an encoder by tag, or straight to an encoder; each
 * appends a header and its payload to the caller's vector. The two sides must agree on the bit
 * layout, so a change to an encoder needs the matching change in the constant class.
 */
#include "core/bytecode_constant.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>

#include "core/formatter.h"
#include "core/message_table.h"
#include "core/rover_error_factory.h"
#include "siblings/locfmt/locfmt.h"

namespace Kestrum {
namespace {

using Processor::Variant;

constexpr int32_t kRoverErrorLevel = 4;
constexpr uint64_t kFormLineTag = 0x40bdc12defb9d0b9ull;
// In the order in which BytecodeConstant declares its accessors, GetInteger first, so that the tag
// in a raised error tells which accessor was called on the wrong kind.
constexpr uint64_t kAccessorLineTags[6] = {0x40bdc12defb9d1bfull, 0x40bdc12defb9d1c4ull,
                                           0x40bdc12defb9d1c9ull, 0x40bdc12defb9d1ceull,
                                           0x40bdc12defb9d1d3ull, 0x40bdc12defb9d1d8ull};
constexpr uint64_t kTruncatedLineTag = 0xc4d6a8585097dc92ull;
constexpr uint64_t kNoVariantKindLineTag = 0x57795d73d9024470ull;
constexpr uint64_t kNoVariantTextKindLineTag = 0x57795d73d9024494ull;
// 2^60, the scale of a double's fraction field.
const double kTwo60 = std::ldexp(1.0, 60);

// A missing or empty table entry gives the fallback, so an error has wording even when the table
// holds none for it.
const char16_t* Message(uint32_t number, const char16_t* fallback) {
  const char16_t* text = MessageText(number);
  return (text == nullptr || text[0] == 0) ? fallback : text;
}

// Functions such as ByForm end in a call to this without returning a value, so it must never
// return; the throw after Raise ensures that.
[[noreturn]] void RaiseInternal(uint64_t lineTag, uint32_t code) {
  PathRoverErrorFactory::Instance().Raise(
      kRoverErrorLevel, lineTag, code,
      Message(kMessageBytecodeInternal,
              u"Internal PathRover error. Unable to create bytecode from PathRover path. "
              u"Check the path on errors."),
      nullptr, nullptr);
  throw RoverError(MakeError(lineTag, code));  // Raise returns only for code 0
}

[[noreturn]] void RaiseTruncated() {
  PathRoverErrorFactory::Instance().Raise(
      kRoverErrorLevel, kTruncatedLineTag, kErrorBytecodeTruncated,
      Message(kMessageBytecodeCorrupted,
              u"Error on executing bytecode. Probably the bytecode is corrupted."),
      nullptr, nullptr);
  throw RoverError(MakeError(kTruncatedLineTag, kErrorBytecodeTruncated));
}

// PayloadValue and PayloadUnit undo each other for 15-bit values: 4 is written as 0x1004 and
// 0x7FFF as 0x8FFF. PayloadUnit drops higher bits, so callers pass shifted values without masking
// them first.
uint32_t PayloadValue(uint16_t unit) { return static_cast<uint16_t>(unit - kPayloadOffset) & 0x7FFFu; }
uint16_t PayloadUnit(uint32_t value) { return static_cast<uint16_t>((value & 0x7FFFu) + kPayloadOffset); }

// Five forms: 0 to 4 payload units above the header's 10 bits.
class IntegerConstant : public BytecodeConstant {
 public:
  IntegerConstant(uint16_t header, uint32_t payloadUnits)
      : BytecodeConstant(kInteger, header), payloadUnits_(payloadUnits) {}
  int64_t GetInteger() const override { return value_; }
  uint32_t Decode(const uint16_t* units, size_t available) override {
    if (available < payloadUnits_) RaiseTruncated();
    uint64_t high = 0;
    // The lowest 15 bits come first. 5000 is written as 0x1388 0x1004: the header's low bits give
    // 904, the payload unit gives 4, and 904 + 4 * 1024 is 5000.
    for (uint32_t i = 0; i < payloadUnits_; ++i) high |= uint64_t{PayloadValue(units[i])} << (15 * i);
    uint64_t magnitude = LowBits() | (high << 10);  // kept to 64 bits
    // No writer makes a negative number beyond -2^63; negating one would
    // answer a positive number.
    if (Flag() && magnitude > (uint64_t{1} << 63)) RaiseTruncated();
    // Negating in unsigned arithmetic lets a flagged 2^63 become the smallest int64_t without
    // signed overflow. An unflagged magnitude of 2^63 or more also turns negative here;
    // ConstantToVariant tells it apart by the clear flag.
    value_ = static_cast<int64_t>(Flag() ? 0 - magnitude : magnitude);
    return payloadUnits_;
  }
  // Decoding an integer allocates nothing and can refuse an oversized negative, so the check is
  // the whole decode.
  uint32_t Check(const uint16_t* units, size_t available) { return Decode(units, available); }

 private:
  uint32_t payloadUnits_;
  int64_t value_ = 0;
};

class DoubleConstant : public BytecodeConstant {
 public:
  explicit DoubleConstant(uint16_t header) : BytecodeConstant(kDouble, header) {}
  double GetDouble() const override { return value_; }
  uint32_t Decode(const uint16_t* units, size_t available) override {
    if (available < 4) RaiseTruncated();
    uint64_t w = 0;
    for (uint32_t i = 0; i < 4; ++i) w |= uint64_t{PayloadValue(units[i])} << (15 * i);
    // The low 59 bits say how far the fraction lies above 0.5, in steps of 2^-60, and bit 59 is
    // the sign. For 1.5, w is 2^58: 2^58 / 2^60 + 0.5 is 0.75, which ldexp doubles for the
    // exponent 1.
    uint64_t fraction = w & ((uint64_t{1} << 59) - 1);
    double value = static_cast<double>(fraction) / kTwo60 + 0.5;
    if ((w >> 59) & 1) value = -value;
    int exponent = static_cast<int>(LowBits());
    if (Flag()) {
      // A negative zero exponent stands for 2^1024, which the 10 bits of the
      // header cannot hold, so the largest doubles are not halved.
      exponent = exponent == 0 ? 1024 : -exponent;
    }
    value_ = std::ldexp(value, exponent);
    return 4;
  }
  // Any four payload units make some double, so only their number needs checking.
  uint32_t Check(const uint16_t*, size_t available) {
    if (available < 4) RaiseTruncated();
    return 4;
  }

 private:
  double value_ = 0.0;
};

// The string forms: a length of the header's 10 bits, and in the long form
// 15 more bits from the unit after it.
class LengthConstant : public BytecodeConstant {
 public:
  LengthConstant(uint32_t kind, uint16_t header, bool longForm)
      : BytecodeConstant(kind, header), long_(longForm) {}
  // Points into this object, so it is valid only while the constant lives.
  const uint32_t* GetLength() const override { return &length_; }

 protected:
  // Reads the length; answers the units it took.
  uint32_t ReadLength(const uint16_t* units, size_t available) {
    if (!long_) {
      SetLength(0);
      return 0;
    }
    if (available < 1) RaiseTruncated();
    SetLength(PayloadValue(units[0]));
    return 1;
  }

  uint32_t length_ = 0;

 private:
  // Length 5000 has 904 in the header and 4 in the extra unit. The result is at most 2^25 - 1, so
  // casting a length to int32_t keeps its value.
  void SetLength(uint32_t high) { length_ = LowBits() | (high << 10); }

  bool long_;
};

class ByteStringConstant : public LengthConstant {
 public:
  // Forms 0x4000 and 0x4800 give text kind 0, and 0x5000 and 0x5800 give 1.
  ByteStringConstant(uint16_t header, bool longForm)
      : LengthConstant(kByteString, header, longForm), textKind_((header >> 12) & 3u) {}
  const uint8_t* GetBytes() const override {
    return reinterpret_cast<const uint8_t*>(bytes_.data());
  }
  uint32_t GetTextKind() const override { return textKind_; }
  uint32_t Decode(const uint16_t* units, size_t available) override {
    uint32_t used = ReadLength(units, available);
    units += used;
    // ReadLength has already raised if its unit was missing, so this cannot wrap below zero.
    available -= used;
    // ceil(8n / 15) units, checked before anything is allocated.
    uint64_t needed = (uint64_t{length_} * 8 + 14) / 15;
    // Three bytes are 24 bits and need (24 + 14) / 15 = 2 units; an empty string needs none.
    if (needed > available) RaiseTruncated();
    bytes_.resize(length_);
    uint32_t accumulator = 0;
    uint32_t bits = 0;
    size_t next = 0;
    for (uint32_t i = 0; i < length_; ++i) {
      // Bytes come off the top of the accumulator, and a unit is added once fewer than 8 bits
      // remain, so it holds at most 7 + 15 = 22 bits. For three bytes the remainders are 7, 14 and
      // 6 bits; the last 6 are padding and are dropped.
      if (bits < 8) {
        if (next >= available) RaiseTruncated();
        accumulator = (accumulator << 15) | PayloadValue(units[next++]);
        bits += 15;
      }
      bytes_[i] = static_cast<char>(accumulator >> (bits - 8));
      bits -= 8;
      accumulator &= (1u << bits) - 1;
    }
    return used + static_cast<uint32_t>(next);
  }
  // The units Decode reads (every one it takes is counted in `needed`),
  // then the text kinds ConstantToVariant refuses.
  uint32_t Check(const uint16_t* units, size_t available) {
    const uint32_t used = ReadLength(units, available);
    const uint64_t needed = (uint64_t{length_} * 8 + 14) / 15;
    if (needed > available - used) RaiseTruncated();
    if (!Flag() && textKind_ > 1) RaiseInternal(kNoVariantTextKindLineTag, kErrorBytecodeNoVariant);
    return used + static_cast<uint32_t>(needed);
  }

 private:
  uint32_t textKind_;
  // A string for its inline buffer: the short identifiers most programs
  // carry decode without the heap.
  std::string bytes_;
};

class UnitStringConstant : public LengthConstant {
 public:
  UnitStringConstant(uint16_t header, bool longForm)
      : LengthConstant(kUnitString, header, longForm) {}
  const char16_t* GetText() const override { return text_; }
  uint32_t Decode(const uint16_t* units, size_t available) override {
    uint32_t used = ReadLength(units, available);
    if (length_ > available - used) RaiseTruncated();
    // Text units are stored raw, without the payload offset, so they can be used in place. Nothing
    // is copied and no terminating zero is added: readers must go by GetLength.
    text_ = reinterpret_cast<const char16_t*>(units + used);
    return used + length_;
  }
  uint32_t Check(const uint16_t* units, size_t available) { return Decode(units, available); }

 private:
  const char16_t* text_ = nullptr;
};

// The form field is the number of payload units plus one, 0x0800 for none up to 0x2800 for four;
// bit 10 is the sign and the low 10 bits are the magnitude's own. 5000 gives q = 4 and one unit,
// so 0x1388 then 0x1004; for -5000 the header is 0x1788.
void AppendHeaderAndHigh(std::vector<uint16_t>& out, bool negative, uint64_t magnitude) {
  uint64_t q = magnitude >> 10;
  uint32_t units;
  // Each limit leaves out the largest q its units could hold, so a q of exactly 0x7FFF goes out in
  // two units. The decoder reads either length to the same value.
  if (q == 0) {
    units = 0;
  } else if (q < 0x7FFF) {
    units = 1;
  } else if (q < 0x3FFFFFFF) {
    units = 2;
  } else if (q < (uint64_t{1} << 45) - 1) {
    units = 3;
  } else {
    // Four units hold 60 bits, enough for the 54 that a 64-bit magnitude has above the header's
    // 10.
    units = 4;
  }
  out.push_back(static_cast<uint16_t>(((units + 1) << 11) | (negative ? 0x0400 : 0) |
                                      (magnitude & 0x3FF)));
  for (uint32_t i = 0; i < units; ++i) out.push_back(PayloadUnit(static_cast<uint32_t>(q >> (15 * i))));
}

void AppendLengthHeader(std::vector<uint16_t>& out, uint16_t shortForm, uint16_t longForm,
                        uint32_t length) {
  if (length < 1024) {
    out.push_back(static_cast<uint16_t>(shortForm | length));
    return;
  }
  // Tested before anything is appended, so a length that is too long leaves `out` as it was. The
  // long form starts at 1024, written with zero low bits and the unit 0x1001.
  if (length > kMaxConstantLength) RaiseInternal(kNoVariantKindLineTag, kErrorBytecodeNoVariant);
  out.push_back(static_cast<uint16_t>(longForm | (length & 0x3FF)));
  out.push_back(PayloadUnit(length >> 10));
}

}  // namespace

int64_t BytecodeConstant::GetInteger() const { RaiseInternal(kAccessorLineTags[0], kErrorBytecodeAccessor); }
double BytecodeConstant::GetDouble() const { RaiseInternal(kAccessorLineTags[1], kErrorBytecodeAccessor); }
const uint32_t* BytecodeConstant::GetLength() const {
  RaiseInternal(kAccessorLineTags[2], kErrorBytecodeAccessor);
}
const uint8_t* BytecodeConstant::GetBytes() const {
  RaiseInternal(kAccessorLineTags[3], kErrorBytecodeAccessor);
}
const char16_t* BytecodeConstant::GetText() const {
  RaiseInternal(kAccessorLineTags[4], kErrorBytecodeAccessor);
}
uint32_t BytecodeConstant::GetTextKind() const {
  RaiseInternal(kAccessorLineTags[5], kErrorBytecodeAccessor);
}

namespace {

// Makes the constant of the header's form through `make`, which is given
// the class (as a std::type_identity) and its constructor's arguments.
template <typename Make>
auto ByForm(uint16_t header, Make&& make) {
  // The top five bits are the form; the lower 11 belong to the constant. For byte strings, 0x1000
  // marks text kind 1 and 0x0800 the long form. The return type is deduced, so `make` must return
  // the same type for every class.
  switch (header & 0xF800u) {
    case 0x0800:
    case 0x1000:
    case 0x1800:
    case 0x2000:
    case 0x2800:
      return make(std::type_identity<IntegerConstant>(), header, ((header & 0xF800u) >> 11) - 1);
    case 0x3000:
      return make(std::type_identity<DoubleConstant>(), header);
    case 0x4000:
    case 0x5000:
      return make(std::type_identity<ByteStringConstant>(), header, false);
    case 0x4800:
    case 0x5800:
      return make(std::type_identity<ByteStringConstant>(), header, true);
    case 0x8000:
      return make(std::type_identity<UnitStringConstant>(), header, false);
    case 0x8800:
      return make(std::type_identity<UnitStringConstant>(), header, true);
    default:
      RaiseInternal(kFormLineTag, kErrorBytecodeForm);
  }
}

}  // namespace

Processor::Variant DecodeConstantValue(const uint16_t* units, size_t available, uint32_t* count) {
  // ByForm needs the header, so null or empty input is refused before units[0] is read.
  if (units == nullptr || available == 0) RaiseTruncated();
  // Each form made in place, on the stack.
  return ByForm(units[0], [&]<typename C>(std::type_identity<C>, auto... arguments) {
    C constant(arguments...);
    const uint32_t read = constant.Decode(units + 1, available - 1);
    // Set only after Decode has succeeded, so a truncated constant leaves the caller's count
    // alone. The extra 1 is the header.
    if (count != nullptr) *count = read + 1;
    return ConstantToVariant(constant);
  });
}

uint32_t CheckConstant(const uint16_t* units, size_t available) {
  if (units == nullptr || available == 0) RaiseTruncated();
  return 1 + ByForm(units[0], [&]<typename C>(std::type_identity<C>, auto... arguments) {
           C constant(arguments...);
           // Check is not virtual; C is the concrete class here, so the call reaches that class's
           // own version.
           return constant.Check(units + 1, available - 1);
         });
}

std::unique_ptr<BytecodeConstant> DecodeBytecodeConstant(const uint16_t* units, size_t available,
                                                         uint32_t* count) {
  if (units == nullptr || available == 0) RaiseTruncated();
  // The constant is owned before Decode runs, so it is freed if Decode raises.
  std::unique_ptr<BytecodeConstant> constant =
      ByForm(units[0], []<typename C>(std::type_identity<C>, auto... arguments) {
        return std::unique_ptr<BytecodeConstant>(std::make_unique<C>(arguments...));
      });
  uint32_t read = constant->Decode(units + 1, available - 1);
  if (count != nullptr) *count = read + 1;
  return constant;
}

Variant ConstantToVariant(const BytecodeConstant& constant) {
  switch (constant.Kind()) {
    case BytecodeConstant::kInteger: {
      int64_t value = constant.GetInteger();
      // A magnitude of 2^63 or more without the sign is an unsigned value
      // that no signed 64-bit number holds.
      if (value < 0 && !constant.Flag()) return Variant(static_cast<uint64_t>(value));
      // The value alone decides the tag, so a TULong of 5 comes back as a TLong.
      if (value >= INT32_MIN && value <= INT32_MAX) return Variant(static_cast<int32_t>(value));
      return Variant(value);
    }
    case BytecodeConstant::kDouble:
      return Variant(constant.GetDouble());
    case BytecodeConstant::kByteString: {
      uint32_t length = *constant.GetLength();
      const char* bytes = reinterpret_cast<const char*>(constant.GetBytes());
      // Tested before the text kind, so the binary flag wins whatever the kind bits say.
      if (constant.Flag()) return Variant(Processor::BinaryBuffer::Copy(bytes, length));
      uint32_t textKind = constant.GetTextKind();
      if (textKind == 0) return Variant(length == 0 ? std::string() : std::string(bytes, length));
      if (textKind != 1) RaiseInternal(kNoVariantTextKindLineTag, kErrorBytecodeNoVariant);
      Processor::String text;
      // Empty text skips the conversion but still gives a TString, unlike an empty UTF-16 constant
      // below.
      if (length != 0) {
        Processor::TextConvertor convertor(LOCFMT_CNV_UTF8, true);
        convertor.ToWide(text, bytes, static_cast<int32_t>(length));
      }
      return Variant(static_cast<const icu::UnicodeString&>(text));
    }
    case BytecodeConstant::kUnitString: {
      uint32_t length = *constant.GetLength();
      // EncodeVariantConstant writes TEmpty as the single unit 0x8000, which ends up here. An
      // empty TString is written as 0x5000 instead, so the two stay distinct.
      if (length == 0) return Variant();
      return Variant(static_cast<const icu::UnicodeString&>(
          Processor::String(constant.GetText(), static_cast<int32_t>(length))));
    }
    default:
      RaiseInternal(kNoVariantKindLineTag, kErrorBytecodeNoVariant);
  }
}

void EncodeIntegerConstant(std::vector<uint16_t>& out, int64_t value) {
  bool negative = value < 0;
  // For the smallest int64_t the unsigned subtraction gives 2^63, where a signed negation would
  // overflow.
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  AppendHeaderAndHigh(out, negative, magnitude);
}

void EncodeUnsignedConstant(std::vector<uint16_t>& out, uint64_t value) {
  // The sign flag stays clear even from 2^63 up, which is how ConstantToVariant knows the value is
  // unsigned.
  AppendHeaderAndHigh(out, false, value);
}

void EncodeDoubleConstant(std::vector<uint16_t>& out, double value) {
  if (std::isnan(value)) RaiseInternal(kNoVariantKindLineTag, kErrorBytecodeNoVariant);
  if (value > DBL_MAX) value = DBL_MAX;
  if (value < -DBL_MAX) value = -DBL_MAX;
  if (std::fabs(value) < DBL_MIN) {
    // This is an integer header, so the value comes back as a TLong 0, and a negative zero loses
    // its sign.
    out.push_back(0x0800);
    return;
  }
  int exponent = 0;
  // The value is now finite and normal, so the fraction's size is at least 0.5 and below 1, and
  // the exponent runs from -1021 to 1024. A double has 53 significant bits, so scaling by 2^60
  // gives a whole number and the cast loses nothing. 1.5 is written as 0x3001, three units of
  // 0x1000 and then 0x3000.
  double fraction = std::frexp(value, &exponent);
  uint64_t w = static_cast<uint64_t>((std::fabs(fraction) - 0.5) * kTwo60);
  if (fraction < 0) w |= uint64_t{1} << 59;
  uint16_t header = 0x3000;
  // An exponent of 0 is written with the flag clear, which leaves the flagged zero free for this
  // one value.
  if (exponent == 1024) {
    header |= 0x0400;  // negative zero: 2^1024
  } else if (exponent < 0) {
    header |= static_cast<uint16_t>(0x0400 | (-exponent & 0x3FF));
  } else {
    header |= static_cast<uint16_t>(exponent & 0x3FF);
  }
  out.push_back(header);
  for (uint32_t i = 0; i < 4; ++i) out.push_back(PayloadUnit(static_cast<uint32_t>(w >> (15 * i))));
}

namespace {

void AppendByteString(std::vector<uint16_t>& out, const uint8_t* bytes, uint32_t length,
                      uint16_t headerBits) {
  AppendLengthHeader(out, static_cast<uint16_t>(0x4000 | headerBits),
                     static_cast<uint16_t>(0x4800 | headerBits), length);
  uint32_t accumulator = 0;
  uint32_t bits = 0;
  for (uint32_t i = 0; i < length; ++i) {
    accumulator = (accumulator << 8) | bytes[i];
    bits += 8;
    // At most 14 bits are left over from earlier bytes, so one more byte makes at most 22 and one
    // unit per pass is enough.
    if (bits >= 15) {
      bits -= 15;
      out.push_back(PayloadUnit(accumulator >> bits));
      accumulator &= (1u << bits) - 1;
    }
  }
  // The rest is moved to the top of its unit because Decode takes bytes from the top. A single
  // byte 0x41 becomes 0x2080, written as 0x3080; Decode shifts it right by 7 and has 0x41 again.
  if (bits > 0) out.push_back(PayloadUnit(accumulator << (15 - bits)));
}

}  // namespace

void EncodeByteStringConstant(std::vector<uint16_t>& out, const uint8_t* bytes, uint32_t length,
                              uint32_t textKind) {
  // Any kind other than 1 is written as kind 0, which reads back as a TIdentifier.
  AppendByteString(out, bytes, length, textKind == 1 ? 0x1000 : 0);
}

void EncodeBinaryConstant(std::vector<uint16_t>& out, const uint8_t* bytes, uint32_t length) {
  // The flag is bit 10, just above the header's 10 length bits, so the two cannot overlap.
  AppendByteString(out, bytes, length, kBinaryFlag);
}

void EncodeUnitStringConstant(std::vector<uint16_t>& out, const char16_t* text, uint32_t length) {
  AppendLengthHeader(out, 0x8000, 0x8800, length);
  // Written without the payload offset because UnitStringConstant hands out a pointer straight to
  // these units. A null text is allowed when the length is 0.
  for (uint32_t i = 0; i < length; ++i) out.push_back(static_cast<uint16_t>(text[i]));
}

void EncodeTextConstant(std::vector<uint16_t>& out, const char16_t* text, int32_t length) {
  Processor::TextConvertor convertor(LOCFMT_CNV_UTF8, true);
  int32_t size = convertor.GetBufferLength(text, length);
  // The extra byte keeps the vector from being empty, so its data can be passed on even when there
  // is no text to convert.
  std::vector<uint8_t> bytes(static_cast<size_t>(size > 0 ? size : 0) + 1);
  int32_t written = size > 0 ? convertor.ToNarrow(reinterpret_cast<char*>(bytes.data()),
                                                  static_cast<int32_t>(bytes.size()), text, length)
                             : 0;
  EncodeByteStringConstant(out, bytes.data(), static_cast<uint32_t>(written), 1);
}

void EncodeVariantConstant(std::vector<uint16_t>& out, const Variant& value) {
  switch (value.Tag()) {
    case Processor::TDate:
    case Processor::TLong:
    case Processor::TLong64:
    case Processor::TBool:
      // Only the number is written, so dates and booleans come back as TLong or TLong64.
      EncodeIntegerConstant(out, value.ToLong64());
      return;
    case Processor::TULong:
    case Processor::TULong64:
      EncodeUnsignedConstant(out, value.ToULong64());
      return;
    case Processor::TDouble:
      EncodeDoubleConstant(out, value.ToDouble());
      return;
    case Processor::TString: {
      const Processor::String& text = value.StringRef();
      EncodeTextConstant(out, text.getBuffer(), text.length());
      return;
    }
    case Processor::TIdentifier: {
      const std::string& text = value.IdentifierRef();
      EncodeByteStringConstant(out, reinterpret_cast<const uint8_t*>(text.data()),
                               static_cast<uint32_t>(text.size()), 0);
      return;
    }
    case Processor::TBinary: {
      Processor::BinaryRef buffer = value.GetBinary();
      // A binary Variant without a buffer is written like an empty one, as the single unit 0x4400.
      EncodeBinaryConstant(out, buffer ? static_cast<const uint8_t*>(buffer->Data()) : nullptr,
                           buffer ? buffer->Size() : 0);
      return;
    }
    case Processor::TEmpty:
      EncodeUnitStringConstant(out, nullptr, 0);
      return;
    case Processor::TInterface:
      RaiseInternal(kNoVariantKindLineTag, kErrorBytecodeInterface);
    default:
      // Refused tags raise before anything is appended, so `out` keeps its earlier contents.
      RaiseInternal(kNoVariantKindLineTag, kErrorBytecodeNoVariant);
  }
}

}  // namespace Kestrum
