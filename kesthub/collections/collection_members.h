// The member lists of the collection family: "Kestrum.Collection" (its own
// four members and the six of "Kestrum.CollectionReadonly", all under the
// collection's interface id), "Kestrum.KeyEnumerator" (Key and the four of
// "Kestrum.Enumerator"), "Kestrum.Pair" and "Kestrum.CollectionAccessor".
// Each gives its interface's kStubTable (remoting/collection_stubs.cpp) and
// its client proxy's requests (proxies/collection_proxies.h).
//
// Add is {value, optional key}: the value's record at +32, the key-absent
// byte at +48 (non-zero: no key, the call stands for a TEmpty key), the
// value's id first in the id area, then the value's bytes, the key's
// record and the key's bytes in the variable data; 49 bytes at least.
// The pairs go out as a marshaller when they offer one and are read back
// through the enumerator factory as "Kestrum.Pair" objects.
#pragma once

#include "collections/collection_accessor.h"
#include "collections/collection_impl.h"
#include "collections/collection_interfaces.h"
#include "collections/entry_list_enumerator.h"
#include "collections/pair_impl.h"
#include "enumerators/enumerator_forms.h"
#include "interfaces/fast_members.h"

template <>
struct Processor::Fast::ServingClass<Kestrum::Collection> {
  using Type = Kestrum::CollectionImpl;
};
template <>
struct Processor::Fast::ServingClass<Kestrum::CollectionReadonly> {
  using Type = Kestrum::CollectionImpl;
};
template <>
struct Processor::Fast::ServingClass<Kestrum::KeyEnumerator> {
  using Type = Kestrum::EntryListEnumerator;
};
template <>
struct Processor::Fast::ServingClass<Kestrum::Pair> {
  using Type = Kestrum::PairImpl;
};
template <>
struct Processor::Fast::ServingClass<Kestrum::CollectionAccessor> {
  using Type = Kestrum::CollectionAccessorImpl;
};

namespace Kestrum::Members {

namespace F = Processor::Fast;

struct CollectionMembers {
  using R = CollectionReadonly;
  using GetPairsEnumerator =
      F::Member<0x292da70c, &R::GetPairsEnumerator, F::EnumeratorOf<PairElements>>;
  using Value = F::Member<0x622888da, &R::Value, F::Value, F::Value>;
  using Contains = F::Member<0x6994e6b8, &R::Contains, F::Bool, F::Value>;
  using RemoveByKey = F::Member<0x6a0b75a8, &Collection::RemoveByKey, F::None, F::Value>;
  using Enumerator = F::Member<0x74f123a5, &R::Enumerator, F::Object<KeyEnumerator>>;
  using Clear = F::Member<0x820d870c, &Collection::Clear, F::None>;
  using Add = F::Member<0x8467fd44, &Collection::Add, F::None, F::Value, F::OptionalValue>;
  using Count = F::Member<0x8a8b248f, &R::Count, F::ULong>;
  using GetEnumerator = F::Member<0xb6204908, &R::GetEnumerator, F::Object<KeyEnumerator>>;
  using Remove = F::Member<0xf17ee54e, &Collection::Remove, F::None, F::Value>;
  using List = F::MemberList<GetPairsEnumerator, Value, Contains, RemoveByKey, Enumerator, Clear,
                             Add, Count, GetEnumerator, Remove>;
};

struct KeyEnumeratorMembers {
  using Key = F::Member<0x26663772, &KeyEnumerator::Key, F::Value>;
  using Reset = F::Member<0x3721c947, &KeyEnumerator::Reset, F::None>;
  using IsValid = F::Member<0x40fb2fea, &KeyEnumerator::IsValid, F::Bool>;
  using Next = F::Member<0x6513d6a7, &KeyEnumerator::Next, F::None>;
  using Value = F::Member<0x86023779, &KeyEnumerator::Value, F::Value>;
  using List = F::MemberList<Key, Reset, IsValid, Next, Value>;
};

struct PairMembers {
  using Key = F::Member<0x26663772, &Pair::Key, F::Value>;
  using Value = F::Member<0x86023779, &Pair::Value, F::Value>;
  using List = F::MemberList<Key, Value>;
};

struct CollectionAccessorMembers {
  using CreateCollection =
      F::Member<0x362a4201, &CollectionAccessor::CreateCollection, F::Object<Collection>>;
  using List = F::MemberList<CreateCollection>;
};

}  // namespace Kestrum::Members
