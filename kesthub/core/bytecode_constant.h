// The constants inside PathRover bytecode: one header unit saying what the
// constant is, then payload units of 15 bits each. The decoder reads one
// constant into a BytecodeConstant and turns it into a Variant; the writers
// encode Variants. The path compiler of the expression subsystem uses both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/variant.h"

namespace Kestrum {

// Codes and line tags of the codec's errors, raised through the PathRover
// error factory at level 4 as Kestrum::RoverError.
constexpr uint32_t kErrorBytecodeForm = 0xE0033;
constexpr uint32_t kErrorBytecodeAccessor = 0xE0034;
constexpr uint32_t kErrorBytecodeNoVariant = 0xE0037;
constexpr uint32_t kErrorBytecodeInterface = 0xE0038;
constexpr uint32_t kErrorBytecodeTruncated = 0xE0064;
constexpr uint32_t kMessageBytecodeInternal = 263;
constexpr uint32_t kMessageBytecodeCorrupted = 380;

// Payload units carry value + kPayloadOffset, so they lie in 0x1000..0x8FFF.
constexpr uint16_t kPayloadOffset = 0x1000;
// Bit 10 of a byte string's header, which text never sets: the bytes are a
// TBinary, kept exactly whatever their count.
constexpr uint16_t kBinaryFlag = 0x0400;
// The longest byte string or text the long forms can hold (one length unit
// of 15 bits above the header's 10).
constexpr uint32_t kMaxConstantLength = (0x7FFFu << 10) | 0x3FFu;

// A decoded constant. Owned by its decoder's caller; a UTF-16 text points
// into the decoded units, which must outlive it. One thread at a time.
class BytecodeConstant {
 public:
  enum ConstantKind : uint32_t { kInteger = 1, kDouble = 2, kByteString = 3, kUnitString = 4 };

  BytecodeConstant(uint32_t kind, uint16_t header)
      : kind_(kind), flag_((header & 0x0400) != 0), low_(header & 0x03FFu), form_(header & 0xF800u) {}
  BytecodeConstant(const BytecodeConstant&) = delete;
  BytecodeConstant& operator=(const BytecodeConstant&) = delete;
  virtual ~BytecodeConstant() = default;

  // The accessors a kind lacks raise 0xE0034.
  virtual int64_t GetInteger() const;
  virtual double GetDouble() const;
  virtual const uint32_t* GetLength() const;
  virtual const uint8_t* GetBytes() const;
  virtual const char16_t* GetText() const;
  virtual uint32_t GetTextKind() const;
  // Reads the payload after the header from at most `available` units and
  // answers the units read; running past them raises 0xE0064.
  virtual uint32_t Decode(const uint16_t* units, size_t available) = 0;

  uint32_t Kind() const { return kind_; }
  bool Flag() const { return flag_; }
  uint32_t LowBits() const { return low_; }
  uint32_t Form() const { return form_; }

 private:
  uint32_t kind_;
  bool flag_;
  uint32_t low_;
  uint32_t form_;
};

// Reads one constant from `units`, of which `available` may be read (the
// header included); *count gets the units taken. A form not in the table
// raises 0xE0033, a sequence shorter than the constant 0xE0064.
std::unique_ptr<BytecodeConstant> DecodeBytecodeConstant(const uint16_t* units, size_t available,
                                                         uint32_t* count);

// An integer as TLong (when it fits) or TLong64, or TULong64 for an unsigned
// magnitude of 2^63 and above; a double as TDouble; a byte string with the
// binary flag as TBinary, else of text kind 0 as TIdentifier and of kind 1 as
// TString (UTF-8, conversion type 1); a UTF-16 text as TString (length 0:
// TEmpty). Constants carry values, not tags: see "Bytecode constants" in
// docs/ARCHITECTURE.md for what each Variant tag comes back as.
Processor::Variant ConstantToVariant(const BytecodeConstant& constant);

// DecodeBytecodeConstant and ConstantToVariant in one step, the constant
// held on the stack: what a program's first run does for each of its
// constants. The same errors.
Processor::Variant DecodeConstantValue(const uint16_t* units, size_t available, uint32_t* count);

// Checks one constant as DecodeConstantValue reads it, with the same errors
// in the same order, and answers the units it takes, without making its
// value: for a constant that nothing reads.
uint32_t CheckConstant(const uint16_t* units, size_t available);

// Writers, appending to `out`.
void EncodeIntegerConstant(std::vector<uint16_t>& out, int64_t value);
void EncodeUnsignedConstant(std::vector<uint16_t>& out, uint64_t value);
// Magnitudes beyond the largest double are clamped to it; below the
// smallest normal one (0.0 among them) the single unit of the integer 0 is
// written. NaN has no form (0xE0037).
void EncodeDoubleConstant(std::vector<uint16_t>& out, double value);
void EncodeByteStringConstant(std::vector<uint16_t>& out, const uint8_t* bytes, uint32_t length,
                              uint32_t textKind);
void EncodeUnitStringConstant(std::vector<uint16_t>& out, const char16_t* text, uint32_t length);
// A TBinary constant: the bytes in a byte string of text kind 0 with the
// binary flag set, so that every byte, an odd last one included, comes back.
void EncodeBinaryConstant(std::vector<uint16_t>& out, const uint8_t* bytes, uint32_t length);
// A TString constant: the text as UTF-8 (conversion type 1) in a byte string
// of text kind 1.
void EncodeTextConstant(std::vector<uint16_t>& out, const char16_t* text, int32_t length);
// Any Variant, by tag; TInterface raises 0xE0038, TVariant and TError 0xE0037.
void EncodeVariantConstant(std::vector<uint16_t>& out, const Processor::Variant& value);

}  // namespace Kestrum
