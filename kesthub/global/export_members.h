// The member lists of the export interfaces: "Kestrum.Export",
// "Kestrum.ExportInterfaceInfo", "Kestrum.GlobalGetExportInstance" and
// "Kestrum.GlobalCreateExportInterfaceInfo". Each gives its interface's
// kStubTable (export_stubs.cpp) and its client proxy's requests
// (proxies/export_proxies.h), and is checked against the interface's
// record (export_services.cpp).
//
// The enumerator results (Interfaces, ParentsId) go out as marshallers
// when they offer one; CreateExportInterfaceInfo's parent ids are read
// through the enumerator factory as unsigned elements, and its layout is
// {+32 id, +36 and +37 null flags, +38 subiface, ids at +39 and +47}: 55
// bytes, both ids counted.
#pragma once

#include "enumerators/enumerator_forms.h"
#include "global/export_info.h"
#include "global/export_services.h"
#include "interfaces/fast_members.h"

template <>
struct Processor::Fast::ServingClass<Kestrum::ExportInterfaceInfo> {
  using Type = Kestrum::ExportInterfaceInfoImpl;
};
template <>
struct Processor::Fast::ServingClass<Kestrum::Export> {
  using Type = Kestrum::ExportInstance;
};
template <>
struct Processor::Fast::ServingClass<Kestrum::GlobalGetExportInstance> {
  using Type = Kestrum::GlobalGetExportInstanceImpl;
};
template <>
struct Processor::Fast::ServingClass<Kestrum::GlobalCreateExportInterfaceInfo> {
  using Type = Kestrum::GlobalCreateExportInterfaceInfoImpl;
};

namespace Kestrum::Members {

namespace F = Processor::Fast;

struct ExportMembers {
  using Interfaces = F::Member<0x282d75fc, &Export::Interfaces, F::EnumeratorOf<ExportInfoElements>>;
  using Name = F::Member<0x37912108, &Export::Name, F::Identifier>;
  using List = F::MemberList<Interfaces, Name>;
};

struct ExportInterfaceInfoMembers {
  using CreateInterfaceInstance =
      F::Member<0x2aed2627, &ExportInterfaceInfo::CreateInterfaceInstance,
                F::Object<Processor::RefObject>, F::Value>;
  using Info = F::Member<0x43fb4386, &ExportInterfaceInfo::Info, F::Object<Processor::RefObject>>;
  using Id = F::Member<0x50a49681, &ExportInterfaceInfo::Id, F::ULong>;
  using CreateSubinterfaceInstance =
      F::Member<0x7a0cd36a, &ExportInterfaceInfo::CreateSubinterfaceInstance,
                F::Object<Processor::RefObject>, F::ULong, F::Object<Processor::RefObject, true>>;
  using IsSubinterface = F::Member<0x866f3992, &ExportInterfaceInfo::IsSubinterface, F::Bool>;
  using ParentsId = F::Member<0xbdb6a681, &ExportInterfaceInfo::ParentsId,
                              F::EnumeratorOf<Elements<Processor::TULong>>>;
  using List = F::MemberList<CreateInterfaceInstance, Info, Id, CreateSubinterfaceInstance,
                             IsSubinterface, ParentsId>;
};

struct GlobalGetExportInstanceMembers {
  using GetExportInstance =
      F::Member<0xfa3c5d05, &GlobalGetExportInstance::GetExportInstance, F::Object<Export>>;
  using List = F::MemberList<GetExportInstance>;
};

struct GlobalCreateExportInterfaceInfoMembers {
  using CreateExportInterfaceInfo =
      F::Member<0xcad5642f, &GlobalCreateExportInterfaceInfo::CreateExportInterfaceInfo,
                F::Object<ExportInterfaceInfo>, F::ULong,
                F::RequiredEnumerator<Elements<Processor::TULong>>,
                F::Object<Processor::InterfaceDescription, true>, F::Bool>;
  using List = F::MemberList<CreateExportInterfaceInfo>;
};

}  // namespace Kestrum::Members
