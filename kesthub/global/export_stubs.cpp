// The fast-invoke stub tables of the export interfaces, from their member
// lists (export_members.h), in ascending member-id order.
#include "global/export_members.h"

namespace Kestrum {

constinit const std::array<Processor::StubEntry, 2> Export::kStubTable =
    Processor::Fast::StubRows<Members::ExportMembers::List>();
constinit const std::array<Processor::StubEntry, 6> ExportInterfaceInfo::kStubTable =
    Processor::Fast::StubRows<Members::ExportInterfaceInfoMembers::List>();
constinit const std::array<Processor::StubEntry, 1> GlobalGetExportInstance::kStubTable =
    Processor::Fast::StubRows<Members::GlobalGetExportInstanceMembers::List>();
constinit const std::array<Processor::StubEntry, 1> GlobalCreateExportInterfaceInfo::kStubTable =
    Processor::Fast::StubRows<Members::GlobalCreateExportInterfaceInfoMembers::List>();

}  // namespace Kestrum
