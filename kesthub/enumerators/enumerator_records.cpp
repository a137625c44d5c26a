/*
 * Ties the typed enumerator operations to the reflection layer, which knows only member ids,
 * Variants and untyped object pointers. A record lists an interface's members, each with its id,
 * types and handler; the handler converts the arguments, calls the operation on the typed object
 * and stores the answer in the result. Static assertions compare the records with the ids the
 * stubs use, so the two cannot drift apart unnoticed. The rows at the end join each record to its
 * interface id and, for facets, to a factory that builds the facet over a parent enumerator. The
 * only variable that changes at run time here is the hook behind CreateByVariant.
 */
#include "enumerators/enumerator_records.h"

#include <span>

#include "core/error.h"
#include "enumerators/generic_facets.h"
#include "enumerators/generic_sorter.h"
#include "enumerators/projected_enumerator.h"
#include "interfaces/builtin_interfaces.h"
#include "interfaces/interface_description.h"
#include "interfaces/interface_variant.h"
#include "interfaces/record_handlers.h"
#include "interfaces/record_stub_ids.h"

namespace Kestrum {

using Processor::CallWithoutResult;
using Processor::HandlerTarget;
using Processor::InterfaceRef;
using Processor::ResultRef;
using Processor::Variant;

namespace {

// Null until SetEnumeratorFromVariant is called. Touch it only through the atomic built-ins, as a
// constructor call may read it on one thread while another installs it.
EnumeratorFromVariantFunction g_fromVariant = nullptr;

// An optional integer argument: TEmpty is absent, anything else converts
// as a required one does.
OptionalULong OptionalArgument(const Variant& value) {
  // Only TEmpty counts as absent: a 0 is a given value and becomes Of(0), not None. The cast below
  // wraps negative numbers, so a -1 from ToLong arrives as 4294967295.
  if (value.Tag() == Processor::TEmpty) return OptionalULong::None();
  return OptionalULong::Of(static_cast<uint32_t>(value.ToLong()));
}

// A required interface argument seen through interface `id`: the held
// reference when it already is, else cast through its metaclass (an object
// held elsewhere gets the client proxy). Nothing to cast raises the
// null-reference error.
InterfaceRef TypedArgument(const Variant& value, uint32_t id) {
  InterfaceRef held = Processor::VariantInterface(value);
  if (held.Empty()) ::ThrowNullReference();
  if (held.Id() == id) return held;
  InterfaceRef cast = held.Meta()->Cast(id, held.Object());
  // The cast can answer with a Surrogate instead of the interface asked for. Without this test the
  // caller would use that reference as if it were of type `id`.
  if (!cast.Empty() && cast.Id() == Processor::kSurrogateId) {
    cast = Processor::WrapBoundReference(id, cast);
  }
  // Stands after the wrapping, so that a failed cast and a failed wrap end in the same error and
  // callers never get an empty reference.
  if (cast.Empty()) ::ThrowNullReference();
  return cast;
}

// Results typed "Kestrum.Enumerator"; null is TEmpty.
Variant* EnumeratorResult(Variant* result, const ResultRef<Enumerator>& made) {
  return Processor::TypedResult<Enumerator>(result, made);
}

// The type cannot be recovered from the void pointer, so `object` must really be an Enumerator.
// That holds as long as the getter is listed only in the record of that interface.
Variant* IsValidGetter(Variant* result, void* object) {
  *result = Variant(HandlerTarget<Enumerator>(object)->IsValid());
  return result;
}
// Nothing is caught here or in the other handlers, so an error raised by the operation, such as
// reading past the end, goes on to the invoker.
Variant* ValueGetter(Variant* result, void* object) {
  *result = HandlerTarget<Enumerator>(object)->Value();
  return result;
}

// A member without arguments whose Variant is the result.
template <typename T, Variant (T::*kOperation)()>
Variant* CallForVariant(Variant* result, void* object, const Variant*) {
  *result = (HandlerTarget<T>(object)->*kOperation)();
  return result;
}

Variant* CreateByVariant(Variant* result, Variant* arguments) {
  // Loaded once into a local, so that the test and the call use the same pointer even if the hook
  // is uninstalled in between. The acquire pairs with the release in SetEnumeratorFromVariant.
  EnumeratorFromVariantFunction make = __atomic_load_n(&g_fromVariant, __ATOMIC_ACQUIRE);
  if (make == nullptr) ::ThrowNullReference();
  return EnumeratorResult(result, make(arguments[0]));
}

// The three arguments are converted before the operation is called, so a value that does not
// convert raises without starting a slice. For example, 2, TEmpty and 3 become start 2, no finish
// and step 3.
Variant* SliceHandler(Variant* result, void* object, const Variant* arguments) {
  const auto start = static_cast<uint32_t>(arguments[0].ToLong());
  const OptionalULong finish = OptionalArgument(arguments[1]);
  const OptionalULong step = OptionalArgument(arguments[2]);
  return EnumeratorResult(result,
                          HandlerTarget<EnumeratorSlicer>(object)->Slice(start, finish, step));
}

// Query, Project and Sort: one sequence argument, an enumerator result.
template <typename T, ResultRef<Enumerator> (T::*kOperation)(const InterfaceRef&)>
Variant* SequenceToEnumerator(Variant* result, void* object, const Variant* arguments) {
  // The parameter records give `where` and `fields` the interface id 0, so the demand for a
  // sequence is made here. A null argument raises before the operation runs.
  const InterfaceRef sequence = TypedArgument(arguments[0], kSequenceInterfaceId);
  return EnumeratorResult(result, (HandlerTarget<T>(object)->*kOperation)(sequence));
}

// QueryRaw and SortRaw: the answer becomes the Variant as it is.
template <typename T, InterfaceRef (T::*kOperation)(const InterfaceRef&)>
Variant* SequenceToRaw(Variant* result, void* object, const Variant* arguments) {
  // Arguments are treated as in SequenceToEnumerator; only the answer differs. It is not typed as
  // an enumerator, and the method rows accordingly give 0 as the result's interface id.
  const InterfaceRef sequence = TypedArgument(arguments[0], kSequenceInterfaceId);
  *result = Processor::MakeInterfaceVariant((HandlerTarget<T>(object)->*kOperation)(sequence));
  return result;
}

// A template because the marshaller and the translator each have a SliceRaw. It converts its
// arguments exactly as SliceHandler does, so a change to the rules for optional arguments belongs
// in OptionalArgument, where both pick it up.
template <typename T>
Variant* SliceRawHandler(Variant* result, void* object, const Variant* arguments) {
  const auto start = static_cast<uint32_t>(arguments[0].ToLong());
  const OptionalULong finish = OptionalArgument(arguments[1]);
  const OptionalULong step = OptionalArgument(arguments[2]);
  *result =
      Processor::MakeInterfaceVariant(HandlerTarget<T>(object)->SliceRaw(start, finish, step));
  return result;
}

Variant* MarshalHandler(Variant* result, void* object, const Variant* arguments) {
  // The second argument is converted before the first, so when both are bad the error raised is
  // the one for the stream.
  const InterfaceRef stream = TypedArgument(arguments[1], kRawOutputStreamInterfaceId);
  const Processor::BinaryRef clientData = arguments[0].ToBinary();
  if (!clientData) ::ThrowNullReference();
  HandlerTarget<EnumeratorMarshaller>(object)->Marshal(clientData, stream);
  *result = Variant();
  return result;
}

Variant* SendValuesHandler(Variant* result, void* object, const Variant* arguments) {
  // Takes two steps: TypedArgument finds the right interface or proxy, and InterfaceCast turns it
  // into a typed reference. SendValues gets a bare pointer, so this local must hold the receiver
  // until the call returns.
  ResultRef<ObjectReceiver> receiver = Processor::InterfaceCast<ObjectReceiver>(
      TypedArgument(arguments[0], ObjectReceiver::kInterfaceId));
  if (!receiver) ::ThrowNullReference();
  HandlerTarget<ObjectEnumeratorTranslator>(object)->SendValues(receiver.get());
  *result = Variant();
  return result;
}

Variant* ReceiveObjectHandler(Variant* result, void* object, const Variant* arguments) {
  // Any interface is accepted, so there is no cast to a particular id, only the null check. The
  // reference held here ends with the handler; a receiver that keeps the object needs one of its
  // own.
  const Processor::ObjectRef received = arguments[0].ToInterface();
  if (!received) ::ThrowNullReference();
  HandlerTarget<ObjectReceiver>(object)->ReceiveObject(received.get());
  *result = Variant();
  return result;
}

using Processor::ConstructorRecord;
using Processor::InterfaceRecord;
using Processor::MethodRecord;
using Processor::ParameterRecord;
using Processor::PropertyRecord;
using Processor::TBinary;
using Processor::TBool;
using Processor::TEmpty;
using Processor::TInterface;
using Processor::TULong;
using Processor::TVariant;

constexpr uint32_t kEnumeratorId = Enumerator::kInterfaceId;

constexpr ParameterRecord kVariantParameter[] = {{"Variant", TVariant, 0, 0, nullptr}};
// Used for both Slice and SliceRaw. The 1 marks `finish` and `step` as optional, in agreement with
// the handlers, which pass just these two through OptionalArgument.
constexpr ParameterRecord kSliceParameters[] = {
    {"start", TULong, 0, 0, nullptr},
    {"finish", TULong, 0, 1, nullptr},
    {"step", TULong, 0, 1, nullptr},
};
constexpr ParameterRecord kWhereParameter[] = {{"where", TInterface, 0, 0, nullptr}};
constexpr ParameterRecord kFieldsParameter[] = {{"fields", TInterface, 0, 0, nullptr}};
// The position in the table is the index in the handler's argument array: MarshalHandler reads
// clientData from arguments[0] and ostream from arguments[1]. Reordering the rows means changing
// the handler too.
constexpr ParameterRecord kMarshalParameters[] = {
    {"clientData", TBinary, 0, 0, nullptr},
    {"ostream", TInterface, kRawOutputStreamInterfaceId, 0, nullptr},
};
constexpr ParameterRecord kCallbackParameter[] = {
    {"callback", TInterface, ObjectReceiver::kInterfaceId, 0, nullptr}};
constexpr ParameterRecord kObjParameter[] = {{"obj", TInterface, 0, 0, nullptr}};

constexpr PropertyRecord kEnumeratorProperties[] = {
    {"IsValid", 0x40fb2fea, 0, TBool, 0, &IsValidGetter, nullptr, 0},
    {"Value", 0x86023779, 0, TVariant, 0, &ValueGetter, nullptr, 0},
};
// The number after each name is the member id, which must equal the one in the interface's
// kStubMemberIds; the assertions further down stop the build when they differ. Change both
// together.
constexpr MethodRecord kEnumeratorMethods[] = {
    {"Next", 0x6513d6a7, TEmpty, 0, &CallWithoutResult<Enumerator, &Enumerator::Next>, nullptr,
     0},
    {"Reset", 0x3721c947, TEmpty, 0, &CallWithoutResult<Enumerator, &Enumerator::Reset>, nullptr,
     0},
};
// The handler takes no object, since a constructor call has none yet. It reads arguments[0]
// without a count of its own and relies on the one parameter declared here.
constexpr ConstructorRecord kEnumeratorConstructors[] = {
    {&CreateByVariant, 0x3efe8631, kVariantParameter, 1},
};

constexpr MethodRecord kSlicerMethods[] = {
    {"Slice", 0xe4b0a372, TInterface, kEnumeratorId, &SliceHandler, kSliceParameters, 3},
};

template <typename T>
struct FastMethods {
  // Both fast interfaces have the same names and ids, and T only selects whose operations the
  // handlers call. A static constexpr member has static storage, so the records can keep a pointer
  // to it.
  static constexpr MethodRecord kMethods[] = {
      {"CurrentOne", 0x30d706e3, TVariant, 0, &CallForVariant<T, &T::CurrentOne>, nullptr, 0},
      {"NextOne", 0xad978a20, TVariant, 0, &CallForVariant<T, &T::NextOne>, nullptr, 0},
      {"ResetFast", 0xbe4dfcdf, TVariant, 0, &CallForVariant<T, &T::ResetFast>, nullptr, 0},
  };
};

// Query, Project and Sort share one handler template; the member pointer in its arguments decides
// which operation runs.
constexpr MethodRecord kReporterMethods[] = {
    {"Query", 0x0b9ca2ba, TInterface, kEnumeratorId,
     &SequenceToEnumerator<EnumeratorReporter, &EnumeratorReporter::Query>, kWhereParameter, 1},
};
constexpr MethodRecord kProjectorMethods[] = {
    {"Project", 0xf53e91ea, TInterface, kEnumeratorId,
     &SequenceToEnumerator<EnumeratorProjector, &EnumeratorProjector::Project>, kFieldsParameter,
     1},
};
constexpr MethodRecord kSorterMethods[] = {
    {"Sort", 0x905e61fa, TInterface, kEnumeratorId,
     &SequenceToEnumerator<EnumeratorSorter, &EnumeratorSorter::Sort>, kFieldsParameter, 1},
};

// The members the marshaller and the translator share, around their first.
template <typename T>
struct ProducerMethods {
  // These rows are constants of their own so that they can be copied into two tables at different
  // places. Their ids are the same for the marshaller and the translator; only the handlers
  // differ, as T is bound into them.
  static constexpr MethodRecord kFinish = {
      "Finish", 0xc07bbe70, TEmpty, 0, &CallWithoutResult<T, &T::Finish>, nullptr, 0};
  static constexpr MethodRecord kQueryRaw = {
      "QueryRaw", 0xfdbfb0a5, TInterface, 0, &SequenceToRaw<T, &T::QueryRaw>, kWhereParameter, 1};
  static constexpr MethodRecord kRestart = {
      "Restart", 0xa4707938, TEmpty, 0, &CallWithoutResult<T, &T::Restart>, nullptr, 0};
  static constexpr MethodRecord kSliceRaw = {
      "SliceRaw", 0xc29d4a9d, TInterface, 0, &SliceRawHandler<T>, kSliceParameters, 3};
  static constexpr MethodRecord kSortRaw = {
      "SortRaw", 0xca038e81, TInterface, 0, &SequenceToRaw<T, &T::SortRaw>, kFieldsParameter, 1};
};
using MarshallerMethods = ProducerMethods<EnumeratorMarshaller>;
using TranslatorMethods = ProducerMethods<ObjectEnumeratorTranslator>;

// The rows stand in name order, here and in the translator's table. Marshal therefore comes
// second, while SendValues falls between Restart and SliceRaw.
constexpr MethodRecord kMarshallerMethods[] = {
    MarshallerMethods::kFinish,
    {"Marshal", 0x92f7d584, TEmpty, 0, &MarshalHandler, kMarshalParameters, 2},
    MarshallerMethods::kQueryRaw,
    MarshallerMethods::kRestart,
    MarshallerMethods::kSliceRaw,
    MarshallerMethods::kSortRaw,
};
constexpr MethodRecord kTranslatorMethods[] = {
    TranslatorMethods::kFinish,
    TranslatorMethods::kQueryRaw,
    TranslatorMethods::kRestart,
    {"SendValues", 0x2ea7d817, TEmpty, 0, &SendValuesHandler, kCallbackParameter, 1},
    TranslatorMethods::kSliceRaw,
    TranslatorMethods::kSortRaw,
};
constexpr MethodRecord kReceiverMethods[] = {
    {"Eof", 0xa0d02b02, TEmpty, 0, &CallWithoutResult<ObjectReceiver, &ObjectReceiver::Eof>,
     nullptr, 0},
    {"ReceiveObject", 0x401f936a, TEmpty, 0, &ReceiveObjectHandler, kObjParameter, 1},
};

}  // namespace

// Each table is followed by its length, written by hand: two properties, two methods and one
// constructor here. A row added without raising the number lies outside what the record offers.
// The extern declarations in the header give these constants external linkage, which constexpr
// alone would not.
constexpr InterfaceRecord kEnumeratorRecord = {
    kEnumeratorProperties, 2, kEnumeratorMethods, 2, kEnumeratorConstructors, 1,
    "Kestrum.Enumerator"};
constexpr InterfaceRecord kEnumeratorSlicerRecord = {
    nullptr, 0, kSlicerMethods, 1, nullptr, 0, "Kestrum.EnumeratorSlicer"};
constexpr InterfaceRecord kFastEnumeratorRecord = {
    nullptr, 0, FastMethods<FastEnumerator>::kMethods, 3, nullptr, 0, "Kestrum.FastEnumerator"};
constexpr InterfaceRecord kFastEnumeratorExRecord = {
    nullptr, 0, FastMethods<FastEnumeratorEx>::kMethods, 3, nullptr, 0,
    "Kestrum.FastEnumeratorEx"};
constexpr InterfaceRecord kEnumeratorReporterRecord = {
    nullptr, 0, kReporterMethods, 1, nullptr, 0, "Kestrum.EnumeratorReporter"};
constexpr InterfaceRecord kEnumeratorProjectorRecord = {
    nullptr, 0, kProjectorMethods, 1, nullptr, 0, "Kestrum.EnumeratorProjector"};
constexpr InterfaceRecord kEnumeratorSorterRecord = {
    nullptr, 0, kSorterMethods, 1, nullptr, 0, "Kestrum.EnumeratorSorter"};
// Six methods are the five shared rows plus Marshal; the translator's six are the same five plus
// SendValues.
constexpr InterfaceRecord kEnumeratorMarshallerRecord = {
    nullptr, 0, kMarshallerMethods, 6, nullptr, 0, "Kestrum.EnumeratorMarshaller"};
constexpr InterfaceRecord kObjectEnumeratorTranslatorRecord = {
    nullptr, 0, kTranslatorMethods, 6, nullptr, 0, "Kestrum.ObjectEnumeratorTranslator"};
constexpr InterfaceRecord kObjectReceiverRecord = {
    nullptr, 0, kReceiverMethods, 2, nullptr, 0, "Kestrum.ObjectReceiver"};

// Evaluated while compiling, so a malformed record stops the build instead of failing at a call. A
// new record needs its own line here and in the group below.
static_assert(Processor::RecordIsWellFormed(kEnumeratorRecord));
static_assert(Processor::RecordIsWellFormed(kEnumeratorSlicerRecord));
static_assert(Processor::RecordIsWellFormed(kFastEnumeratorRecord));
static_assert(Processor::RecordIsWellFormed(kFastEnumeratorExRecord));
static_assert(Processor::RecordIsWellFormed(kEnumeratorReporterRecord));
static_assert(Processor::RecordIsWellFormed(kEnumeratorProjectorRecord));
static_assert(Processor::RecordIsWellFormed(kEnumeratorSorterRecord));
static_assert(Processor::RecordIsWellFormed(kEnumeratorMarshallerRecord));
static_assert(Processor::RecordIsWellFormed(kObjectEnumeratorTranslatorRecord));
static_assert(Processor::RecordIsWellFormed(kObjectReceiverRecord));

static_assert(Processor::StubIdsMatchRecord(Enumerator::kStubMemberIds, kEnumeratorRecord));
// A facet's record lists only the members it adds, not IsValid, Value, Next or Reset, so
// Enumerator's ids are passed along for the comparison. The marshaller, translator and receiver
// records are compared without them.
static_assert(Processor::StubIdsMatchRecord(EnumeratorSlicer::kStubMemberIds,
                                            kEnumeratorSlicerRecord, Enumerator::kStubMemberIds));
static_assert(Processor::StubIdsMatchRecord(FastEnumerator::kStubMemberIds,
                                            kFastEnumeratorRecord, Enumerator::kStubMemberIds));
static_assert(Processor::StubIdsMatchRecord(FastEnumeratorEx::kStubMemberIds,
                                            kFastEnumeratorExRecord, Enumerator::kStubMemberIds));
static_assert(Processor::StubIdsMatchRecord(EnumeratorReporter::kStubMemberIds,
                                            kEnumeratorReporterRecord, Enumerator::kStubMemberIds));
static_assert(Processor::StubIdsMatchRecord(EnumeratorProjector::kStubMemberIds,
                                            kEnumeratorProjectorRecord,
                                            Enumerator::kStubMemberIds));
static_assert(Processor::StubIdsMatchRecord(EnumeratorSorter::kStubMemberIds,
                                            kEnumeratorSorterRecord, Enumerator::kStubMemberIds));
static_assert(Processor::StubIdsMatchRecord(EnumeratorMarshaller::kStubMemberIds,
                                            kEnumeratorMarshallerRecord));
static_assert(Processor::StubIdsMatchRecord(ObjectEnumeratorTranslator::kStubMemberIds,
                                            kObjectEnumeratorTranslatorRecord));
static_assert(Processor::StubIdsMatchRecord(ObjectReceiver::kStubMemberIds, kObjectReceiverRecord));

// The release makes everything the installing thread wrote beforehand visible to a thread that
// loads the pointer. A call that loaded the old pointer still goes through it, so a replaced
// function must stay callable.
void SetEnumeratorFromVariant(EnumeratorFromVariantFunction function) noexcept {
  __atomic_store_n(&g_fromVariant, function, __ATOMIC_RELEASE);
}

namespace {

// The id and the record are template arguments because a row stores a plain function pointer,
// which can carry no data. Each interface thus gets a Describe of its own, and the description is
// built when that is called, not when the table is set up.
template <uint32_t kId, const InterfaceRecord& kRecord>
ResultRef<Processor::InterfaceDescription> Describe() {
  return Processor::MakeRecordDescription(kId, kRecord);
}

using Processor::BuiltinKind;
using Processor::BuiltinRow;

// The creator of a generic facet row: the parent view as an enumerator
// (the fast adaptor or the client proxy for one held elsewhere), then the
// facet over it; the empty pair when the parent gives no enumerator.
template <InterfaceRef (*kMake)(Enumerator*)>
InterfaceRef CreateFacet(const InterfaceRef& parent) {
  // Holds the parent enumerator while kMake works with the bare pointer. The reference goes when
  // this function returns, so a facet that lives longer must take its own. With no enumerator,
  // kMake is called with null.
  ResultRef<Enumerator> owner = InterfaceRefTo<Enumerator>(parent);
  return kMake(owner.get());
}

// Fills in what the facet rows have in common: the kind and Enumerator as the parent. For the
// slicer, the factory leads through CreateFacet to CreateEnumeratorSlicer. The rows of kind
// kInterface in the table have a null factory, as they are not derived from a parent.
template <uint32_t kId, const InterfaceRecord& kRecord, InterfaceRef (*kMake)(Enumerator*)>
constexpr BuiltinRow FacetRow() {
  return {BuiltinKind::kSubinterface, kId, nullptr, 0, kEnumeratorId, &Describe<kId, kRecord>,
          &Processor::CachedSubinterfaceFactory<kId, kEnumeratorId, &CreateFacet<kMake>>::Make};
}

// In the order of the built-in table.
constexpr BuiltinRow kEnumeratorRows[] = {
    {BuiltinKind::kInterface, kEnumeratorId, nullptr, 0, 0,
     &Describe<kEnumeratorId, kEnumeratorRecord>, nullptr},
    FacetRow<EnumeratorSlicer::kInterfaceId, kEnumeratorSlicerRecord, &CreateEnumeratorSlicer>(),
    FacetRow<FastEnumerator::kInterfaceId, kFastEnumeratorRecord, &CreateFastEnumerator>(),
    FacetRow<FastEnumeratorEx::kInterfaceId, kFastEnumeratorExRecord, &CreateFastEnumeratorEx>(),
    {BuiltinKind::kInterface, EnumeratorMarshaller::kInterfaceId, nullptr, 0, 0,
     &Describe<EnumeratorMarshaller::kInterfaceId, kEnumeratorMarshallerRecord>, nullptr},
    {BuiltinKind::kInterface, ObjectReceiver::kInterfaceId, nullptr, 0, 0,
     &Describe<ObjectReceiver::kInterfaceId, kObjectReceiverRecord>, nullptr},
    {BuiltinKind::kInterface, ObjectEnumeratorTranslator::kInterfaceId, nullptr, 0, 0,
     &Describe<ObjectEnumeratorTranslator::kInterfaceId, kObjectEnumeratorTranslatorRecord>,
     nullptr},
    FacetRow<EnumeratorReporter::kInterfaceId, kEnumeratorReporterRecord,
             &CreateEnumeratorReporter>(),
    FacetRow<EnumeratorProjector::kInterfaceId, kEnumeratorProjectorRecord,
             &CreateEnumeratorProjector>(),
    FacetRow<EnumeratorSorter::kInterfaceId, kEnumeratorSorterRecord, &CreateEnumeratorSorter>(),
};

}  // namespace

}  // namespace Kestrum

namespace Processor {

// The span refers to the constant table itself, without a copy, and stays valid for the whole run.
// The table is initialized at compile time, so this may be called even while other static objects
// are being constructed.
std::span<const BuiltinRow> EnumeratorBuiltinRows() noexcept { return Kestrum::kEnumeratorRows; }

}  // namespace Processor
