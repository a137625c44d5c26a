// Test proxies of the Global services that have no proxy of the library's
// (CreateLogon, GetGlobalInstance, GetExportInstance): the proxies' tests
// and probe register makers of them to reach a served service as a
// client does. Tests and probes only. They stand outside any anonymous
// namespace: the invokers' templates are instantiated over them.
#pragma once

#include "global/export_members.h"
#include "global/global_members.h"
#include "proxies/typed_proxy.h"

namespace Processor::Proxies::serviceproxies {

class CreateLogonProxy final : public TypedProxy<Kestrum::GlobalCreateLogon> {
  using M = Kestrum::Members::GlobalCreateLogonMembers;

 public:
  using TypedProxy::TypedProxy;
  ResultRef<Kestrum::Logon> CreateLogon(const String& user, const String& password) override {
    return Call<M::CreateLogon>(user, password);
  }
  ResultRef<GlobalInterfaceRegistry> OwnRegistry() override { return {}; }
};

class GetGlobalInstanceProxy final : public TypedProxy<Kestrum::GlobalGetGlobalInstance> {
  using M = Kestrum::Members::GlobalGetGlobalInstanceMembers;

 public:
  using TypedProxy::TypedProxy;
  ResultRef<Global> GetGlobalInstance() override { return Call<M::GetGlobalInstance>(); }
  ResultRef<GlobalInterfaceRegistry> OwnRegistry() override { return {}; }
};

class GetExportInstanceProxy final : public TypedProxy<Kestrum::GlobalGetExportInstance> {
  using M = Kestrum::Members::GlobalGetExportInstanceMembers;

 public:
  using TypedProxy::TypedProxy;
  ResultRef<Kestrum::Export> GetExportInstance() override { return Call<M::GetExportInstance>(); }
  ResultRef<GlobalInterfaceRegistry> OwnRegistry() override { return {}; }
};

}  // namespace Processor::Proxies::serviceproxies
