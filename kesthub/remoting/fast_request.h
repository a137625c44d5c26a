// The two blocks of one member call of a typed proxy: the fast-invoke
// request (43010) the caller builds and owns, and the reply the receiver
// hands back, which the caller frees. A request without arguments is 32
// bytes in place (no allocation); one with arguments is one KestrumAlloc
// block of exactly its size. The argument forms the proxies share are
// built here; a member with a block of its own sizes and fills it through
// the raw accessors.
#pragma once

#include <cstdint>
#include <string_view>

#include "bus/object_table.h"
#include "boundary/reply_block.h"
#include "core/variant.h"
#include "interfaces/interface_ref.h"
#include "kesthub/tagged_block.h"

namespace Processor::Remoting {

// The bytes before the argument block.
constexpr uint32_t kFastRequestHeadSize = 32;
// The bit of an object word that hands one reference to the receiver
// (bus/object_table.h). A request's target word goes out without it, so
// that naming the target never consumes one of its references.
using Processor::kCarriesReference;

// One request. Owned by the member call that builds it, on its stack; one
// thread. Object ids registered into it (interface arguments) belong to the
// receiver once the request was delivered (MarkDelivered); a request
// dropped before that gives them back (DestroyObjectIdRange).
class FastRequest {
 public:
  // No arguments: the 32-byte head in place.
  FastRequest(uint32_t objectWord, uint32_t interfaceId, uint32_t memberId) noexcept;
  // An argument block of `fixedSize` bytes, `objectIds` ids after it and
  // `variableSize` bytes after those, zeroed: one allocation of the exact
  // total. A total no block can hold, or memory that cannot be had, is the
  // out-of-memory error 0xfff2.
  FastRequest(uint32_t objectWord, uint32_t interfaceId, uint32_t memberId, uint32_t fixedSize,
              uint8_t objectIds, uint64_t variableSize);
  FastRequest(FastRequest&& other) noexcept;
  FastRequest& operator=(FastRequest&&) = delete;
  FastRequest(const FastRequest&) = delete;
  FastRequest& operator=(const FastRequest&) = delete;
  ~FastRequest();

  // The argument forms of the typed proxies.
  // Narrow text: fixed part {u32 byte length}, then the bytes.
  static FastRequest WithText(uint32_t objectWord, uint32_t interfaceId, uint32_t memberId,
                              std::string_view text);
  // A value: fixed part its 16-byte record; a TInterface value's id after
  // it (registered here), else its texts, bytes or error chain.
  static FastRequest WithValue(uint32_t objectWord, uint32_t interfaceId, uint32_t memberId,
                               const Variant& value);
  // An interface: fixed part one zero byte, then its id (registered here;
  // {0, 0} for a null argument).
  static FastRequest WithInterface(uint32_t objectWord, uint32_t interfaceId, uint32_t memberId,
                                   const InterfaceRef& argument);

  uint8_t* Data() noexcept { return block_ != nullptr ? block_ : head_; }
  const uint8_t* Data() const noexcept { return block_ != nullptr ? block_ : head_; }
  uint32_t Size() const noexcept { return size_; }
  uint32_t MemberId() const noexcept;
  uint8_t* FixedPart() noexcept { return Data() + kFastRequestHeadSize; }
  uint8_t* ObjectIdArea() noexcept { return FixedPart() + FixedSize(); }
  uint8_t* VariableData() noexcept { return ObjectIdArea() + 8u * ObjectIdCount(); }
  uint32_t FixedSize() const noexcept;
  uint32_t ObjectIdCount() const noexcept { return Data()[27]; }

  // Registers `argument` (RegisterObjectId) as the id at slot `index` of
  // the id area; the id is given back if the request is never delivered.
  void PutObjectId(uint32_t index, const InterfaceRef& argument);
  // Ids the caller wrote itself into the first `count` slots, registered.
  void NoteRegisteredIds(uint32_t count) noexcept { registered_ = count; }
  // The request reached its receiver: its ids are the receiver's now.
  void MarkDelivered() noexcept { delivered_ = true; }

 private:
  alignas(8) uint8_t head_[kFastRequestHeadSize];
  uint8_t* block_ = nullptr;
  uint32_t size_ = kFastRequestHeadSize;
  uint32_t registered_ = 0;
  bool delivered_ = false;
};

// The reply of one call (the bus's holder, named here for the call sites).
using ReplyBlock = ::ReplyBlock;

}  // namespace Processor::Remoting
