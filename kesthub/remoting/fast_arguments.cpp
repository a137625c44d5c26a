/*
 * Reads the arguments of one fast-invoke request in place, with one cursor over the object ids and
 * one over the variable data. The constructor fixes where these parts begin, and Decode moves a
 * cursor when a record's content lies outside the record. Values must be asked for in argument
 * order, since a skipped or repeated one pairs later records with the wrong id or bytes. The
 * request is not copied, so it must outlive the reader.
 */
#include "remoting/fast_arguments.h"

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

namespace Processor::Protocol {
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

uint32_t Load(const uint8_t* at) {
  uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}

}  // namespace

FastArguments::FastArguments(const void* request, uint32_t size, uint32_t fixedSize)
    : data_(static_cast<const uint8_t*>(request)), size_(size), fixedSize_(fixedSize) {
  // The first test keeps the subtraction from wrapping, and proves that byte +27 can be read.
  if (size_ < kFastFixedAt || fixedSize_ > size_ - kFastFixedAt) Corrupted();
  idsAt_ = kFastFixedAt + fixedSize_;
  idCount_ = data_[27];
  // Dividing avoids a product: with size 60 and a fixed part of 12, 16 bytes remain, so 2 ids fit
  // and 3 raise.
  if (idCount_ > (size_ - idsAt_) / 8) Corrupted();
  variableAt_ = idsAt_ + 8 * idCount_;
}

uint8_t FastArguments::ByteAt(uint32_t at) const {
  if (at >= fixedSize_) Corrupted();
  return data_[kFastFixedAt + at];
}

Variant FastArguments::ValueAt(uint32_t at) {
  if (at > fixedSize_ || kRecordSize > fixedSize_ - at) Corrupted();
  return Decode(data_ + kFastFixedAt + at);
}

// Take steps past the record first, so the record's own text or bytes are looked for right behind
// it.
Variant FastArguments::NextInlineValue() { return Decode(Take(kRecordSize)); }

const uint8_t* FastArguments::Take(uint32_t bytes) {
  // variableAt_ never passes size_, so this difference cannot wrap.
  if (bytes > size_ - variableAt_) Corrupted();
  const uint8_t* at = data_ + variableAt_;
  variableAt_ += bytes;
  return at;
}

Variant FastArguments::Decode(const uint8_t* record) {
  const uint32_t kind = Load(record);
  const uint32_t length = Load(record + 8);
  switch (kind) {
    case kKindObjectId: {
      // The count must cover every id the records ask for: an id read
      // from the variable data would be a guess of the requester's.
      if (idsTaken_ >= idCount_) Corrupted();
      // The id counts as taken even if it resolves to nothing, which keeps later records matched
      // to theirs.
      const uint8_t* id = data_ + idsAt_ + 8 * idsTaken_++;
      const InterfaceRef ref = ReadObjectReference(id);
      return ref.Empty() ? Variant() : MakeInterfaceVariant(ref);
    }
    case kKindWideText: {
      // The length counts UTF-16 units; 0x80000001 doubled in 32 bits would be 2 and slip through
      // Take.
      if (length > (size_ - variableAt_) / 2) Corrupted();
      const uint8_t* bytes = Take(length * 2);
      std::u16string text(length, u'\0');
      std::memcpy(text.data(), bytes, length * 2);
      return Variant(icu::UnicodeString(text.data(), static_cast<int32_t>(length)));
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
      // Copied out because an inline record may start at an address not aligned for the struct.
      std::memcpy(&copy, record, sizeof copy);
      return VariantFromValueRecord(copy);
    }
  }
}

}  // namespace Processor::Protocol
