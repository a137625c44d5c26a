// The client proxies of the Global family and of the stream error
// accessor: "Kestrum.Logon", "Kestrum.Global", "Kestrum.ObjectInfo" and
// "Kestrum.StreamErrorAccessor", each its interface's member list over
// TypedProxy. A remote object cast to one of these interfaces comes back
// as its proxy once the start-up registered the makers
// (proxy_registration.h).
#pragma once

#include "global/global_members.h"
#include "proxies/typed_proxy.h"
#include "streams/stream_error_members.h"

namespace Processor::Proxies {

class LogonProxy final : public TypedProxy<Kestrum::Logon> {
  using M = Kestrum::Members::LogonMembers;

 public:
  using TypedProxy::TypedProxy;
  void SetUser(const String& user) override { Call<M::SetUser>(user); }
  String GetUser() override { return Call<M::GetUser>(); }
  // The password travels zeroed behind it.
  void SetPassword(const String& password) override { Call<M::SetPassword>(password); }
  // Never asked of the far side: a password is not handed out (0x10010).
  String GetPassword() override {
    Call<M::GetPassword>();
    return String();
  }
};

// The Global object of another process. It has no members; its casts to
// the Global services ask the remote object.
class GlobalProxy final : public TypedProxy<Global> {
 public:
  using TypedProxy::TypedProxy;
  // A registry is only ever the process's own.
  ResultRef<GlobalInterfaceRegistry> OwnRegistry() override { return {}; }
};

class ObjectInfoProxy final : public TypedProxy<Kestrum::ObjectInfo> {
  using M = Kestrum::Members::ObjectInfoMembers;

 public:
  using TypedProxy::TypedProxy;
  bool IsMemberOf(const std::string& clsname) override {
    return Call<M::IsMemberOf>(std::string_view(clsname));
  }
};

class StreamErrorAccessorProxy final : public TypedProxy<Kestrum::StreamErrorAccessor> {
  using M = Kestrum::StreamErrorAccessorMembers;

 public:
  using TypedProxy::TypedProxy;
  Variant LastInputError() override { return Call<M::LastInputError>(); }
  Variant LastOutputError() override { return Call<M::LastOutputError>(); }
};

}  // namespace Processor::Proxies
