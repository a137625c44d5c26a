/*
 * Spreads each source element over as many positions as there are paths, held as a row of values
 * and an index into it. Value fills the row on first use; Next advances the index and, after the
 * last path, moves the source and marks the row stale. Validity is copied from the source when the
 * projection is made, moved or reset, so a move of the source by other code is not noticed in
 * between. GenericProjector makes projections over itself and joins its members with the owner's.
 */
#include "enumerators/projected_enumerator.h"

#include <utility>

#include "enumerators/sort_criteria.h"
#include "interfaces/chained_dispatcher.h"
#include "interfaces/multi_interface.h"
#include "interfaces/property_path.h"

namespace Kestrum {

using Processor::InterfaceRef;
using Processor::ResultRef;
using Processor::Variant;

ResultRef<Enumerator> ProjectedEnumerator::Make(Enumerator* source, const InterfaceRef& fields) {
  std::vector<std::string> paths = FieldVariableNames(fields);
  auto made = ResultRef<ProjectedEnumerator>::Adopt(new ProjectedEnumerator(source, std::move(paths)));
  if (!made->paths_.empty()) {
    Enumerator* live = made->Source();
    made->valid_ = live != nullptr && live->IsValid();
  }
  return made;
}

// Members are set in declaration order, so row_ must stay declared after paths_: its size is read
// from the member that has already taken the list.
ProjectedEnumerator::ProjectedEnumerator(Enumerator* source, std::vector<std::string> paths)
    : sourceLink_(this, source),
      source_(source),
      paths_(std::move(paths)),
      row_(paths_.size()) {}

// The plain pointer is good only while the link still stores something, so the other methods ask
// here instead of reading source_.
Enumerator* ProjectedEnumerator::Source() const noexcept {
  return sourceLink_.Stored() == nullptr ? nullptr : source_;
}

void ProjectedEnumerator::ComputeRow() {
  for (Variant& entry : row_) entry = Variant();
  Enumerator* source = Source();
  if (source == nullptr || !source->IsValid()) {
    // Past the end the emptied row counts as computed, so further calls of Value do not ask the
    // source again.
    computed_ = true;
    return;
  }
  // Counted before the read, so a row that fails is counted at every try.
  rowsRead_++;
  const Variant element = source->Value();
  ResultRef<Processor::InterfaceLookup> lookup;
  if (element.Tag() == Processor::TInterface) lookup = Processor::ToInterfaceLookup(element);
  if (lookup) {
    try {
      for (size_t i = 0; i < paths_.size(); i++) {
        row_[i] = Processor::GetPropertyPath(lookup.get(), paths_[i]);
      }
    } catch (...) {
      // A row that failed is never served: it stays not computed, so the
      // next Value of this element reads it again.
      for (Variant& entry : row_) entry = Variant();
      throw;
    }
  }
  // Set last, so an error from the source's Value also leaves the row to be read again.
  computed_ = true;
}

Variant ProjectedEnumerator::Value() {
  // Without paths the row has no entries, and indexing it would be out of bounds.
  if (paths_.empty()) return {};
  if (!computed_) ComputeRow();
  return row_[index_];
}

void ProjectedEnumerator::Next() {
  if (!valid_) return;
  // With paths Name and Age, the first Next goes from index 0 to 1 and stays on the element; the
  // second reaches 2, wraps to 0 and moves the source.
  if (++index_ < paths_.size()) return;
  index_ = 0;
  computed_ = false;
  Enumerator* source = Source();
  if (source == nullptr) {
    valid_ = false;
    return;
  }
  source->Next();
  valid_ = source->IsValid();
}

void ProjectedEnumerator::Reset() {
  // Cleared first, so the projection stays invalid if the source is gone or its Reset throws.
  valid_ = false;
  if (paths_.empty()) return;
  index_ = 0;
  computed_ = false;
  Enumerator* source = Source();
  if (source == nullptr) return;
  source->Reset();
  valid_ = source->IsValid();
}

ResultRef<Enumerator> GenericProjector::Project(const InterfaceRef& fields) {
  return ProjectedEnumerator::Make(static_cast<EnumeratorFacet*>(this), fields);
}

InterfaceRef GenericProjector::GetInterface(uint32_t id) {
  Processor::RefObject* root = static_cast<EnumeratorFacet*>(this);
  switch (id) {
    case Processor::kInterfaceLookupId:
      return Processor::JoinedLookup<EnumeratorProjector, Enumerator>(root);
    case Processor::kInterfaceDescriptionId:
      return Processor::JoinedDescription<EnumeratorProjector, Enumerator>(root);
    // Both halves can answer this id, and the default path would stop at the first. The chain asks
    // the projector's dispatcher, then the owner's.
    case Processor::kMemberDispatcherId: {
      ResultRef<Processor::MemberDispatcher> own = Processor::InterfaceCast<Processor::MemberDispatcher>(
          Processor::InterfaceImplAnswer<EnumeratorProjector>(this, id));
      ResultRef<Processor::MemberDispatcher> owner =
          Processor::InterfaceCast<Processor::MemberDispatcher>(FacetAnswer(this, id));
      ResultRef<Processor::MemberDispatcher> chain =
          Processor::CreateChainedDispatcher(own.get(), owner.get());
      return InterfaceRef::Adopt(chain.Detach(),
                                 Processor::MetaClassOf<Processor::MemberDispatcher>());
    }
    // Refused here, before the default path could pass the question on to the facet.
    case Processor::kSurrogateId:
      return {};
    default:
      break;
  }
  // The projector's own interfaces come first; the facet is asked only for what they leave
  // unanswered.
  InterfaceRef answer = Processor::InterfaceImplAnswer<EnumeratorProjector>(this, id);
  if (!answer.Empty()) return answer;
  return FacetAnswer(this, id);
}

InterfaceRef CreateEnumeratorProjector(Enumerator* owner) {
  if (owner == nullptr) return {};
  return AdoptInterfaceRef<EnumeratorProjector>(new GenericProjector(owner));
}

}  // namespace Kestrum
