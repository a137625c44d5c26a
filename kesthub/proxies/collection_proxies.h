// The client proxies of the collection family: "Kestrum.KeyEnumerator",
// "Kestrum.Collection" (which carries "Kestrum.CollectionReadonly" too: no
// proxy stands for the read-only face alone), "Kestrum.CollectionAccessor"
// and "Kestrum.Pair", each its interface's member list
// (collections/collection_members.h) over TypedProxy. Every request of a
// proxy carries the proxy's own interface id, also for the members of its
// base. Key enumerators and collections that come back from a call are
// cast through their interface, so one held elsewhere arrives as its
// proxy; the pairs come through the enumerator factory.
#pragma once

#include "collections/collection_members.h"
#include "proxies/enumerator_calls.h"
#include "proxies/typed_proxy.h"

namespace Processor::Proxies {

class KeyEnumeratorProxy final : public TypedProxy<Kestrum::KeyEnumerator> {
  using M = Kestrum::Members::KeyEnumeratorMembers;

 public:
  using TypedProxy::TypedProxy;
  // The Enumerator face is this proxy: its calls go out under the key
  // enumerator's id, which the far side's table serves.
  InterfaceRef GetInterface(uint32_t id) override {
    if (id == Kestrum::Enumerator::kInterfaceId) return MakeInterfaceRef<Kestrum::Enumerator>(this);
    return TypedProxy::GetInterface(id);
  }
  Variant Key() override { return Call<M::Key>(); }
  bool IsValid() override { return Call<M::IsValid>(); }
  Variant Value() override { return Call<M::Value>(); }
  void Next() override { Call<M::Next>(); }
  void Reset() override { Call<M::Reset>(); }
};

class CollectionProxy final : public TypedProxy<Kestrum::Collection> {
  using M = Kestrum::Members::CollectionMembers;

 public:
  using TypedProxy::TypedProxy;
  InterfaceRef GetInterface(uint32_t id) override {
    if (id == Kestrum::CollectionReadonly::kInterfaceId) {
      return MakeInterfaceRef<Kestrum::CollectionReadonly>(this);
    }
    return TypedProxy::GetInterface(id);
  }
  // A TEmpty key is a call without a key.
  void Add(const Variant& value, Variant key) override { Call<M::Add>(value, key); }
  void Remove(const Variant& value) override { Call<M::Remove>(value); }
  void RemoveByKey(const Variant& key) override { Call<M::RemoveByKey>(key); }
  void Clear() override { Call<M::Clear>(); }
  ResultRef<Kestrum::KeyEnumerator> Enumerator() override { return Call<M::Enumerator>(); }
  uint32_t Count() override { return Call<M::Count>(); }
  ResultRef<Kestrum::KeyEnumerator> GetEnumerator() override { return Call<M::GetEnumerator>(); }
  ResultRef<Kestrum::Enumerator> GetPairsEnumerator() override {
    return Call<M::GetPairsEnumerator>();
  }
  bool Contains(const Variant& value) override { return Call<M::Contains>(value); }
  Variant Value(const Variant& key) override { return Call<M::Value>(key); }
};

class CollectionAccessorProxy final : public TypedProxy<Kestrum::CollectionAccessor> {
  using M = Kestrum::Members::CollectionAccessorMembers;

 public:
  using TypedProxy::TypedProxy;
  // A registry is only ever the process's own.
  ResultRef<GlobalInterfaceRegistry> OwnRegistry() override { return {}; }
  ResultRef<Kestrum::Collection> CreateCollection() override {
    return Call<M::CreateCollection>();
  }
};

class PairProxy final : public TypedProxy<Kestrum::Pair> {
  using M = Kestrum::Members::PairMembers;

 public:
  using TypedProxy::TypedProxy;
  Variant Key() override { return Call<M::Key>(); }
  Variant Value() override { return Call<M::Value>(); }
};

}  // namespace Processor::Proxies
