// The fast-invoke road of this subsystem's client proxies: a request
// (43010) built for a target, sent through the target's handler table
// (entry 8) or its direct dispatch function, and the FastReply (44011)
// checked as every fast-invoke proxy checks it. The proxy classes of the
// remote object protocol stand on the same steps.
#pragma once

#include <cstdint>
#include <vector>

#include "kesthub/handler_table.h"
#include "kesthub/tagged_block.h"

namespace Processor::Network {

// The serving side's direct dispatch function, handed out in a fast reply:
// runs a member in place of a request.
using DirectDispatchFunction = bool (*)(uint32_t memberId, const void* request,
                                        uint32_t requestSize, void** reply);

// Where a proxy's calls go: the target's handler table (entry 8, invoke)
// or, once the server handed one out, its direct dispatch function.
struct FastInvokeTarget {
  const KestrumHandlerTable* table = nullptr;
  uint32_t objectId = 0;
  uint32_t interfaceId = 0;
  DirectDispatchFunction direct = nullptr;
};

// A zeroed request of `total` bytes with its 32-byte head: the code, the
// size, the target, its interface, the member, the argument block's fixed
// size and the count of object references after it.
std::vector<uint8_t> MakeFastInvokeRequest(const FastInvokeTarget& target, uint32_t memberId,
                                           uint32_t fixedSize, uint32_t total,
                                           uint8_t objectIds = 0);

// A reply, freed (KestrumFree) however the call ends. One thread.
class FastReplyBlock {
 public:
  FastReplyBlock() = default;
  ~FastReplyBlock();
  FastReplyBlock(const FastReplyBlock&) = delete;
  FastReplyBlock& operator=(const FastReplyBlock&) = delete;

  KestrumTaggedBlock** Slot() { return &block_; }
  const uint8_t* Bytes() const { return reinterpret_cast<const uint8_t*>(block_); }
  bool Empty() const { return block_ == nullptr; }
  uint32_t Size() const;

 private:
  KestrumTaggedBlock* block_ = nullptr;
};

// Sends `request`; false when no reply came (the member's empty result).
// Raises the error of an error reply; 0x120019 for another reply code;
// 0x120018 for a fast reply shorter than `need`; 0x12002a when the direct
// dispatch function refuses the member; the null-reference error without
// a table.
bool CallFastInvoke(const FastInvokeTarget& target, uint32_t memberId,
                    std::vector<uint8_t>& request, FastReplyBlock& reply, uint32_t need);

// Little-endian words of requests and replies.
void PutWord(std::vector<uint8_t>& block, size_t at, uint32_t value);
uint32_t GetWord(const uint8_t* at);

}  // namespace Processor::Network
