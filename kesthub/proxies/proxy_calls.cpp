#include "proxies/proxy_calls.h"

#include "remoting/fast_reply_readers.h"

namespace Processor::Proxies {

void WriteValue(RequestCursor& c, uint8_t* record, const Variant& value) {
  VariantValueRecord written{};
  if (value.Tag() == TInterface) {
    // Registered like an interface argument, so that a request never
    // delivered gives it back.
    written.kind = KestrumValueObjectId;
    std::memcpy(record, &written, sizeof written);
    const InterfaceRef argument = VariantInterface(value);
    if (!argument.Empty()) c.request.PutObjectId(c.id, argument);
    ++c.id;
    return;
  }
  uint8_t* unusedIds = nullptr;
  Variant::ToPackedValueRecord(written, value, c.variable, unusedIds);
  std::memcpy(record, &written, sizeof written);
}

void CheckReplyWithoutResult(const void* reply) {
  // Any length: a setter reads nothing of the reply.
  (void)Remoting::CheckFastReply(reply, 0);
}

void WipeRequest(FastRequest& request) noexcept {
  // The texts are in the variable data; the ids before it stay readable for
  // the request's own clean-up.
  uint8_t* start = request.VariableData();
  volatile uint8_t* bytes = start;
  const auto count = static_cast<uint32_t>(request.Data() + request.Size() - start);
  for (uint32_t i = 0; i < count; i++) bytes[i] = 0;
}

void InvokeWithoutHandle(RemoteObjectProxy& proxy, FastRequest& request,
                         Remoting::ReplyBlock& reply) {
  // The proxy is its target's face: the route asks it for the table and
  // the context, which it takes from its target.
  uint32_t dropped = 0;
  Remoting::MemberCallRoute route;
  route.target = &proxy;
  route.directCell = &dropped;
  Remoting::SendFastInvoke(route, request, reply);
}

}  // namespace Processor::Proxies
