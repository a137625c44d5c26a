// The objects the two-process tests' host serves by name: a reflected
// counter (a property, methods with arguments, one that waits, one that
// calls back the caller's own counter, and the host's count of exported
// objects), a collection, whose stubs answer
// fast invokes, and an object with a chunk context, whose "Kestrum.Context"
// the export entry gives. Tests only.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "bus/object_table.h"
#include "collections/collection_impl.h"
#include "contexts/chunk_context.h"
#include "enumerators/element_types.h"
#include "enumerators/enumerator_test_support.h"
#include "enumerators/list_enumerator.h"
#include "expressions/sequence_impl.h"
#include "global/export_info.h"
#include "global/export_services.h"
#include "interfaces/interface_cast.h"
#include "interfaces/global_interface_registry.h"
#include "interfaces/interface_description.h"
#include "interfaces/interface_impl.h"
#include "interfaces/interface_variant.h"
#include "interfaces/member_info_interfaces.h"
#include "interfaces/reflection_record.h"
#include "interfaces/builtin_interfaces.h"
#include "interfaces/value_conversion.h"
#include "contexts/instance_constructor.h"
#include "core/current_thread.h"
#include "remoting/proxy_lookup.h"
#include "remoting/remote_class_info.h"
#include "remoting/remote_member_proxy.h"
#include "streams/stream_adapter.h"

namespace Processor::testing {

inline constexpr uint32_t kCounterId = 0x55570001;
// Member ids of the counter.
inline constexpr uint32_t kCounterValueGet = 0x62000001;
inline constexpr uint32_t kCounterValueSet = 0x62000002;
inline constexpr uint32_t kCounterExportsGet = 0x62000003;
inline constexpr uint32_t kCounterAdd = 0x62000010;
inline constexpr uint32_t kCounterProcess = 0x62000011;
inline constexpr uint32_t kCounterWait = 0x62000012;
inline constexpr uint32_t kCounterVisit = 0x62000013;

class Counter : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = kCounterId;
  static constexpr const char kInterfaceName[] = "Test.Counter";
  std::atomic<int32_t> value{0};
  std::atomic<uint32_t> addThread{0};  // the thread of the last Add
};

inline Counter* CounterOf(void* object) { return static_cast<Counter*>(object); }
inline Variant* CounterGetValue(Variant* r, void* o) {
  *r = Variant(CounterOf(o)->value.load());
  return r;
}
inline void CounterSetValue(void* o, const Variant& v) { CounterOf(o)->value = v.ToLong(); }
inline Variant* CounterGetExports(Variant* r, void*) {
  ResultRef<ObjectTable> table = ObjectTable::Default();
  *r = Variant(static_cast<int32_t>(table ? table->ExportCount() : 0));
  return r;
}
inline Variant* CounterAdd(Variant* r, void* o, const Variant* arguments) {
  CounterOf(o)->addThread = CurrentThreadId();
  *r = Variant(CounterOf(o)->value += arguments[0].ToLong());
  return r;
}
inline Variant* CounterProcess(Variant* r, void*, const Variant*) {
  *r = Variant(static_cast<int32_t>(::getpid()));
  return r;
}
// Holds the call for the given milliseconds: a call still running when
// its peer goes.
inline Variant* CounterWait(Variant* r, void*, const Variant* arguments) {
  std::this_thread::sleep_for(std::chrono::milliseconds(arguments[0].ToLong()));
  *r = Variant(int32_t{1});
  return r;
}

// Calls Add(1) by name on the counter it is given (the caller's own, in
// the caller's process) while the call runs, and answers Add's result.
inline Variant* CounterVisit(Variant* r, void*, const Variant* arguments) {
  InterfaceRef peer = VariantInterface(arguments[0]);
  InterfaceRef held;
  Remoting::RemoteTarget* target = Remoting::BoundObjectOf(peer, held);
  if (target == nullptr) throw Common::Error(uint64_t{0x0e7c0f01}, 0x10001, u"Attempt to use null reference.");
  ResultRef<InterfaceDescription> description =
      Remoting::CreateRemoteClassInfo({target, kInterfaceLookupId, 0});
  ResultRef<MethodInvoker> add =
      description ? QueryObject<MethodInvoker>(description->QueryMemberByName("Add", false).get())
                  : ResultRef<MethodInvoker>();
  if (!add) throw Common::Error(uint64_t{0x0e7c0f02}, 0x120012, u"Object not found");
  add->FindArgument("By", false)->SetValue(Variant(int32_t{1}));
  add->Call(*r);
  return r;
}

inline constexpr ParameterRecord kCounterVisitParameters[] = {{"Peer", TInterface, kCounterId, 0, nullptr}};
inline constexpr ParameterRecord kCounterAddParameters[] = {{"By", TLong, 0, 0, nullptr}};
inline constexpr ParameterRecord kCounterWaitParameters[] = {{"Milliseconds", TLong, 0, 0, nullptr}};
inline constexpr PropertyRecord kCounterProperties[] = {
    {"Exports", kCounterExportsGet, 0, TLong, 0, &CounterGetExports, nullptr, 0},
    {"Value", kCounterValueGet, kCounterValueSet, TLong, 0, &CounterGetValue, &CounterSetValue, 0},
};
inline constexpr MethodRecord kCounterMethods[] = {
    {"Add", kCounterAdd, TLong, 0, &CounterAdd, kCounterAddParameters, 1},
    {"Process", kCounterProcess, TLong, 0, &CounterProcess, nullptr, 0},
    {"Visit", kCounterVisit, TLong, 0, &CounterVisit, kCounterVisitParameters, 1},
    {"Wait", kCounterWait, TLong, 0, &CounterWait, kCounterWaitParameters, 1},
};
inline constexpr InterfaceRecord kCounterRecord = {kCounterProperties, 2, kCounterMethods, 4,
                                                   nullptr,            0, "Test.Counter"};
static_assert(RecordIsWellFormed(kCounterRecord));

class CounterObject final : public Counter {
 public:
  InterfaceRef GetInterface(uint32_t id) override {
    if (id == kInterfaceLookupId) {
      ResultRef<InterfaceLookup> lookup = MakeRecordDescription(kCounterId, kCounterRecord)->BindToObject(this);
      return InterfaceRef::Adopt(lookup.Detach(), MetaClassOf<InterfaceLookup>());
    }
    return OwnCast<Counter>(this, id);
  }
  MetaClass* GetMetaClass() const override { return MetaClassOf<Counter>(); }
};

// The stream error accessor the host serves: an input error 0x51, no
// output error.
class StreamErrorsObject final : public InterfaceImpl<Kestrum::StreamErrorAccessor> {
 public:
  Variant LastInputError() override {
    return Variant(Common::Error(1, 2, 0x51, u"The input ended.").Record());
  }
  Variant LastOutputError() override { return Variant(); }
};

// A reporter that reads the condition it is given as a query's compiler
// does: the caller's sequence replays its tree into a sequence of the
// host. Its answer: {the tree arrived, the condition was a proxy}.
class ConditionReaderObject final : public InterfaceImpl<Kestrum::EnumeratorReporter> {
 public:
  bool IsValid() override { return false; }
  Variant Value() override { return {}; }
  void Next() override {}
  void Reset() override {}
  ResultRef<Kestrum::Enumerator> Query(const InterfaceRef& where) override {
    const ResultRef<Kestrum::Sequence> condition = QueryInterface<Kestrum::Sequence>(where);
    if (!condition) ThrowNullReference();
    const bool remote = condition->GetInterface(kSurrogateId).Id() == kSurrogateId;
    ResultRef<Kestrum::Sequence> replayed = Kestrum::SequenceImpl::Create();
    condition->Convert(replayed.get());
    return Kestrum::testing::VectorEnumerator::Make(
        {Variant(!replayed->IsEmpty()), Variant(remote), replayed->Evaluate()});
  }
};

// The value objects: a label whose default property is its text, made by
// "Test.Label"'s constructor from one text (the host registers the
// interface), and objects ordered by a number, served with the comparable
// family's rows.
inline constexpr uint32_t kLabelId = 0x55570002;
class Label : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = kLabelId;
  static constexpr const char kInterfaceName[] = "Test.Label";
  String text;
};
inline Variant* LabelGetText(Variant* r, void* o) {
  *r = Variant(static_cast<Label*>(o)->text);
  return r;
}
inline Variant* LabelConstruct(Variant* r, Variant* arguments);
inline constexpr ParameterRecord kLabelParameters[] = {{"Text", TString, 0, 0, nullptr}};
inline constexpr PropertyRecord kLabelProperties[] = {
    {"Text", 0x62000020, 0, TString, 0, &LabelGetText, nullptr, 1},
};
inline constexpr ConstructorRecord kLabelConstructors[] = {
    {&LabelConstruct, 0x62000021, kLabelParameters, 1},
};
inline constexpr InterfaceRecord kLabelRecord = {kLabelProperties, 1, nullptr, 0,
                                                 kLabelConstructors, 1, "Test.Label"};
static_assert(RecordIsWellFormed(kLabelRecord));

class LabelObject final : public Label {
 public:
  InterfaceRef GetInterface(uint32_t id) override {
    if (id == kInterfaceLookupId) {
      ResultRef<InterfaceLookup> lookup = MakeRecordDescription(kLabelId, kLabelRecord)->BindToObject(this);
      return InterfaceRef::Adopt(lookup.Detach(), MetaClassOf<InterfaceLookup>());
    }
    InterfaceRef own = OwnCast<Label>(this, id);
    if (!own.Empty()) return own;
    return GetInterfaceRegistry()->QueryInterface(id, kLabelId, this);
  }
  MetaClass* GetMetaClass() const override { return MetaClassOf<Label>(); }
};
inline Variant* LabelConstruct(Variant* r, Variant* arguments) {
  auto label = ResultRef<LabelObject>::Adopt(new LabelObject);
  label->text = arguments[0].ToString();
  *r = MakeInterfaceVariant(MakeInterfaceRef<Label>(label.get()));
  return r;
}

class RankedObject final : public virtual ComparableObject {
 public:
  static constexpr std::array<StubEntry, 2> kStubTable =
      Fast::StubRows<ValueMembers::ComparableObjectMembers::List>();
  explicit RankedObject(int32_t n) noexcept : n_(n) {}
  InterfaceRef GetInterface(uint32_t id) override {
    if (id == kMemberDispatcherId) {
      auto d = ResultRef<MemberDispatcher>::Adopt(
          new HandlerTableDispatcher(this, kStubTable.data(), static_cast<uint32_t>(kStubTable.size())));
      return InterfaceRef::Adopt(d.Detach(), MetaClassOf<MemberDispatcher>());
    }
    return OwnCast<ComparableObject>(this, id);
  }
  MetaClass* GetMetaClass() const override { return MetaClassOf<ComparableObject>(); }
  uint32_t CompareWith(RefObject* other) override {
    ++compared;
    auto* theirs = dynamic_cast<RankedObject*>(other);
    if (theirs == nullptr) return kCompareAfter;
    return n_ < theirs->n_ ? kCompareBefore : n_ == theirs->n_ ? kCompareEqual : kCompareAfter;
  }
  // The comparisons it answered; read on the thread that compares.
  int compared = 0;

 private:
  int32_t n_;
};

// The host's value world, made once: the built-in rows and "Test.Label".
inline void PrepareValueObjects() {
  static const bool prepared = [] {
    RegisterBuiltinInterfaces();
    GetProcessInterfaceRegistry()->RegisterInterface(
        kLabelId, nullptr, 0, MakeRecordDescription(kLabelId, kLabelRecord).get());
    return true;
  }();
  (void)prepared;
}

// An object that is nothing but its context.
class ContextHolder final : public ChunkContextImpl {};

// What the host answers ConnectObject with: a fresh counter per
// "Counter", one shared collection for "Collection", one shared context
// holder for "Context", the host's Global object for "Global", a stream
// error accessor for "StreamErrorAccessor",
// a list enumerator of 10, 20, 30, 40 for "Enumerator", the sequence
// "1 < 2" for "Sequence", a ConditionReaderObject for "ConditionReader",
// a sub-interface's export information for "ExportInterfaceInfo" (id
// 0x1234, parent ids 0x80000001 and 2), nothing otherwise.
inline InterfaceRef HostObject(const char* name, uint32_t) {
  static ResultRef<Kestrum::CollectionImpl> collection = Kestrum::CollectionImpl::Make();
  static ResultRef<ContextHolder> context = ResultRef<ContextHolder>::Adopt(new ContextHolder());
  if (std::strcmp(name, "Context") == 0) return MakeInterfaceRef<ChunkContainer>(context.get());
  PrepareValueObjects();
  static ResultRef<RankedObject> one = ResultRef<RankedObject>::Adopt(new RankedObject(1));
  static ResultRef<RankedObject> two = ResultRef<RankedObject>::Adopt(new RankedObject(2));
  if (std::strcmp(name, "Ranked1") == 0) return MakeInterfaceRef<ComparableObject>(one.get());
  if (std::strcmp(name, "Ranked2") == 0) return MakeInterfaceRef<ComparableObject>(two.get());
  if (std::strcmp(name, "Label") == 0) {
    auto label = ResultRef<LabelObject>::Adopt(new LabelObject);
    label->text = String(u"12");
    return MakeInterfaceRef<Label>(label.get());
  }
  if (std::strcmp(name, "Factory") == 0) {
    const ResultRef<InterfaceFactory> factory = GetInterfaceFactory();
    return MakeInterfaceRef<InterfaceFactory>(factory.get());
  }
  if (std::strcmp(name, "Counter") == 0) {
    auto counter = ResultRef<CounterObject>::Adopt(new CounterObject);
    return MakeInterfaceRef<Counter>(counter.get());
  }
  if (std::strcmp(name, "Collection") == 0) return MakeInterfaceRef<Kestrum::Collection>(collection.get());
  if (std::strcmp(name, "Global") == 0) return MakeInterfaceRef<Global>(GetGlobalObject().get());
  if (std::strcmp(name, "StreamErrorAccessor") == 0) {
    auto accessor = ResultRef<StreamErrorsObject>::Adopt(new StreamErrorsObject);
    return MakeInterfaceRef<Kestrum::StreamErrorAccessor>(accessor.get());
  }
  if (std::strcmp(name, "Enumerator") == 0) {
    auto list = Kestrum::SortedListEnumerator<Kestrum::Elements<TULong>>::Make(
        std::vector<uint32_t>{10, 20, 30, 40});
    return MakeInterfaceRef<Kestrum::Enumerator>(list.get());
  }
  if (std::strcmp(name, "Sequence") == 0) {
    ResultRef<Kestrum::Sequence> sequence = Kestrum::SequenceImpl::Create();
    sequence->Constant(Variant(int32_t{1}))->Constant(Variant(int32_t{2}))->Less();
    return MakeInterfaceRef<Kestrum::Sequence>(sequence.get());
  }
  if (std::strcmp(name, "ConditionReader") == 0) {
    auto reader = ResultRef<ConditionReaderObject>::Adopt(new ConditionReaderObject);
    return MakeInterfaceRef<Kestrum::EnumeratorReporter>(reader.get());
  }
  if (std::strcmp(name, "ExportInterfaceInfo") == 0) {
    const auto parents = Kestrum::testing::VectorEnumerator::Make(
        {Variant(uint32_t{0x80000001}), Variant(uint32_t{2})});
    const auto description = MakeRecordDescription(0x1234, Kestrum::kExportRecord);
    const auto info =
        Kestrum::CreateExportInterfaceInfo(0x1234, parents.get(), description.get(), true);
    return MakeInterfaceRef<Kestrum::ExportInterfaceInfo>(info.get());
  }
  return {};
}

}  // namespace Processor::testing
