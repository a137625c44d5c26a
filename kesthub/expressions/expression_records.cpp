/*
 * Binds the names and ids of the expression interfaces' members to handler functions, and offers
 * the result as rows of the built-in interface table. A handler gets its object as an untyped
 * pointer and its arguments as an array of Variants, calls the matching virtual method, and leaves
 * the answer in the caller's Variant. Handlers are listed in member tables, member tables in
 * interface records, and records in the row arrays that the functions at the end return. The
 * tables are compile-time constants, checked by static assertions; the one mutable state is the
 * text preparer, which must be set before a sequence can be constructed from text.
 */
#include "expressions/expression_records.h"

#include <span>

#include "core/error.h"
#include "enumerators/evaluator.h"
#include "expressions/shared_points.h"
#include "interfaces/builtin_interfaces.h"
#include "interfaces/interface_description.h"
#include "interfaces/interface_ids.h"
#include "interfaces/interface_variant.h"
#include "interfaces/record_handlers.h"
#include "interfaces/record_stub_ids.h"

namespace Kestrum {

using Processor::HandlerTarget;
using Processor::InterfaceRef;
using Processor::ResultRef;
using Processor::TypedResult;
using Processor::ValueResult;
using Processor::Variant;

// The id is held by two separate constants; if they drifted apart, code using one would no longer
// reach the interface the other names.
static_assert(Sequence::kInterfaceId == Processor::kSequenceInterfaceId);

namespace {

// Null until SetSequenceTextPreparer is called. One pointer for the whole process, touched only
// through atomic loads and stores, so no lock is needed.
SequenceTextPreparer g_textPreparer = nullptr;

// Required: a target that gives no sequence raises the null-reference error.
ResultRef<Sequence> RequiredSequence(const Variant& value) {
  ResultRef<Sequence> sequence = SequenceArgument(value);
  if (!sequence) ::ThrowNullReference();
  return sequence;
}

// Sequence members.
Variant* IsEmptyGetter(Variant* result, void* object) {
  return ValueResult(result, HandlerTarget<Sequence>(object)->IsEmpty());
}
Variant* VariablesGetter(Variant* result, void* object) {
  return TypedResult<Enumerator>(result, HandlerTarget<Sequence>(object)->Variables());
}
// The operation is a template argument, so each instance, such as Operator<&Sequence::And>, is a
// plain function whose address fits a method row. Only operations that take nothing and return a
// Ref fit; Variable and Constant need their arguments and have handlers of their own. The call
// through the member pointer is still virtual and reaches the object's override.
template <Sequence::Ref (Sequence::*kOperation)()>
Variant* Operator(Variant* result, void* object, const Variant*) {
  return TypedResult<Sequence>(result, (HandlerTarget<Sequence>(object)->*kOperation)());
}
// Reads both argument slots without being given a count, so the caller must supply a second
// Variant, TEmpty, even when the optional value is omitted.
Variant* VariableHandler(Variant* result, void* object, const Variant* arguments) {
  return TypedResult<Sequence>(
      result, HandlerTarget<Sequence>(object)->Variable(arguments[0].ToIdentifier(), arguments[1]));
}
Variant* ConstantHandler(Variant* result, void* object, const Variant* arguments) {
  return TypedResult<Sequence>(result, HandlerTarget<Sequence>(object)->Constant(arguments[0]));
}
// Evaluate already yields a Variant, so it is assigned as it is, without a typed result wrapper.
Variant* EvaluateHandler(Variant* result, void* object, const Variant*) {
  *result = HandlerTarget<Sequence>(object)->Evaluate();
  return result;
}
// The target is resolved before the object is called, so a missing one raises its error with
// nothing appended. The operation has no value, hence the TEmpty result that the method's row also
// declares.
Variant* AppendHandler(Variant* result, void* object, const Variant* arguments) {
  ResultRef<Sequence> target = RequiredSequence(arguments[0]);
  // Append only borrows the pointer; the local reference keeps the target alive until the call
  // returns.
  HandlerTarget<Sequence>(object)->Append(target.get());
  *result = Variant();
  return result;
}
Variant* ConvertHandler(Variant* result, void* object, const Variant* arguments) {
  ResultRef<Sequence> target = RequiredSequence(arguments[0]);
  HandlerTarget<Sequence>(object)->Convert(target.get());
  *result = Variant();
  return result;
}
// A constructor has no object yet, so this handler takes only the result and the arguments.
Variant* FromTextHandler(Variant* result, Variant* arguments) {
  // Loaded once into a local, so the null check and the call use the same pointer even if another
  // thread replaces it in between. Acquire pairs with the release store in
  // SetSequenceTextPreparer: what the installing thread wrote beforehand is visible to the
  // preparer's call.
  SequenceTextPreparer prepare = __atomic_load_n(&g_textPreparer, __ATOMIC_ACQUIRE);
  if (prepare == nullptr) ::ThrowNullReference();
  return TypedResult<Sequence>(result, prepare(arguments[0].ToString()));
}

// Variable members.
Variant* NameGetter(Variant* result, void* object) {
  return ValueResult(result, HandlerTarget<Variable>(object)->GetName());
}
void NameSetter(void* object, const Variant& value) {
  HandlerTarget<Variable>(object)->SetName(value.ToIdentifier());
}
Variant* ValueGetter(Variant* result, void* object) {
  *result = HandlerTarget<Variable>(object)->GetValue();
  return result;
}
void ValueSetter(void* object, const Variant& value) {
  HandlerTarget<Variable>(object)->SetValue(value);
}

// The root argument as an object; a value that holds none is refused.
Variant* EvaluatorHandler(Variant* result, void* object, const Variant* arguments) {
  // Held in a local so that the object outlives Evaluate, which is handed a bare pointer.
  Processor::ObjectRef root = arguments[0].ToInterface();
  if (!root) ::ThrowNullReference();
  return ValueResult(result, HandlerTarget<Evaluator>(object)->Evaluate(root.get()));
}

Variant* CreateSequenceHandler(Variant* result, void* object, const Variant*) {
  return TypedResult<Sequence>(result, HandlerTarget<GlobalCreateSequence>(object)->CreateSequence());
}
Variant* ConstantsGetter(Variant* result, void* object) {
  return TypedResult<Constants>(result, HandlerTarget<ConstantsAccessor>(object)->Constants());
}
Variant* TemplatesGetter(Variant* result, void* object) {
  return TypedResult<Templates>(result, HandlerTarget<TemplatesAccessor>(object)->Templates());
}

using Processor::ConstructorRecord;
using Processor::InterfaceRecord;
using Processor::MethodRecord;
using Processor::ParameterRecord;
using Processor::PropertyRecord;
using Processor::TBool;
using Processor::TEmpty;
using Processor::TIdentifier;
using Processor::TInterface;
using Processor::TString;
using Processor::TVariant;

constexpr uint32_t kSequenceId = Sequence::kInterfaceId;

// For a TInterface parameter the third field names the interface expected; parameters of other
// types leave it 0.
constexpr ParameterRecord kTargetParameter[] = {{"target", TInterface, kSequenceId, 0, nullptr}};
constexpr ParameterRecord kValueParameter[] = {{"value", TVariant, 0, 0, nullptr}};
// The value of a variable may be omitted (TEmpty).
constexpr ParameterRecord kVariableParameters[] = {
    {"name", TIdentifier, 0, 0, nullptr},
    {"value", TVariant, 0, 1, nullptr},
};
constexpr ParameterRecord kStringParameter[] = {{"String", TString, 0, 0, nullptr}};
// No interface id here, unlike the target parameter: EvaluatorHandler accepts whatever object the
// value holds.
constexpr ParameterRecord kRootParameter[] = {{"root", TInterface, 0, 0, nullptr}};

// A setter id of 0 together with a null setter makes both properties read-only.
constexpr PropertyRecord kSequenceProperties[] = {
    {"IsEmpty", 0xa43b27d1, 0, TBool, 0, &IsEmptyGetter, nullptr, 0},
    {"Variables", 0xff0f37c1, 0, TInterface, Enumerator::kInterfaceId, &VariablesGetter, nullptr,
     0},
};
// Rows run by name, whereas Sequence::kStubMemberIds runs by ascending id, so the id and not the
// position ties the two together. A new method needs its id in both places and a higher method
// count in kSequenceRecord. The last two fields are the parameter list and its length, null and 0
// when there are none.
constexpr MethodRecord kSequenceMethods[] = {
    {"And", 0x479e8ec4, TInterface, kSequenceId, &Operator<&Sequence::And>, nullptr, 0},
    {"Append", 0x72125652, TEmpty, 0, &AppendHandler, kTargetParameter, 1},
    {"Clear", 0xf7a95226, TInterface, kSequenceId, &Operator<&Sequence::Clear>, nullptr, 0},
    {"Constant", 0x94396378, TInterface, kSequenceId, &ConstantHandler, kValueParameter, 1},
    {"Contains", 0x20f15bf0, TInterface, kSequenceId, &Operator<&Sequence::Contains>, nullptr, 0},
    {"Convert", 0x8acae95f, TEmpty, 0, &ConvertHandler, kTargetParameter, 1},
    {"EndsWith", 0xbc5a32ff, TInterface, kSequenceId, &Operator<&Sequence::EndsWith>, nullptr, 0},
    {"Equal", 0x3cb3b6d7, TInterface, kSequenceId, &Operator<&Sequence::Equal>, nullptr, 0},
    {"Evaluate", 0x6c1fa4e5, TVariant, 0, &EvaluateHandler, nullptr, 0},
    {"Greater", 0x68fde212, TInterface, kSequenceId, &Operator<&Sequence::Greater>, nullptr, 0},
    {"GreaterEqual", 0x9904768e, TInterface, kSequenceId, &Operator<&Sequence::GreaterEqual>,
     nullptr, 0},
    {"Less", 0x7cfce486, TInterface, kSequenceId, &Operator<&Sequence::Less>, nullptr, 0},
    {"LessEqual", 0xb78515e0, TInterface, kSequenceId, &Operator<&Sequence::LessEqual>, nullptr,
     0},
    {"Match", 0x68436625, TInterface, kSequenceId, &Operator<&Sequence::Match>, nullptr, 0},
    {"MatchNoCase", 0xe8fab826, TInterface, kSequenceId, &Operator<&Sequence::MatchNoCase>,
     nullptr, 0},
    {"Not", 0x486ee8dc, TInterface, kSequenceId, &Operator<&Sequence::Not>, nullptr, 0},
    {"Or", 0xa9a9ba6d, TInterface, kSequenceId, &Operator<&Sequence::Or>, nullptr, 0},
    {"StartsWith", 0xf7f4f903, TInterface, kSequenceId, &Operator<&Sequence::StartsWith>, nullptr,
     0},
    {"ToUpper", 0xcf0e55a4, TInterface, kSequenceId, &Operator<&Sequence::ToUpper>, nullptr, 0},
    {"Variable", 0xe6e4bd4c, TInterface, kSequenceId, &VariableHandler, kVariableParameters, 2},
};
// The constructor's id is not in Sequence::kStubMemberIds, whose 22 ids are the 2 property getters
// and the 20 methods.
constexpr ConstructorRecord kSequenceConstructors[] = {
    {&FromTextHandler, 0x9912b79f, kStringParameter, 1},
};

// The getter id comes before the setter id: Name is read through 0x37912108 and written through
// 0x152340ce.
constexpr PropertyRecord kVariableProperties[] = {
    {"Name", 0x37912108, 0x152340ce, TIdentifier, 0, &NameGetter, &NameSetter, 0},
    {"Value", 0x86023779, 0x667d08cd, TVariant, 0, &ValueGetter, &ValueSetter, 0},
};

constexpr MethodRecord kEvaluatorMethods[] = {
    {"Evaluate", 0x69800d68, TBool, 0, &EvaluatorHandler, kRootParameter, 1},
};
constexpr MethodRecord kCreateSequenceMethods[] = {
    {"CreateSequence", 0x419cd0f2, TInterface, kSequenceId, &CreateSequenceHandler, nullptr, 0},
};
constexpr PropertyRecord kConstantsAccessorProperties[] = {
    {"Constants", 0xdbb5468a, 0, TInterface, Constants::kInterfaceId, &ConstantsGetter, nullptr,
     0},
};
constexpr PropertyRecord kTemplatesAccessorProperties[] = {
    {"Templates", 0x3ef8af5e, 0, TInterface, Templates::kInterfaceId, &TemplatesGetter, nullptr,
     0},
};

}  // namespace

constexpr InterfaceRecord kVariableRecord = {
    kVariableProperties, 2, nullptr, 0, nullptr, 0, "Kestrum.Variable"};
// The counts are literals written beside the arrays, so adding a row to a member table means
// raising the number here as well.
constexpr InterfaceRecord kSequenceRecord = {
    kSequenceProperties, 2, kSequenceMethods, 20, kSequenceConstructors, 1, "Kestrum.Sequence"};
constexpr InterfaceRecord kGlobalCreateSequenceRecord = {
    nullptr, 0, kCreateSequenceMethods, 1, nullptr, 0, "Kestrum.GlobalCreateSequence"};
// No members at all: the record gives the interface its name, and the same holds for
// kTemplatesRecord.
constexpr InterfaceRecord kConstantsRecord = {nullptr, 0, nullptr, 0, nullptr, 0,
                                              "Kestrum.Constants"};
constexpr InterfaceRecord kConstantsAccessorRecord = {
    kConstantsAccessorProperties, 1, nullptr, 0, nullptr, 0, "Kestrum.ConstantsAccessor"};
constexpr InterfaceRecord kTemplatesRecord = {nullptr, 0, nullptr, 0, nullptr, 0,
                                              "Kestrum.Templates"};
constexpr InterfaceRecord kTemplatesAccessorRecord = {
    kTemplatesAccessorProperties, 1, nullptr, 0, nullptr, 0, "Kestrum.TemplatesAccessor"};
constexpr InterfaceRecord kEvaluatorRecord = {
    nullptr, 0, kEvaluatorMethods, 1, nullptr, 0, "Kestrum.Evaluator"};

// Evaluated by the compiler, so a badly formed table stops the build instead of surfacing at run
// time.
static_assert(Processor::RecordIsWellFormed(kVariableRecord));
static_assert(Processor::RecordIsWellFormed(kSequenceRecord));
static_assert(Processor::RecordIsWellFormed(kGlobalCreateSequenceRecord));
static_assert(Processor::RecordIsWellFormed(kConstantsRecord));
static_assert(Processor::RecordIsWellFormed(kConstantsAccessorRecord));
static_assert(Processor::RecordIsWellFormed(kTemplatesRecord));
static_assert(Processor::RecordIsWellFormed(kTemplatesAccessorRecord));
static_assert(Processor::RecordIsWellFormed(kEvaluatorRecord));

// The stub ids in the interface classes and the ids in these tables are written out separately; a
// mismatch would let the same member go by different ids on the two routes. Constants and
// Templates declare no stub ids, so they have nothing to match.
static_assert(Processor::StubIdsMatchRecord(Sequence::kStubMemberIds, kSequenceRecord));
static_assert(Processor::StubIdsMatchRecord(GlobalCreateSequence::kStubMemberIds,
                                            kGlobalCreateSequenceRecord));
static_assert(Processor::StubIdsMatchRecord(ConstantsAccessor::kStubMemberIds,
                                            kConstantsAccessorRecord));
static_assert(Processor::StubIdsMatchRecord(TemplatesAccessor::kStubMemberIds,
                                            kTemplatesAccessorRecord));
static_assert(Processor::StubIdsMatchRecord(kEvaluatorStubMemberIds, kEvaluatorRecord));

// A setter is a stub of its own, so the Variable list holds both ids of
// each property: checked here rather than by the getter-only match.
static_assert(std::size(Variable::kStubMemberIds) == 4 &&
              Variable::kStubMemberIds[0] == kVariableProperties[0].setterId &&
              Variable::kStubMemberIds[1] == kVariableProperties[0].getterId &&
              Variable::kStubMemberIds[2] == kVariableProperties[1].setterId &&
              Variable::kStubMemberIds[3] == kVariableProperties[1].getterId);

// Replaces any preparer set before. Passing null removes it, after which constructing from text
// raises the null-reference error again.
void SetSequenceTextPreparer(SequenceTextPreparer preparer) noexcept {
  __atomic_store_n(&g_textPreparer, preparer, __ATOMIC_RELEASE);
}

// May return null, so a caller that needs a sequence has to test for it, as RequiredSequence does.
ResultRef<Sequence> SequenceArgument(const Variant& value) {
  if (value.Tag() == Processor::TInterface) {
    // The value already holds an object, so that object itself is asked for its Sequence
    // interface.
    return Processor::QueryInterface<Sequence>(Processor::VariantInterface(value));
  }
  // For other tags the conversion is already told to aim at the Sequence id, so its answer is cast
  // rather than queried.
  return Processor::InterfaceCast<Sequence>(
      Processor::ConvertVariantToInterface(value, Sequence::kInterfaceId));
}

namespace {

// The sub-interface objects for a Global object (any other parent is
// refused).
template <typename S, ResultRef<S> (*kCreate)(Processor::Global*)>
InterfaceRef CreateForGlobal(const InterfaceRef& parent) {
  // The parent arrives as a general interface reference, while kCreate needs a Global pointer. The
  // local reference keeps the Global alive while the sub-interface is made.
  ResultRef<Processor::Global> global = Processor::QueryInterface<Processor::Global>(parent);
  if (!global) return {};
  ResultRef<S> made = kCreate(global.get());
  // Detach gives up the reference and Adopt takes it over, so the count stays unchanged. The
  // pointer must be an S pointer when it becomes untyped: with virtual bases, the S part can lie
  // at another address than the whole object, and the metaclass passed along describes S.
  return InterfaceRef::Adopt(static_cast<void*>(made.Detach()), Processor::MetaClassOf<S>());
}

// Gives the constructor call the signature CreateForGlobal expects of kCreate. Adopt takes over
// the new object's first reference without adding one.
ResultRef<GlobalCreateSequence> CreateSequenceService(Processor::Global* global) {
  return ResultRef<GlobalCreateSequence>::Adopt(new GlobalCreateSequenceImpl(global));
}

using Processor::BuiltinRow;
constexpr uint32_t kGlobalId = Processor::Global::kInterfaceId;

// The creator and the record are template arguments, so CreateForGlobal becomes an ordinary
// function for each service and the row needs no state. The service's own id comes first, then the
// id of Global, its parent.
template <typename S, ResultRef<S> (*kCreate)(Processor::Global*), const InterfaceRecord& kRecord>
constexpr BuiltinRow GlobalSubRow() {
  return Processor::RecordSubinterfaceRow<S::kInterfaceId, kGlobalId, kRecord,
                                          &CreateForGlobal<S, kCreate>>();
}

// The record can be a reference template argument because it is a namespace-scope constant with a
// fixed address.
template <uint32_t kId, const InterfaceRecord& kRecord>
constexpr BuiltinRow InterfaceRow() {
  return Processor::RecordInterfaceRow<kId, kRecord>();
}

// Rows 26 to 28 of the built-in table.
constexpr BuiltinRow kSequenceRows[] = {
    InterfaceRow<Variable::kInterfaceId, kVariableRecord>(),
    InterfaceRow<Sequence::kInterfaceId, kSequenceRecord>(),
    GlobalSubRow<GlobalCreateSequence, &CreateSequenceService, kGlobalCreateSequenceRecord>(),
};
// Rows 51 to 54.
constexpr BuiltinRow kSharedPointRows[] = {
    InterfaceRow<Constants::kInterfaceId, kConstantsRecord>(),
    GlobalSubRow<ConstantsAccessor, &CreateConstantsAccessor, kConstantsAccessorRecord>(),
    InterfaceRow<Templates::kInterfaceId, kTemplatesRecord>(),
    GlobalSubRow<TemplatesAccessor, &CreateTemplatesAccessor, kTemplatesAccessorRecord>(),
};
// Row 58.
constexpr BuiltinRow kEvaluatorRows[] = {
    InterfaceRow<Evaluator::kInterfaceId, kEvaluatorRecord>(),
};

}  // namespace

}  // namespace Kestrum

namespace Processor {

// The three spans are separate because their rows are not adjacent in the built-in table. Position
// within an array decides the row: Variable is 26, Sequence 27 and GlobalCreateSequence 28, so
// inserting or reordering entries shifts the others. The arrays have static storage, so the spans
// stay valid after the call.
std::span<const BuiltinRow> SequenceBuiltinRows() noexcept { return Kestrum::kSequenceRows; }
std::span<const BuiltinRow> SharedPointBuiltinRows() noexcept { return Kestrum::kSharedPointRows; }
std::span<const BuiltinRow> EvaluatorBuiltinRows() noexcept { return Kestrum::kEvaluatorRows; }

}  // namespace Processor
