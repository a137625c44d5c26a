// The stub tables of the enumerator family, made from its member lists.
#include <array>

#include "enumerators/enumerator_members.h"
#include "enumerators/enumerator_records.h"

namespace Kestrum {

namespace M = Members;
namespace F = Processor::Fast;

namespace {

// The lists are the ids the interface classes name (which their records
// check), in the same order.
template <typename L, size_t N>
constexpr bool SameIds(const uint32_t (&ids)[N]) {
  if (L::kCount != N) return false;
  for (size_t i = 0; i < N; i++) {
    if (L::kIds[i] != ids[i]) return false;
  }
  return true;
}

static_assert(SameIds<M::EnumeratorMembers::List>(Enumerator::kStubMemberIds));
static_assert(SameIds<M::SlicerMembers::List>(EnumeratorSlicer::kStubMemberIds));
static_assert(SameIds<M::ReporterMembers::List>(EnumeratorReporter::kStubMemberIds));
static_assert(SameIds<M::ProjectorMembers::List>(EnumeratorProjector::kStubMemberIds));
static_assert(SameIds<M::SorterMembers::List>(EnumeratorSorter::kStubMemberIds));
static_assert(SameIds<M::FastMembers<FastEnumerator>::List>(FastEnumerator::kStubMemberIds));
static_assert(SameIds<M::FastMembers<FastEnumeratorEx>::List>(FastEnumeratorEx::kStubMemberIds));
static_assert(SameIds<M::MarshallerMembers::List>(EnumeratorMarshaller::kStubMemberIds));
static_assert(SameIds<M::TranslatorMembers::List>(ObjectEnumeratorTranslator::kStubMemberIds));
static_assert(SameIds<M::ReceiverMembers::List>(ObjectReceiver::kStubMemberIds));
static_assert(M::kSequenceId == Processor::kSequenceInterfaceId);
static_assert(M::kRawOutputStreamId == kRawOutputStreamInterfaceId);

}  // namespace

Processor::InterfaceRef Members::EnumeratorReference(const Processor::ResultRef<Enumerator>& result) {
  if (!result) return {};
  Processor::InterfaceRef marshaller = result->GetInterface(EnumeratorMarshaller::kInterfaceId);
  if (!marshaller.Empty()) return marshaller;
  return Processor::MakeInterfaceRef<Enumerator>(result.get());
}

constinit const std::array<Processor::StubEntry, 4> Enumerator::kStubTable =
    F::StubRows<M::EnumeratorMembers::List>();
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
