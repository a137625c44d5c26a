// Bound views: BoundKeyEnumerator and BoundPair wrap a key enumerator or a
// pair so that it takes part in the enumerator framework (typed value,
// facets, member dispatch, context chunks) while every value still comes
// from the wrapped object. The wrapped object is reached only through the
// binding's collector link, which a revive re-points, so a view never
// reads through a pointer its binding no longer keeps.
#pragma once

#include <cstdint>

#include "collections/collection_interfaces.h"
#include "collections/pair_impl.h"
#include "enumerators/enumerator_object.h"
#include "enumerators/typed_enumerators.h"
#include "interfaces/chained_dispatcher.h"
#include "interfaces/interface_impl.h"
#include "contexts/interface_binding.h"

namespace Kestrum {

constexpr uint32_t kChunkHolderId = 0xadab0610;

// The wrapped I of a binding; a binding that let go (parked, or dropped by
// the collector) raises the null-reference error.
template <typename I>
Processor::ResultRef<I> BoundOrThrow(const Processor::InterfaceBinding& binding) {
  Processor::ResultRef<I> bound = Processor::QueryInterface<I>(binding.Bound());
  if (!bound) ThrowNullReference();
  return bound;
}

// The holder's I, bound again by a revived view; nothing when the holder
// offers none.
template <typename I>
Processor::InterfaceRef HolderView(Processor::ChunkContainer* owner) {
  if (owner == nullptr) return {};
  Processor::RefObject* root = owner;
  return Processor::MakeInterfaceRef<I>(InterfaceRefTo<I>(root).get());
}

// A pair that forwards Key and Value to the pair it wraps. Owned by its
// references; keeps the wrapped pair through its binding. Any thread, as
// the wrapped pair allows.
class BoundPair final : public Processor::InterfaceBinding, public virtual Pair {
 public:
  // `wrapped` is borrowed; null raises the null-reference error.
  static Processor::ResultRef<Pair> Make(Pair* wrapped);

  Processor::Variant Key() override { return BoundOrThrow<Pair>(*this)->Key(); }
  Processor::Variant Value() override { return BoundOrThrow<Pair>(*this)->Value(); }

  // The own Pair part, the dispatcher over its members, the chunk link;
  // the object-bound view and the chunk holder refused; then the wrapped
  // pair's answer, then the registry's under "Kestrum.Pair".
  Processor::InterfaceRef GetInterface(uint32_t id) override;
  Processor::MetaClass* GetMetaClass() const override { return Processor::MetaClassOf<Pair>(); }

 protected:
  void Rebind(Processor::ChunkContainer* owner) override { Repoint(HolderView<Pair>(owner)); }

 private:
  explicit BoundPair(Pair* wrapped)
      : InterfaceBinding(Processor::MakeInterfaceRef<Pair>(wrapped), Pair::kInterfaceId) {}
};

// A key enumerator that forwards to the one it wraps and is a typed
// enumerator of element type E over its values: Elements<TVariant> for a
// value collection, ObjectElements<AnyObject> for the object collection
// (whose values are its objects). Made by the collections'
// CreateBoundKeyEnumerator; owned by its references; one thread at a time,
// as the wrapped enumerator.
template <typename E>
class BoundKeyEnumerator final : public Processor::InterfaceBinding,
                                 public TypedEnumeratorImpl<E>,
                                 public virtual KeyEnumerator {
 public:
  using Native = typename E::Native;

  // `wrapped` is borrowed; null raises the null-reference error.
  static Processor::ResultRef<KeyEnumerator> Make(KeyEnumerator* wrapped) {
    if (wrapped == nullptr) ThrowNullReference();
    return Processor::ResultRef<KeyEnumerator>::Adopt(new BoundKeyEnumerator(wrapped));
  }

  bool IsValid() override { return Wrapped()->IsValid(); }
  Processor::Variant Value() override { return Wrapped()->Value(); }
  void Next() override { Wrapped()->Next(); }
  void Reset() override { Wrapped()->Reset(); }
  Processor::Variant Key() override { return Wrapped()->Key(); }
  Native Current() override { return NativeElement<E>(Wrapped()->Value()); }

  // The chunk link, the Enumerator and KeyEnumerator parts, one dispatcher
  // over the key enumerator's members and the typed facets'; the chunk
  // holder and the object-bound view refused; then the typed answer (its
  // own facets over the values), then the wrapped enumerator's.
  Processor::InterfaceRef GetInterface(uint32_t id) override {
    switch (id) {
      case Processor::ContextChunkLink::kInterfaceId:
        return InterfaceBinding::GetInterface(id);
      case Enumerator::kInterfaceId:
        return Processor::MakeInterfaceRef<Enumerator>(this);
      case KeyEnumerator::kInterfaceId:
        return Processor::MakeInterfaceRef<KeyEnumerator>(this);
      case Processor::kMemberDispatcherId:
        return Dispatcher();
      case Processor::kSurrogateId:
      case kChunkHolderId:
        return {};
      default:
        break;
    }
    Processor::InterfaceRef answer = TypedEnumeratorImpl<E>::GetInterface(id);
    if (!answer.Empty()) return answer;
    Processor::ResultRef<KeyEnumerator> wrapped =
        Processor::QueryInterface<KeyEnumerator>(Bound());
    if (!wrapped) return {};
    return static_cast<Processor::RefObject*>(wrapped.get())->GetInterface(id);
  }
  Processor::MetaClass* GetMetaClass() const override {
    return Processor::MetaClassOf<Enumerator>();
  }

 protected:
  void Rebind(Processor::ChunkContainer* owner) override {
    Repoint(HolderView<KeyEnumerator>(owner));
  }

 private:
  explicit BoundKeyEnumerator(KeyEnumerator* wrapped)
      : InterfaceBinding(Processor::MakeInterfaceRef<KeyEnumerator>(wrapped),
                         KeyEnumerator::kInterfaceId) {}

  Processor::ResultRef<KeyEnumerator> Wrapped() const { return BoundOrThrow<KeyEnumerator>(*this); }

  // "Key" and the Enumerator members first, then the typed facets'.
  Processor::InterfaceRef Dispatcher() {
    auto own = Processor::InterfaceCast<Processor::MemberDispatcher>(
        Processor::InterfaceImplAnswer<KeyEnumerator>(this, Processor::kMemberDispatcherId));
    auto facets = Processor::InterfaceCast<Processor::MemberDispatcher>(
        TypedEnumeratorImpl<E>::GetInterface(Processor::kMemberDispatcherId));
    Processor::ResultRef<Processor::MemberDispatcher> chain =
        Processor::CreateChainedDispatcher(own.get(), facets.get());
    return Processor::InterfaceRef::Adopt(chain.Detach(),
                                          Processor::MetaClassOf<Processor::MemberDispatcher>());
  }
};

}  // namespace Kestrum
