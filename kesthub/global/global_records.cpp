/*
 * Turns calls that arrive as untyped Variants into typed calls on the interface methods, and
 * describes those methods in constant tables. A handler converts its arguments, calls one
 * operation on its target and stores the answer in the caller's result. The method, property and
 * constructor tables tie each handler to a name, ids and type codes, and an InterfaceRecord
 * gathers the tables of one interface. Compile-time checks then test the records, and the built-in
 * rows bind a record to its interface id and, for a service, to the factory that makes the object
 * for a Global parent.
 */
#include "global/global_records.h"

#include <span>

#include "core/error.h"
#include "global/export_services.h"
#include "global/file_version.h"
#include "global/global_members.h"
#include "global/global_services.h"
#include "global/logon.h"
#include "global/object_info.h"
#include "interfaces/builtin_interfaces.h"
#include "interfaces/interface_description.h"
#include "interfaces/record_handlers.h"

namespace Kestrum {

using Processor::HandlerTarget;
using Processor::InterfaceRef;
using Processor::ResultRef;
using Processor::String;
using Processor::TypedResult;
using Processor::ValueResult;
using Processor::Variant;

namespace {

// A converted password is not left behind in freed memory.
using Processor::Fast::WipeText;

// A secret as a text. A value that does not convert raises the conversion
// error without the value in its text, as the error may reach a trace or a
// peer.
String SecretText(const Variant& value) {
  // The error code survives and just the text is replaced, so a caller can still tell one
  // conversion failure from another. An exception that is not a Common::Error passes through
  // unchanged.
  try {
    return value.ToString();
  } catch (const Common::Error& error) {
    ::ThrowError(error.Code(), u"The value cannot be converted to a text.");
  }
}

// The services.

Variant* GetGlobalInstanceHandler(Variant* result, void* object, const Variant*) {
  // The arguments go unread, as the record declares no parameters; a null pointer is fine here.
  return TypedResult(result, HandlerTarget<GlobalGetGlobalInstance>(object)->GetGlobalInstance());
}
// The first argument is declared TVariant and goes on unconverted, so a plain number is as
// acceptable as an object. The name is converted before the result is touched: if that throws, the
// caller's result keeps its former value.
Variant* IsMemberOfHandler(Variant* result, void* object, const Variant* arguments) {
  const std::string clsname = arguments[1].ToIdentifier();
  return ValueResult(result,
                     HandlerTarget<GlobalIsMemberOf>(object)->IsMemberOf(arguments[0], clsname));
}
// The password is converted before the try block, as there is nothing to wipe if that conversion
// fails. The user is converted inside it, because a failure there would otherwise leave the
// finished password text behind. Both ways out wipe the local copy once, after the logon has been
// made or the call has thrown.
Variant* CreateLogonHandler(Variant* result, void* object, const Variant* arguments) {
  String password = SecretText(arguments[1]);
  try {
    const String user = arguments[0].ToString();
    TypedResult(result, HandlerTarget<GlobalCreateLogon>(object)->CreateLogon(user, password));
  } catch (...) {
    WipeText(password);
    throw;
  }
  WipeText(password);
  return result;
}
// The version goes in as an identifier text, so "3.4.5" given as a string gives an object whose
// Build is "5". An operation that returns no object leaves TEmpty in the result, not an interface
// that holds null.
Variant* CreateFileVersionHandler(Variant* result, void* object, const Variant* arguments) {
  const std::string version = arguments[0].ToIdentifier();
  return TypedResult(result, HandlerTarget<GlobalCreateFileVersion>(object)->CreateFileVersion(version));
}
Variant* CreateDefaultFileVersionHandler(Variant* result, void* object, const Variant*) {
  return TypedResult(result,
                     HandlerTarget<GlobalCreateDefaultFileVersion>(object)->CreateDefaultFileVersion());
}

// "Kestrum.Logon". The password's getter is WriteOnlyPropertyGetter.

Variant* UserGetter(Variant* result, void* object) {
  return ValueResult(result, HandlerTarget<Logon>(object)->GetUser());
}
// Any value that converts to a text is accepted: the number 9 sets the user "9".
void UserSetter(void* object, const Variant& value) {
  HandlerTarget<Logon>(object)->SetUser(value.ToString());
}
void PasswordSetter(void* object, const Variant& value) {
  // The local copy has to outlive SetPassword and is wiped whether that call returns or throws; a
  // new way out of this function needs the same wipe.
  String password = SecretText(value);
  try {
    HandlerTarget<Logon>(object)->SetPassword(password);
  } catch (...) {
    WipeText(password);
    throw;
  }
  WipeText(password);
}
// A constructor handler has no target object, just the result and the arguments. The one argument
// holds user and password together: "ann:pw:x" gives the user "ann" and the password "pw:x", so
// later colons belong to the password. The whole text is therefore treated as a secret and wiped
// on both paths.
Variant* LogonConstructor(Variant* result, Variant* arguments) {
  String credentials = SecretText(arguments[0]);
  try {
    TypedResult(result, CreateLogonFromCredentials(credentials));
  } catch (...) {
    WipeText(credentials);
    throw;
  }
  WipeText(credentials);
  return result;
}

// "Kestrum.FileVersion".

template <String (FileVersion::*kGetter)()>
Variant* VersionGetter(Variant* result, void* object) {
  // The getter is a template argument, so every version property gets a plain function of its own
  // whose address fits the property table. Another text property of FileVersion needs a table
  // entry and no new handler.
  return ValueResult(result, (HandlerTarget<FileVersion>(object)->*kGetter)());
}

// "Kestrum.ObjectInfo".

Variant* ObjectInfoIsMemberOfHandler(Variant* result, void* object, const Variant* arguments) {
  // Takes the name alone, at index 0, where the service's IsMemberOf has it at index 1: the object
  // in question is the one the ObjectInfo was obtained from.
  const std::string clsname = arguments[0].ToIdentifier();
  return ValueResult(result, HandlerTarget<ObjectInfo>(object)->IsMemberOf(clsname));
}

// "Kestrum.Error".

Variant* CodeGetter(Variant* result, void* object) {
  return ValueResult(result, HandlerTarget<Error>(object)->Code());
}
Variant* TextGetter(Variant* result, void* object) {
  return ValueResult(result, HandlerTarget<Error>(object)->Text());
}
// Typed "Kestrum.CollectionReadonly", the view a caller reads fields through.
Variant* FieldsGetter(Variant* result, void* object) {
  return TypedResult(result, HandlerTarget<Error>(object)->Fields());
}
Variant* FormattedGetter(Variant* result, void* object) {
  return ValueResult(result, HandlerTarget<Error>(object)->Formatted());
}
// An error without a sub-error reads as TEmpty, so a caller walking down a chain of errors can
// stop at that tag.
Variant* SubErrorGetter(Variant* result, void* object) {
  return TypedResult(result, HandlerTarget<Error>(object)->SubError());
}
Variant* IsSucceededGetter(Variant* result, void* object) {
  return ValueResult(result, HandlerTarget<Error>(object)->IsSucceeded());
}
// Declared type 5, carried as TULong64 as every 64-bit result is.
Variant* LineTagGetter(Variant* result, void* object) {
  return ValueResult(result, HandlerTarget<Error>(object)->LineTag());
}
Variant* CommonErrorGetter(Variant* result, void* object) {
  // CommonError fills a local value that is moved into the result after the call has returned. If
  // the call throws halfway, the caller's result is still what it was.
  Variant value;
  HandlerTarget<Error>(object)->CommonError(value);
  *result = std::move(value);
  return result;
}
// Converts the name first and collects the field in a local value, so neither a failed conversion
// nor a failed lookup changes the caller's result. A number works as a name too: 12 asks for the
// field "12".
Variant* GetFieldHandler(Variant* result, void* object, const Variant* arguments) {
  const std::string name = arguments[0].ToIdentifier();
  Variant value;
  HandlerTarget<Error>(object)->GetField(value, name);
  *result = std::move(value);
  return result;
}

using Processor::ConstructorRecord;
using Processor::InterfaceRecord;
using Processor::MethodRecord;
using Processor::ParameterRecord;
using Processor::PropertyRecord;
using Processor::TBool;
using Processor::TIdentifier;
using Processor::TInterface;
using Processor::TLong64;
using Processor::TString;
using Processor::TULong;
using Processor::TVariant;

// The order here is the order in which the handler indexes its arguments, and the type code is the
// conversion it makes. Handlers do not check how many arguments they were given, so a caller has
// to supply as many as the record declares.
constexpr ParameterRecord kIsMemberOfParameters[] = {
    {"obj", TVariant, 0, 0, nullptr},
    {"clsname", TIdentifier, 0, 0, nullptr},
};
constexpr ParameterRecord kCreateLogonParameters[] = {
    {"user", TString, 0, 0, nullptr},
    {"password", TString, 0, 0, nullptr},
};
constexpr ParameterRecord kVersionParameter[] = {{"version", TIdentifier, 0, 0, nullptr}};
constexpr ParameterRecord kCredentialsParameter[] = {{"Credentials", TString, 0, 0, nullptr}};
constexpr ParameterRecord kClsnameParameter[] = {{"clsname", TIdentifier, 0, 0, nullptr}};
constexpr ParameterRecord kNameParameter[] = {{"name", TIdentifier, 0, 0, nullptr}};

// An entry holds the name, the method id, the result type, the interface id of an object result (0
// for other types), the handler, the parameters and their number. A method without parameters has
// a null table and the number 0.
constexpr MethodRecord kGetGlobalInstanceMethods[] = {
    {"GetGlobalInstance", 0x21f36e9c, TInterface, Processor::Global::kInterfaceId,
     &GetGlobalInstanceHandler, nullptr, 0},
};
constexpr MethodRecord kIsMemberOfMethods[] = {
    {"IsMemberOf", 0x7cecf93f, TBool, 0, &IsMemberOfHandler, kIsMemberOfParameters, 2},
};
constexpr MethodRecord kCreateLogonMethods[] = {
    {"CreateLogon", 0x9baa8dc2, TInterface, Logon::kInterfaceId, &CreateLogonHandler,
     kCreateLogonParameters, 2},
};
constexpr MethodRecord kCreateFileVersionMethods[] = {
    {"CreateFileVersion", kCreateFileVersionId, TInterface, FileVersion::kInterfaceId,
     &CreateFileVersionHandler, kVersionParameter, 1},
};
constexpr MethodRecord kCreateDefaultFileVersionMethods[] = {
    {"CreateDefaultFileVersion", kCreateDefaultFileVersionId, TInterface,
     FileVersion::kInterfaceId, &CreateDefaultFileVersionHandler, nullptr, 0},
};

// A property that can be set has two non-zero ids and a setter; the read-only ones below have 0 as
// the second id and a null setter. Reading "Password" through the record goes to
// WriteOnlyPropertyGetter and does not reach Logon::GetPassword.
constexpr PropertyRecord kLogonProperties[] = {
    {"Password", 0x3ba4c2e4, 0xa67bcfd1, TString, 0, &Processor::WriteOnlyPropertyGetter,
     &PasswordSetter, 0},
    {"User", 0x7f7a8e57, 0x0f94a36e, TString, 0, &UserGetter, &UserSetter, 0},
};
constexpr ConstructorRecord kLogonConstructors[] = {
    {&LogonConstructor, 0x7c99a7d9, kCredentialsParameter, 1},
};

// The entries stand in ascending order of name, as in the other property tables here.
constexpr PropertyRecord kFileVersionProperties[] = {
    {"Build", kFileVersionBuildId, 0, TString, 0, &VersionGetter<&FileVersion::Build>, nullptr, 0},
    {"DisplayName", kFileVersionDisplayNameId, 0, TString, 0,
     &VersionGetter<&FileVersion::DisplayName>, nullptr, 0},
    {"Major", kFileVersionMajorId, 0, TString, 0, &VersionGetter<&FileVersion::Major>, nullptr, 0},
    {"Minor", kFileVersionMinorId, 0, TString, 0, &VersionGetter<&FileVersion::Minor>, nullptr, 0},
};

// Shares its name with the service's method but not its id or parameters: 0x526d0995 with one
// parameter here, 0x7cecf93f with two there. The ids cannot be exchanged.
constexpr MethodRecord kObjectInfoMethods[] = {
    {"IsMemberOf", 0x526d0995, TBool, 0, &ObjectInfoIsMemberOfHandler, kClsnameParameter, 1},
};

// "Code" carries the flag 1.
constexpr PropertyRecord kErrorProperties[] = {
    {"Code", 0x258ce9d1, 0, TULong, 0, &CodeGetter, nullptr, 1},
    {"CommonError", 0x74a2056e, 0, TVariant, 0, &CommonErrorGetter, nullptr, 0},
    {"Fields", 0x7613abca, 0, TInterface, Collection::kInterfaceId, &FieldsGetter, nullptr, 0},
    {"Formatted", 0x1f5476b6, 0, TString, 0, &FormattedGetter, nullptr, 0},
    {"IsSucceeded", 0xe3a558b4, 0, TBool, 0, &IsSucceededGetter, nullptr, 0},
    {"LineTag", 0x8a83f4e7, 0, TLong64, 0, &LineTagGetter, nullptr, 0},
    {"SubError", 0x4043dbe8, 0, TInterface, Error::kInterfaceId, &SubErrorGetter, nullptr, 0},
    {"Text", 0xc962ffd9, 0, TString, 0, &TextGetter, nullptr, 0},
};
constexpr MethodRecord kErrorMethods[] = {
    {"GetField", 0x83ef19c6, TVariant, 0, &GetFieldHandler, kNameParameter, 1},
};

}  // namespace

// Holds no members, because the operations of Global are spread over services with records of
// their own. The fields are properties, methods and constructors, each followed by its number of
// entries, then the name. A constexpr variable would normally be local to this file; the extern
// declarations in the header give these records external linkage, so that include has to stay.
constexpr InterfaceRecord kGlobalRecord = {nullptr, 0, nullptr, 0, nullptr, 0, "Kestrum.Global"};
constexpr InterfaceRecord kGlobalGetGlobalInstanceRecord = {
    nullptr, 0, kGetGlobalInstanceMethods, 1, nullptr, 0, "Kestrum.GlobalGetGlobalInstance"};
constexpr InterfaceRecord kGlobalIsMemberOfRecord = {
    nullptr, 0, kIsMemberOfMethods, 1, nullptr, 0, "Kestrum.GlobalIsMemberOf"};
constexpr InterfaceRecord kGlobalCreateLogonRecord = {
    nullptr, 0, kCreateLogonMethods, 1, nullptr, 0, "Kestrum.GlobalCreateLogon"};
constexpr InterfaceRecord kGlobalCreateFileVersionRecord = {
    nullptr, 0, kCreateFileVersionMethods, 1, nullptr, 0, "Kestrum.GlobalCreateFileVersion"};
constexpr InterfaceRecord kGlobalCreateDefaultFileVersionRecord = {
    nullptr, 0, kCreateDefaultFileVersionMethods, 1, nullptr, 0,
    "Kestrum.GlobalCreateDefaultFileVersion"};
constexpr InterfaceRecord kLogonRecord = {
    kLogonProperties, 2, nullptr, 0, kLogonConstructors, 1, "Kestrum.Logon"};
constexpr InterfaceRecord kFileVersionRecord = {
    kFileVersionProperties, 4, nullptr, 0, nullptr, 0, "Kestrum.FileVersion"};
constexpr InterfaceRecord kObjectInfoRecord = {
    nullptr, 0, kObjectInfoMethods, 1, nullptr, 0, "Kestrum.ObjectInfo"};
// The numbers are written by hand and must follow the tables: 8 stands for the entries from "Code"
// to "Text". An entry added without raising the number is not reached by code that loops up to it.
constexpr InterfaceRecord kErrorRecord = {
    kErrorProperties, 8, kErrorMethods, 1, nullptr, 0, "Kestrum.Error"};

// Checked while compiling, so a record that fails the test stops the build. A new record needs its
// own line here.
static_assert(Processor::RecordIsWellFormed(kGlobalRecord));
static_assert(Processor::RecordIsWellFormed(kGlobalGetGlobalInstanceRecord));
static_assert(Processor::RecordIsWellFormed(kGlobalIsMemberOfRecord));
static_assert(Processor::RecordIsWellFormed(kGlobalCreateLogonRecord));
static_assert(Processor::RecordIsWellFormed(kGlobalCreateFileVersionRecord));
static_assert(Processor::RecordIsWellFormed(kGlobalCreateDefaultFileVersionRecord));
static_assert(Processor::RecordIsWellFormed(kLogonRecord));
static_assert(Processor::RecordIsWellFormed(kFileVersionRecord));
static_assert(Processor::RecordIsWellFormed(kObjectInfoRecord));
static_assert(Processor::RecordIsWellFormed(kErrorRecord));

// What the stubs serve and the proxies call is what the records describe.
static_assert(Processor::Fast::MembersMatchRecord<Members::LogonMembers::List>(kLogonRecord));
// A record and its member list are changed together, as a disagreement between them does not
// compile.
static_assert(Processor::Fast::MembersMatchRecord<Members::GlobalCreateLogonMembers::List>(
    kGlobalCreateLogonRecord));
static_assert(Processor::Fast::MembersMatchRecord<Members::GlobalGetGlobalInstanceMembers::List>(
    kGlobalGetGlobalInstanceRecord));
static_assert(
    Processor::Fast::MembersMatchRecord<Members::ObjectInfoMembers::List>(kObjectInfoRecord));
static_assert(Processor::Fast::MembersMatchRecord<Members::GlobalIsMemberOfMembers::List>(
    kGlobalIsMemberOfRecord));

namespace {

// A made service object as the view of its service interface.
template <typename S, typename Impl>
InterfaceRef Made(ResultRef<Impl> made) {
  // The pointer is converted to S before it becomes a void pointer, since whoever casts it back
  // expects the address of the S part, which can differ from that of the Impl object. Detach gives
  // up the reference without releasing it and Adopt takes it over, so the count does not change.
  S* service = made.get();
  made.Detach();
  return InterfaceRef::Adopt(static_cast<void*>(service), Processor::MetaClassOf<S>());
}

// The maker of service S's objects for a parent seen as "Kestrum.Global"
// (a Global object held elsewhere is its proxy).
template <typename S, typename Impl>
InterfaceRef CreateService(const InterfaceRef& parent) {
  // The parent is the Global object's own view (the registry's usual
  // answer): it holds the object for the call, no reference is added.
  if (!parent.Empty() && parent.Meta()->Id() == Processor::Global::kInterfaceId) {
    // The id test above is what permits this cast: under the Global metaclass the untyped pointer
    // is a Global pointer.
    return Made<S>(CreateGlobalService<Impl>(static_cast<Processor::Global*>(parent.Object())));
  }
  // A parent seen under another metaclass is asked for its Global interface, and the reference
  // obtained lasts until the service has been made. If it has none, the empty answer says that no
  // service exists for this parent.
  const ResultRef<Processor::Global> global = Processor::QueryInterface<Processor::Global>(parent);
  if (!global) return {};
  return Made<S>(CreateGlobalService<Impl>(global.get()));
}

using Processor::BuiltinKind;
using Processor::BuiltinRow;
using Processor::CachedSubinterfaceFactory;
constexpr uint32_t kGlobalId = Processor::Global::kInterfaceId;

using Processor::DescribeRecord;

// Builds the row of a service: S gives the interface id, Impl the class to create and kRecord the
// description. The parent is fixed to Global, so a subinterface of anything else cannot use this
// helper.
template <typename S, typename Impl, const InterfaceRecord& kRecord>
constexpr BuiltinRow ServiceRow() {
  return Processor::RecordSubinterfaceRow<S::kInterfaceId, kGlobalId, kRecord,
                                          &CreateService<S, Impl>>();
}

// Builds the row of an interface that needs neither a parent nor a factory. It has no parameter
// for base interfaces, so an interface with a base writes its row out in full.
template <uint32_t kId, const InterfaceRecord& kRecord>
constexpr BuiltinRow InterfaceRow() {
  return Processor::RecordInterfaceRow<kId, kRecord>();
}

// In the order of the built-in table: "Kestrum.Global" and its instance
// service first, then (after the sequence and export rows of other
// folders) the file versions, the logons, the membership test and the
// error interface.
constexpr BuiltinRow kGlobalRows[] = {
    InterfaceRow<kGlobalId, kGlobalRecord>(),
    ServiceRow<GlobalGetGlobalInstance, GlobalGetGlobalInstanceImpl,
               kGlobalGetGlobalInstanceRecord>(),
};
// "Kestrum.ExportInterfaceInfo", "Kestrum.Export" (base "Kestrum.Global")
// and their two services.
constexpr uint32_t kExportBases[] = {kGlobalId};
// The row of Export is written out because it names one base, Global. Its parent id is 0 and its
// factory null, as it is an interface and not a subinterface.
constexpr BuiltinRow kExportRows[] = {
    InterfaceRow<ExportInterfaceInfo::kInterfaceId, kExportInterfaceInfoRecord>(),
    {BuiltinKind::kInterface, Export::kInterfaceId, kExportBases, 1, 0,
     &DescribeRecord<Export::kInterfaceId, kExportRecord>, nullptr},
    ServiceRow<GlobalCreateExportInterfaceInfo, GlobalCreateExportInterfaceInfoImpl,
               kGlobalCreateExportInterfaceInfoRecord>(),
    ServiceRow<GlobalGetExportInstance, GlobalGetExportInstanceImpl,
               kGlobalGetExportInstanceRecord>(),
};
// ObjectInfo hangs under the root interface instead of Global, which is why its row is written
// out: it can be asked for on other objects too, such as a logon service. Its maker is wrapped in
// CachedSubinterfaceFactory, where the Global services use CreateService.
constexpr BuiltinRow kGlobalServiceRows[] = {
    InterfaceRow<FileVersion::kInterfaceId, kFileVersionRecord>(),
    ServiceRow<GlobalCreateFileVersion, GlobalCreateFileVersionImpl,
               kGlobalCreateFileVersionRecord>(),
    ServiceRow<GlobalCreateDefaultFileVersion, GlobalCreateDefaultFileVersionImpl,
               kGlobalCreateDefaultFileVersionRecord>(),
    InterfaceRow<Logon::kInterfaceId, kLogonRecord>(),
    ServiceRow<GlobalCreateLogon, GlobalCreateLogonImpl, kGlobalCreateLogonRecord>(),
    {BuiltinKind::kSubinterface, ObjectInfo::kInterfaceId, nullptr, 0, Processor::kRootInterfaceId,
     &DescribeRecord<ObjectInfo::kInterfaceId, kObjectInfoRecord>,
     &CachedSubinterfaceFactory<ObjectInfo::kInterfaceId, Processor::kRootInterfaceId,
                                &CreateObjectInfo>::Make},
    ServiceRow<GlobalIsMemberOf, GlobalIsMemberOfImpl, kGlobalIsMemberOfRecord>(),
    InterfaceRow<Error::kInterfaceId, kErrorRecord>(),
};

}  // namespace

}  // namespace Kestrum

namespace Processor {

// The spans look at constant arrays that live as long as the program, so a caller may keep them
// and frees nothing. Three functions are needed because rows of other folders stand between these
// groups in the built-in table.
std::span<const BuiltinRow> GlobalBuiltinRows() noexcept { return Kestrum::kGlobalRows; }
std::span<const BuiltinRow> ExportBuiltinRows() noexcept { return Kestrum::kExportRows; }
std::span<const BuiltinRow> GlobalServiceBuiltinRows() noexcept {
  return Kestrum::kGlobalServiceRows;
}

}  // namespace Processor
