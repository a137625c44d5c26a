// The fast-invoke road of this subsystem's client proxies: a request
// (43010) built for a target, sent through the target's handler table
// (entry 8) or a direct dispatch handle, and the FastReply (44011) checked
// as every fast-invoke proxy checks it: the same road as the remote object
// protocol's typed proxies.
#pragma once

#include <cstdint>
#include <vector>

#include "kesthub/handler_table.h"
#include "kesthub/tagged_block.h"
#include "remoting/fast_request.h"

namespace Processor::Network {

// Where a proxy's calls go: the target's handler table (entry 8, invoke)
// or, once a reply in this process handed one out, the served object's
// direct dispatch handle kept in the caller's cell.
struct FastInvokeTarget {
  const KestrumHandlerTable* table = nullptr;
  uint32_t objectId = 0;
  uint32_t interfaceId = 0;
  // The caller's handle cell (null: none kept, none asked for) and the
  // target's resolve context (0: this process, where one may be asked for).
  uint32_t* directCell = nullptr;
  uint32_t context = 1;
};

// A zeroed request of `total` bytes with its 32-byte head: the code, the
// size, the target (named without bit 31, so that the call consumes none
// of its references), its interface, the member, the argument block's
// fixed size and the count of object references after it.
std::vector<uint8_t> MakeFastInvokeRequest(const FastInvokeTarget& target, uint32_t memberId,
                                           uint32_t fixedSize, uint32_t total,
                                           uint8_t objectIds = 0);

// A reply, freed (KestrumFree) however the call ends. One thread.
using FastReplyBlock = Remoting::ReplyBlock;

// Sends `request` by the remote object protocol's one member-call road
// (remoting/member_call.h); false when no reply came (the member's empty
// result). Raises the error of an error reply; 0x120019 for another reply
// code; 0x120018 for a fast reply shorter than `need`; 0x12002a when the
// served object lacks the member; the null-reference error without a
// table.
bool CallFastInvoke(const FastInvokeTarget& target, uint32_t memberId,
                    std::vector<uint8_t>& request, FastReplyBlock& reply, uint32_t need);

// Little-endian words of requests and replies.
void PutWord(std::vector<uint8_t>& block, size_t at, uint32_t value);
uint32_t GetWord(const uint8_t* at);

}  // namespace Processor::Network
