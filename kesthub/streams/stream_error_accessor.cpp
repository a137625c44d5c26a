// The reflection record of "Kestrum.StreamErrorAccessor" and its built-in
// row, registered last by the object registry's start-up.
#include <span>

#include "interfaces/builtin_interfaces.h"
#include "interfaces/fast_members.h"
#include "interfaces/interface_description.h"
#include "interfaces/record_handlers.h"
#include "interfaces/reflection_record.h"
#include "streams/stream_adapter.h"
#include "streams/stream_error_members.h"

namespace {

using Kestrum::StreamErrorAccessor;
using Processor::Variant;

// Describes two Variant properties, the last input error and the last output error, and publishes
// them as one built-in interface row. Each getter turns the opaque object pointer back into its
// accessor, stores the answer in the caller's slot and returns that slot. The property table feeds
// the record, the record feeds the description function, and the row carries that function to
// whoever takes the span at the end.
Variant* LastInputErrorGetter(Variant* result, void* object) {
  *result = Processor::HandlerTarget<StreamErrorAccessor>(object)->LastInputError();
  return result;
}

Variant* LastOutputErrorGetter(Variant* result, void* object) {
  *result = Processor::HandlerTarget<StreamErrorAccessor>(object)->LastOutputError();
  return result;
}

constexpr Processor::PropertyRecord kAccessorProperties[] = {
    {"LastInputError", StreamErrorAccessor::kLastInputErrorId, 0, Processor::TVariant, 0,
     &LastInputErrorGetter, nullptr, 0},
    {"LastOutputError", StreamErrorAccessor::kLastOutputErrorId, 0, Processor::TVariant, 0,
     &LastOutputErrorGetter, nullptr, 0},
};

// The 2 is written by hand: a row added to kAccessorProperties needs it raised.
constexpr Processor::InterfaceRecord kAccessorRecord = {
    kAccessorProperties, 2, nullptr, 0, nullptr, 0, StreamErrorAccessor::kInterfaceName};
static_assert(Processor::RecordIsWellFormed(kAccessorRecord));

Processor::ResultRef<Processor::InterfaceDescription> DescribeAccessor() {
  return Processor::MakeRecordDescription(StreamErrorAccessor::kInterfaceId, kAccessorRecord);
}

constexpr Processor::BuiltinRow kStreamRows[] = {
    {Processor::BuiltinKind::kInterface, StreamErrorAccessor::kInterfaceId, nullptr, 0, 0,
     &DescribeAccessor, nullptr},
};

}  // namespace

namespace Kestrum {

// constinit has the compiler refuse a table that needs code at start-up, so it is filled before
// dynamic initialisation.
constinit const std::array<Processor::StubEntry, 2> StreamErrorAccessor::kStubTable =
    Processor::Fast::StubRows<StreamErrorAccessorMembers::List>();
static_assert(Processor::Fast::MembersMatchRecord<StreamErrorAccessorMembers::List>(
    kAccessorRecord));

}  // namespace Kestrum

namespace Processor {

std::span<const BuiltinRow> StreamBuiltinRows() noexcept { return kStreamRows; }

}  // namespace Processor
