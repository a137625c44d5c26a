// The stub tables of the expression family, made from its member lists.
#include <array>

#include "expressions/expression_members.h"
#include "expressions/prepare_provider_members.h"

namespace Kestrum {

namespace M = Members;
namespace F = Processor::Fast;

namespace {

using F::ListHasIds;

// The interface classes' ids are the ones their records check.
static_assert(ListHasIds<M::SequenceMembers::List>(Sequence::kStubMemberIds));
static_assert(ListHasIds<M::VariableMembers::List>(Variable::kStubMemberIds));
static_assert(ListHasIds<M::GlobalCreateSequenceMembers::List>(GlobalCreateSequence::kStubMemberIds));
static_assert(ListHasIds<M::EvaluatorMembers::List>(kEvaluatorStubMemberIds));

}  // namespace

constinit const std::array<Processor::StubEntry, 22> Sequence::kStubTable =
    F::StubRows<M::SequenceMembers::List>();
constinit const std::array<Processor::StubEntry, 4> Variable::kStubTable =
    F::StubRows<M::VariableMembers::List>();
constinit const std::array<Processor::StubEntry, 1> GlobalCreateSequence::kStubTable =
    F::StubRows<M::GlobalCreateSequenceMembers::List>();
constinit const std::array<Processor::StubEntry, 2> PrepareProvider::kStubTable =
    F::StubRows<M::PrepareProviderMembers::List>();

}  // namespace Kestrum
