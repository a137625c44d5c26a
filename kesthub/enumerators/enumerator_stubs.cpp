// The stub tables of the enumerator family, made from its member lists.
#include <array>

#include "enumerators/enumerator_members.h"
#include "enumerators/enumerator_records.h"

namespace Kestrum {

namespace M = Members;
namespace F = Processor::Fast;

namespace {

using F::ListHasIds;

// The ids each interface declares must agree with the member list its stub table is built from
// below. A member added or reordered on one side only stops the build here instead of sending a
// call to the wrong row.
static_assert(ListHasIds<M::EnumeratorMembers::List>(Enumerator::kStubMemberIds));
static_assert(ListHasIds<M::SlicerMembers::List>(EnumeratorSlicer::kStubMemberIds));
static_assert(ListHasIds<M::ReporterMembers::List>(EnumeratorReporter::kStubMemberIds));
static_assert(ListHasIds<M::ProjectorMembers::List>(EnumeratorProjector::kStubMemberIds));
static_assert(ListHasIds<M::SorterMembers::List>(EnumeratorSorter::kStubMemberIds));
static_assert(ListHasIds<M::FastMembers<FastEnumerator>::List>(FastEnumerator::kStubMemberIds));
static_assert(ListHasIds<M::FastMembers<FastEnumeratorEx>::List>(FastEnumeratorEx::kStubMemberIds));
static_assert(ListHasIds<M::MarshallerMembers::List>(EnumeratorMarshaller::kStubMemberIds));
static_assert(ListHasIds<M::TranslatorMembers::List>(ObjectEnumeratorTranslator::kStubMemberIds));
static_assert(ListHasIds<M::ReceiverMembers::List>(ObjectReceiver::kStubMemberIds));
// The member lists use their own constants for these two ids; the checks tie them to the ids the
// interfaces really have.
static_assert(M::kSequenceId == Processor::kSequenceInterfaceId);
static_assert(M::kRawOutputStreamId == kRawOutputStreamInterfaceId);

}  // namespace

// Chooses the reference an enumerator is handed out as: its own marshaller when it answers one,
// otherwise the plain Enumerator interface. The marshaller has to be asked for first, because the
// fallback would fit any enumerator. A null result gives an empty reference.
Processor::InterfaceRef Members::EnumeratorReference(const Processor::ResultRef<Enumerator>& result) {
  if (!result) return {};
  Processor::InterfaceRef marshaller = result->GetInterface(EnumeratorMarshaller::kInterfaceId);
  if (!marshaller.Empty()) return marshaller;
  return Processor::MakeInterfaceRef<Enumerator>(result.get());
}

// constinit has the table built at compile time, so code running in static initializers already
// finds it filled. The declared length must equal the number of rows the list yields.
constinit const std::array<Processor::StubEntry, 4> Enumerator::kStubTable =
    F::StubRows<M::EnumeratorMembers::List>();
// A facet has Enumerator's four operations beside its own, which fits five rows here and seven for
// the fast facets with CurrentOne, NextOne and ResetFast.
constinit const std::array<Processor::StubEntry, 5> EnumeratorSlicer::kStubTable =
    F::StubRows<M::SlicerMembers::List>();
constinit const std::array<Processor::StubEntry, 5> EnumeratorReporter::kStubTable =
    F::StubRows<M::ReporterMembers::List>();
constinit const std::array<Processor::StubEntry, 5> EnumeratorProjector::kStubTable =
    F::StubRows<M::ProjectorMembers::List>();
constinit const std::array<Processor::StubEntry, 5> EnumeratorSorter::kStubTable =
    F::StubRows<M::SorterMembers::List>();
constinit const std::array<Processor::StubEntry, 7> FastEnumerator::kStubTable =
    F::StubRows<M::FastMembers<FastEnumerator>::List>();
constinit const std::array<Processor::StubEntry, 7> FastEnumeratorEx::kStubTable =
    F::StubRows<M::FastMembers<FastEnumeratorEx>::List>();
constinit const std::array<Processor::StubEntry, 6> EnumeratorMarshaller::kStubTable =
    F::StubRows<M::MarshallerMembers::List>();
constinit const std::array<Processor::StubEntry, 6> ObjectEnumeratorTranslator::kStubTable =
    F::StubRows<M::TranslatorMembers::List>();
constinit const std::array<Processor::StubEntry, 2> ObjectReceiver::kStubTable =
    F::StubRows<M::ReceiverMembers::List>();
constinit const std::array<Processor::StubEntry, 1> Evaluator::kStubTable =
    F::StubRows<M::EvaluatorMembers::List>();

}  // namespace Kestrum
