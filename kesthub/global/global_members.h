// The member lists of the Global services and the objects they make that
// are called across a boundary: "Kestrum.Logon", "Kestrum.GlobalCreateLogon",
// "Kestrum.GlobalGetGlobalInstance", "Kestrum.ObjectInfo" and
// "Kestrum.GlobalIsMemberOf". Each list gives its interface's kStubTable
// (global_stubs.cpp) and its client proxy's requests (proxies/), and is
// checked against the interface's record (global_records.cpp).
#pragma once

#include "global/global_interfaces.h"
#include "global/global_services.h"
#include "global/logon.h"
#include "global/object_info.h"
#include "interfaces/fast_members.h"

// The classes that serve these interfaces here.
template <>
struct Processor::Fast::ServingClass<Kestrum::Logon> {
  using Type = Kestrum::LogonImpl;
};
template <>
struct Processor::Fast::ServingClass<Kestrum::ObjectInfo> {
  using Type = Kestrum::ObjectInfoImpl;
};
template <>
struct Processor::Fast::ServingClass<Kestrum::GlobalCreateLogon> {
  using Type = Kestrum::GlobalCreateLogonImpl;
};
template <>
struct Processor::Fast::ServingClass<Kestrum::GlobalGetGlobalInstance> {
  using Type = Kestrum::GlobalGetGlobalInstanceImpl;
};
template <>
struct Processor::Fast::ServingClass<Kestrum::GlobalIsMemberOf> {
  using Type = Kestrum::GlobalIsMemberOfImpl;
};

namespace Kestrum::Members {

namespace F = Processor::Fast;

struct LogonMembers {
  using SetUser = F::Member<0x0f94a36e, &Logon::SetUser, F::None, F::Text>;
  // The password is never handed out: the row refuses as the reflected
  // getter does, and the proxy refuses without asking.
  using GetPassword = F::Member<0x3ba4c2e4, &Logon::GetPassword, F::WriteOnly>;
  using GetUser = F::Member<0x7f7a8e57, &Logon::GetUser, F::Text>;
  using SetPassword = F::Member<0xa67bcfd1, &Logon::SetPassword, F::None, F::Secret>;
  using List = F::MemberList<SetUser, GetPassword, GetUser, SetPassword>;
};

struct GlobalCreateLogonMembers {
  using CreateLogon = F::Member<0x9baa8dc2, &GlobalCreateLogon::CreateLogon, F::Object<Logon>,
                                F::Text, F::Secret>;
  using List = F::MemberList<CreateLogon>;
};

struct GlobalGetGlobalInstanceMembers {
  using GetGlobalInstance = F::Member<0x21f36e9c, &GlobalGetGlobalInstance::GetGlobalInstance,
                                      F::Object<Processor::Global>>;
  using List = F::MemberList<GetGlobalInstance>;
};

struct ObjectInfoMembers {
  using IsMemberOf = F::Member<0x526d0995, &ObjectInfo::IsMemberOf, F::Bool, F::Identifier>;
  using List = F::MemberList<IsMemberOf>;
};

struct GlobalIsMemberOfMembers {
  using IsMemberOf =
      F::Member<0x7cecf93f, &GlobalIsMemberOf::IsMemberOf, F::Bool, F::Value, F::Identifier>;
  using List = F::MemberList<IsMemberOf>;
};

}  // namespace Kestrum::Members
