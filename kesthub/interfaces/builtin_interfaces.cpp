#include "interfaces/builtin_interfaces.h"

#include "core/error.h"
#include "interfaces/interface_description.h"

namespace Processor {

namespace {

// Room for every row between "Kestrum.ClassMethod" and
// "Kestrum.StreamErrorAccessor".
constexpr size_t kMaxBuiltinRows = 63;

struct JoinedRows {
  BuiltinRow rows[kMaxBuiltinRows];
  size_t count = 0;

  void Append(std::span<const BuiltinRow> segment) noexcept {
    for (const BuiltinRow& row : segment) {
      if (count < kMaxBuiltinRows) rows[count++] = row;
    }
  }
};

}  // namespace

std::span<const BuiltinRow> BuiltinRows() noexcept {
  // Every interface of the table between "Kestrum.ClassMethod" and
  // "Kestrum.StreamErrorAccessor" belongs to a later subsystem; each
  // subsystem's segment joins here, in table order, with its interfaces.
  static const JoinedRows joined = [] {
    JoinedRows j;
    j.Append(ValueBuiltinRows());
    j.Append(EnumeratorBuiltinRows());
    j.Append(CollectionBuiltinRows());
    j.Append(GlobalBuiltinRows());
    j.Append(SequenceBuiltinRows());
    j.Append(ExportBuiltinRows());
    j.Append(GlobalServiceBuiltinRows());
    j.Append(SharedPointBuiltinRows());
    j.Append(EvaluatorBuiltinRows());
    j.Append(ComputerIdentifierBuiltinRows());
    j.Append(SynchronizerBuiltinRows());
    j.Append(ContextBuiltinRows());
    return j;
  }();
  return {joined.rows, joined.count};
}

void RegisterInterfaceRows(InterfaceRegistry& registry, std::span<const BuiltinRow> rows) {
  for (const BuiltinRow& row : rows) {
    ResultRef<InterfaceDescription> description;
    if (row.describe != nullptr) description = row.describe();
    if (row.kind == BuiltinKind::kInterface) {
      registry.RegisterInterface(row.id, row.bases, row.baseCount, description.get());
      continue;
    }
    if (row.makeFactory == nullptr) ThrowNullReference();
    ResultRef<SubinterfaceFactory> factory = row.makeFactory();
    if (!factory) ThrowNullReference();
    registry.RegisterSubinterface(row.id, row.parentId, factory.get(), description.get());
  }
}

bool RegisterBuiltinInterfaces(std::span<const BuiltinRow> rows) {
  if (Collector() == 0) ThrowNullReference();
  ResultRef<GlobalInterfaceRegistry> registry = GetProcessInterfaceRegistry();
  if (!registry->ClaimBuiltinRegistration()) return false;
  try {
    registry->RegisterInterface(kClassMethodInterfaceId, nullptr, 0,
                                MakeRecordDescription(kClassMethodInterfaceId, kClassMethodRecord)
                                    .get());
    RegisterInterfaceRows(*registry, rows);
    RegisterInterfaceRows(*registry, StreamBuiltinRows());
  } catch (...) {
    registry->ReleaseBuiltinClaim();
    throw;
  }
  return true;
}

}  // namespace Processor
