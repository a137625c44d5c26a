// The fast adaptors: a "Kestrum.Enumerator" in front of the one-call facet
// of an enumerator held elsewhere (normally its client proxy), so that a
// walk with IsValid, Value and Next costs one call per element. Made by the
// Enumerator member of the casts (CastInterface<Kestrum::Enumerator>).
#pragma once

#include <cstdint>

#include "core/member_ref.h"
#include "core/variant.h"
#include "enumerators/enumerator_interfaces.h"

namespace Kestrum {

// One template over the fast facet F, whose end marker is the end test:
// TEmpty for "Kestrum.FastEnumerator", the TError of code 0x47000d for
// "Kestrum.FastEnumeratorEx" (where TEmpty is an element). The current
// element is fetched once (CurrentOne) and then kept until Next or Reset
// replace it with the answer of one call; the position lives in the
// facet's enumerator. Query, Sort, Slice and Project go to the facet's own
// answers, so that they run where the elements are. Keeps the facet
// through a counted link. One thread at a time.
template <typename F>
class FastAdaptor final : public virtual Enumerator {
 public:
  // A new adaptor over `source` (borrowed; the adaptor keeps its own link).
  static Processor::ResultRef<Enumerator> Make(F* source) {
    return Processor::ResultRef<Enumerator>::Adopt(new FastAdaptor(source));
  }

  bool IsValid() override { return !AtEnd(Current()); }
  // At the end: 0x470001, and nothing is called.
  Processor::Variant Value() override;
  void Next() override;
  void Reset() override;

  Processor::InterfaceRef GetInterface(uint32_t id) override;
  Processor::MetaClass* GetMetaClass() const override {
    return Processor::MetaClassOf<Enumerator>();
  }

  // True when `element` is F's end marker.
  static bool AtEnd(const Processor::Variant& element);

 private:
  explicit FastAdaptor(F* source) noexcept : sourceLink_(this, source), source_(source) {}
  // An empty or cleared link raises the null-reference error.
  F* Source() const;
  const Processor::Variant& Current();
  // Kept only once the call has answered: a call that raises leaves the
  // element as it was.
  void Store(Processor::Variant element) noexcept {
    current_ = std::move(element);
    cached_ = true;
  }

  Processor::MemberRefPtr<F> sourceLink_;
  F* source_;
  bool cached_ = false;
  Processor::Variant current_;
};

template <>
bool FastAdaptor<FastEnumerator>::AtEnd(const Processor::Variant& element);
template <>
bool FastAdaptor<FastEnumeratorEx>::AtEnd(const Processor::Variant& element);

using FastEnumeratorAdaptor = FastAdaptor<FastEnumerator>;
using FastEnumeratorExAdaptor = FastAdaptor<FastEnumeratorEx>;

extern template class FastAdaptor<FastEnumerator>;
extern template class FastAdaptor<FastEnumeratorEx>;

}  // namespace Kestrum
