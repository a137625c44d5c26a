// The member list of "Kestrum.PrepareProvider", through which a peer reads
// a prepared sequence's program text and its objects to make a copy of its
// own: the stub table (expression_stubs.cpp) and the client proxy
// (proxies/prepare_provider_proxy.h) are both made from it.
#pragma once

#include "enumerators/enumerator_members.h"
#include "expressions/prepared_sequence.h"
#include "interfaces/fast_members.h"

namespace Kestrum::Members {

struct PrepareProviderMembers {
  // The objects as an enumerator (its marshaller when it has one); none
  // gives the null flag.
  using GetParameters =
      F::Member<0x0b3c6378, &PrepareProvider::GetParameters, EnumeratorOrMarshaller>;
  using GetText = F::Member<0x9bb26317, &PrepareProvider::GetText, F::Text>;
  using List = F::MemberList<GetParameters, GetText>;
};

}  // namespace Kestrum::Members
