/*
 * Decodes the result of a fast invoke from a reply block that stays with the caller. The readers
 * first pass through CheckFastReply, which sorts out null, error and foreign replies and returns
 * the size word that bounds later reads. Results with a variable part then go through AfterIds to
 * find where it starts and RequireInside to prove that it fits, before a byte of it is copied. No
 * state is kept, so the same reply can be checked first and read afterwards.
 */
#include "remoting/fast_reply_readers.h"

#include <cstring>

#include "boundary/error_block.h"
#include "boundary/object_ids.h"
#include "boundary/tagged_block.h"
#include "boundary/value_record_variant.h"
#include "core/error.h"
#include "interfaces/interface_variant.h"
#include "remoting/block_check.h"
#include "remoting/object_protocol.h"

namespace Processor::Remoting {
namespace {

constexpr uint32_t kErrorNotFastReply = 0x120019;
constexpr uint32_t kMessageNotFastReply = 400;
constexpr uint32_t kIdsAt = 15;
constexpr uint32_t kResultAt = 20;
constexpr uint32_t kTextAt = 24;
constexpr uint32_t kValueKindAt = 20;
constexpr uint32_t kValueWordAt = 28;
constexpr uint32_t kValueIdsAt = 36;

const uint8_t* Bytes(const void* reply) { return static_cast<const uint8_t*>(reply); }

// [offset, offset + length) within `size`, in 64 bits.
void RequireInside(uint64_t offset, uint64_t length, uint32_t size) {
  // Subtracting after the first test cannot wrap: offset 24 and length 3 in a size of 26 leave 2
  // bytes, so this raises.
  if (offset > size || length > size - offset) Protocol::ThrowCorrupted();
}

// Where the variable part of a form-4 or form-16 reply starts: after the
// ids counted by byte +15, which must lie inside the reply.
uint32_t AfterIds(const uint8_t* bytes, uint32_t idsAt, uint32_t size) {
  const uint64_t ids = 8ull * bytes[kIdsAt];
  RequireInside(idsAt, ids, size);
  // The cast loses nothing, because the sum was just shown to be within a 32-bit size.
  return static_cast<uint32_t>(idsAt + ids);
}

}  // namespace

uint32_t CheckFastReply(const void* reply, uint32_t need) {
  if (reply == nullptr) return 0;
  const uint8_t* bytes = Bytes(reply);
  if (LoadU32(bytes) != Protocol::kReplyFast) {
    // Returns if the reply carries no error; the next line then raises for the foreign code.
    ThrowIfErrorReply(reply);
    ThrowErrorMessage(kErrorNotFastReply, kMessageNotFastReply);
  }
  const uint32_t size = LoadU32(bytes + 4);
  // With a nonzero `need`, a size word of 0 fails here, so a returned 0 can mean just a null
  // reply.
  if (size < need) Protocol::ThrowCorrupted();
  return size;
}

bool ReadBoolFromReply(const void* reply) {
  if (CheckFastReply(reply, kReplyBoolSize) == 0) return false;
  return Bytes(reply)[kResultAt] != 0;
}

uint32_t ReadULongFromReply(const void* reply) {
  if (CheckFastReply(reply, kReplyWordSize) == 0) return 0;
  return LoadU32(Bytes(reply) + kResultAt);
}

int32_t ReadLongFromReply(const void* reply) {
  return static_cast<int32_t>(ReadULongFromReply(reply));
}

uint64_t ReadULong64FromReply(const void* reply) {
  if (CheckFastReply(reply, kReplyWord64Size) == 0) return 0;
  uint64_t value;
  // Copied by bytes because +20 is not a multiple of 8, so the value may be misaligned.
  std::memcpy(&value, Bytes(reply) + kResultAt, sizeof value);
  return value;
}

String ReadFastReplyText(const void* reply) {
  const uint32_t size = CheckFastReply(reply, kReplyWordSize);
  if (size == 0) return String();
  const uint8_t* bytes = Bytes(reply);
  const uint32_t length = LoadU32(bytes + kResultAt);
  const uint32_t at = AfterIds(bytes, kTextAt, size);
  // The 64-bit product matters: 0x80000001 units are 0x100000002 bytes, not 2. A length that
  // passes is below 2^31, so the int32_t casts further down hold.
  RequireInside(at, 2ull * length, size);
  String text;
  // Returns after the checks, so an empty text with a bad id count still raises.
  if (length == 0) return text;
  // Copied unit by unit: a block from outside need not keep its units at
  // even addresses.
  char16_t* units = text.getBuffer(static_cast<int32_t>(length));
  if (units == nullptr) throw Common::Error(OutOfMemoryError());
  std::memcpy(units, bytes + at, 2ull * length);
  // Sets the string's length and closes the buffer opened by getBuffer; the string must not be
  // used in between.
  text.releaseBuffer(static_cast<int32_t>(length));
  return text;
}

std::string ReadIdentifierFromReply(const void* reply) {
  const uint32_t size = CheckFastReply(reply, kReplyWordSize);
  if (size == 0) return std::string();
  const uint8_t* bytes = Bytes(reply);
  const uint32_t length = LoadU32(bytes + kResultAt);
  const uint32_t at = AfterIds(bytes, kTextAt, size);
  RequireInside(at, length, size);
  return std::string(reinterpret_cast<const char*>(bytes + at), length);
}

InterfaceRef ReadInterfaceFromReply(const void* reply) {
  // Asks for 21 bytes at first, since a reply without an object ends after its mark. The 29 bytes
  // are required once the mark says that an id follows.
  const uint32_t size = CheckFastReply(reply, kReplyBoolSize);
  if (size == 0) return {};
  const uint8_t* bytes = Bytes(reply);
  if (bytes[kResultAt] != 0) return {};
  if (size < kReplyObjectSize) Protocol::ThrowCorrupted();
  return ReadObjectReference(bytes + kResultAt + 1);
}

Variant ReadVariantFromReply(const void* reply) {
  const uint32_t size = CheckFastReply(reply, kReplyValueSize);
  if (size == 0) return Variant();
  const uint8_t* bytes = Bytes(reply);
  KestrumValueRecord record;
  std::memcpy(&record, bytes + kValueKindAt, sizeof record);
  // Runs for all kinds, so even a scalar whose id count runs past the end is refused.
  const uint32_t variableAt = AfterIds(bytes, kValueIdsAt, size);
  const uint32_t length = LoadU32(bytes + kValueWordAt);
  switch (record.kind) {
    case KestrumValueObjectId: {
      // AfterIds has proved that the counted ids fit, so a nonzero count is enough to read the 8
      // bytes at +36.
      if (bytes[kIdsAt] == 0) Protocol::ThrowCorrupted();
      const InterfaceRef object = ReadObjectReference(bytes + kValueIdsAt);
      // An id that resolves to nothing gives the empty value, not an interface variant around
      // nothing.
      if (object.Empty()) return Variant();
      return MakeInterfaceVariant(object);
    }
    case KestrumValueWideText: {
      RequireInside(variableAt, 2ull * length, size);
      String text;
      if (length != 0) {
        char16_t* units = text.getBuffer(static_cast<int32_t>(length));
        if (units == nullptr) throw Common::Error(OutOfMemoryError());
        std::memcpy(units, bytes + variableAt, 2ull * length);
        text.releaseBuffer(static_cast<int32_t>(length));
      }
      return Variant(text);
    }
    case KestrumValueIdentifier:
      RequireInside(variableAt, length, size);
      return Variant(std::string(reinterpret_cast<const char*>(bytes + variableAt), length));
    case KestrumValueBinary:
    case KestrumValueErrorData: {
      RequireInside(variableAt, length, size);
      // A fresh record is pointed at the reply's own bytes, so nothing in the received record is
      // used as an address.
      KestrumValueRecord view{};
      view.kind = record.kind;
      view.value.bytes.data = length != 0 ? const_cast<uint8_t*>(bytes + variableAt) : nullptr;
      view.value.bytes.count = length;
      return VariantFromValueRecord(view);
    }
    default:
      // Scalars live in the record; the remaining kinds carry nothing.
      return VariantFromValueRecord(record);
  }
}

}  // namespace Processor::Remoting
