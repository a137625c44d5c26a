// The interfaces of the Global object's services and of the objects they
// make: the eight service interfaces over "Kestrum.Global", "Kestrum.Logon",
// "Kestrum.FileVersion", "Kestrum.ObjectInfo" and "Kestrum.Error".
// Operations are in slot order: the invoke handlers, the stubs and the
// proxies call them by position, so the order never changes.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "collections/collection_interfaces.h"
#include "core/processor_string.h"
#include "core/variant.h"
#include "interfaces/global_interface_registry.h"
#include "interfaces/interface_description.h"

namespace Kestrum {

// A user name and a password. The password is written, never read back by
// a caller: GetPassword serves the in-process authentication alone.
// One thread at a time.
class Logon : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = Processor::kLogonInterfaceId;
  static constexpr const char kInterfaceName[] = "Kestrum.Logon";
  static constexpr Processor::CastForm kCastForm = Processor::CastForm::kProxied;
  // The fast-invoke members, from its member list (global_members.h).
  static const std::array<Processor::StubEntry, 4> kStubTable;

  virtual void SetUser(const Processor::String& user) = 0;
  virtual Processor::String GetUser() = 0;
  virtual void SetPassword(const Processor::String& password) = 0;
  virtual Processor::String GetPassword() = 0;
};

// A version as four texts. Immutable; any thread.
class FileVersion : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x52b80710;
  static constexpr const char kInterfaceName[] = "Kestrum.FileVersion";
  static constexpr Processor::CastForm kCastForm = Processor::CastForm::kProxied;
  // The fast-invoke members, by member id (global/global_stubs.cpp).
  static const Processor::StubEntry kStubTable[4];

  virtual Processor::String Major() = 0;
  virtual Processor::String Minor() = 0;
  virtual Processor::String Build() = 0;
  virtual Processor::String DisplayName() = 0;
};

// Whether an object is a member of a named interface. Any thread.
class ObjectInfo : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0xdadb910b;
  static constexpr const char kInterfaceName[] = "Kestrum.ObjectInfo";
  static constexpr Processor::CastForm kCastForm = Processor::CastForm::kProxied;
  using Bases = Processor::InterfaceBases<Processor::RefObject>;
  // The fast-invoke members, from its member list (global_members.h).
  static const std::array<Processor::StubEntry, 1> kStubTable;

  virtual bool IsMemberOf(const std::string& clsname) = 0;
};

// An error as an object; implemented by other modules. Any thread, as the
// implementation allows.
class Error : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x069fa10b;
  static constexpr const char kInterfaceName[] = "Kestrum.Error";
  static constexpr Processor::CastForm kCastForm = Processor::CastForm::kProxied;

  virtual uint32_t Code() = 0;
  virtual Processor::String Text() = 0;
  // The named fields, or null.
  virtual Processor::ResultRef<CollectionReadonly> Fields() = 0;
  virtual Processor::String Formatted() = 0;
  // The wrapped error, or null.
  virtual Processor::ResultRef<Error> SubError() = 0;
  virtual bool IsSucceeded() = 0;
  virtual uint64_t LineTag() = 0;
  virtual void CommonError(Processor::Variant& result) = 0;
  virtual void GetField(Processor::Variant& result, const std::string& name) = 0;
};

// The services. Each is a sub-interface of "Kestrum.Global" whose one
// operation makes or fetches its result by itself; a service object also
// answers as the Global object it was made for. Any thread.

class GlobalGetGlobalInstance : public virtual Processor::Global {
 public:
  static constexpr uint32_t kInterfaceId = 0x04a798f9;
  static constexpr const char kInterfaceName[] = "Kestrum.GlobalGetGlobalInstance";
  static constexpr Processor::CastForm kCastForm = Processor::CastForm::kProxied;
  using Bases = Processor::InterfaceBases<Processor::Global>;
  // The fast-invoke members, from its member list (global_members.h).
  static const std::array<Processor::StubEntry, 1> kStubTable;

  // The process's Global object, not the one the service was made for.
  virtual Processor::ResultRef<Processor::Global> GetGlobalInstance() = 0;
};

class GlobalIsMemberOf : public virtual Processor::Global {
 public:
  static constexpr uint32_t kInterfaceId = 0x5b5015c9;
  static constexpr const char kInterfaceName[] = "Kestrum.GlobalIsMemberOf";
  static constexpr Processor::CastForm kCastForm = Processor::CastForm::kProxied;
  using Bases = Processor::InterfaceBases<Processor::Global>;
  // The fast-invoke members, from its member list (global_members.h).
  static const std::array<Processor::StubEntry, 1> kStubTable;

  // False for anything but an object, and for an object that is gone.
  virtual bool IsMemberOf(const Processor::Variant& obj, const std::string& clsname) = 0;
};

class GlobalCreateLogon : public virtual Processor::Global {
 public:
  static constexpr uint32_t kInterfaceId = 0x4c9813ab;
  static constexpr const char kInterfaceName[] = "Kestrum.GlobalCreateLogon";
  static constexpr Processor::CastForm kCastForm = Processor::CastForm::kProxied;
  using Bases = Processor::InterfaceBases<Processor::Global>;
  // The fast-invoke members, from its member list (global_members.h).
  static const std::array<Processor::StubEntry, 1> kStubTable;

  virtual Processor::ResultRef<Logon> CreateLogon(const Processor::String& user,
                                                  const Processor::String& password) = 0;
};

class GlobalCreateFileVersion : public virtual Processor::Global {
 public:
  static constexpr uint32_t kInterfaceId = 0x2e4db87c;
  static constexpr const char kInterfaceName[] = "Kestrum.GlobalCreateFileVersion";
  static constexpr Processor::CastForm kCastForm = Processor::CastForm::kProxied;
  using Bases = Processor::InterfaceBases<Processor::Global>;
  static const Processor::StubEntry kStubTable[1];

  virtual Processor::ResultRef<FileVersion> CreateFileVersion(const std::string& version) = 0;
};

class GlobalCreateDefaultFileVersion : public virtual Processor::Global {
 public:
  static constexpr uint32_t kInterfaceId = 0x470a6cb6;
  static constexpr const char kInterfaceName[] = "Kestrum.GlobalCreateDefaultFileVersion";
  static constexpr Processor::CastForm kCastForm = Processor::CastForm::kProxied;
  using Bases = Processor::InterfaceBases<Processor::Global>;
  static const Processor::StubEntry kStubTable[1];

  virtual Processor::ResultRef<FileVersion> CreateDefaultFileVersion() = 0;
};

// Member ids of the reflection records that the stubs and tests name.
constexpr uint32_t kFileVersionMinorId = 0x0574a901;
constexpr uint32_t kFileVersionBuildId = 0x475d26e0;
constexpr uint32_t kFileVersionDisplayNameId = 0xb9b87513;
constexpr uint32_t kFileVersionMajorId = 0xc7c92932;
constexpr uint32_t kCreateFileVersionId = 0xb4a5a333;
constexpr uint32_t kCreateDefaultFileVersionId = 0x9dadf5a1;

}  // namespace Kestrum
