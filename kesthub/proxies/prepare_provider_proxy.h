// The client side of "Kestrum.PrepareProvider": the proxy through which
// ToLocalSequence reads a prepared sequence held elsewhere (its program
// text and its objects), and ReadEnumeratorFromReply, which turns an
// enumerator reply from a peer into a local enumerator of objects by the
// route its producer's marshaller type offers (stream, pump or adapter).
#pragma once

#include "enumerators/element_types.h"
#include "enumerators/typed_enumerator.h"
#include "expressions/prepare_provider_members.h"
#include "proxies/enumerator_proxies.h"
#include "proxies/typed_proxy.h"

namespace Processor::Proxies {

// An enumerator of objects from a fast reply: none, or the null flag at
// +20, gives null; a reply of another code raises its carried error or
// 0x120019; below 21 bytes, or 21 to 28 bytes without the null flag,
// 0x120018; else the reference at +21, resolved in the serving table, goes
// through the enumerator factory (no enumerator behind it: 0x470001).
ResultRef<Kestrum::Enumerator> ReadEnumeratorFromReply(const void* reply);

// Both requests are 32 bytes (no arguments) and share the proxy's one
// direct-dispatch cell. Owned by its references and its target's context;
// any thread.
class PrepareProviderProxy final : public TypedProxy<Kestrum::PrepareProvider> {
  using M = Kestrum::Members::PrepareProviderMembers;

 public:
  using TypedProxy::TypedProxy;
  String GetText() override { return Call<M::GetText>(); }
  ResultRef<Kestrum::Enumerator> GetParameters() override { return Call<M::GetParameters>(); }
};

}  // namespace Processor::Proxies
