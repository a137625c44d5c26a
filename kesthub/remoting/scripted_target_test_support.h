// A remote target whose handler table's invoke entry records the request
// it is given and answers a scripted reply: what the tests of the typed
// remote calls (authentication, the computer identifier) drive their
// callers with. Tests only; one thread, one script per program.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "boundary/error_block.h"
#include "core/error.h"
#include "kesthub/kesthub.h"
#include "remoting/fast_invoke_call.h"

namespace Processor::testing {

// What the invoke entry saw last and what it answers: the reply bytes
// (none when empty), or an error reply of code 0x4711 when errorReply.
struct CallScript {
  std::vector<uint8_t> request;
  std::vector<uint8_t> reply;
  bool errorReply = false;
};
inline CallScript& Script() {
  static CallScript script;
  return script;
}

inline void ScriptedInvoke(const KestrumTaggedBlock* request, KestrumTaggedBlock** reply) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(request);
  uint32_t size;
  std::memcpy(&size, bytes + 4, 4);
  Script().request.assign(bytes, bytes + size);
  if (Script().errorReply) {
    Common::Error error(1, 2, 0x4711);
    ReportRequestError(request, error, reply);
    return;
  }
  const std::vector<uint8_t>& answer = Script().reply;
  if (answer.empty()) return;
  *reply = static_cast<KestrumTaggedBlock*>(KestrumAlloc(answer.size()));
  std::memcpy(*reply, answer.data(), answer.size());
}

// A fast reply {44011, size, 0, form, 0, 0, ids, 0} and the result bytes.
inline std::vector<uint8_t> FastReply(uint8_t form, std::vector<uint8_t> result, uint8_t ids = 0) {
  std::vector<uint8_t> b(20, 0);
  const uint32_t code = KESTRUM_REPLY_FAST;
  std::memcpy(b.data(), &code, 4);
  b[12] = form;
  b[15] = ids;
  b.insert(b.end(), result.begin(), result.end());
  const auto size = static_cast<uint32_t>(b.size());
  std::memcpy(b.data() + 4, &size, 4);
  return b;
}

// Points `target` at object `objectId` of `interfaceId` through `table`,
// whose invoke entry follows the script; the script starts empty.
inline void ScriptTarget(KestrumHandlerTable& table, Network::FastInvokeTarget& target, uint32_t objectId,
                         uint32_t interfaceId) {
  table = {};
  table.invoke = &ScriptedInvoke;
  target.table = &table;
  target.objectId = objectId;
  target.interfaceId = interfaceId;
  Script() = {};
}

}  // namespace Processor::testing
