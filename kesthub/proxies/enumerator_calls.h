// The client halves of the enumerator forms (enumerators/enumerator_forms.h):
// an enumerator result is read as an interface reply and handed to the
// enumerator factory with the member's element class, which picks the
// route by the reference's marshaller type (a stream from a marshaller in
// another module, the pump's maker for objects in another process where it
// is installed, else the typed enumerator over the remote
// "Kestrum.Enumerator" proxy); a null reply is a null enumerator. An
// enumerator argument travels as its id, like a required object.
#pragma once

#include "enumerators/enumerator_forms.h"
#include "proxies/proxy_calls.h"

namespace Processor::Proxies {

template <typename E>
struct ReplyForm<F::EnumeratorOf<E>> {
  static ResultRef<Kestrum::Enumerator> Read(const void* reply) {
    const InterfaceRef reference = Remoting::ReadInterfaceFromReply(reply);
    if (reference.Empty()) return {};
    auto typed = Kestrum::CreateEnumeratorAdapter<E>(reference);
    return ResultRef<Kestrum::Enumerator>(typed.get());
  }
};

template <typename E>
struct RequestForm<F::RequiredEnumerator<E>> : RequestForm<F::Object<Kestrum::Enumerator>> {};

}  // namespace Processor::Proxies
