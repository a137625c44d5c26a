/*
 * Serves the export interfaces to callers that go through reflection. A handler or getter receives
 * the untyped object and the argument variants, converts the arguments, calls the typed method and
 * stores its result in the caller's variant. The constant tables tie these functions to member
 * names, ids and types, and four interface records gather the tables. Static assertions hold the
 * records to the member lists of the fast-invoke stubs, so both ways of calling offer the same
 * members.
 */
#include "global/export_services.h"

#include "global/export_members.h"

#include "core/error.h"
#include "enumerators/enumerator_interfaces.h"
#include "interfaces/interface_cast.h"
#include "interfaces/interface_variant.h"
#include "interfaces/record_handlers.h"

namespace Kestrum {

using Processor::HandlerTarget;
using Processor::InterfaceRef;
using Processor::ResultRef;
using Processor::TypedResult;
using Processor::ValueResult;
using Processor::Variant;

namespace {

// A required interface argument seen through interface I: the held
// reference when it already is, else cast through its metaclass (an object
// held elsewhere gets its client proxy). Nothing to cast raises the
// null-reference error.
template <typename I>
ResultRef<I> RequiredArgument(const Variant& value) {
  InterfaceRef held = Processor::VariantInterface(value);
  if (held.Empty()) ::ThrowNullReference();
  constexpr uint32_t kId = Processor::InterfaceTraits<I>::kId;
  if (held.Id() != kId) {
    InterfaceRef cast = held.Meta()->Cast(kId, held.Object());
    // A cast can succeed and still carry kSurrogateId instead of kId. Such a reference is wrapped
    // for kId first, because the typed cast below expects a reference to I.
    if (!cast.Empty() && cast.Id() == Processor::kSurrogateId) {
      cast = Processor::WrapBoundReference(kId, cast);
    }
    held = std::move(cast);
  }
  ResultRef<I> typed = Processor::InterfaceCast<I>(std::move(held));
  if (!typed) ::ThrowNullReference();
  return typed;
}

// Plain objects (interface id 0); null is TEmpty.
Variant* ObjectResult(Variant* result, const ResultRef<Processor::RefObject>& made) {
  *result = Processor::MakeInterfaceVariant(Processor::MakeInterfaceRef<Processor::RefObject>(made.get()));
  return result;
}

// The services. Ids are read with the unsigned conversion: interface ids
// of 2^31 and more are common.
Variant* CreateExportInterfaceInfoHandler(Variant* result, void* object, const Variant* arguments) {
  // Arguments are read by position, in the order of kCreateExportInterfaceInfoParameters. They are
  // converted one after the other, so the first that fails decides the error and the service is
  // not called.
  const uint32_t id = arguments[0].ToULong();
  // The two local references keep the enumerator and the description alive while the service works
  // on their plain pointers.
  const ResultRef<Enumerator> parents = RequiredArgument<Enumerator>(arguments[1]);
  const ResultRef<Processor::InterfaceDescription> info =
      RequiredArgument<Processor::InterfaceDescription>(arguments[2]);
  const bool isSubinterface = arguments[3].ToBool();
  return TypedResult(result, HandlerTarget<GlobalCreateExportInterfaceInfo>(object)
                                 ->CreateExportInterfaceInfo(id, parents.get(), info.get(),
                                                             isSubinterface));
}
Variant* GetExportInstanceHandler(Variant* result, void* object, const Variant*) {
  return TypedResult(result, HandlerTarget<GlobalGetExportInstance>(object)->GetExportInstance());
}

// "Kestrum.ExportInterfaceInfo".
Variant* IdGetter(Variant* result, void* object) {
  return ValueResult(result, HandlerTarget<ExportInterfaceInfo>(object)->Id());
}
Variant* InfoGetter(Variant* result, void* object) {
  return ObjectResult(result, HandlerTarget<ExportInterfaceInfo>(object)->Info());
}
Variant* IsSubinterfaceGetter(Variant* result, void* object) {
  return ValueResult(result, HandlerTarget<ExportInterfaceInfo>(object)->IsSubinterface());
}
Variant* ParentsIdGetter(Variant* result, void* object) {
  // The template argument is spelled out so that the result goes out as Enumerator, the interface
  // that the ParentsId row declares.
  return TypedResult<Enumerator>(result, HandlerTarget<ExportInterfaceInfo>(object)->ParentsId());
}
Variant* CreateInterfaceInstanceHandler(Variant* result, void* object, const Variant* arguments) {
  // The argument is declared TVariant, so it is handed on as it came, without conversion or null
  // check.
  return ObjectResult(result,
                      HandlerTarget<ExportInterfaceInfo>(object)->CreateInterfaceInstance(arguments[0]));
}
Variant* CreateSubinterfaceInstanceHandler(Variant* result, void* object, const Variant* arguments) {
  const uint32_t parentId = arguments[0].ToULong();
  // The parent is declared with interface id 0, so it is taken as a plain object and no particular
  // interface is asked of it, unlike in RequiredArgument. Null is refused all the same.
  const ResultRef<Processor::RefObject> parent =
      InterfaceRef::ToRefObject(Processor::VariantInterface(arguments[1]));
  if (!parent) ::ThrowNullReference();
  return ObjectResult(result, HandlerTarget<ExportInterfaceInfo>(object)
                                  ->CreateSubinterfaceInstance(parentId, parent.get()));
}

// "Kestrum.Export".
Variant* InterfacesGetter(Variant* result, void* object) {
  return TypedResult<Enumerator>(result, HandlerTarget<Export>(object)->Interfaces());
}
Variant* NameGetter(Variant* result, void* object) {
  return ValueResult(result, HandlerTarget<Export>(object)->Name());
}

using Processor::ConstructorRecord;
using Processor::MethodRecord;
using Processor::ParameterRecord;
using Processor::PropertyRecord;
using Processor::TBool;
using Processor::TIdentifier;
using Processor::TInterface;
using Processor::TULong;
using Processor::TVariant;

// The row order is the index order in the handler. The third field names the interface of a
// TInterface parameter and is 0 for the plain types.
constexpr ParameterRecord kCreateExportInterfaceInfoParameters[] = {
    {"id", TULong, 0, 0, nullptr},
    {"parentId", TInterface, Enumerator::kInterfaceId, 0, nullptr},
    {"info", TInterface, Processor::InterfaceDescription::kInterfaceId, 0, nullptr},
    {"subiface", TBool, 0, 0, nullptr},
};
constexpr ParameterRecord kArgumentParameter[] = {{"argument", TVariant, 0, 0, nullptr}};
// The 0 beside TInterface marks a plain object, which is why the handler converts this argument
// with ToRefObject.
constexpr ParameterRecord kSubinterfaceParameters[] = {
    {"parentId", TULong, 0, 0, nullptr},
    {"parent", TInterface, 0, 0, nullptr},
};

// The closing 4 is the length of the parameter array, written by hand. A new parameter needs a new
// row, a new count and a new read in the handler.
constexpr MethodRecord kCreateExportInterfaceInfoMethods[] = {
    {"CreateExportInterfaceInfo", 0xcad5642f, TInterface, ExportInterfaceInfo::kInterfaceId,
     &CreateExportInterfaceInfoHandler, kCreateExportInterfaceInfoParameters, 4},
};
constexpr MethodRecord kGetExportInstanceMethods[] = {
    {"GetExportInstance", 0xfa3c5d05, TInterface, Export::kInterfaceId, &GetExportInstanceHandler,
     nullptr, 0},
};

// The rows are not in member-id order: Id (0x50a49681) stands before Info (0x43fb4386), while the
// stub list has them the other way round.
constexpr PropertyRecord kExportInterfaceInfoProperties[] = {
    {"Id", 0x50a49681, 0, TULong, 0, &IdGetter, nullptr, 0},
    {"Info", 0x43fb4386, 0, TInterface, 0, &InfoGetter, nullptr, 0},
    {"IsSubinterface", 0x866f3992, 0, TBool, 0, &IsSubinterfaceGetter, nullptr, 0},
    {"ParentsId", 0xbdb6a681, 0, TInterface, Enumerator::kInterfaceId, &ParentsIdGetter, nullptr,
     0},
};
constexpr MethodRecord kExportInterfaceInfoMethods[] = {
    {"CreateInterfaceInstance", 0x2aed2627, TInterface, 0, &CreateInterfaceInstanceHandler,
     kArgumentParameter, 1},
    {"CreateSubinterfaceInstance", 0x7a0cd36a, TInterface, 0, &CreateSubinterfaceInstanceHandler,
     kSubinterfaceParameters, 2},
};

constexpr PropertyRecord kExportProperties[] = {
    {"Interfaces", 0x282d75fc, 0, TInterface, Enumerator::kInterfaceId, &InterfacesGetter, nullptr,
     0},
    {"Name", 0x37912108, 0, TIdentifier, 0, &NameGetter, nullptr, 0},
};

}  // namespace

// The counts 4 and 2 are written by hand and must follow the arrays. Together they make the six
// members that the stub table of this interface holds.
constexpr Processor::InterfaceRecord kExportInterfaceInfoRecord = {
    kExportInterfaceInfoProperties, 4, kExportInterfaceInfoMethods, 2, nullptr, 0,
    "Kestrum.ExportInterfaceInfo"};
constexpr Processor::InterfaceRecord kExportRecord = {kExportProperties, 2, nullptr, 0,
                                                      nullptr, 0, "Kestrum.Export"};
constexpr Processor::InterfaceRecord kGlobalCreateExportInterfaceInfoRecord = {
    nullptr, 0, kCreateExportInterfaceInfoMethods, 1, nullptr, 0,
    "Kestrum.GlobalCreateExportInterfaceInfo"};
constexpr Processor::InterfaceRecord kGlobalGetExportInstanceRecord = {
    nullptr, 0, kGetExportInstanceMethods, 1, nullptr, 0, "Kestrum.GlobalGetExportInstance"};

// These checks run at compile time, so a record that breaks the rules stops the build and never
// reaches a caller.
static_assert(Processor::RecordIsWellFormed(kExportInterfaceInfoRecord));
static_assert(Processor::RecordIsWellFormed(kExportRecord));
static_assert(Processor::RecordIsWellFormed(kGlobalCreateExportInterfaceInfoRecord));
static_assert(Processor::RecordIsWellFormed(kGlobalGetExportInstanceRecord));

// The stub tables' member lists are the records' members.
static_assert(Processor::Fast::MembersMatchRecord<Members::ExportMembers::List>(kExportRecord));
static_assert(Processor::Fast::MembersMatchRecord<Members::ExportInterfaceInfoMembers::List>(
    kExportInterfaceInfoRecord));
static_assert(Processor::Fast::MembersMatchRecord<Members::GlobalGetExportInstanceMembers::List>(
    kGlobalGetExportInstanceRecord));
static_assert(
    Processor::Fast::MembersMatchRecord<Members::GlobalCreateExportInterfaceInfoMembers::List>(
        kGlobalCreateExportInterfaceInfoRecord));

}  // namespace Kestrum
