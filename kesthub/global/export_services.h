// The two Global services of the export information,
// "Kestrum.GlobalCreateExportInterfaceInfo" and
// "Kestrum.GlobalGetExportInstance", with their service objects; the
// reflection records of the four export interfaces and their built-in rows
// are in export_services.cpp.
#pragma once

#include <array>
#include <cstdint>

#include "global/export_info.h"
#include "global/global_services.h"

namespace Kestrum {

// Declares the service that makes an ExportInterfaceInfo and the one that fetches the Export
// instance, both as abstract interfaces and as final classes that serve them. A call through an
// interface lands in the override of its Impl class, which passes it on to the free function of
// the same name in Kestrum. The Impl classes add no state and inherit their constructors from
// GlobalServiceImpl.
class GlobalCreateExportInterfaceInfo : public virtual Processor::Global {
 public:
  static constexpr uint32_t kInterfaceId = 0x49924f3e;
  static constexpr const char kInterfaceName[] = "Kestrum.GlobalCreateExportInterfaceInfo";
  static constexpr Processor::CastForm kCastForm = Processor::CastForm::kProxied;
  using Bases = Processor::InterfaceBases<Processor::Global>;
  // The fast-invoke stub (export_stubs.cpp).
  static const std::array<Processor::StubEntry, 1> kStubTable;

  virtual Processor::ResultRef<ExportInterfaceInfo> CreateExportInterfaceInfo(
      uint32_t id, Enumerator* parentIds, Processor::InterfaceDescription* info,
      bool isSubinterface) = 0;
};

class GlobalGetExportInstance : public virtual Processor::Global {
 public:
  static constexpr uint32_t kInterfaceId = 0xffee7510;
  static constexpr const char kInterfaceName[] = "Kestrum.GlobalGetExportInstance";
  static constexpr Processor::CastForm kCastForm = Processor::CastForm::kProxied;
  using Bases = Processor::InterfaceBases<Processor::Global>;
  // The fast-invoke stub (export_stubs.cpp).
  static const std::array<Processor::StubEntry, 1> kStubTable;

  virtual Processor::ResultRef<Export> GetExportInstance() = 0;
};

class GlobalCreateExportInterfaceInfoImpl final
    : public GlobalServiceImpl<GlobalCreateExportInterfaceInfo> {
 public:
  using GlobalServiceImpl::GlobalServiceImpl;
  Processor::ResultRef<ExportInterfaceInfo> CreateExportInterfaceInfo(
      uint32_t id, Enumerator* parentIds, Processor::InterfaceDescription* info,
      bool isSubinterface) override {
    // The qualification is needed: the bare name would find this member first and the call would
    // recurse without end.
    return Kestrum::CreateExportInterfaceInfo(id, parentIds, info, isSubinterface);
  }
};

class GlobalGetExportInstanceImpl final : public GlobalServiceImpl<GlobalGetExportInstance> {
 public:
  using GlobalServiceImpl::GlobalServiceImpl;
  // Qualified for the same reason as above.
  Processor::ResultRef<Export> GetExportInstance() override { return Kestrum::GetExportInstance(); }
};

// The definitions are constexpr, which alone would give them internal linkage. These earlier
// extern declarations make them visible to other sources, so export_services.cpp has to include
// this header before it defines them.
extern const Processor::InterfaceRecord kExportInterfaceInfoRecord;
extern const Processor::InterfaceRecord kExportRecord;
extern const Processor::InterfaceRecord kGlobalCreateExportInterfaceInfoRecord;
extern const Processor::InterfaceRecord kGlobalGetExportInstanceRecord;

}  // namespace Kestrum
