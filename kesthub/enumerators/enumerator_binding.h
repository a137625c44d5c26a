// The objects that tie a wrapper or a facet to the object it serves:
// EnumeratorBinding (and ObjectReceiverBinding), the context chunk link
// that keeps the served object, and EnumeratorFacet, the base of the generic facets, with
// the order in which a facet answers interface requests.
#pragma once

#include <cstdint>

#include "core/critical_section.h"
#include "core/error.h"
#include "core/member_ref.h"
#include "enumerators/enumerator_interfaces.h"
#include "interfaces/subinterface_cache.h"

namespace Kestrum {

// The null-reference error of a forwarding call whose bound object is gone.
// Hidden, as every function of the library not named in its export list:
// said here too, so that the forwarding calls are plain calls without the
// set-up of a call through the library's own table.
[[noreturn]] __attribute__((visibility("hidden"))) void ThrowBoundGone();

// A chunk link over one bound T (an Enumerator, or an ObjectReceiver): a
// counted link to it with the raw pointer beside it, the u32 value it is
// kept under (the facet's id, or the bound interface's id for wrappers),
// and its chunk holder (the bound object's 0xadab0610 face; enumerators
// have none). A virtual base of every wrapper and facet, built by the
// most-derived class. The chunk-link operations run under the binding's
// lock; the bound pointer is read without it by the one thread using the
// object.
template <typename T>
class ChunkBinding : public virtual Processor::ContextChunkLink {
 public:
  ChunkBinding(T* bound, uint32_t value);
  ~ChunkBinding() override;

  // Answers only ContextChunkLink, with itself.
  Processor::InterfaceRef GetInterface(uint32_t id) override;
  Processor::MetaClass* GetMetaClass() const override;

  // Holds the chunk holder again when detached; then re-points the binding
  // at the holder's T. Itself counted, or null (and the binding as it was)
  // when the holder is gone or offers no T.
  Processor::ResultRef<Processor::RefObject> Revive() override;
  // Lets the bound object and the holder go; until a Revive, every
  // forwarding call raises the null-reference error.
  virtual void Detach();
  // Links `holder` when the binding has none; the bound object stays.
  void Attach(Processor::ChunkContainer* holder) override;
  // The chunk holder, counted, or null.
  Processor::ResultRef<Processor::ChunkContainer> GetOwner() const;

  // The id the binding is kept under.
  uint32_t ChunkValue() const noexcept { return value_; }
  // The bound object as kept raw (null when detached); the link keeps it
  // alive.
  T* Bound() const noexcept { return __atomic_load_n(&bound_, __ATOMIC_ACQUIRE); }
  // As Bound, raising the null-reference error for none. Inline: every
  // forwarded call of a facet or an adapter goes through it.
  [[gnu::always_inline]] T* BoundOrThrow() const {
    T* bound = Bound();
    if (bound == nullptr) [[unlikely]] ThrowBoundGone();
    return bound;
  }

 private:
  // The holder is looked up once and kept alive for the construction.
  static Processor::ResultRef<Processor::ChunkContainer> HolderOf(T* bound);
  ChunkBinding(T* bound, uint32_t value,
               const Processor::ResultRef<Processor::ChunkContainer>& holder);
  void Bind(T* bound) noexcept;

  mutable Processor::CriticalSection lock_;
  Processor::MemberRefPtr<Processor::ChunkContainer, Processor::kMemberWeak> keptHolder_;
  Processor::MemberRefPtr<Processor::ChunkContainer> heldHolder_;
  bool held_ = false;
  uint32_t value_;
  Processor::MemberRefPtr<T> boundLink_;
  T* bound_ = nullptr;
};

// Selects the binding constructor that binds an object's own Enumerator
// part.
struct BindEnumeratorPart {};

// The binding over an enumerator.
class EnumeratorBinding : public ChunkBinding<Enumerator> {
 public:
  EnumeratorBinding(Enumerator* bound, uint32_t value) : ChunkBinding(bound, value) {}
  // Binds the Enumerator part of `object` (none when it has none).
  EnumeratorBinding(Processor::RefObject* object, uint32_t value, BindEnumeratorPart)
      : ChunkBinding(dynamic_cast<Enumerator*>(object), value) {}
};

// The binding over an object receiver, kept under "Kestrum.ObjectReceiver".
class ObjectReceiverBinding : public ChunkBinding<ObjectReceiver> {
 public:
  explicit ObjectReceiverBinding(ObjectReceiver* bound)
      : ChunkBinding(bound, ObjectReceiver::kInterfaceId) {}
};

// The base of every generic facet: an Enumerator that forwards its four
// operations to the enumerator it serves (its owner, kept by the binding)
// and answers requests in the facet order. The most-derived class builds
// the binding: with "Kestrum.Enumerator" as value when it is an
// EnumeratorFacet itself, with its own facet id otherwise. One thread at a
// time, as the owner.
class EnumeratorFacet : public virtual EnumeratorBinding, public virtual Enumerator {
 public:
  explicit EnumeratorFacet(Enumerator* owner)
      : EnumeratorBinding(owner, Enumerator::kInterfaceId) {}

  // ContextChunkLink: the binding; "Kestrum.Enumerator": this forwarding
  // part; the member dispatcher: the owner's; the object-bound view and the
  // chunk holder: refused even when the owner answers them; any other id:
  // the owner's answer, else the registry's for the facet under
  // "Kestrum.Enumerator".
  Processor::InterfaceRef GetInterface(uint32_t id) override;
  Processor::MetaClass* GetMetaClass() const override;

  bool IsValid() override { return BoundOrThrow()->IsValid(); }
  Processor::Variant Value() override { return BoundOrThrow()->Value(); }
  void Next() override { BoundOrThrow()->Next(); }
  void Reset() override { BoundOrThrow()->Reset(); }

  Enumerator* Owner() const noexcept { return Bound(); }
};

// The facet answer order: what EnumeratorFacet::GetInterface answers, for
// classes that put steps of their own in front.
Processor::InterfaceRef FacetAnswer(EnumeratorFacet* facet, uint32_t id);

}  // namespace Kestrum
