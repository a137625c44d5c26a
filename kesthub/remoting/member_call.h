// The one road of a member call of every typed proxy (and of the network
// subsystem's small proxies): a built fast-invoke request goes to the
// served object's direct dispatcher when the proxy holds a live handle of
// one, else through entry 8 (invoke) of the target's handler table; a call
// within this process asks for a handle and keeps the one the reply brings.
#pragma once

#include <cstdint>

#include "interfaces/bound_metaclass.h"
#include "kesthub/handler_table.h"
#include "remoting/fast_request.h"

namespace Processor::Remoting {

// Where one call goes. A plain value made per call.
struct MemberCallRoute {
  // The target's handler table (entry 8 carries the request).
  const KestrumHandlerTable* table = nullptr;
  // The target's resolve context: 0 means this process, where the reply
  // may hand out a direct dispatch handle.
  uint32_t context = 1;
  // When set, the table and the context are asked of it, only when the
  // call goes through the table (a direct call asks neither).
  Surrogate* target = nullptr;
  // The proxy's handle cell (one word shared by all its members; 0: none
  // yet). Null: the caller keeps no handle and never asks for one.
  uint32_t* directCell = nullptr;
};

// Sends `request` and leaves what came back in `reply` (empty when the
// member wrote none). With a live handle in the cell the served object's
// member runs in place, without packets; a stale handle is dropped and the
// request goes the ordinary way. Through the table a call in this process
// sets bit 0 of byte +28; a FastReply of 24 bytes or more with bit 1 of
// byte +16 then loses that bit and its last 4 bytes (size word minus 4),
// and those bytes are kept as the new handle when they name a live entry of
// this process's table (0 otherwise, also when the reply carries none).
// Raises 0x12002a "Server side did not find member by its identifier
// during invoke." when the served object lacks the member, the
// null-reference error without a table. Reply errors are left to the
// readers. Any thread; the cell is read and written whole, unlocked.
void SendFastInvoke(const MemberCallRoute& route, FastRequest& request, ReplyBlock& reply);

// The same for a request the caller built elsewhere (its size word says how
// long it is); its object ids stay the caller's concern.
void SendFastInvoke(const MemberCallRoute& route, uint8_t* request, ReplyBlock& reply);

}  // namespace Processor::Remoting
