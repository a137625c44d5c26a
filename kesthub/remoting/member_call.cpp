#include "remoting/member_call.h"

#include "boundary/tagged_block.h"
#include "core/error.h"
#include "remoting/direct_dispatch.h"
#include "remoting/object_protocol.h"

namespace Processor::Remoting {
namespace {

constexpr uint32_t kErrorMemberRefused = 0x12002a;
constexpr uint32_t kMessageMemberRefused = 401;
constexpr uint32_t kFlagsAt = 28;
constexpr uint32_t kReplyFlagsAt = 16;
// A reply that carries a handle holds at least its head and the handle.
constexpr uint32_t kReplyWithHandle = 24;

// Takes the handle off a reply that carries one, leaving the reply as its
// reader expects it; 0 when there is none or it names no live entry.
uint32_t TakeHandle(ReplyBlock& reply) noexcept {
  if (reply.Empty()) return 0;
  uint8_t* bytes = reply.Bytes();
  const uint32_t size = LoadU32(bytes + 4);
  if (LoadU32(bytes) != Protocol::kReplyFast || size < kReplyWithHandle ||
      (bytes[kReplyFlagsAt] & Protocol::kCarriesDirectDispatch) == 0) {
    return 0;
  }
  bytes[kReplyFlagsAt] &= static_cast<uint8_t>(~Protocol::kCarriesDirectDispatch);
  StoreU32(bytes + 4, size - 4);
  const uint32_t handle = LoadU32(bytes + size - 4);
  return IsLiveDirectDispatchHandle(handle) ? handle : 0;
}

// Returns once the request reached a receiver.
void Send(const MemberCallRoute& route, uint8_t* request, ReplyBlock& reply) {
  uint32_t* cell = route.directCell;
  const uint32_t handle = cell != nullptr ? __atomic_load_n(cell, __ATOMIC_ACQUIRE) : 0;
  if (handle != 0) {
    const uint32_t size = LoadU32(request + 4);
    switch (DispatchThroughHandle(handle, LoadU32(request + 20), request, size, reply.Slot())) {
      case DirectDispatchOutcome::kServed:
        return;
      case DirectDispatchOutcome::kNoMember:
        ThrowErrorMessage(kErrorMemberRefused, kMessageMemberRefused);
      case DirectDispatchOutcome::kStale: {
        // Another thread may have stored a newer handle meanwhile: keep it.
        uint32_t expected = handle;
        __atomic_compare_exchange_n(cell, &expected, 0u, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_RELAXED);
        break;
      }
    }
  }
  const KestrumHandlerTable* table = route.table;
  uint32_t context = route.context;
  if (route.target != nullptr) {
    table = route.target->GetHandlerTable();
    context = route.target->GetContext();
  }
  if (table == nullptr || table->invoke == nullptr) ThrowNullReference();
  const bool ask = cell != nullptr && context == 0;
  if (ask) request[kFlagsAt] |= Protocol::kAsksDirectDispatch;
  table->invoke(reinterpret_cast<const KestrumTaggedBlock*>(request), reply.Slot());
  if (ask) {
    request[kFlagsAt] &= static_cast<uint8_t>(~Protocol::kAsksDirectDispatch);
    __atomic_store_n(cell, TakeHandle(reply), __ATOMIC_RELEASE);
  }
}

}  // namespace

void SendFastInvoke(const MemberCallRoute& route, FastRequest& request, ReplyBlock& reply) {
  Send(route, request.Data(), reply);
  request.MarkDelivered();
}

void SendFastInvoke(const MemberCallRoute& route, uint8_t* request, ReplyBlock& reply) {
  Send(route, request, reply);
}

}  // namespace Processor::Remoting
