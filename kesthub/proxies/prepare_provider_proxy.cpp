/*
 * Turns an enumerator reply into a typed enumerator of objects and hands it out as the plain
 * interface.
 */
#include "proxies/prepare_provider_proxy.h"

#include "enumerators/enumerator_factory.h"
#include "remoting/fast_reply_readers.h"

namespace Processor::Proxies {

ResultRef<Kestrum::Enumerator> ReadEnumeratorFromReply(const void* reply) {
  const InterfaceRef reference = Remoting::ReadInterfaceFromReply(reply);
  if (reference.Empty()) return {};
  using Objects = Kestrum::ObjectElements<Kestrum::AnyObject>;
  ResultRef<Kestrum::TypedEnumeratorBase<Objects>> typed =
      Kestrum::CreateEnumeratorAdapter<Objects>(reference);
  // The returned reference is made while typed still holds the object.
  return ResultRef<Kestrum::Enumerator>(static_cast<Kestrum::Enumerator*>(typed.get()));
}

}  // namespace Processor::Proxies
