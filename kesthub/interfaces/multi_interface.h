// Descriptions and lookups of objects that implement several interfaces:
// the per-interface answer joins what the interface registry knows with
// what the outside class-information source knows, and a class's list of
// interfaces joins those answers into one chain, in list order. What such a
// class's GetInterface answers for the lookup and description ids. Built
// anew on every call; any thread.
#pragma once

#include <cstdint>

#include "interfaces/chained_description.h"
#include "interfaces/interface_registry_seam.h"

namespace Processor {

// {description of I for `object`, or null; the InterfaceDescription
// metaclass}: the registry's first, the outside source's after it.
template <typename I>
InterfaceRef QueryInterfaceDescription(RefObject* object) {
  MetaClass* meta = MetaClassOf<InterfaceDescription>();
  ResultRef<InterfaceDescription> d1;
  {
    ResultRef<InterfaceRegistryAccess> registry = GetInterfaceRegistry();
    d1 = InterfaceCast<InterfaceDescription>(
        registry->QueryInterface(kInterfaceDescriptionId, InterfaceTraits<I>::kId, object));
  }
  ResultRef<InterfaceDescription> d2 = QueryRemoteInfo(InterfaceTraits<I>::kId);
  ResultRef<InterfaceDescription> answer;
  if (d1 && d2) {
    answer = CreateChainedDescription(d1.get(), d2.get());
  } else {
    answer = d1 ? std::move(d1) : std::move(d2);
  }
  return InterfaceRef::Adopt(answer.Detach(), meta);
}

// {lookup of I bound to `object`, or null; the InterfaceLookup metaclass}:
// the registry's lookup first, the outside description bound to the object
// after it.
template <typename I>
InterfaceRef QueryInterfaceLookup(RefObject* object) {
  MetaClass* meta = MetaClassOf<InterfaceLookup>();
  ResultRef<InterfaceLookup> a;
  {
    ResultRef<InterfaceRegistryAccess> registry = GetInterfaceRegistry();
    a = InterfaceCast<InterfaceLookup>(
        registry->QueryInterface(kInterfaceLookupId, InterfaceTraits<I>::kId, object));
  }
  ResultRef<InterfaceLookup> b;
  if (ResultRef<InterfaceDescription> d = QueryRemoteInfo(InterfaceTraits<I>::kId)) {
    b = d->BindToObject(object);
  }
  ResultRef<InterfaceLookup> answer;
  if (a && b) {
    answer = CreateChainedLookup(a.get(), b.get());
  } else {
    answer = a ? std::move(a) : std::move(b);
  }
  return InterfaceRef::Adopt(answer.Detach(), meta);
}

namespace detail {
template <typename Face, typename Join>
InterfaceRef JoinPair(InterfaceRef head, InterfaceRef rest, Join join) {
  MetaClass* meta = MetaClassOf<Face>();
  ResultRef<Face> x = InterfaceCast<Face>(std::move(head));
  ResultRef<Face> y = InterfaceCast<Face>(std::move(rest));
  ResultRef<Face> answer;
  if (x && y) {
    answer = join(x.get(), y.get());
  } else {
    answer = x ? std::move(x) : std::move(y);
  }
  return InterfaceRef::Adopt(answer.Detach(), meta);
}
}  // namespace detail

// The joined description of a class whose interfaces are I1, I2, ...: the
// chain (A1, chain (A2, ...)), nesting to the right; {null, metaclass} when
// nothing is known of any of them.
template <typename I, typename... Rest>
InterfaceRef JoinedDescription(RefObject* object) {
  if constexpr (sizeof...(Rest) == 0) {
    return QueryInterfaceDescription<I>(object);
  } else {
    return detail::JoinPair<InterfaceDescription>(QueryInterfaceDescription<I>(object),
                                                  JoinedDescription<Rest...>(object),
                                                  &CreateChainedDescription);
  }
}

template <typename I, typename... Rest>
InterfaceRef JoinedLookup(RefObject* object) {
  if constexpr (sizeof...(Rest) == 0) {
    return QueryInterfaceLookup<I>(object);
  } else {
    return detail::JoinPair<InterfaceLookup>(QueryInterfaceLookup<I>(object),
                                             JoinedLookup<Rest...>(object), &CreateChainedLookup);
  }
}

}  // namespace Processor
