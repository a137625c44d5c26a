/*
 * Reads the arguments of one request through three cursors that move independently: one over the
 * fixed part, one over the object ids and one over the variable data. The constructor places the
 * three areas, and the sequential readers then go through TakeFixed, TakeId or Take, which check
 * what is left before they advance. Nothing in the request names its arguments, so the calls must
 * follow the order in which these were laid out. Decode turns a 16-byte record into a value and
 * may draw on the ids or the variable data. The two free functions at the end read a lone text
 * without a reader object.
 */
#include "interfaces/fast_arguments.h"

#include <cstring>
#include <string>

#include "boundary/error_block.h"
#include "boundary/object_ids.h"
#include "boundary/value_record_variant.h"
#include "core/binary_buffer.h"
#include "core/error.h"
#include "core/error_record.h"
#include "interfaces/interface_variant.h"
#include "kesthub/tagged_block.h"

namespace Processor {
namespace {

constexpr uint64_t kLineTag = 0xb5327a525a1e0301ull;
constexpr uint32_t kRecordSize = 16;
constexpr uint32_t kKindObjectId = 5;
constexpr uint32_t kKindWideText = 3;
constexpr uint32_t kKindNarrowText = 6;
constexpr uint32_t kKindBinary = 10;
constexpr uint32_t kKindErrorData = 13;

[[noreturn]] void Corrupted() {
  throw Common::Error(MakeTokenError(LineTagA(kLineTag), LineTagB(kLineTag), kErrorCorruptedPacket,
                                     u"Corrupted packet has been received.", ""));
}

// Goes through memcpy because a number may stand at any address, for instance right after a
// one-byte flag.
uint32_t Load(const uint8_t* at) {
  uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}

// Copied straight into the text's buffer: the units of a request need not
// stand at even addresses.
String UnitsToText(const uint8_t* bytes, uint32_t count) {
  String text;
  if (count == 0) return text;
  char16_t* units = text.getBuffer(static_cast<int32_t>(count));
  if (units == nullptr) throw Common::Error(OutOfMemoryError());
  std::memcpy(units, bytes, size_t{count} * 2);
  text.releaseBuffer(static_cast<int32_t>(count));
  return text;
}

}  // namespace

void ThrowCorruptedArguments() { Corrupted(); }

FastArguments::FastArguments(const void* request, uint32_t size, uint32_t fixedSize)
    : data_(static_cast<const uint8_t*>(request)), size_(size), fixedSize_(fixedSize) {
  // The size test comes before the subtraction, which would otherwise wrap for a request under 32
  // bytes. It also covers the read of byte 27 below.
  if (data_ == nullptr || size_ < kFastFixedAt || fixedSize_ > size_ - kFastFixedAt) Corrupted();
  idsAt_ = kFastFixedAt + fixedSize_;
  idCount_ = data_[27];
  // Divides the bytes left instead of multiplying the count. With size 64 and a fixed part of 16,
  // the ids start at 48 and 16 bytes remain, so a count of 2 passes and 3 is refused.
  if (idCount_ > (size_ - idsAt_) / 8) Corrupted();
  variableAt_ = idsAt_ + 8 * idCount_;
}

uint8_t FastArguments::ByteAt(uint32_t at) const {
  if (at >= fixedSize_) Corrupted();
  return data_[kFastFixedAt + at];
}

Variant FastArguments::ValueAt(uint32_t at) {
  // `at` is tested first so that the subtraction cannot wrap. In a fixed part of 24 bytes a record
  // fits at 8 but not at 9. The fixed cursor stays where it is.
  if (at > fixedSize_ || kRecordSize > fixedSize_ - at) Corrupted();
  return Decode(data_ + kFastFixedAt + at);
}

const uint8_t* FastArguments::TakeFixed(uint32_t bytes) {
  if (bytes > fixedSize_ - fixedAt_) Corrupted();
  const uint8_t* at = data_ + kFastFixedAt + fixedAt_;
  fixedAt_ += bytes;
  return at;
}

const uint8_t* FastArguments::TakeId() {
  // The count must cover every id the stub reads: an id read from the
  // variable data would be a guess of the requester's.
  if (idsTaken_ >= idCount_) Corrupted();
  return data_ + idsAt_ + 8 * idsTaken_++;
}

const uint8_t* FastArguments::Take(uint64_t bytes) {
  // The parameter is 64 bits wide for the doubled counts: 0x80000000 units make 0x100000000 bytes,
  // which would be 0 in 32 bits. Once the test has passed, the cast below loses nothing.
  if (bytes > size_ - variableAt_) Corrupted();
  const uint8_t* at = data_ + variableAt_;
  variableAt_ += static_cast<uint32_t>(bytes);
  return at;
}

uint32_t FastArguments::NextULong() { return Load(TakeFixed(4)); }

uint64_t FastArguments::NextWord64() {
  uint64_t value;
  std::memcpy(&value, TakeFixed(8), 8);
  return value;
}

uint8_t FastArguments::NextFlag() { return *TakeFixed(1); }

String FastArguments::NextText() {
  const uint32_t count = NextULong();
  // Take runs before the text is allocated, so a count larger than the request is refused without
  // reserving memory for it.
  const uint8_t* units = Take(uint64_t{count} * 2);
  return UnitsToText(units, count);
}

std::string FastArguments::NextIdentifier() {
  const uint32_t count = NextULong();
  const uint8_t* bytes = Take(count);
  return std::string(reinterpret_cast<const char*>(bytes), count);
}

InterfaceRef FastArguments::NextObject() { return ReadObjectReference(TakeId()); }

Variant FastArguments::NextValue() { return Decode(TakeFixed(kRecordSize)); }

// Take has already moved the variable cursor past the record when Decode runs, so the record's own
// bytes are expected right behind it.
Variant FastArguments::NextInlineValue() { return Decode(Take(kRecordSize)); }

uint32_t FastArguments::NextInlineULong() { return Load(Take(4)); }

BinaryRef FastArguments::NextBinary() {
  const uint32_t count = NextULong();
  const uint8_t* bytes = Take(count);
  return BinaryBuffer::Copy(bytes, count);
}

// The first u32 selects the kind and the u32 at +8 is the length, in units for wide text and in
// bytes for the other kinds that use it. A wide text of length 5 therefore takes 10 bytes of
// variable data.
Variant FastArguments::Decode(const uint8_t* record) {
  const uint32_t kind = Load(record);
  const uint32_t length = Load(record + 8);
  switch (kind) {
    case kKindObjectId: {
      const InterfaceRef ref = ReadObjectReference(TakeId());
      return ref.Empty() ? Variant() : MakeInterfaceVariant(ref);
    }
    case kKindWideText: {
      const uint8_t* bytes = Take(uint64_t{length} * 2);
      return Variant(UnitsToText(bytes, length));
    }
    case kKindNarrowText: {
      const uint8_t* bytes = Take(length);
      return Variant(std::string(reinterpret_cast<const char*>(bytes), length));
    }
    case kKindBinary: {
      const uint8_t* bytes = Take(length);
      return Variant(BinaryBuffer::Copy(bytes, length));
    }
    case kKindErrorData: {
      const uint8_t* bytes = Take(length);
      return Variant(ErrorRecord::Deserialize(bytes, length));
    }
    default: {
      KestrumValueRecord copy;
      std::memcpy(&copy, record, sizeof copy);
      return VariantFromValueRecord(copy);
    }
  }
}

std::string_view ReadNarrowTextArgument(const void* request, uint32_t size) {
  if (request == nullptr || size < kFastTextAt) Corrupted();
  const auto* bytes = static_cast<const uint8_t*>(request);
  const uint32_t length = Load(bytes + kFastArgumentsAt);
  // With size 40, 4 bytes follow the length field, so a length of 4 passes and 5 is refused.
  if (length > size - kFastTextAt) Corrupted();
  return {reinterpret_cast<const char*>(bytes + kFastTextAt), length};
}

std::u16string ReadWideTextArgument(const void* request, uint32_t size) {
  if (request == nullptr || size < kFastTextAt) Corrupted();
  const auto* bytes = static_cast<const uint8_t*>(request);
  const uint32_t count = Load(bytes + kFastArgumentsAt);
  if (count > (size - kFastTextAt) / 2) Corrupted();
  std::u16string text(count, u'\0');
  if (count != 0) std::memcpy(text.data(), bytes + kFastTextAt, size_t{count} * 2);
  return text;
}

}  // namespace Processor
