// Registration of the library's own interfaces and sub-interfaces with the
// process-wide interface registry: a table of rows, run in table order by
// the object registry's constructor (RegisterBuiltinInterfaces). Rows of
// interfaces that later subsystems build are added to BuiltinRows() as
// those interfaces land (see docs/ARCHITECTURE.md, "Interface registries").
#pragma once

#include <cstdint>
#include <span>

#include "interfaces/global_interface_registry.h"
#include "interfaces/interface_description.h"
#include "interfaces/subinterface_cache.h"

namespace Processor {

enum class BuiltinKind : uint32_t { kInterface, kSubinterface };

// One registration. Interface rows: id, base ids, description. Sub rows:
// sub-interface id, parent id (0: any object, kSurrogateId: objects held
// elsewhere), factory, description or none. Constant data.
struct BuiltinRow {
  BuiltinKind kind;
  uint32_t id;
  const uint32_t* bases;  // interface rows; null when none
  uint32_t baseCount;
  uint32_t parentId;  // sub rows
  ResultRef<InterfaceDescription> (*describe)();   // null: no description
  ResultRef<SubinterfaceFactory> (*makeFactory)();  // sub rows
};

// A row's description of interface kId from its constant record.
template <uint32_t kId, const InterfaceRecord& kRecord>
ResultRef<InterfaceDescription> DescribeRecord() {
  return MakeRecordDescription(kId, kRecord);
}

// The row of interface kId, without bases, described by its record.
template <uint32_t kId, const InterfaceRecord& kRecord>
constexpr BuiltinRow RecordInterfaceRow() {
  return {BuiltinKind::kInterface, kId, nullptr, 0, 0, &DescribeRecord<kId, kRecord>, nullptr};
}

// The row of sub-interface kId under parents seen as kParentId, described
// by its record; kCreate makes the object for a parent, once per parent.
template <uint32_t kId, uint32_t kParentId, const InterfaceRecord& kRecord,
          InterfaceRef (*kCreate)(const InterfaceRef&)>
constexpr BuiltinRow RecordSubinterfaceRow() {
  return {BuiltinKind::kSubinterface, kId, nullptr, 0, kParentId, &DescribeRecord<kId, kRecord>,
          &CachedSubinterfaceFactory<kId, kParentId, kCreate>::Make};
}

// The library's rows between "Kestrum.ClassMethod" and
// "Kestrum.StreamErrorAccessor", in registration order.
std::span<const BuiltinRow> BuiltinRows() noexcept;

// The rows of the subsystems above this one, in table order, each defined
// by the folder named beside it; declared here so that the order stands in
// one place without this folder including the higher ones.
// proxies/value_proxies.cpp: the rows of the value interfaces, first in the
// table: EquatableObject and ComparableObject under the object-bound
// parent, ValueConvertible under it and under the root, InterfaceFactory
// under it (that row also sets the factory creator again).
std::span<const BuiltinRow> ValueBuiltinRows() noexcept;
// enumerators/enumerator_records.cpp: the enumerator interface family.
std::span<const BuiltinRow> EnumeratorBuiltinRows() noexcept;
// collections/collection_records.cpp: the collection interface family.
std::span<const BuiltinRow> CollectionBuiltinRows() noexcept;
// global/global_records.cpp: "Kestrum.Global" and its instance service
// (GlobalBuiltinRows); the file versions, logons, the membership test and
// the error interface (GlobalServiceBuiltinRows).
std::span<const BuiltinRow> GlobalBuiltinRows() noexcept;
std::span<const BuiltinRow> GlobalServiceBuiltinRows() noexcept;
// global/global_records.cpp: the export information, the export object and
// their two services.
std::span<const BuiltinRow> ExportBuiltinRows() noexcept;
// network/computer_identifier_records.cpp: "Kestrum.ComputerIdentifier".
std::span<const BuiltinRow> ComputerIdentifierBuiltinRows() noexcept;
// expressions/expression_records.cpp: "Kestrum.Variable", "Kestrum.Sequence"
// and the sequence service; "Kestrum.Constants", "Kestrum.Templates" and
// their accessors; "Kestrum.Evaluator".
std::span<const BuiltinRow> SequenceBuiltinRows() noexcept;
std::span<const BuiltinRow> SharedPointBuiltinRows() noexcept;
std::span<const BuiltinRow> EvaluatorBuiltinRows() noexcept;
// streams/synchronizer_records.cpp: "Kestrum.OutputStreamSynchronizer" and
// "Kestrum.InputStreamSynchronizer".
std::span<const BuiltinRow> SynchronizerBuiltinRows() noexcept;
// contexts/public_context.cpp: "Kestrum.ContextChunk" and "Kestrum.Context".
std::span<const BuiltinRow> ContextBuiltinRows() noexcept;
// interfaces/described_interfaces.cpp: the interfaces the library
// describes but implements nowhere, a segment per place in the table: the
// two data providers (after "Kestrum.EnumeratorMarshaller"),
// "Kestrum.Computer" (after the sequence service), "Kestrum.EventHandler"
// and "Kestrum.Compare" (after the default file version service), the seven
// stream interfaces (after "Kestrum.Error"), "Kestrum.SecuredObject",
// "Kestrum.SystemPlatform" and "Kestrum.Preview" (after the templates
// accessor), "Kestrum.Cancelable" (after "Kestrum.ComputerIdentifier").
std::span<const BuiltinRow> DataProviderBuiltinRows() noexcept;
std::span<const BuiltinRow> ComputerBuiltinRows() noexcept;
std::span<const BuiltinRow> ComparisonBuiltinRows() noexcept;
std::span<const BuiltinRow> StreamFamilyBuiltinRows() noexcept;
std::span<const BuiltinRow> PlatformBuiltinRows() noexcept;
std::span<const BuiltinRow> CancelableBuiltinRows() noexcept;
// streams/stream_error_accessor.cpp: "Kestrum.StreamErrorAccessor", which
// comes after every other row.
std::span<const BuiltinRow> StreamBuiltinRows() noexcept;

// Registers `rows` in order: each interface row with RegisterInterface,
// each sub row with RegisterSubinterface; every temporary reference is let
// go also when a registration raises.
void RegisterInterfaceRows(InterfaceRegistry& registry, std::span<const BuiltinRow> rows);

// What the object registry's constructor runs (its thread holds the object
// registry's singleton lock): attaches to the collector, then registers
// "Kestrum.ClassMethod", `rows` and the last row, into the process-wide
// registry, once per registry: a registry that already took them (the
// object registry made again after an unload) is left as it is, and the
// answer is false. A registration that raises leaves the claim open for the
// next try and passes the error on.
bool RegisterBuiltinInterfaces(std::span<const BuiltinRow> rows = BuiltinRows());

}  // namespace Processor
