/*
 * Carries a proxy's member call from request to checked reply. A caller builds the block with
 * MakeFastInvokeRequest, writes its arguments behind the head with PutWord and passes it to
 * CallFastInvoke, which picks the road and leaves the answer in the caller's FastReplyBlock. That
 * object owns the reply, so it is freed also when a check throws.
 */
#include "network/fast_invoke_call.h"

#include "bus/error_block.h"
#include "core/error.h"
#include "kesthub/kesthub.h"

namespace Processor::Network {
namespace {

constexpr uint32_t kErrorNotFastReply = 0x120019;
constexpr uint32_t kErrorMemberRefused = 0x12002a;

}  // namespace

// Lowest byte first: 0x120019 is stored as 19 00 12 00. The block must already reach to `at` + 4.
void PutWord(std::vector<uint8_t>& block, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) block[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t GetWord(const uint8_t* at) {
  // Reading single bytes keeps this independent of alignment and of the machine's byte order.
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

std::vector<uint8_t> MakeFastInvokeRequest(const FastInvokeTarget& target, uint32_t memberId,
                                           uint32_t fixedSize, uint32_t total,
                                           uint8_t objectIds) {
  // Bytes 8 to 11 and byte 26 are not written below and stay zero. `total` must cover the head.
  std::vector<uint8_t> b(total, 0);
  PutWord(b, 0, KESTRUM_REQUEST_FAST_INVOKE);
  PutWord(b, 4, total);
  PutWord(b, 12, target.objectId);
  PutWord(b, 16, target.interfaceId);
  PutWord(b, 20, memberId);
  // Only the low 16 bits of the fixed size are kept.
  b[24] = static_cast<uint8_t>(fixedSize);
  b[25] = static_cast<uint8_t>(fixedSize >> 8);
  b[27] = objectIds;
  return b;
}

FastReplyBlock::~FastReplyBlock() { KestrumFree(block_); }

uint32_t FastReplyBlock::Size() const { return GetWord(Bytes() + 4); }

bool CallFastInvoke(const FastInvokeTarget& target, uint32_t memberId,
                    std::vector<uint8_t>& request, FastReplyBlock& reply, uint32_t need) {
  // A direct function takes precedence over the table, which may then be null.
  if (target.direct != nullptr) {
    if (!target.direct(memberId, request.data(), static_cast<uint32_t>(request.size()),
                       reinterpret_cast<void**>(reply.Slot()))) {
      ThrowError(kErrorMemberRefused,
                 u"Server side did not find member by its identifier during invoke.");
    }
  } else {
    if (target.table == nullptr || target.table->invoke == nullptr) ThrowNullReference();
    target.table->invoke(reinterpret_cast<const KestrumTaggedBlock*>(request.data()),
                         reply.Slot());
  }
  // Tested before the code is read, as there is no block to read from.
  if (reply.Empty()) return false;
  const uint8_t* bytes = reply.Bytes();
  if (GetWord(bytes) != KESTRUM_REPLY_FAST) {
    // Returns when the reply is no error, and the general error below is raised instead.
    ThrowIfErrorReply(bytes);
    ThrowError(kErrorNotFastReply, u"Received packet is not of the FastReply type.");
  }
  // Compares the size the reply states in its own head.
  if (reply.Size() < need) ThrowMalformedBlock(BlockFault::kPayloadTooShort);
  return true;
}

}  // namespace Processor::Network
