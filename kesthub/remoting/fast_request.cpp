/*
 * Builds the request blocks of member calls: a 32-byte head, then the fixed part, the object ids
 * and the variable data, back to back. The three With... forms size the block through the
 * allocating constructor and then fill the areas in place. The area accessors work out their
 * positions from the sizes stored in the head, so the head has to be written before any of them is
 * used. Ownership of the block and of the ids registered in it moves with the request and ends in
 * the destructor.
 */
#include "remoting/fast_request.h"

#include <cstring>

#include "boundary/object_ids.h"
#include "boundary/tagged_block.h"
#include "core/error.h"
#include "interfaces/interface_variant.h"
#include "kesthub/kesthub.h"
#include "remoting/block_check.h"
#include "remoting/object_protocol.h"

namespace Processor::Remoting {
namespace {

// WithValue copies a whole VariantValueRecord into a fixed part of this size; a larger record
// would run over the data behind it.
constexpr uint32_t kValueRecordSize = 16;
constexpr uint32_t kTextLengthSize = 4;

// Clears the head first, so the bytes not set below go out as zero. The fixed size is split over
// two bytes, low one first: 300 (0x12c) is stored as 0x2c, 0x01, and FixedSize() joins them again.
void WriteHead(uint8_t* at, uint32_t size, uint32_t objectWord, uint32_t interfaceId,
               uint32_t memberId, uint32_t fixedSize, uint8_t objectIds) noexcept {
  std::memset(at, 0, kFastRequestHeadSize);
  StoreU32(at, Protocol::kFastInvoke);
  StoreU32(at + 4, size);
  StoreU32(at + 12, objectWord & ~kCarriesReference);
  StoreU32(at + 16, interfaceId);
  StoreU32(at + 20, memberId);
  at[24] = static_cast<uint8_t>(fixedSize);
  at[25] = static_cast<uint8_t>(fixedSize >> 8);
  at[27] = objectIds;
}

}  // namespace

FastRequest::FastRequest(uint32_t objectWord, uint32_t interfaceId, uint32_t memberId) noexcept {
  WriteHead(head_, kFastRequestHeadSize, objectWord, interfaceId, memberId, 0, 0);
}

FastRequest::FastRequest(uint32_t objectWord, uint32_t interfaceId, uint32_t memberId,
                         uint32_t fixedSize, uint8_t objectIds, uint64_t variableSize) {
  // Added up in 64 bits so that a sum past 32 bits meets the limit check instead of wrapping to a
  // small block. A five-byte text gives 32 + 4 + 0 + 5 = 41.
  const uint64_t total =
      uint64_t{kFastRequestHeadSize} + fixedSize + 8ull * objectIds + variableSize;
  // The head has two bytes for the fixed size, hence 0xffff. A throw here or below skips the
  // destructor, which is fine as nothing is owned yet.
  if (fixedSize > 0xffff || total > kMaxBlockSize) throw Common::Error(OutOfMemoryError());
  block_ = static_cast<uint8_t*>(KestrumAlloc(static_cast<uint32_t>(total)));
  if (block_ == nullptr) throw Common::Error(OutOfMemoryError());
  size_ = static_cast<uint32_t>(total);
  std::memset(block_, 0, size_);
  WriteHead(block_, size_, objectWord, interfaceId, memberId, fixedSize, objectIds);
}

FastRequest::FastRequest(FastRequest&& other) noexcept
    : block_(other.block_),
      size_(other.size_),
      registered_(other.registered_),
      delivered_(other.delivered_) {
  // A request without arguments lives in head_, so a pointer into it does not follow the move; a
  // pointer into an allocated block stays good.
  std::memcpy(head_, other.head_, sizeof head_);
  other.block_ = nullptr;
  other.size_ = kFastRequestHeadSize;
  // With no block and no ids left, the source's destructor gives nothing back a second time.
  other.registered_ = 0;
}

FastRequest::~FastRequest() {
  if (!delivered_ && registered_ != 0) {
    try {
      // The ids are read out of the block, so this has to come before the block is freed.
      uint8_t* ids = ObjectIdArea();
      DestroyObjectIdRange(ids, ids + 8u * registered_);
    } catch (...) {
      // The ids stay registered; nothing may leave a destructor.
    }
  }
  KestrumFree(block_);
}

uint32_t FastRequest::MemberId() const noexcept { return LoadU32(Data() + 20); }

uint32_t FastRequest::FixedSize() const noexcept {
  return uint32_t{Data()[24]} | uint32_t{Data()[25]} << 8;
}

void FastRequest::PutObjectId(uint32_t index, const InterfaceRef& argument) {
  // Checked before registering, so a refused index leaves no id behind.
  if (index >= ObjectIdCount()) Protocol::ThrowCorrupted();
  const KestrumObjectRef id = RegisterObjectId(argument);
  // Copied as bytes because a slot need not be aligned: after WithInterface's one-byte fixed part
  // the first id starts at offset 33.
  std::memcpy(ObjectIdArea() + 8u * index, &id, sizeof id);
  // A high-water mark, not a count of calls: index 2 alone makes it 3, and the destructor then
  // covers slots 0 to 2. Fill the slots from 0 upwards.
  if (index + 1 > registered_) registered_ = index + 1;
}

FastRequest FastRequest::WithText(uint32_t objectWord, uint32_t interfaceId, uint32_t memberId,
                                  std::string_view text) {
  FastRequest request(objectWord, interfaceId, memberId, kTextLengthSize, 0, text.size());
  StoreU32(request.FixedPart(), static_cast<uint32_t>(text.size()));
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!text.empty()) std::memcpy(request.VariableData(), text.data(), text.size());
  return request;
}

FastRequest FastRequest::WithValue(uint32_t objectWord, uint32_t interfaceId, uint32_t memberId,
                                   const Variant& value) {
  if (value.Tag() == TInterface) {
    // Registered like an interface argument, so that a request never
    // delivered gives it back.
    FastRequest request(objectWord, interfaceId, memberId, kValueRecordSize, 1, 0);
    StoreU32(request.FixedPart(), KestrumValueObjectId);
    const InterfaceRef argument = VariantInterface(value);
    if (!argument.Empty()) request.PutObjectId(0, argument);
    return request;
  }
  FastRequest request(objectWord, interfaceId, memberId, kValueRecordSize, 0,
                      Variant::PackedDataSize(value));
  // With no ids in this block both cursors start at the same byte, 32 + 16 = 48.
  uint8_t* idCursor = request.ObjectIdArea();
  uint8_t* dataCursor = request.VariableData();
  VariantValueRecord record{};
  Variant::ToPackedValueRecord(record, value, dataCursor, idCursor);
  std::memcpy(request.FixedPart(), &record, sizeof record);
  return request;
}

FastRequest FastRequest::WithInterface(uint32_t objectWord, uint32_t interfaceId,
                                       uint32_t memberId, const InterfaceRef& argument) {
  FastRequest request(objectWord, interfaceId, memberId, 1, 1, 0);
  if (!argument.Empty()) request.PutObjectId(0, argument);
  return request;
}

}  // namespace Processor::Remoting
