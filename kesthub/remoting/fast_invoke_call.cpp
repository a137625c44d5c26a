/*
 * Builds the head of a fast-invoke request byte by byte, sends it over the shared member-call
 * route and checks the reply. A proxy calls MakeFastInvokeRequest, fills in its arguments behind
 * the head, and then passes the block to CallFastInvoke.
 */
#include "remoting/fast_invoke_call.h"

#include "remoting/fast_reply_readers.h"
#include "remoting/member_call.h"

namespace Processor::Network {

void PutWord(std::vector<uint8_t>& block, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) block[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t GetWord(const uint8_t* at) {
  // Widened before the shift, as a byte promoted to int could be shifted into the sign bit.
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

std::vector<uint8_t> MakeFastInvokeRequest(const FastInvokeTarget& target, uint32_t memberId,
                                           uint32_t fixedSize, uint32_t total,
                                           uint8_t objectIds) {
  // The head is stored without a bounds check, so `total` must cover at least its 32 bytes.
  std::vector<uint8_t> b(total, 0);
  PutWord(b, 0, KESTRUM_REQUEST_FAST_INVOKE);
  PutWord(b, 4, total);
  PutWord(b, 12, target.objectId & ~Remoting::kCarriesReference);
  PutWord(b, 16, target.interfaceId);
  PutWord(b, 20, memberId);
  // Low byte first: a fixed size of 300 (0x12c) goes as 0x2c, 0x01.
  b[24] = static_cast<uint8_t>(fixedSize);
  b[25] = static_cast<uint8_t>(fixedSize >> 8);
  b[27] = objectIds;
  return b;
}

bool CallFastInvoke(const FastInvokeTarget& target, uint32_t /*memberId: at +20*/,
                    std::vector<uint8_t>& request, FastReplyBlock& reply, uint32_t need) {
  Remoting::MemberCallRoute route;
  route.table = target.table;
  route.context = target.context;
  route.directCell = target.directCell;
  Remoting::SendFastInvoke(route, request.data(), reply);
  return Remoting::CheckFastReply(reply.Get(), need) != 0;
}

}  // namespace Processor::Network
