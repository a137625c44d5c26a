// The member-info interfaces: the small internal interfaces whose answers
// say what a member object is (a readable or writable property, a method, a
// constructor, a parameter or an argument slot) and what can be done with
// it; and InfoCursor, the iteration source over member-info objects. Made by the
// member objects of member_info.h; the object protocol extends them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/variant.h"
#include "interfaces/interface_ids.h"
#include "interfaces/interface_metaclass.h"
#include "interfaces/iteration_source.h"

namespace Processor {

// {value type (a Variant tag), interface id when the type is TInterface,
// else 0}.
struct ValueDescriptor {
  uint32_t type;
  uint32_t interfaceId;
  bool operator==(const ValueDescriptor&) const = default;
};
static_assert(sizeof(ValueDescriptor) == 8);

// The cursor over member-info objects: an iteration source whose
// CurrentItem gives a new counted info object.
using InfoCursor = TypedIterationSource<RefObject>;
using InfoCursorPtr = IterationSourcePtr<RefObject>;

class PlainInterface : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = kPlainInterfaceId;
  // kind 0: the member's parameter (or argument) cursor, or a description's
  // member cursor; null for other kinds or nothing to walk.
  virtual InfoCursorPtr CreateCursor(uint32_t kind) = 0;
};

class RemoteProxy : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = kRemoteProxyId;
  virtual uint32_t GetId() = 0;
  virtual std::string GetName() = 0;
  virtual ValueDescriptor GetType() = 0;
};

// Marks a readable property.
class RemoteProxyExtension : public virtual RemoteProxy {
 public:
  static constexpr uint32_t kInterfaceId = kRemoteProxyExtensionId;
  using Bases = InterfaceBases<RemoteProxy>;
};

class RemoteProxyExtension2 : public virtual RemoteProxyExtension {
 public:
  static constexpr uint32_t kInterfaceId = kRemoteProxyExtension2Id;
  using Bases = InterfaceBases<RemoteProxyExtension>;
  virtual Variant Get() = 0;
};

// Marks a writable property.
class MemberBindingTarget : public virtual RemoteProxy {
 public:
  static constexpr uint32_t kInterfaceId = kMemberBindingTargetId;
  using Bases = InterfaceBases<RemoteProxy>;
};

class PropertySetter : public virtual MemberBindingTarget {
 public:
  static constexpr uint32_t kInterfaceId = kPropertySetterId;
  using Bases = InterfaceBases<MemberBindingTarget>;
  virtual bool Set(const Variant& value) = 0;
};

class ReadWriteProperty : public virtual PropertySetter, public virtual RemoteProxyExtension2 {
 public:
  static constexpr uint32_t kInterfaceId = kReadWritePropertyId;
  using Bases = InterfaceBases<PropertySetter, RemoteProxyExtension2>;
};

// Marks the default property of an interface.
class DefaultProperty : public virtual RemoteProxy {
 public:
  static constexpr uint32_t kInterfaceId = kDefaultPropertyId;
  using Bases = InterfaceBases<RemoteProxy>;
};

class ParameterInfo : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = kParameterInfoId;
  virtual std::string GetName() = 0;
  virtual ValueDescriptor GetType() = 0;
  virtual Variant GetDefault() = 0;
  virtual bool IsOptional() = 0;
};

// One argument of a call.
class ThreadMessageTarget : public virtual ParameterInfo {
 public:
  static constexpr uint32_t kInterfaceId = kThreadMessageTargetId;
  using Bases = InterfaceBases<ParameterInfo>;
  virtual Variant GetValue() = 0;
  virtual bool SetValue(const Variant& value) = 0;
};

class MethodInfo : public virtual RemoteProxy, public virtual PlainInterface {
 public:
  static constexpr uint32_t kInterfaceId = kMethodInfoId;
  using Bases = InterfaceBases<RemoteProxy, PlainInterface>;
  virtual ResultRef<ParameterInfo> FindParameter(std::string_view name, bool ignoreCase) = 0;
  virtual uint32_t GetParameterCount() = 0;
};

class InvocableMember : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = kInvocableMemberId;
  virtual ResultRef<ThreadMessageTarget> FindArgument(std::string_view name, bool ignoreCase) = 0;
};

class MethodInvoker : public virtual MethodInfo, public virtual InvocableMember {
 public:
  static constexpr uint32_t kInterfaceId = kMethodInvokerId;
  using Bases = InterfaceBases<MethodInfo, InvocableMember>;
  virtual bool Call(Variant& result) = 0;
};

class ConstructorInfo : public virtual MethodInfo, public virtual InvocableMember {
 public:
  static constexpr uint32_t kInterfaceId = kConstructorInfoId;
  using Bases = InterfaceBases<MethodInfo, InvocableMember>;
  // The new object (the handler's TInterface result, as a Variant).
  virtual Variant Construct() = 0;
};

class InterfaceIdSource : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = kInterfaceIdSourceId;
  virtual uint32_t GetInterfaceId() = 0;
};

}  // namespace Processor
