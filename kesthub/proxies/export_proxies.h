// The client proxies of the export family: "Kestrum.Export" and
// "Kestrum.ExportInterfaceInfo", each its interface's member list
// (global/export_members.h) over TypedProxy. Their enumerator results come
// through the enumerator factory (enumerator_calls.h): Interfaces as
// export-information objects, ParentsId as unsigned ids. A remote object
// cast to one of these interfaces comes back as its proxy once the
// start-up registered the makers (proxy_registration.cpp).
#pragma once

#include "global/export_members.h"
#include "proxies/enumerator_calls.h"
#include "proxies/typed_proxy.h"

namespace Processor::Proxies {

class ExportProxy final : public TypedProxy<Kestrum::Export> {
  using M = Kestrum::Members::ExportMembers;

 public:
  using TypedProxy::TypedProxy;
  // A registry is only ever the process's own.
  ResultRef<GlobalInterfaceRegistry> OwnRegistry() override { return {}; }
  std::string Name() override { return Call<M::Name>(); }
  ResultRef<Kestrum::Enumerator> Interfaces() override { return Call<M::Interfaces>(); }
};

class ExportInterfaceInfoProxy final : public TypedProxy<Kestrum::ExportInterfaceInfo> {
  using M = Kestrum::Members::ExportInterfaceInfoMembers;

 public:
  using TypedProxy::TypedProxy;
  ResultRef<Kestrum::Enumerator> ParentsId() override { return Call<M::ParentsId>(); }
  bool IsSubinterface() override { return Call<M::IsSubinterface>(); }
  ResultRef<RefObject> Info() override { return Call<M::Info>(); }
  uint32_t Id() override { return Call<M::Id>(); }
  ResultRef<RefObject> CreateInterfaceInstance(const Variant& argument) override {
    return Call<M::CreateInterfaceInstance>(argument);
  }
  ResultRef<RefObject> CreateSubinterfaceInstance(uint32_t parentId, RefObject* parent) override {
    return Call<M::CreateSubinterfaceInstance>(parentId, parent);
  }
};

}  // namespace Processor::Proxies
