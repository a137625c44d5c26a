#include "network/computer_identifier_records.h"

#include <span>

#include "core/error.h"
#include "interfaces/builtin_interfaces.h"
#include "interfaces/interface_description.h"
#include "interfaces/interface_variant.h"
#include "interfaces/record_handlers.h"

namespace Kestrum {

using Processor::HandlerTarget;
using Processor::ResultRef;
using Processor::Variant;

namespace {

Variant* IsAvailableGetter(Variant* result, void* object) {
  *result = Variant(HandlerTarget<ComputerIdentifier>(object)->IsAvailable());
  return result;
}
Variant* NameGetter(Variant* result, void* object) {
  *result = Variant(HandlerTarget<ComputerIdentifier>(object)->Name());
  return result;
}

struct Versions {
  uint32_t protocol;
  uint32_t minVersion;
  uint32_t version;
};
// The three leading arguments, converted in declaration order.
Versions VersionsOf(const Variant* arguments) {
  return {static_cast<uint32_t>(arguments[0].ToLong()),
          static_cast<uint32_t>(arguments[1].ToLong()),
          static_cast<uint32_t>(arguments[2].ToLong())};
}

Variant* IsProtocolSupportedHandler(Variant* result, void* object, const Variant* arguments) {
  const Versions v = VersionsOf(arguments);
  *result = Variant(HandlerTarget<ComputerIdentifier>(object)->IsProtocolSupported(
      v.protocol, v.minVersion, v.version));
  return result;
}
Variant* GetCommonVersionHandler(Variant* result, void* object, const Variant* arguments) {
  const Versions v = VersionsOf(arguments);
  *result = Variant(HandlerTarget<ComputerIdentifier>(object)->GetCommonVersion(
      v.protocol, v.minVersion, v.version));
  return result;
}
// The logon is optional: TEmpty passes none. Anything else converts as a
// required argument does: what is no Logon (the client proxy when the
// object is held elsewhere) is the null-reference error, never a connect
// without credentials.
ResultRef<Logon> LogonArgument(const Variant& value) {
  if (value.Tag() == Processor::TEmpty) return {};
  ResultRef<Logon> logon = Processor::QueryInterface<Logon>(Processor::VariantInterface(value));
  if (!logon) ::ThrowNullReference();
  return logon;
}

// The 64-bit socket goes back with tag 6, as every 64-bit result does.
Variant* ConnectHandler(Variant* result, void* object, const Variant* arguments) {
  const Versions v = VersionsOf(arguments);
  const ResultRef<Logon> logon = LogonArgument(arguments[3]);
  const int64_t socket = HandlerTarget<ComputerIdentifier>(object)->Connect(
      v.protocol, v.minVersion, v.version, logon.get());
  *result = Variant(static_cast<uint64_t>(socket));
  return result;
}

using Processor::InterfaceRecord;
using Processor::MethodRecord;
using Processor::ParameterRecord;
using Processor::PropertyRecord;
using Processor::TBool;
using Processor::TInterface;
using Processor::TLong64;
using Processor::TString;
using Processor::TULong;

constexpr ParameterRecord kVersionParameters[] = {
    {"protocol", TULong, 0, 0, nullptr},
    {"minVersion", TULong, 0, 0, nullptr},
    {"version", TULong, 0, 0, nullptr},
};
constexpr ParameterRecord kConnectParameters[] = {
    {"protocol", TULong, 0, 0, nullptr},
    {"minVersion", TULong, 0, 0, nullptr},
    {"version", TULong, 0, 0, nullptr},
    {"logon", TInterface, Logon::kInterfaceId, 1, nullptr},
};

constexpr PropertyRecord kProperties[] = {
    {"IsAvailable", 0xf92205a4, 0, TBool, 0, &IsAvailableGetter, nullptr, 0},
    {"Name", 0xacca2618, 0, TString, 0, &NameGetter, nullptr, 0},
};
constexpr MethodRecord kMethods[] = {
    {"Connect", 0xc89a252f, TLong64, 0, &ConnectHandler, kConnectParameters, 4},
    {"GetCommonVersion", 0x08c102a3, TULong, 0, &GetCommonVersionHandler, kVersionParameters, 3},
    {"IsProtocolSupported", 0xc2ae55a8, TBool, 0, &IsProtocolSupportedHandler,
     kVersionParameters, 3},
};

ResultRef<Processor::InterfaceDescription> Describe() {
  return Processor::MakeRecordDescription(ComputerIdentifier::kInterfaceId,
                                          kComputerIdentifierRecord);
}

}  // namespace

constexpr InterfaceRecord kComputerIdentifierRecord = {
    kProperties, 2, kMethods, 3, nullptr, 0, "Kestrum.ComputerIdentifier"};
static_assert(Processor::RecordIsWellFormed(kComputerIdentifierRecord));

namespace {
constexpr Processor::BuiltinRow kComputerIdentifierRows[] = {
    {Processor::BuiltinKind::kInterface, ComputerIdentifier::kInterfaceId, nullptr, 0, 0,
     &Describe, nullptr},
};
}  // namespace

}  // namespace Kestrum

namespace Processor {

std::span<const BuiltinRow> ComputerIdentifierBuiltinRows() noexcept {
  return Kestrum::kComputerIdentifierRows;
}

}  // namespace Processor
