// The fast-invoke stubs of the collection interfaces ("Kestrum.Collection"
// with its read-only part, "Kestrum.KeyEnumerator", "Kestrum.Pair" and
// "Kestrum.CollectionAccessor"): the constant tables the collections'
// member dispatchers serve, made from the member lists
// (collections/collection_members.h), so that what the proxies send is
// what these read. Run under the served object's lock (the
// dispatcher's); no state.
#include "remoting/collection_stubs.h"

#include "collections/collection_members.h"
#include "enumerators/enumerator_forms.h"

namespace Processor::Protocol {

void WriteFastEnumeratorReply(const ResultRef<Kestrum::Enumerator>& result,
                              KestrumTaggedBlock** reply) {
  Fast::WriteEnumeratorResult(result, reply);
}

}  // namespace Processor::Protocol

namespace Kestrum {

using Processor::Fast::StubRows;

constinit const std::array<Processor::StubEntry, 10> Collection::kStubTable =
    StubRows<Members::CollectionMembers::List>();
constinit const std::array<Processor::StubEntry, 5> KeyEnumerator::kStubTable =
    StubRows<Members::KeyEnumeratorMembers::List>();
constinit const std::array<Processor::StubEntry, 2> Pair::kStubTable =
    StubRows<Members::PairMembers::List>();
constinit const std::array<Processor::StubEntry, 1> CollectionAccessor::kStubTable =
    StubRows<Members::CollectionAccessorMembers::List>();

}  // namespace Kestrum
