// The pairs a collection hands its content out as: PairImpl, a snapshot of
// one key and its value, and the element type of every enumerator whose
// elements are "Kestrum.Pair" objects (the collections' own pair
// enumerators and those the enumerator factory makes over remote ones).
#pragma once

#include "collections/collection_interfaces.h"
#include "core/variant.h"
#include "enumerators/element_types.h"
#include "enumerators/typed_enumerators.h"
#include "interfaces/interface_impl.h"

namespace Kestrum {

// Pair elements: a counted Pair kept and handed out by Current, its
// InterfaceRef by TypedValue. An element that answers no "Kestrum.Pair" is
// a null Current (a reference of another process goes through its client
// proxy).
using PairElements = ObjectElements<ObjectsOf<Pair>>;

// A key and its value as they were when the pair was made; later changes
// of the collection never reach it. Immutable, so any thread may read it.
// An interface value is held through the pair's own collector link, so the
// pair keeps that object alive. Owned by its references.
class PairImpl final : public Processor::InterfaceImpl<Pair> {
 public:
  static Processor::ResultRef<Pair> Make(const Processor::Variant& key,
                                         const Processor::Variant& value) {
    return Processor::ResultRef<Pair>::Adopt(new PairImpl(key, value));
  }

  Processor::Variant Key() override { return key_; }
  // A copy bound to no owner.
  Processor::Variant Value() override {
    return Processor::Variant::CopyWithOwner(value_, nullptr);
  }

 private:
  PairImpl(const Processor::Variant& key, const Processor::Variant& value)
      : key_(key), value_(Processor::Variant::CopyWithOwner(value, this)) {}

  const Processor::Variant key_;
  const Processor::Variant value_;
};

}  // namespace Kestrum

KESTHUB_TYPED_ENUMERATORS(extern, Kestrum::PairElements)
