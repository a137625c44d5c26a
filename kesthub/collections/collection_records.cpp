/*
 * Connects the collection family's virtual operations to static tables that describe them by name,
 * id and type. Each handler turns an untyped object pointer into its interface, makes one virtual
 * call, stores the outcome in the caller's Variant and returns that same pointer. The records
 * point at the handlers, the static_asserts compare the records with the interfaces' stub ids
 * during the build, and the built-in rows hand each record out through a Describe function. The
 * accessor's row also carries the factory that reaches CreateAccessor.
 */
#include "collections/collection_records.h"

#include <span>

#include "collections/collection_accessor.h"
#include "core/error.h"
#include "interfaces/builtin_interfaces.h"
#include "interfaces/interface_description.h"
#include "interfaces/interface_variant.h"
#include "interfaces/record_handlers.h"
#include "interfaces/record_stub_ids.h"

namespace Kestrum {

using Processor::CallWithoutResult;
using Processor::HandlerTarget;
using Processor::InterfaceRef;
using Processor::MakeInterfaceRef;
using Processor::MakeInterfaceVariant;
using Processor::ResultRef;
using Processor::TypedResult;
using Processor::Variant;

namespace {

// Key() throws when the enumerator has no current entry; the assignment is then never reached and
// result keeps what it held.
Variant* KeyGetter(Variant* result, void* object) {
  *result = HandlerTarget<KeyEnumerator>(object)->Key();
  return result;
}
Variant* PairKeyGetter(Variant* result, void* object) {
  *result = HandlerTarget<Pair>(object)->Key();
  return result;
}
Variant* PairValueGetter(Variant* result, void* object) {
  *result = HandlerTarget<Pair>(object)->Value();
  return result;
}
// The uint32_t count is wrapped here and declared TULong in kReadonlyProperties, so a change of
// its type concerns both places.
Variant* CountGetter(Variant* result, void* object) {
  *result = Variant(HandlerTarget<CollectionReadonly>(object)->Count());
  return result;
}
Variant* EnumeratorGetter(Variant* result, void* object) {
  return TypedResult(result, HandlerTarget<CollectionReadonly>(object)->Enumerator());
}
// No argument count comes in: the handler relies on its caller to supply as many arguments as the
// record declares, here one.
Variant* ContainsHandler(Variant* result, void* object, const Variant* arguments) {
  *result = Variant(HandlerTarget<CollectionReadonly>(object)->Contains(arguments[0]));
  return result;
}
// The unnamed arguments pointer stays because handlers with and without arguments share one field
// type in MethodRecord.
Variant* GetEnumeratorHandler(Variant* result, void* object, const Variant*) {
  return TypedResult(result, HandlerTarget<CollectionReadonly>(object)->GetEnumerator());
}
Variant* GetPairsEnumeratorHandler(Variant* result, void* object, const Variant*) {
  // The interface allows a null enumerator here, so TypedResult can receive an empty reference.
  return TypedResult(result, HandlerTarget<CollectionReadonly>(object)->GetPairsEnumerator());
}
Variant* ValueHandler(Variant* result, void* object, const Variant* arguments) {
  *result = HandlerTarget<CollectionReadonly>(object)->Value(arguments[0]);
  return result;
}

// An omitted key arrives as TEmpty and is passed on as it is.
Variant* AddHandler(Variant* result, void* object, const Variant* arguments) {
  // Both slots are read, so arguments must hold two Variants even when the key was omitted. Add
  // takes its key by value, hence the copy out of the const array.
  HandlerTarget<Collection>(object)->Add(arguments[0], Variant(arguments[1]));
  *result = Variant();
  return result;
}
Variant* RemoveHandler(Variant* result, void* object, const Variant* arguments) {
  // The result is set to TEmpty only after the call, so a Remove that throws leaves it untouched.
  HandlerTarget<Collection>(object)->Remove(arguments[0]);
  *result = Variant();
  return result;
}
Variant* RemoveByKeyHandler(Variant* result, void* object, const Variant* arguments) {
  HandlerTarget<Collection>(object)->RemoveByKey(arguments[0]);
  *result = Variant();
  return result;
}

// The constructor's argument typed "Kestrum.Enumerator", required.
Variant* ConstructHandler(Variant* result, Variant* arguments) {
  // The local reference keeps the source enumerator alive until ConstructCollection has returned.
  ResultRef<Enumerator> source =
      InterfaceRefTo<Enumerator>(Processor::VariantInterface(arguments[0]));
  // Must come before the dereference below: an argument that yields no enumerator ends here as a
  // null-reference error.
  if (!source) ::ThrowNullReference();
  return TypedResult(result, ConstructCollection(*source));
}

Variant* CreateCollectionHandler(Variant* result, void* object, const Variant*) {
  return TypedResult(result, HandlerTarget<CollectionAccessor>(object)->CreateCollection());
}

using Processor::ConstructorRecord;
using Processor::InterfaceRecord;
using Processor::MethodRecord;
using Processor::ParameterRecord;
using Processor::PropertyRecord;
using Processor::TBool;
using Processor::TEmpty;
using Processor::TInterface;
using Processor::TULong;
using Processor::TVariant;

// Shared by Contains and Remove, so a change here alters both signatures.
constexpr ParameterRecord kValueParameter[] = {{"value", TVariant, 0, 0, nullptr}};
constexpr ParameterRecord kKeyParameter[] = {{"key", TVariant, 0, 0, nullptr}};
// The key is the parameter a call may omit, and the only one in these tables with 1 in its fourth
// field.
constexpr ParameterRecord kAddParameters[] = {
    {"value", TVariant, 0, 0, nullptr},
    {"key", TVariant, 0, 1, nullptr},
};
constexpr ParameterRecord kEnumeratorParameter[] = {
    {"Enumerator", TInterface, Enumerator::kInterfaceId, 0, nullptr}};

constexpr PropertyRecord kKeyEnumeratorProperties[] = {
    {"Key", 0x26663772, 0, TVariant, 0, &KeyGetter, nullptr, 0},
};

// "Value" carries the flag 1.
constexpr PropertyRecord kPairProperties[] = {
    {"Key", 0x26663772, 0, TVariant, 0, &PairKeyGetter, nullptr, 0},
    {"Value", 0x86023779, 0, TVariant, 0, &PairValueGetter, nullptr, 1},
};

// "Enumerator" carries the flag 1.
constexpr PropertyRecord kReadonlyProperties[] = {
    {"Count", 0x8a8b248f, 0, TULong, 0, &CountGetter, nullptr, 0},
    {"Enumerator", 0x74f123a5, 0, TInterface, KeyEnumerator::kInterfaceId, &EnumeratorGetter,
     nullptr, 1},
};
// Value is a method here and has the id 0x622888da, while the property of that name in Pair has
// 0x86023779; the two are not interchangeable.
constexpr MethodRecord kReadonlyMethods[] = {
    {"Contains", 0x6994e6b8, TBool, 0, &ContainsHandler, kValueParameter, 1},
    {"GetEnumerator", 0xb6204908, TInterface, KeyEnumerator::kInterfaceId, &GetEnumeratorHandler,
     nullptr, 0},
    {"GetPairsEnumerator", 0x292da70c, TInterface, Enumerator::kInterfaceId,
     &GetPairsEnumeratorHandler, nullptr, 0},
    {"Value", 0x622888da, TVariant, 0, &ValueHandler, kKeyParameter, 1},
};

// The last number of a row is the length of its parameter array: 2 for Add, 1 for Remove, 0 beside
// the nullptr of Clear. Clear has no arguments to unpack, so a shared template serves as its
// handler.
constexpr MethodRecord kCollectionMethods[] = {
    {"Add", 0x8467fd44, TEmpty, 0, &AddHandler, kAddParameters, 2},
    {"Clear", 0x820d870c, TEmpty, 0, &CallWithoutResult<Collection, &Collection::Clear>, nullptr,
     0},
    {"Remove", 0xf17ee54e, TEmpty, 0, &RemoveHandler, kValueParameter, 1},
    {"RemoveByKey", 0x6a0b75a8, TEmpty, 0, &RemoveByKeyHandler, kKeyParameter, 1},
};
// This id is not in Collection::kStubMemberIds, which lists the four methods only.
constexpr ConstructorRecord kCollectionConstructors[] = {
    {&ConstructHandler, 0x564e56a1, kEnumeratorParameter, 1},
};

constexpr MethodRecord kAccessorMethods[] = {
    {"CreateCollection", 0x362a4201, TInterface, Collection::kInterfaceId, &CreateCollectionHandler,
     nullptr, 0},
};

}  // namespace

// The extern declarations in the header give these constexpr objects external linkage; without
// them each would be local to this file. The number after each table pointer is that table's
// length and must follow it when a row is added.
constexpr InterfaceRecord kKeyEnumeratorRecord = {
    kKeyEnumeratorProperties, 1, nullptr, 0, nullptr, 0, "Kestrum.KeyEnumerator"};
constexpr InterfaceRecord kPairRecord = {kPairProperties, 2, nullptr, 0, nullptr, 0, "Kestrum.Pair"};
constexpr InterfaceRecord kCollectionReadonlyRecord = {
    kReadonlyProperties, 2, kReadonlyMethods, 4, nullptr, 0, "Kestrum.CollectionReadonly"};
constexpr InterfaceRecord kCollectionRecord = {
    nullptr, 0, kCollectionMethods, 4, kCollectionConstructors, 1, "Kestrum.Collection"};
constexpr InterfaceRecord kCollectionAccessorRecord = {
    nullptr, 0, kAccessorMethods, 1, nullptr, 0, "Kestrum.CollectionAccessor"};

static_assert(Processor::RecordIsWellFormed(kKeyEnumeratorRecord));
static_assert(Processor::RecordIsWellFormed(kPairRecord));
static_assert(Processor::RecordIsWellFormed(kCollectionReadonlyRecord));
static_assert(Processor::RecordIsWellFormed(kCollectionRecord));
static_assert(Processor::RecordIsWellFormed(kCollectionAccessorRecord));

// The stub list has five ids but the record only Key, so the four of Enumerator are passed in to
// account for the rest.
static_assert(Processor::StubIdsMatchRecord(KeyEnumerator::kStubMemberIds, kKeyEnumeratorRecord,
                                            Enumerator::kStubMemberIds));
static_assert(Processor::StubIdsMatchRecord(Pair::kStubMemberIds, kPairRecord));
static_assert(Processor::StubIdsMatchRecord(CollectionReadonly::kStubMemberIds,
                                            kCollectionReadonlyRecord));
// No base ids are needed: kStubMemberIds holds just the four own methods, although kStubTable has
// ten entries.
static_assert(Processor::StubIdsMatchRecord(Collection::kStubMemberIds, kCollectionRecord));
static_assert(Processor::StubIdsMatchRecord(CollectionAccessor::kStubMemberIds,
                                            kCollectionAccessorRecord));

namespace {

// The id and the record are template arguments, so each instance is a plain function without
// parameters whose address fits a constexpr row.
template <uint32_t kId, const InterfaceRecord& kRecord>
ResultRef<Processor::InterfaceDescription> Describe() {
  return Processor::MakeRecordDescription(kId, kRecord);
}

// The accessor for a Global object: the process's singleton.
InterfaceRef CreateAccessor(const InterfaceRef& parent) {
  // A parent that is not a Global object gets an empty reference, not an error.
  if (!Processor::QueryInterface<Processor::Global>(parent)) return {};
  ResultRef<CollectionAccessor> accessor = GetCollectionAccessor();
  // Detach gives up the reference and Adopt takes it over, so the count stays balanced. The void
  // pointer must come from a CollectionAccessor pointer, the type its metaclass names.
  return InterfaceRef::Adopt(static_cast<void*>(accessor.Detach()),
                             Processor::MetaClassOf<CollectionAccessor>());
}

using Processor::BuiltinKind;
using Processor::BuiltinRow;

// These lists repeat the Bases aliases of the interfaces and have to change with them.
constexpr uint32_t kKeyEnumeratorBases[] = {Enumerator::kInterfaceId};
constexpr uint32_t kCollectionBases[] = {CollectionReadonly::kInterfaceId};

// In the order of the built-in table.
constexpr BuiltinRow kCollectionRows[] = {
    {BuiltinKind::kInterface, KeyEnumerator::kInterfaceId, kKeyEnumeratorBases, 1, 0,
     &Describe<KeyEnumerator::kInterfaceId, kKeyEnumeratorRecord>, nullptr},
    {BuiltinKind::kInterface, Pair::kInterfaceId, nullptr, 0, 0,
     &Describe<Pair::kInterfaceId, kPairRecord>, nullptr},
    {BuiltinKind::kInterface, CollectionReadonly::kInterfaceId, nullptr, 0, 0,
     &Describe<CollectionReadonly::kInterfaceId, kCollectionReadonlyRecord>, nullptr},
    {BuiltinKind::kInterface, Collection::kInterfaceId, kCollectionBases, 1, 0,
     &Describe<Collection::kInterfaceId, kCollectionRecord>, nullptr},
    {BuiltinKind::kSubinterface, CollectionAccessor::kInterfaceId, nullptr, 0,
     Processor::Global::kInterfaceId,
     &Describe<CollectionAccessor::kInterfaceId, kCollectionAccessorRecord>,
     &Processor::CachedSubinterfaceFactory<CollectionAccessor::kInterfaceId,
                                           Processor::Global::kInterfaceId, &CreateAccessor>::Make},
};

}  // namespace

}  // namespace Kestrum

namespace Processor {

// The span covers a constexpr array with static storage, so it stays valid after the return and
// takes its length from the array.
std::span<const BuiltinRow> CollectionBuiltinRows() noexcept { return Kestrum::kCollectionRows; }

}  // namespace Processor
