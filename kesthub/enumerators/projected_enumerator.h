// Projection: the generic projector ("Kestrum.EnumeratorProjector" of
// every enumerator, the typed ones included) and its result, an enumerator
// of the values of a list of property paths, one per path for each element
// of the source, in source order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/member_ref.h"
#include "enumerators/enumerator_binding.h"
#include "interfaces/interface_impl.h"

namespace Kestrum {

// The values of `paths` of each source element: p1, q1, p2, q2, ...
// Shares the source's cursor (its Next and Reset move the source) and
// starts where the source stands. A position is one value for every
// caller: Next steps to the next path of the same element, and to the
// next element after its last path, whether or not the element's values
// were read. The row of an element is read in one pass at its first Value
// and kept until the projection moves to the next element; a row whose
// path walk fails is never served: its entries stay TEmpty and every later
// Value of that element reads it anew. With no paths it is never valid and
// its Value is TEmpty. Keeps the source through a counted link. The
// caller's thread, one at a time with the source.
class ProjectedEnumerator final : public Processor::InterfaceImpl<Enumerator> {
 public:
  // The paths are the variable names of `fields` (a null answer raises the
  // null-reference error); the source (borrowed) is not moved.
  static Processor::ResultRef<Enumerator> Make(Enumerator* source,
                                               const Processor::InterfaceRef& fields);

  bool IsValid() override { return valid_; }
  // The current path's value of the current element; TEmpty at the end.
  // Path walk errors pass on.
  Processor::Variant Value() override;
  void Next() override;
  void Reset() override;

  // How many rows were read (tests and benchmarks).
  uint32_t RowsRead() const noexcept { return rowsRead_; }

 private:
  ProjectedEnumerator(Enumerator* source, std::vector<std::string> paths);
  // The source, or null when the collector cleared the link.
  Enumerator* Source() const noexcept;
  void ComputeRow();

  Processor::MemberRefPtr<Enumerator> sourceLink_;
  Enumerator* source_;
  std::vector<std::string> paths_;
  std::vector<Processor::Variant> row_;
  uint32_t index_ = 0;
  bool computed_ = false;
  bool valid_ = false;
  uint32_t rowsRead_ = 0;
};

// "Kestrum.EnumeratorProjector" for any enumerator: Project makes a
// ProjectedEnumerator over this facet's Enumerator part (so, in effect,
// over the owner). Its lookup and description join the projector's
// members with the Enumerator's; its member dispatcher serves its own
// members, then the owner's. One thread at a time, as the owner.
class GenericProjector final : public EnumeratorFacet, public virtual EnumeratorProjector {
 public:
  explicit GenericProjector(Enumerator* owner)
      : EnumeratorBinding(owner, EnumeratorProjector::kInterfaceId), EnumeratorFacet(owner) {}

  Processor::ResultRef<Enumerator> Project(const Processor::InterfaceRef& fields) override;
  Processor::InterfaceRef GetInterface(uint32_t id) override;
  Processor::MetaClass* GetMetaClass() const override {
    return Processor::MetaClassOf<EnumeratorProjector>();
  }
};

// The factory of the built-in sub row: a new projector over `owner`
// (borrowed), counted under "Kestrum.EnumeratorProjector"; the empty pair
// for a null owner.
Processor::InterfaceRef CreateEnumeratorProjector(Enumerator* owner);

}  // namespace Kestrum
