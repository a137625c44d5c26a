// What the stub tables' tests and fuzz harness share: one served object
// per table of the Global family, the stream error accessor, the two
// shared-object accessors, the enumerator and expression families, a value
// forwarder, the interface factory and the remote faces of a context and
// a chunk (StubWorld), and a well-formed request
// for each row of each table (AllGoldenRequests). A harness input is {table byte, row
// byte, request}. Tests and harnesses only; the world is made once per
// program and used from one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "enumerators/element_types.h"
#include "enumerators/enumerator_interfaces.h"
#include "enumerators/evaluator.h"
#include "enumerators/generic_facets.h"
#include "enumerators/list_enumerator.h"
#include "enumerators/query_enumerator.h"
#include "enumerators/slice_enumerator.h"
#include "expressions/command_node.h"
#include "expressions/sequence_impl.h"
#include "expressions/shared_points.h"
#include "global/file_version.h"
#include "global/global_services.h"
#include "global/logon.h"
#include "global/object_info.h"
#include "interfaces/global_interface_registry.h"
#include "interfaces/interface_cast.h"
#include "interfaces/interface_impl.h"
#include "interfaces/value_conversion.h"
#include "contexts/instance_constructor.h"
#include "contexts/public_context.h"
#include "core/startup_steps.h"
#include "streams/stream_adapter.h"

namespace Processor::testing {

// Serves table 5. The two accessors answer with different kinds of Variant, an error record for
// input and a plain text for output, so a reply to either row carries a different value shape.
class StreamErrorsForTest final : public InterfaceImpl<Kestrum::StreamErrorAccessor> {
 public:
  Variant LastInputError() override { return Variant(Common::Error(1, 2, 0x51).Record()); }
  Variant LastOutputError() override { return Variant(std::string("out")); }
};

// The producing ends and the receiver of the enumerator family, recording
// what they were called with.
class MarshallerForTest final : public InterfaceImpl<Kestrum::EnumeratorMarshaller> {
 public:
  void Marshal(const BinaryRef& data, const InterfaceRef& stream) override {
    // 0xffffffff marks a null data reference, which keeps it apart from a present but empty
    // buffer, recorded as 0. Three bytes are recorded as 3.
    marshalled = data ? data->Size() : 0xffffffff;
    streamSeen = !stream.Empty();
  }
  void Restart() override { ++restarts; }
  void Finish() override { ++finishes; }
  // Hands the argument straight back, so the result is empty exactly when the argument was. There
  // is no null check here, so the 0x10001 that the golden rows expect for a null argument has to
  // be raised before this body runs.
  InterfaceRef QueryRaw(const InterfaceRef& where) override { return where; }
  InterfaceRef SortRaw(const InterfaceRef& fields) override { return fields; }
  InterfaceRef SliceRaw(uint32_t start, Kestrum::OptionalULong finish,
                        Kestrum::OptionalULong step) override {
    // Records start, finish and step in that order, with 0xffffffff for an absent one: SliceRaw(0,
    // 7, absent) leaves {0, 7, 0xffffffff}. An argument that really is 0xffffffff looks the same
    // as an absent one. Each call replaces the previous record.
    sliced = {start, finish.Present() ? finish.value : 0xffffffff,
              step.Present() ? step.value : 0xffffffff};
    return {};
  }
  uint32_t marshalled = 0;
  bool streamSeen = false;
  int restarts = 0;
  int finishes = 0;
  std::vector<uint32_t> sliced;
};
class TranslatorForTest final : public InterfaceImpl<Kestrum::ObjectEnumeratorTranslator> {
 public:
  // Only notes whether a callback came. Nothing is sent to it, so a receiver passed here sees
  // neither objects nor an Eof from this class.
  void SendValues(Kestrum::ObjectReceiver* callback) override { received = callback != nullptr; }
  void Restart() override {}
  void Finish() override {}
  InterfaceRef QueryRaw(const InterfaceRef& where) override { return where; }
  InterfaceRef SortRaw(const InterfaceRef& fields) override { return fields; }
  InterfaceRef SliceRaw(uint32_t, Kestrum::OptionalULong, Kestrum::OptionalULong) override {
    return {};
  }
  bool received = false;
};
class ReceiverForTest final : public InterfaceImpl<Kestrum::ObjectReceiver> {
 public:
  // The stored ResultRef keeps each object alive until this receiver goes. The vector has no lock,
  // so another thread must not read it while objects may still arrive; it can wait until it sees
  // eofs rise, provided the sending thread calls Eof after its last object.
  void ReceiveObject(RefObject* obj) override { objects.push_back(ResultRef<RefObject>(obj)); }
  void Eof() override { ++eofs; }
  std::vector<ResultRef<RefObject>> objects;
  // Read by a test's second thread while the pass lasts.
  std::atomic<int> eofs{0};
};
class EvaluatorForTest final : public InterfaceImpl<Kestrum::Evaluator> {
 public:
  // A false answer is reached only when the body is called with a null root. The golden row for
  // table 19 expects a null root to be refused with 0x10001 instead of answered with false.
  bool Evaluate(RefObject* root) override { return root != nullptr; }
};

// The faces a remote context and a remote chunk serve; they answer no
// chunk, and hold only chunk 7.
class ContextForTest final : public InterfaceImpl<Kestrum::Context> {
 public:
  void RegisterChunk(uint32_t, const InterfaceRef&) override {}
  // Gives callers both outcomes from a fixed rule: 7 is held, 9 is not. RegisterChunk stores
  // nothing, so registering an id does not change this answer.
  bool HoldChunk(uint32_t id) override { return id == 7; }
  ResultRef<RefObject> FindChunk(uint32_t) override { return {}; }
};
class ContextChunkForTest final : public InterfaceImpl<Kestrum::ContextChunk> {
 public:
  ResultRef<RefObject> ReviveChunk() override { return {}; }
};

// Answers 7 in every tag it can.
class SevenForTest final : public virtual ValueConvertible {
 public:
  // The class derives from ValueConvertible directly and not through InterfaceImpl, so it has to
  // answer for its interface and its metaclass itself.
  InterfaceRef GetInterface(uint32_t id) override { return AnswerOneOf<ValueConvertible>(this, id); }
  MetaClass* GetMetaClass() const override { return MetaClassOf<ValueConvertible>(); }
  // Conversion starts from a 32-bit 7 each time, so what happens for a tag that cannot hold it is
  // decided by ConvertTo alone.
  Variant GetValue(uint32_t tag) override { return Variant(int32_t{7}).ConvertTo(tag); }
};

// One served table: its object's root part and its rows.
struct ServedTable {
  const char* name;
  // Dispatch asks this object for its MemberDispatcher. The reference also keeps alive those
  // services that StubWorld creates inline and holds in no field of its own.
  ResultRef<RefObject> object;
  // Not owned: the entries belong to the interface's stub table and must outlive this struct. Row
  // numbers in golden requests index this array, so they depend on its ascending member id order.
  const StubEntry* rows;
  uint32_t count;
};

template <typename I>
ServedTable Table(const char* name, I* face) {
  return {name, ResultRef<RefObject>(static_cast<RefObject*>(face)), StubTableOf<I>::Table(),
          StubTableOf<I>::Count()};
}

// Call Start first and construct only if it returned true, then send requests through Dispatch.
// The objects live as long as the world, so what the recording ones collect adds up over requests:
// a test that counts restarts on the marshaller should compare before and after. The named fields
// let a test look at the same objects that the tables serve.
struct StubWorld {
  // The start-up steps the world's objects need; run before it is made.
  static bool Start() {
    // The steps run left to right and stop at the first failure, so a later step never runs
    // without the ones before it.
    return StartupInterfaceSystem() && StartupObjectProtocol() && StartupDefaultObjectTable();
  }
  // The order matters because later objects are built from earlier ones: info needs logon, the
  // fast enumerators need list, forwarder needs seven, and the global services in the table list
  // need global. Moving a line above its source would pass a null pointer.
  StubWorld() {
    global = GetGlobalObject();
    logon = Kestrum::CreateLogon(String(u"u"), String(u"p"));
    info = ResultRef<Kestrum::ObjectInfo>::Adopt(new Kestrum::ObjectInfoImpl(logon.get()));
    streams = ResultRef<StreamErrorsForTest>::Adopt(new StreamErrorsForTest);
    version = Kestrum::CreateFileVersion("1.2.3");
    list = Kestrum::SortedListEnumerator<Kestrum::Elements<TULong>>::Make(
        std::vector<uint32_t>{3, 1, 2});
    fastEx = InterfaceCast<Kestrum::FastEnumeratorEx>(Kestrum::CreateFastEnumeratorEx(list.get()));
    fast = InterfaceCast<Kestrum::FastEnumerator>(Kestrum::CreateFastEnumerator(list.get()));
    marshaller = ResultRef<MarshallerForTest>::Adopt(new MarshallerForTest);
    translator = ResultRef<TranslatorForTest>::Adopt(new TranslatorForTest);
    receiver = ResultRef<ReceiverForTest>::Adopt(new ReceiverForTest);
    evaluator = ResultRef<EvaluatorForTest>::Adopt(new EvaluatorForTest);
    sequence = Kestrum::SequenceImpl::Create();
    variable = Kestrum::VariableNode::Make("v", Variant(int32_t{1}));
    // Goes to RefObject by way of the Enumerator face, which names one path through a class that
    // has several interfaces. The slicer, reporter, projector and sorter faces are then queried
    // from this pointer, so tables 9 to 15 all start from the same list.
    RefObject* listObject = static_cast<Kestrum::Enumerator*>(list.get());
    seven = ResultRef<SevenForTest>::Adopt(new SevenForTest);
    // Table 23 serves this forwarder and not seven itself, so a GetValue request passes through
    // the forwarder before the 7 is produced.
    forwarder = ResultRef<ValueConvertibleForwarder>::Adopt(new ValueConvertibleForwarder(seven.get()));
    factory = GetInterfaceFactory();
    context = ResultRef<ContextForTest>::Adopt(new ContextForTest);
    chunk = ResultRef<ContextChunkForTest>::Adopt(new ContextChunkForTest);
    // The position in this list is the table number used by golden requests and by the harness's
    // first byte. Inserting or reordering entries silently points those at other tables, so add
    // new ones at the end. Services created inline live until the whole assignment is done, by
    // which time the entries hold their own references. Tables 23 and 24 are spelled out because
    // their rows come from the class's own kStubTable instead of StubTableOf.
    tables = {
        Table<Kestrum::Logon>("Logon", logon.get()),
        Table<Kestrum::GlobalCreateLogon>(
            "GlobalCreateLogon",
            Kestrum::CreateGlobalService<Kestrum::GlobalCreateLogonImpl>(global.get()).get()),
        Table<Kestrum::GlobalGetGlobalInstance>(
            "GlobalGetGlobalInstance",
            Kestrum::CreateGlobalService<Kestrum::GlobalGetGlobalInstanceImpl>(global.get()).get()),
        Table<Kestrum::ObjectInfo>("ObjectInfo", info.get()),
        Table<Kestrum::GlobalIsMemberOf>(
            "GlobalIsMemberOf",
            Kestrum::CreateGlobalService<Kestrum::GlobalIsMemberOfImpl>(global.get()).get()),
        Table<Kestrum::StreamErrorAccessor>("StreamErrorAccessor", streams.get()),
        Table<Kestrum::ConstantsAccessor>(
            "ConstantsAccessor",
            ResultRef<Kestrum::ConstantsAccessorImpl>::Adopt(
                new Kestrum::ConstantsAccessorImpl(global.get()))
                .get()),
        Table<Kestrum::TemplatesAccessor>(
            "TemplatesAccessor",
            ResultRef<Kestrum::TemplatesAccessorImpl>::Adopt(
                new Kestrum::TemplatesAccessorImpl(global.get()))
                .get()),
        Table<Kestrum::FileVersion>("FileVersion", version.get()),
        // 9..: the enumerator and expression families.
        Table<Kestrum::Enumerator>("Enumerator", static_cast<Kestrum::Enumerator*>(list.get())),
        Table<Kestrum::EnumeratorSlicer>("EnumeratorSlicer",
                                         QueryObject<Kestrum::EnumeratorSlicer>(listObject).get()),
        Table<Kestrum::EnumeratorReporter>(
            "EnumeratorReporter", QueryObject<Kestrum::EnumeratorReporter>(listObject).get()),
        Table<Kestrum::EnumeratorProjector>(
            "EnumeratorProjector", QueryObject<Kestrum::EnumeratorProjector>(listObject).get()),
        Table<Kestrum::EnumeratorSorter>("EnumeratorSorter",
                                         QueryObject<Kestrum::EnumeratorSorter>(listObject).get()),
        Table<Kestrum::FastEnumerator>("FastEnumerator", fast.get()),
        Table<Kestrum::FastEnumeratorEx>("FastEnumeratorEx", fastEx.get()),
        Table<Kestrum::EnumeratorMarshaller>("EnumeratorMarshaller", marshaller.get()),
        Table<Kestrum::ObjectEnumeratorTranslator>("ObjectEnumeratorTranslator", translator.get()),
        Table<Kestrum::ObjectReceiver>("ObjectReceiver", receiver.get()),
        Table<Kestrum::Evaluator>("Evaluator", evaluator.get()),
        Table<Kestrum::Sequence>("Sequence", sequence.get()),
        Table<Kestrum::Variable>("Variable", static_cast<Kestrum::Variable*>(variable.get())),
        Table<Kestrum::GlobalCreateSequence>(
            "GlobalCreateSequence",
            ResultRef<Kestrum::GlobalCreateSequenceImpl>::Adopt(
                new Kestrum::GlobalCreateSequenceImpl(global.get()))
                .get()),
        {"ValueConvertible", ResultRef<RefObject>(static_cast<RefObject*>(forwarder.get())),
         ValueConvertibleForwarder::kStubTable.data(),
         static_cast<uint32_t>(ValueConvertibleForwarder::kStubTable.size())},
        {"InterfaceFactory", ResultRef<RefObject>(static_cast<RefObject*>(factory.get())),
         LocalInterfaceFactory::kStubTable.data(),
         static_cast<uint32_t>(LocalInterfaceFactory::kStubTable.size())},
        // 25, 26: the chunk machinery's remote faces.
        Table<Kestrum::Context>("Context", context.get()),
        Table<Kestrum::ContextChunk>("ContextChunk", chunk.get()),
    };
  }

  // Dispatches `request` to row `row` of table `table` with a reply slot;
  // the reply (or error block) is left in *reply.
  bool Dispatch(uint32_t table, uint32_t row, const uint8_t* request, uint32_t size,
                KestrumTaggedBlock** reply) {
    // The remainder lets any number select a table: with 27 tables, 27 means table 0 and 255 means
    // table 12. A test that passes a wrong number therefore gets another table, not a failure.
    const ServedTable& t = tables[table % tables.size()];
    // Wraps in the same way, which requires every table to have at least one row, since a count of
    // 0 would divide by zero. In a table of four rows, row 5 selects row 1.
    const StubEntry& entry = t.rows[row % t.count];
    const ResultRef<MemberDispatcher> dispatcher = QueryObject<MemberDispatcher>(t.object.get());
    // An object without a MemberDispatcher yields false, and *reply is then left as the caller set
    // it, so initialise it to null before the call.
    return dispatcher && dispatcher->Dispatch(entry.memberId, request, size, reply);
  }

  // Passed to the constructors of the services in tables 1, 2, 4, 6, 7 and 22, so it has to be set
  // before the table list is built.
  ResultRef<Global> global;
  ResultRef<Kestrum::Logon> logon;
  ResultRef<Kestrum::ObjectInfo> info;
  ResultRef<StreamErrorsForTest> streams;
  ResultRef<Kestrum::FileVersion> version;
  ResultRef<Kestrum::SortedListEnumerator<Kestrum::Elements<TULong>>> list;
  ResultRef<Kestrum::FastEnumeratorEx> fastEx;
  ResultRef<Kestrum::FastEnumerator> fast;
  ResultRef<MarshallerForTest> marshaller;
  ResultRef<TranslatorForTest> translator;
  ResultRef<ReceiverForTest> receiver;
  ResultRef<EvaluatorForTest> evaluator;
  ResultRef<Kestrum::Sequence> sequence;
  ResultRef<Kestrum::VariableNode> variable;
  ResultRef<SevenForTest> seven;
  ResultRef<ValueConvertibleForwarder> forwarder;
  ResultRef<InterfaceFactory> factory;
  ResultRef<ContextForTest> context;
  ResultRef<ContextChunkForTest> chunk;
  std::vector<ServedTable> tables;
};

// --- Golden requests -------------------------------------------------------------

// What a golden request is answered with: 0 a result, else the error
// code; kMemberMayRefuse any answer but a refused request (the member's own
// errors, as an operator on a sequence whose stack does not hold its
// operands).
constexpr uint32_t kMemberMayRefuse = 1;
// One request with the place it goes to and the answer it should get. The bytes are complete,
// header included, and can be passed to StubWorld::Dispatch as they are.
struct GoldenRequest {
  // Index into StubWorld::tables, kept to one byte like the table byte of a harness input.
  uint8_t table;
  uint8_t row;
  std::vector<uint8_t> bytes;
  // Left out in most rows, where the default 0 demands a result. A row that sets 0x10001 demands
  // that refusal, and kMemberMayRefuse accepts the member's own errors too.
  uint32_t error = 0;
};

// Builds a request by appending: a 32-byte header from the constructor, then the fixed part of the
// arguments, then eight bytes per interface reference, then the variable data such as text. The
// caller must append in that order, because nothing here checks it. Done comes last and fills in
// the size.
class RequestBytes {
 public:
  // `fixed` is the byte count of the fixed part and `ids` the number of interface references. Both
  // are written as given and not measured, so they must match what is appended. The second word is
  // a placeholder for the total size that Done overwrites. Four length or value words make fixed
  // 16; a word and a null flag make it 5.
  RequestBytes(uint32_t interfaceId, uint32_t member, uint16_t fixed, uint8_t ids = 0) {
    Word(43010), Word(0), Word(0), Word(1), Word(interfaceId), Word(member);
    bytes_.push_back(static_cast<uint8_t>(fixed));
    bytes_.push_back(static_cast<uint8_t>(fixed >> 8));
    bytes_.push_back(0);
    bytes_.push_back(ids);
    Word(0);
  }
  RequestBytes& Word(uint32_t v) {
    // Writes the low byte first whatever the host's byte order: 43010, which is 0xa802, becomes 02
    // a8 00 00.
    for (int i = 0; i < 4; i++) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  // Appends two bytes per unit, low byte first, with neither length nor terminator. The length
  // goes out earlier, in units and not bytes: "ann" is announced by Word(3) and takes six bytes.
  RequestBytes& Units(std::u16string_view t) {
    for (char16_t u : t) {
      bytes_.push_back(static_cast<uint8_t>(u));
      bytes_.push_back(static_cast<uint8_t>(u >> 8));
    }
    return *this;
  }
  // Copies the bytes as they are, zeros included. Data that contains a zero must come as a
  // string_view with an explicit length, since one made from a bare literal stops at the first
  // zero.
  RequestBytes& Narrow(std::string_view t) {
    bytes_.insert(bytes_.end(), t.begin(), t.end());
    return *this;
  }
  std::vector<uint8_t> Done() {
    const auto size = static_cast<uint32_t>(bytes_.size());
    // The size sits at offset 4 and counts the header as well, so it can be known only now.
    // Anything appended afterwards would need another Done.
    std::memcpy(bytes_.data() + 4, &size, 4);
    // Returns a copy, so the result outlives the temporary builder that a chained call works on.
    return bytes_;
  }

 private:
  std::vector<uint8_t> bytes_;
};

// A request for every row of every table of StubWorld, in the tables' row
// order (ascending member ids).
inline std::vector<GoldenRequest> GoldenRequests() {
  using R = RequestBytes;
  constexpr uint32_t kLogon = 0xa71071ec;
  // Covers tables 0 to 8, 23 and 24; FamilyGoldenRequests has the rest. No row sets an error, so
  // each expects a result, even the two factory rows that ask for something unknown. Where there
  // are two texts, both lengths stand in the fixed part and the texts follow in the same order:
  // the GlobalCreateLogon row is 32 + 8 + 6 + 4 = 50 bytes.
  return {
      {0, 0, R(kLogon, 0x0f94a36e, 4).Word(3).Units(u"ann").Done()},
      {0, 1, R(kLogon, 0x3ba4c2e4, 0).Done()},
      {0, 2, R(kLogon, 0x7f7a8e57, 0).Done()},
      {0, 3, R(kLogon, 0xa67bcfd1, 4).Word(2).Units(u"pw").Done()},
      {1, 0, R(0x4c9813ab, 0x9baa8dc2, 8).Word(3).Word(2).Units(u"ann").Units(u"pw").Done()},
      {2, 0, R(0x04a798f9, 0x21f36e9c, 0).Done()},
      {3, 0, R(0xdadb910b, 0x526d0995, 4).Word(13).Narrow("Kestrum.Logon").Done()},
      // obj a TString of 3 units, clsname 4 bytes: 62 bytes.
      {4, 0,
       R(0x5b5015c9, 0x7cecf93f, 20)
           .Word(3).Word(0).Word(3).Word(0)
           .Word(4).Units(u"abc").Narrow("Kest")
           .Done()},
      {5, 0, R(0x7f3ad319, 0x204b20a6, 0).Done()},
      {5, 1, R(0x7f3ad319, 0x78bd6ad9, 0).Done()},
      {6, 0, R(0xa833ca95, 0xdbb5468a, 0).Done()},
      {7, 0, R(0x6c6ed903, 0x3ef8af5e, 0).Done()},
      {8, 0, R(0x52b80710, 0x0574a901, 0).Done()},
      {8, 1, R(0x52b80710, 0x475d26e0, 0).Done()},
      {8, 2, R(0x52b80710, 0xb9b87513, 0).Done()},
      {8, 3, R(0x52b80710, 0xc7c92932, 0).Done()},
      // GetValue of TLong (code 3).
      {23, 0, R(0xa8c08c89, 0x10000001, 4).Word(3).Done()},
      // CreateInstance of an unknown id from a TLong; CreateInstanceByName
      // of an unknown name from a TString of 3 units.
      {24, 0, R(0x82320c89, 0x10000002, 20).Word(0x55aa55aa).Word(0).Word(0).Word(4).Word(0).Done()},
      {24, 1,
       R(0x82320c89, 0x10000003, 20)
           .Word(9).Word(3).Word(0).Word(3).Word(0)
           .Narrow("Test.None").Units(u"abc")
           .Done()},
  };
}

// The rows of the enumerator and expression families (tables 9 to 22).
// The interface arguments go out as the null reference: each is refused
// with 0x10001 (a null Sequence, stream, receiver, object or root).
inline std::vector<GoldenRequest> FamilyGoldenRequests() {
  using R = RequestBytes;
  constexpr uint32_t kNull = 0x10001;
  constexpr uint32_t kAny = kMemberMayRefuse;
  // A request whose only argument is a null reference: one flag byte set to 1, then eight zero
  // bytes for the id, 41 bytes in all. The lambda returns the builder by value, so the caller gets
  // a copy and not a reference to the temporary.
  const auto nullObject = [](uint32_t i, uint32_t m) {
    return R(i, m, 1, 1).Narrow(std::string_view("\1", 1)).Word(0).Word(0);
  };
  std::vector<GoldenRequest> rows;
  // Adds the four members that the enumerator faces share, under the given interface id. `first`
  // is the row where they begin: 0 if the face's own members have higher ids, 1 if one sorts
  // before them, as 0x0b9ca2ba does in table 11. The casts are needed because first + 1 is an int,
  // which braces would not narrow to uint8_t.
  const auto enumeratorRows = [&](uint8_t table, uint32_t id, uint8_t first) {
    rows.push_back({table, first, R(id, 0x3721c947, 0).Done()});
    rows.push_back({table, static_cast<uint8_t>(first + 1), R(id, 0x40fb2fea, 0).Done()});
    rows.push_back({table, static_cast<uint8_t>(first + 2), R(id, 0x6513d6a7, 0).Done()});
    // This member may fail with an error of its own, so a result is not insisted on.
    rows.push_back({table, static_cast<uint8_t>(first + 3), R(id, 0x86023779, 0).Done(), kAny});
  };
  enumeratorRows(9, 0x2253ff6c, 0);
  enumeratorRows(10, 0x9a0739db, 0);
  // Slice(1, absent, 2): 42 bytes.
  rows.push_back({10, 4, R(0x9a0739db, 0xe4b0a372, 6).Word(1).Narrow(std::string_view("\1\0", 2)).Word(2).Done()});
  rows.push_back({11, 0, nullObject(0xabc97b5d, 0x0b9ca2ba).Done(), kNull});
  enumeratorRows(11, 0xabc97b5d, 1);
  enumeratorRows(12, 0x1d2df760, 0);
  rows.push_back({12, 4, nullObject(0x1d2df760, 0xf53e91ea).Done(), kNull});
  enumeratorRows(13, 0x43d62660, 0);
  rows.push_back({13, 4, nullObject(0x43d62660, 0x905e61fa).Done(), kNull});
  // Both fast enumerator tables have the same seven rows: one own member, the four shared ones at
  // rows 1 to 4, then two more. Only the interface id differs.
  for (uint8_t t : {uint8_t{14}, uint8_t{15}}) {
    const uint32_t id = t == 14 ? 0xe9c403f4 : 0x7bd0cc76;
    rows.push_back({t, 0, R(id, 0x30d706e3, 0).Done(), kAny});
    enumeratorRows(t, id, 1);
    rows.push_back({t, 5, R(id, 0xad978a20, 0).Done()});
    rows.push_back({t, 6, R(id, 0xbe4dfcdf, 0).Done()});
  }
  // The marshaller and the translator share five members with the same ids, at rows 1 to 5. Just
  // row 0 differs, as each has its own sending member there.
  for (uint8_t t : {uint8_t{16}, uint8_t{17}}) {
    const uint32_t id = t == 16 ? 0x27753f38 : 0x30614097;
    if (t == 16) {
      // Marshal with three bytes and a null stream.
      rows.push_back({t, 0, R(id, 0x92f7d584, 5, 1).Word(3).Narrow(std::string_view("\1\0\0\0\0\0\0\0\0abc", 12)).Done(), kNull});
    } else {
      rows.push_back({t, 0, nullObject(id, 0x2ea7d817).Done(), kNull});
    }
    rows.push_back({t, 1, R(id, 0xa4707938, 0).Done()});
    rows.push_back({t, 2, R(id, 0xc07bbe70, 0).Done()});
    // SliceRaw(0, 7, absent): 42 bytes.
    rows.push_back({t, 3, R(id, 0xc29d4a9d, 6).Word(0).Narrow(std::string_view("\0\1", 2)).Word(7).Done()});
    rows.push_back({t, 4, nullObject(id, 0xca038e81).Done(), kNull});
    rows.push_back({t, 5, nullObject(id, 0xfdbfb0a5).Done(), kNull});
  }
  rows.push_back({18, 0, nullObject(0x87267ec8, 0x401f936a).Done(), kNull});
  rows.push_back({18, 1, R(0x87267ec8, 0xa0d02b02, 0).Done()});
  rows.push_back({19, 0, nullObject(0x5b814d2f, 0x69800d68).Done(), kNull});
  // The Sequence, in its table's order.
  constexpr uint32_t kSeq = 0x6c5e7656;
  // Sorted ascending to match the stub table, because the index of an id here is used as its row
  // number. A member added to the Sequence shifts the rows after it and needs its id put in the
  // right place.
  const uint32_t sequenceIds[] = {0x20f15bf0, 0x3cb3b6d7, 0x479e8ec4, 0x486ee8dc, 0x68436625,
                                  0x68fde212, 0x6c1fa4e5, 0x72125652, 0x7cfce486, 0x8acae95f,
                                  0x94396378, 0x9904768e, 0xa43b27d1, 0xa9a9ba6d, 0xb78515e0,
                                  0xbc5a32ff, 0xcf0e55a4, 0xe6e4bd4c, 0xe8fab826, 0xf7a95226,
                                  0xf7f4f903, 0xff0f37c1};
  // The bound of 22 must equal the length of sequenceIds; change both together.
  for (uint8_t row = 0; row < 22; ++row) {
    const uint32_t m = sequenceIds[row];
    // Rows 7 and 9, the two members that take an interface reference, which goes out null.
    if (m == 0x72125652 || m == 0x8acae95f) {
      rows.push_back({20, row, nullObject(kSeq, m).Done(), kNull});
    } else if (m == 0x94396378) {
      // Constant(5 as TLong).
      rows.push_back({20, row, R(kSeq, m, 16).Word(0).Word(0).Word(5).Word(0).Done()});
    } else if (m == 0xe6e4bd4c) {
      // Variable("x", absent): 38 bytes.
      rows.push_back({20, row, R(kSeq, m, 5).Word(1).Narrow(std::string_view("\1x", 2)).Done()});
    } else {
      // The remaining members take no arguments. All requests reach the same Sequence object, so
      // whether one succeeds depends on what earlier requests left on its stack.
      rows.push_back({20, row, R(kSeq, m, 0).Done(), kAny});
    }
  }
  constexpr uint32_t kVar = 0xf29526f0;
  rows.push_back({21, 0, R(kVar, 0x152340ce, 4).Word(1).Narrow("w").Done()});
  rows.push_back({21, 1, R(kVar, 0x37912108, 0).Done()});
  // Value = a text of three units: 54 bytes.
  rows.push_back({21, 2, R(kVar, 0x667d08cd, 16).Word(3).Word(0).Word(3).Word(0).Units(u"abc").Done()});
  // The enumerator faces use this same member id with kMemberMayRefuse, but for the Variable a
  // result is required. The expectation belongs to the interface and member together.
  rows.push_back({21, 3, R(kVar, 0x86023779, 0).Done()});
  rows.push_back({22, 0, R(0xad23efcf, 0x419cd0f2, 0).Done()});
  // RegisterChunk {id, null flag} with a null chunk id: refused as null.
  constexpr uint32_t kContext = 0x548b2399;
  rows.push_back(
      {25, 0, R(kContext, 0x1ac3f307, 5, 1).Word(9).Narrow(std::string_view("\0", 1)).Word(0).Word(0).Done(),
       kNull});
  rows.push_back({25, 1, R(kContext, 0xc5b281b1, 4).Word(9).Done()});
  rows.push_back({25, 2, R(kContext, 0xe1f17bb4, 4).Word(7).Done()});
  // ReviveChunk returns an empty reference. That is still a result and not an error, so the
  // expected code stays 0.
  rows.push_back({26, 0, R(0x09e177aa, 0xc46fcee1, 0).Done()});
  return rows;
}

// The order is not that of the tables: 0 to 8, 23 and 24 come first, then 9 to 22, 25 and 26.
// Entry 19, for example, is row 0 of table 9. Go by the table and row fields, never by position.
inline std::vector<GoldenRequest> AllGoldenRequests() {
  std::vector<GoldenRequest> all = GoldenRequests();
  std::vector<GoldenRequest> family = FamilyGoldenRequests();
  all.insert(all.end(), family.begin(), family.end());
  return all;
}

}  // namespace Processor::testing
