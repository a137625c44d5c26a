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
  // `segment` with `inserted` right after its row `afterId` (at its end
  // when it has none): a row of another folder that stands inside it.
  void AppendWith(std::span<const BuiltinRow> segment, uint32_t afterId,
                  std::span<const BuiltinRow> inserted) noexcept {
    bool placed = false;
    for (const BuiltinRow& row : segment) {
      Append({&row, 1});
      if (!placed && row.id == afterId) {
        Append(inserted);
        placed = true;
      }
    }
    if (!placed) Append(inserted);
  }
};

// The rows after which another folder's rows stand.
constexpr uint32_t kEnumeratorMarshallerId = 0x27753f38;
constexpr uint32_t kGlobalCreateDefaultFileVersionId = 0x470a6cb6;

}  // namespace

std::span<const BuiltinRow> BuiltinRows() noexcept {
  // Every interface of the table between "Kestrum.ClassMethod" and
  // "Kestrum.StreamErrorAccessor" belongs to a later subsystem; each
  // subsystem's segment joins here, in table order, with its interfaces.
  static const JoinedRows joined = [] {
    JoinedRows j;
    j.Append(ValueBuiltinRows());
    j.AppendWith(EnumeratorBuiltinRows(), kEnumeratorMarshallerId, DataProviderBuiltinRows());
    j.Append(CollectionBuiltinRows());
    j.Append(GlobalBuiltinRows());
    j.Append(SequenceBuiltinRows());
    j.Append(ComputerBuiltinRows());
    j.Append(ExportBuiltinRows());
    j.AppendWith(GlobalServiceBuiltinRows(), kGlobalCreateDefaultFileVersionId,
                 ComparisonBuiltinRows());
    j.Append(StreamFamilyBuiltinRows());
    j.Append(SharedPointBuiltinRows());
    j.Append(PlatformBuiltinRows());
    j.Append(EvaluatorBuiltinRows());
    j.Append(ComputerIdentifierBuiltinRows());
    j.Append(CancelableBuiltinRows());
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
