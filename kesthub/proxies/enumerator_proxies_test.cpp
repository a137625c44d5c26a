// The enumerator and expression families across a boundary: the stubs'
// refusals, the requests their proxies build (byte for byte), the reply
// readers' edges, and walks, slices, sorts and queries through the
// loopback at every marshaller type.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bus/object_table.h"
#include "bus/raw_stream.h"
#include "core/binary_buffer.h"
#include "core/error.h"
#include "core/startup_steps.h"
#include "enumerators/enumerator_test_support.h"
#include "enumerators/typed_test_support.h"
#include "enumerators/generic_facets.h"
#include "expressions/sequence_impl.h"
#include "interfaces/interface_impl.h"
#include "interfaces/interface_variant.h"
#include "kesthub/kesthub.h"
#include "proxies/enumerator_proxies.h"
#include "proxies/proxies_test_support.h"
#include "proxies/request_bytes_test_support.h"
#include "proxies/world_suite_test_support.h"
#include "remoting/loopback_fixture_test_support.h"
#include "remoting/proxy_test_support.h"
#include "remoting/remoting_test_support.h"

namespace Processor::Proxies {
namespace {

using testing::ErrorCodeOf;
using testing::RecordingTarget;
using testing::Bytes;
using Kestrum::OptionalULong;

// The code that a call reports when a required reference is null. A stub puts it in its reply for
// a null root or target, and a proxy throws it before sending when a binary argument is null.
constexpr uint32_t kNullReference = 0x10001;

using testing::Load32;

using Reply = testing::ReplySlot;

// A stream that keeps nothing: it reports maxCount as written, whatever it is given. The tests
// need its identity as a RawOutputStream, to be registered and to travel as an id, not its
// contents.
class StreamForTest final : public InterfaceImpl<RawOutputStream> {
 public:
  uint64_t Write(const void*, uint64_t, uint64_t maxCount) override { return maxCount; }
};

// --- The stubs' refusals -----------------------------------------------------------

class FamilyStubs : public testing::WorldSuite<testing::StubWorld> {
 protected:
  // The answer of `table`'s dispatcher to `request`, under its member id.
  static uint32_t Answer(uint32_t table, Bytes request) {
    // The request is taken by value so that its true length can be patched in at +4. That makes
    // the length word honest in the malformed cases too, so a refusal comes from the flags, counts
    // and body and not from a wrong length.
    const auto size = static_cast<uint32_t>(request.size());
    if (size >= 8) std::memcpy(request.data() + 4, &size, 4);
    const ResultRef<MemberDispatcher> dispatcher =
        QueryObject<MemberDispatcher>(world->tables[table].object.get());
    Reply reply;
    // Dispatch must return true even for a refused request: the member was found and answered, and
    // the refusal is an error code inside the reply. The member id is read back from +20, so it
    // matches the request under test.
    EXPECT_TRUE(dispatcher->Dispatch(Load32(request.data() + 20), request.data(), size, &reply.block));
    return reply.ErrorCode();
  }
};

// Builds a 32-byte header followed by `body`, which holds the fixed part, then eight bytes per id,
// then the variable part. `fixed` and `ids` are what the header claims; they are not derived from
// `body`, so a case can make the two disagree.
Bytes Request(uint32_t interfaceId, uint32_t member, uint8_t fixed, uint8_t ids, Bytes body) {
  Bytes b = testing::RequestBytes(interfaceId, member, fixed, ids).Done();
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
Bytes Zeros(size_t n) { return Bytes(n, 0); }
using testing::Cat;
// One 32-bit value as its four little-endian bytes, the way words stand in a request.
Bytes Word(uint32_t v) { return testing::LittleEndian({v}); }

// Two refusals are told apart here: a request whose size does not fit its own counts and flags is
// a corrupted packet, while a well-formed one that names no object where one is required is a null
// reference.
TEST_F(FamilyStubs, ShortOrInconsistentRequestsAreRefusedAndNothingIsCalled) {
  constexpr uint32_t kSlicer = 0x9a0739db, kSlice = 0xe4b0a372;
  constexpr uint32_t kReporter = 0xabc97b5d, kQuery = 0x0b9ca2ba;
  constexpr uint32_t kMarshaller = 0x27753f38, kMarshal = 0x92f7d584;
  struct Case {
    const char* what;
    uint32_t table;
    Bytes request;
    uint32_t error;
  };
  // The sizes follow from 32 + fixed + 8 per id + variable. A Slice whose finish is present needs
  // 42 bytes, so 38 is short; a Marshal of three bytes needs 32 + 5 + 8 + 3 = 48, so 47 is short.
  // With a byte count of 0xfffffff0 the sum 45 + n wraps to 29 in 32 bits and would pass for a
  // fitting size in a request of 61. The two null cases differ in form: Evaluate has the present
  // flag with an id of zeros, Append has the null flag.
  std::vector<Case> cases = {
      {"Slice of 38 with finish present", 10,
       Request(kSlicer, kSlice, 6, 0, Cat({Word(1), Bytes{0, 1}})), kErrorCorruptedPacket},
      {"Slice of 41 with both present", 10,
       Request(kSlicer, kSlice, 6, 0, Cat({Word(1), Bytes{0, 0}, Word(2), Bytes{0}})),
       kErrorCorruptedPacket},
      {"Query with an id count of 0", 11, Request(kReporter, kQuery, 1, 0, Zeros(9)),
       kErrorCorruptedPacket},
      {"Query with an id count of 2", 11, Request(kReporter, kQuery, 1, 2, Zeros(17)),
       kErrorCorruptedPacket},
      {"Marshal of 47 with n = 3", 16,
       Request(kMarshaller, kMarshal, 5, 1, Cat({Word(3), Bytes{0}, Zeros(8), Bytes{'a', 'b'}})),
       kErrorCorruptedPacket},
      {"Marshal whose count of 0 would overlap the id with the bytes", 16,
       Request(kMarshaller, kMarshal, 5, 0, Cat({Word(8), Bytes{0}, Zeros(8)})),
       kErrorCorruptedPacket},
      {"Marshal whose byte count wraps the sum", 16,
       Request(kMarshaller, kMarshal, 5, 1, Cat({Word(0xfffffff0), Bytes{0}, Zeros(8), Zeros(16)})),
       kErrorCorruptedPacket},
      {"ReceiveObject of 33", 18, Request(0x87267ec8, 0x401f936a, 1, 1, Bytes{0}),
       kErrorCorruptedPacket},
      {"Evaluate with a null root", 19, Request(0x5b814d2f, 0x69800d68, 1, 1, Zeros(9)),
       kNullReference},
      {"Append with a null target", 20, Request(0x6c5e7656, 0x72125652, 1, 1, Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0}),
       kNullReference},
  };
  // A Query is complete at 41 bytes, one flag and one id of eight. These bodies of 1 to 8 zero
  // bytes say that an object is present but cut its id off, at every possible place.
  for (uint32_t size = 33; size <= 40; ++size) {
    cases.push_back({"Query of 33 to 40 bytes", 11,
                     Request(kReporter, kQuery, 1, 1, Zeros(size - 32)), kErrorCorruptedPacket});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " (" + std::to_string(c.request.size()) + " bytes)");
    EXPECT_EQ(Answer(c.table, c.request), c.error);
  }
  // `marshalled` follows the number of client bytes and not the number of calls, so a Marshal of
  // zero bytes would leave it at 0. The Marshal cases above claim 3, 8 and 0xfffffff0 bytes, so
  // one that slipped through would not pass unnoticed as an empty one.
  EXPECT_EQ(world->marshaller->marshalled, 0u) << "no Marshal was called";
  EXPECT_TRUE(world->receiver->objects.empty());
}

TEST_F(FamilyStubs, ServedArgumentsArriveAsSent) {
  // SliceRaw(0, 7, absent) and (4, absent, 3).
  EXPECT_EQ(Answer(16, Request(0x27753f38, 0xc29d4a9d, 6, 0, Cat({Word(0), Bytes{0, 1}, Word(7)}))), 0u);
  // The producer records start, finish and step, with 0xffffffff for an absent one. A flag of 0
  // means present, so {0, 1} followed by 7 is a finish without a step.
  EXPECT_EQ(world->marshaller->sliced, (std::vector<uint32_t>{0, 7, 0xffffffff}));
  EXPECT_EQ(Answer(16, Request(0x27753f38, 0xc29d4a9d, 6, 0, Cat({Word(4), Bytes{1, 0}, Word(3)}))), 0u);
  // This request is as long as the one before, 42 bytes, and also carries a single optional word.
  // Only the flags {1, 0} make that word the step instead of the finish.
  EXPECT_EQ(world->marshaller->sliced, (std::vector<uint32_t>{4, 0xffffffff, 3}));
  // Marshal with three bytes and a stream of this process.
  auto stream = ResultRef<StreamForTest>::Adopt(new StreamForTest);
  // Registering the stream gives it an eight-byte id that the stub can resolve in this process.
  // The id goes into the request between the five fixed bytes and the client bytes, which makes 48
  // in total.
  const KestrumObjectRef id = RegisterObjectId(MakeInterfaceRef<RawOutputStream>(stream.get()));
  Bytes idBytes(8);
  std::memcpy(idBytes.data(), &id, 8);
  EXPECT_EQ(Answer(16, Request(0x27753f38, 0x92f7d584, 5, 1, Cat({Word(3), Bytes{0}, idBytes, Bytes{'a', 'b', 'c'}}))), 0u);
  EXPECT_EQ(world->marshaller->marshalled, 3u);
  EXPECT_TRUE(world->marshaller->streamSeen);
}

// Reads the condition it is given the way a query's compiler does: the
// client's sequence replays its tree into a context of this side.
class ConditionReader final : public InterfaceImpl<Kestrum::EnumeratorReporter> {
 public:
  bool IsValid() override { return false; }
  Variant Value() override { return {}; }
  void Next() override {}
  void Reset() override {}
  ResultRef<Kestrum::Enumerator> Query(const InterfaceRef& where) override {
    // The cast through the interface is what yields a proxy when the condition lives on the other
    // side. An empty reference, or an object that is no sequence, ends in a null reference error
    // instead of a result.
    const ResultRef<Kestrum::Sequence> condition = QueryInterface<Kestrum::Sequence>(where);
    if (!condition) ThrowNullReference();
    remote = dynamic_cast<SequenceProxy*>(condition.get()) != nullptr;
    replayed = Kestrum::SequenceImpl::Create();
    // The target is passed to the condition, which does the replaying. Where the condition is a
    // proxy, Convert is itself a call back to the client, made while the client still waits for
    // its Query to return.
    condition->Convert(replayed.get());
    // The answer is a single boolean element, true when at least one node was replayed, so the
    // client can check the transfer from the query's result alone.
    return Kestrum::testing::VectorEnumerator::Make({Variant(!replayed->IsEmpty())});
  }
  // Whether the last condition came as a proxy, that is, from across the boundary.
  bool remote = false;
  // The local copy of the last condition; null until a Query has got as far as replaying.
  ResultRef<Kestrum::Sequence> replayed;
};

// --- Requests the proxies build ---------------------------------------------------------

class FamilyRequests : public ::testing::Test {
 protected:
  // Runs once for the suite. Each ASSERT returns from this function, so after a failing step the
  // later ones are not attempted.
  static void SetUpTestSuite() {
    ASSERT_TRUE(StartupObjectProtocol());
    ASSERT_TRUE(StartupDefaultObjectTable());
    ASSERT_TRUE(StartupInterfaceSystem());
    ASSERT_TRUE(StartupProxyMakers());
    ASSERT_TRUE(StartupEnumeratorConstructor());
  }
  template <typename P, typename I>
  ResultRef<P> Serve(I* served) {
    table = ObjectTable::Default();
    ids.push_back(table->Register(MakeInterfaceRef<I>(served)));
    target = ResultRef<RecordingTarget>::Adopt(new RecordingTarget(ids.back(), 1));
    target->serve = &testing::HandlerOf(table);
    return ResultRef<P>::Adopt(new P(target.get()));
  }
  void TearDown() override {
    // The target is let go before the registrations it points at are released.
    target = {};
    for (const ObjectTableId& id : ids) {
      // The export is looked up by the low 29 bits of the object word together with the interface
      // id; the upper three bits are masked off. A test that served nothing has no ids, so the
      // null `table` is not touched.
      table->ReleaseExport({id.objectWord & 0x1fffffff, id.interfaceId}, -1);
    }
  }
  // A copy of the last recorded request, so it stays unchanged when more are sent. At least one
  // request must have been recorded, since back() on an empty list is undefined.
  Bytes Sent() const { return target->requests.back().bytes; }

  ResultRef<ObjectTable> table;
  // Every registration made by Serve in a test, kept because one test may serve several objects
  // and TearDown has to release them all.
  std::vector<ObjectTableId> ids;
  ResultRef<RecordingTarget> target;
};

// Walks three ways a value travels: as a bare absent flag, as a record with an object id behind
// it, and as a record with its text behind it.
TEST_F(FamilyRequests, SequenceAndVariableRequestsHaveTheirLayouts) {
  ResultRef<Kestrum::Sequence> served = Kestrum::SequenceImpl::Create();
  ResultRef<SequenceProxy> proxy = Serve<SequenceProxy>(served.get());

  EXPECT_TRUE(proxy->Variable("x", Variant()));
  Bytes sent = Sent();
  // 32 bytes of header, four for the name length, one for the absent flag and one for the name
  // "x". The name is variable data, so it comes last, at +37.
  ASSERT_EQ(sent.size(), 38u);
  EXPECT_EQ(Load32(sent.data() + 20), 0xe6e4bd4cu);
  EXPECT_EQ(sent[24], 5) << "fixed part: the name length and the absent flag";
  EXPECT_EQ(Load32(sent.data() + 32), 1u);
  EXPECT_EQ(sent[36], 1) << "TEmpty goes as absent";
  EXPECT_EQ(sent[37], 'x');

  ResultRef<Kestrum::Sequence> other = Kestrum::SequenceImpl::Create();
  EXPECT_TRUE(proxy->Constant(MakeInterfaceVariant(MakeInterfaceRef<Kestrum::Sequence>(other.get()))));
  sent = Sent();
  // 32 bytes of header, a 16-byte value record and one id of eight. The id therefore starts at +48
  // and its interface half is at +52.
  ASSERT_EQ(sent.size(), 56u);
  EXPECT_EQ(sent[27], 1) << "one id";
  EXPECT_EQ(Load32(sent.data() + 32), 5u) << "a kind-5 record";
  EXPECT_EQ(Load32(sent.data() + 52), Kestrum::Sequence::kInterfaceId) << "its id at +48";

  auto node = Kestrum::VariableNode::Make("v", Variant());
  ResultRef<VariableProxy> variable = Serve<VariableProxy>(static_cast<Kestrum::Variable*>(node.get()));
  variable->SetValue(Variant(String(u"abc")));
  sent = Sent();
  // 32 bytes of header, the 16-byte record and three UTF-16 units of two bytes. The length at +40
  // counts units, 3, and not the six bytes.
  ASSERT_EQ(sent.size(), 54u);
  EXPECT_EQ(Load32(sent.data() + 32), 3u);
  EXPECT_EQ(Load32(sent.data() + 40), 3u) << "three units";
  // Read from the node itself and not through the proxy, which shows that the recorded request was
  // also carried out.
  EXPECT_EQ(node->GetValue().ToString(), String(u"abc"));
  variable->SetName("nm");
  EXPECT_EQ(variable->GetName(), "nm");
}

TEST_F(FamilyRequests, FourSliceShapesAndTheInterfaceArgumentForm) {
  auto list = Kestrum::SortedListEnumerator<Kestrum::Elements<TULong>>::Make(
      std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  struct Case {
    OptionalULong finish, step;
    size_t size;
    uint8_t finishFlag, stepFlag;
    uint32_t at38;
  };
  // The size is 38 plus four for each optional that is present, and the flags are inverted: 0 is
  // present, 1 is absent. The word at +38 is the first one present, so it is the finish 10 in the
  // second and fourth shapes but the step 2 in the third.
  const Case cases[] = {
      {OptionalULong::None(), OptionalULong::None(), 38, 1, 1, 0},
      {OptionalULong::Of(10), OptionalULong::None(), 42, 0, 1, 10},
      {OptionalULong::None(), OptionalULong::Of(2), 42, 1, 0, 2},
      {OptionalULong::Of(10), OptionalULong::Of(2), 46, 0, 0, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    ResultRef<Kestrum::EnumeratorSlicer> slicer =
        QueryObject<Kestrum::EnumeratorSlicer>(static_cast<Kestrum::Enumerator*>(list.get()));
    ResultRef<EnumeratorSlicerProxy> proxy = Serve<EnumeratorSlicerProxy>(slicer.get());
    ResultRef<Kestrum::Enumerator> sliced = proxy->Slice(5, c.finish, c.step);
    ASSERT_TRUE(sliced);
    const Bytes sent = Sent();
    ASSERT_EQ(sent.size(), c.size);
    EXPECT_EQ(Load32(sent.data() + 32), 5u);
    EXPECT_EQ(sent[36], c.finishFlag);
    EXPECT_EQ(sent[37], c.stepFlag);
    if (c.size > 38) {
      EXPECT_EQ(Load32(sent.data() + 38), c.at38);
    }
    // With both present the step follows the finish, at +42.
    if (c.size == 46) {
      EXPECT_EQ(Load32(sent.data() + 42), 2u);
    }
    sliced->Reset();
    ASSERT_TRUE(sliced->IsValid());
    // Start counts from zero, so start 5 in the list 1 to 12 gives the value 6. Neither a finish
    // of 10 nor a step of 2 changes the first element, so one expectation holds for the four
    // shapes.
    EXPECT_EQ(sliced->Value().ToULong(), 6u) << "the sixth element";
  }

  auto reader = ResultRef<ConditionReader>::Adopt(new ConditionReader);
  ResultRef<EnumeratorReporterProxy> query = Serve<EnumeratorReporterProxy>(
      static_cast<Kestrum::EnumeratorReporter*>(reader.get()));
  ResultRef<Kestrum::Sequence> where = Kestrum::SequenceImpl::Create();
  where->Constant(Variant(true));
  ResultRef<Kestrum::Enumerator> found = query->Query(MakeInterfaceRef<Kestrum::Sequence>(where.get()));
  // 41 bytes are the header, one flag and one id. The flag at +32 is 0 because the condition is
  // present; the id starts at +33, with its interface half at +37.
  const Bytes sent = Sent();
  ASSERT_EQ(sent.size(), 41u);
  EXPECT_EQ(sent[27], 1);
  EXPECT_EQ(sent[32], 0);
  EXPECT_EQ(Load32(sent.data() + 37), Kestrum::Sequence::kInterfaceId);
  ASSERT_TRUE(found);
  ASSERT_TRUE(reader->replayed);
  EXPECT_FALSE(reader->replayed->IsEmpty());
}

TEST_F(FamilyRequests, MarshalAndTheRawMembersOfBothProducers) {
  auto marshaller = ResultRef<testing::MarshallerForTest>::Adopt(new testing::MarshallerForTest);
  ResultRef<EnumeratorMarshallerProxy> proxy = Serve<EnumeratorMarshallerProxy>(
      static_cast<Kestrum::EnumeratorMarshaller*>(marshaller.get()));
  auto stream = ResultRef<StreamForTest>::Adopt(new StreamForTest);
  const InterfaceRef ostream = MakeInterfaceRef<RawOutputStream>(stream.get());
  // An empty buffer is a valid argument, unlike a null one. The request ends after the stream's
  // id: 32 + 4 for the count + 1 flag + 8 = 45, with the id at +37 and its interface half at +41.
  proxy->Marshal(BinaryBuffer::Create(0), ostream);
  Bytes sent = Sent();
  ASSERT_EQ(sent.size(), 45u);
  EXPECT_EQ(Load32(sent.data() + 32), 0u);
  EXPECT_EQ(sent[27], 1);
  EXPECT_EQ(Load32(sent.data() + 41), RawOutputStream::kInterfaceId);
  EXPECT_EQ(marshaller->marshalled, 0u);
  proxy->Marshal(BinaryBuffer::Copy("abc", 3), ostream);
  sent = Sent();
  ASSERT_EQ(sent.size(), 48u);
  // The client bytes come after the id although their count stands first in the fixed part, so
  // they begin at +45.
  EXPECT_EQ(std::string(sent.begin() + 45, sent.end()), "abc");
  EXPECT_EQ(marshaller->marshalled, 3u);
  // The refusal comes while the request is being measured, before any of it is written, so the
  // stream's id is not put into a request that cannot be sent.
  EXPECT_EQ(ErrorCodeOf([&] { proxy->Marshal(BinaryRef(), ostream); }), kNullReference)
      << "a null buffer is refused before sending";

  EXPECT_TRUE(proxy->SliceRaw(0, OptionalULong::None(), OptionalULong::Of(3)).Empty());
  // Copied now because the next Serve replaces `target`, and with it the list that Sent reads.
  const Bytes fromMarshaller = Sent();
  EXPECT_EQ(marshaller->sliced, (std::vector<uint32_t>{0, 0xffffffff, 3}));
  auto translator = ResultRef<testing::TranslatorForTest>::Adopt(new testing::TranslatorForTest);
  ResultRef<ObjectEnumeratorTranslatorProxy> other = Serve<ObjectEnumeratorTranslatorProxy>(
      static_cast<Kestrum::ObjectEnumeratorTranslator*>(translator.get()));
  EXPECT_TRUE(other->SliceRaw(0, OptionalULong::None(), OptionalULong::Of(3)).Empty());
  Bytes fromTranslator = Sent();
  ASSERT_EQ(fromMarshaller.size(), 42u);
  ASSERT_EQ(fromTranslator.size(), 42u);
  EXPECT_EQ(Load32(fromTranslator.data() + 16), Kestrum::ObjectEnumeratorTranslator::kInterfaceId);
  // Bytes 12 to 19 name the target: the object word and, at +16, the interface id. They must
  // differ between two registrations, so they are overwritten with the marshaller's before the
  // comparison covers the remaining bytes.
  std::memcpy(fromTranslator.data() + 12, fromMarshaller.data() + 12, 8);
  EXPECT_EQ(fromTranslator, fromMarshaller) << "equal but for the target";

  // QueryRaw hands back what the producer answered, under its own interface.
  ResultRef<Kestrum::Sequence> where = Kestrum::SequenceImpl::Create();
  const InterfaceRef answered = proxy->QueryRaw(MakeInterfaceRef<Kestrum::Sequence>(where.get()));
  EXPECT_EQ(answered.Id(), Kestrum::Sequence::kInterfaceId);
  EXPECT_EQ(Sent().size(), 41u);
}

// Scripted replies stand in for the handler's, one per call, to show how the readers treat replies
// that are missing, cut, oversized or marked as errors.
TEST_F(FamilyRequests, ReadersOfTheEnumeratorAndSequenceReplies) {
  auto served = Kestrum::testing::VectorEnumerator::Make({Variant(int32_t{1})});
  ResultRef<EnumeratorProxy> proxy =
      Serve<EnumeratorProxy>(static_cast<Kestrum::Enumerator*>(served.get()));
  target->replies.push_back({});
  EXPECT_FALSE(proxy->IsValid()) << "no reply is false";
  // Five words are a reply of 20 bytes with no room for the boolean. That is corruption, whereas a
  // wholly empty reply just reads as false.
  target->replies.push_back(testing::LittleEndian({44011, 20, 0, 1, 0}));
  EXPECT_EQ(ErrorCodeOf([&] { proxy->IsValid(); }), kErrorCorruptedPacket);
  Bytes two = testing::LittleEndian({44011, 21, 0, 1, 0});
  // The boolean is one byte at +20, and the value 2 shows that it is tested against zero and not
  // against 1.
  two.push_back(2);
  target->replies.push_back(two);
  EXPECT_TRUE(proxy->IsValid());
  // A member without a result does not look at the body: nothing at all, a reply of 12 bytes and
  // one with eight bytes too many are accepted alike. An error reply, tried after this loop, is
  // still raised.
  for (Bytes reply : {Bytes{}, testing::LittleEndian({44011, 12, 0}),
                      testing::LittleEndian({44011, 28, 0, 1, 0, 0, 0})}) {
    target->replies.push_back(reply);
    EXPECT_EQ(ErrorCodeOf([&] { proxy->Next(); }), 0u);
    target->replies.push_back(reply);
    EXPECT_EQ(ErrorCodeOf([&] { proxy->Reset(); }), 0u);
  }
  target->replies.push_back(testing::ErrorReplyBytes(44010, 0x4711));
  EXPECT_EQ(ErrorCodeOf([&] { proxy->Next(); }), 0x4711u);
  // The script is used up here, so this call is answered by the served enumerator. The proxy stays
  // usable after an error.
  EXPECT_TRUE(proxy->IsValid()) << "served on";

  ResultRef<Kestrum::Sequence> sequence = Kestrum::SequenceImpl::Create();
  ResultRef<SequenceProxy> seq = Serve<SequenceProxy>(sequence.get());
  // 20 bytes of header, a flag of 0 for present and seven bytes of an id that needs eight. A
  // complete reply would have 29 bytes.
  Bytes cut = testing::LittleEndian({44011, 28, 0, 1, 0});
  cut.resize(28, 0);
  target->replies.push_back(cut);
  EXPECT_EQ(ErrorCodeOf([&] { seq->Clear(); }), kErrorCorruptedPacket)
      << "a present sequence whose id runs past the reply";
  // The same reply cut to the flag alone is complete when the flag is 1, since nothing is read
  // after a null flag.
  Bytes null = testing::LittleEndian({44011, 21, 0, 1, 0});
  null.push_back(1);
  target->replies.push_back(null);
  EXPECT_FALSE(seq->Clear()) << "null flag: no sequence, no error";
}

// --- Through the loopback --------------------------------------------------------------------

class FamilyLoopback : public ::testing::TestWithParam<uint32_t> {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(StartupObjectProtocol());
    ASSERT_TRUE(StartupDefaultObjectTable());
    ASSERT_TRUE(StartupInterfaceSystem());
    ASSERT_TRUE(StartupProxyMakers());
    ASSERT_TRUE(StartupEnumeratorConstructor());
  }
  // New sides and a new list for each test, so export counts, recorded packets and the list's
  // position do not carry over.
  void SetUp() override {
    sides = std::make_unique<testing::LoopbackSides>(GetParam());
    list = Kestrum::SortedListEnumerator<Kestrum::Elements<TULong>>::Make(
        std::vector<uint32_t>{10, 20, 30, 40});
  }
  void TearDown() override {
    // Releases of remote references are held back and sent later. They have to go out while the
    // two sides still exist, hence before the reset.
    Remoting::FlushRemoteReleases();
    sides.reset();
  }
  // Registers the list on the serving side and returns the client's reference to it. `id`, when
  // given, receives the registration's id.
  InterfaceRef ImportList(ObjectTableId* id = nullptr) {
    return sides->Import(MakeInterfaceRef<Kestrum::Enumerator>(list.get()), id);
  }
  static std::vector<uint32_t> Walk(Kestrum::Enumerator* e) {
    return Kestrum::testing::ULongsFromStart(e);
  }
  // The interface id at +16 and the member id at +20 of the last recorded packet. Both change with
  // every further request, so they must be read straight after the call they are meant to check.
  uint32_t LastInterface() { return Load32(sides->Last(8).bytes.data() + 16); }
  uint32_t LastMember() { return Load32(sides->Last(8).bytes.data() + 20); }

  std::unique_ptr<testing::LoopbackSides> sides;
  ResultRef<Kestrum::SortedListEnumerator<Kestrum::Elements<TULong>>> list;
};

TEST_P(FamilyLoopback, AServedEnumeratorWalksThroughItsProxyAndItsFacets) {
  const InterfaceRef imported = ImportList();
  const ResultRef<Kestrum::Enumerator> walked = QueryInterface<Kestrum::Enumerator>(imported);
  ASSERT_TRUE(walked);
  EXPECT_EQ(Walk(walked.get()), (std::vector<uint32_t>{10, 20, 30, 40}));

  const ResultRef<Kestrum::EnumeratorSlicer> slicer =
      QueryInterface<Kestrum::EnumeratorSlicer>(imported);
  ASSERT_TRUE(slicer);
  EXPECT_NE(dynamic_cast<EnumeratorSlicerProxy*>(slicer.get()), nullptr);
  slicer->Reset();
  EXPECT_TRUE(slicer->IsValid());
  // This is the member id of IsValid, the call just before. The Reset ahead of it has been
  // overwritten as the last packet.
  EXPECT_EQ(LastMember(), 0x40fb2feau);
  EXPECT_EQ(LastInterface(), Kestrum::EnumeratorSlicer::kInterfaceId)
      << "the Enumerator part goes out under the facet's id";
  const ResultRef<Kestrum::Enumerator> sliced =
      slicer->Slice(1, OptionalULong::Of(2), OptionalULong::None());
  ASSERT_TRUE(sliced);
  // The finish is an inclusive position: from 1 to 2 of {10, 20, 30, 40} gives two elements, 20
  // and 30.
  EXPECT_EQ(Walk(sliced.get()), (std::vector<uint32_t>{20, 30}));

  const InterfaceRef facet = Kestrum::CreateFastEnumeratorEx(list.get());
  const InterfaceRef fastImport = sides->Import(facet);
  const ResultRef<Kestrum::FastEnumeratorEx> fast =
      QueryInterface<Kestrum::FastEnumeratorEx>(fastImport);
  ASSERT_TRUE(fast);
  EXPECT_NE(dynamic_cast<FastEnumeratorExProxy*>(fast.get()), nullptr);
  EXPECT_EQ(fast->ResetFast().ToULong(), 10u);
  // CurrentOne leaves the position alone, so it repeats the 10 of ResetFast; NextOne below moves
  // first and then answers 20. The packet check has to stand between the two, while CurrentOne is
  // still the last call.
  EXPECT_EQ(fast->CurrentOne().ToULong(), 10u);
  if (GetParam() != 0) {
    // At type 0 the later calls go through the handle and leave no packet.
    EXPECT_EQ(LastMember(), 0x30d706e3u);
    EXPECT_EQ(LastInterface(), Kestrum::FastEnumeratorEx::kInterfaceId);
  }
  EXPECT_EQ(fast->NextOne().ToULong(), 20u);
}

TEST_P(FamilyLoopback, SortAndQueryRunWhereTheElementsAreWithTheClientsSequence) {
  const InterfaceRef imported = ImportList();
  const ResultRef<Kestrum::EnumeratorSorter> sorter =
      QueryInterface<Kestrum::EnumeratorSorter>(imported);
  ASSERT_TRUE(sorter);
  ResultRef<Kestrum::Sequence> fields = Kestrum::SequenceImpl::Create();
  // Counted after the sorter was fetched, so that the fetch itself cannot account for the rise.
  const size_t exports = sides->served->ExportCount();
  const ResultRef<Kestrum::Enumerator> sorted =
      sorter->Sort(MakeInterfaceRef<Kestrum::Sequence>(fields.get()));
  ASSERT_TRUE(sorted);
  EXPECT_GT(sides->served->ExportCount(), exports)
      << "the sorted enumerator is registered where it runs";
  EXPECT_EQ(Walk(sorted.get()), (std::vector<uint32_t>{10, 20, 30, 40})) << "no keys: as it was";

}

TEST_P(FamilyLoopback, AQueryCarriesTheClientsSequenceWhichReplaysItsTreeBack) {
  auto reader = ResultRef<ConditionReader>::Adopt(new ConditionReader);
  const InterfaceRef imported = sides->Import(MakeInterfaceRef<Kestrum::EnumeratorReporter>(reader.get()));
  const ResultRef<Kestrum::EnumeratorReporter> reporter =
      QueryInterface<Kestrum::EnumeratorReporter>(imported);
  ASSERT_TRUE(reporter);
  ResultRef<Kestrum::Sequence> where = Kestrum::SequenceImpl::Create();
  where->Variable("x", Variant())->Constant(Variant(int32_t{5}))->Less();
  const ResultRef<Kestrum::Enumerator> found =
      reporter->Query(MakeInterfaceRef<Kestrum::Sequence>(where.get()));
  ASSERT_TRUE(found);
  found->Reset();
  ASSERT_TRUE(found->IsValid());
  // The one element is the reader's own verdict on the replay. The condition x < 5 was built
  // operands first: the variable, the constant, then Less.
  EXPECT_TRUE(found->Value().ToBool()) << "the tree arrived on the serving side";
  EXPECT_TRUE(reader->remote) << "the condition is the serving side's proxy of the client's sequence";
  ASSERT_TRUE(reader->replayed);
  EXPECT_FALSE(reader->replayed->IsEmpty());
}

TEST_P(FamilyLoopback, ASequencesOperatorsGiveBackItsOwnProxyAndLeaveTheCountAsItWas) {
  ResultRef<Kestrum::Sequence> served = Kestrum::SequenceImpl::Create();
  ObjectTableId servedId{};
  InterfaceRef imported =
      sides->Import(MakeInterfaceRef<Kestrum::Sequence>(served.get()), &servedId);
  ResultRef<Kestrum::Sequence> s = QueryInterface<Kestrum::Sequence>(imported);
  ASSERT_TRUE(s);
  EXPECT_NE(dynamic_cast<SequenceProxy*>(s.get()), nullptr);
  EXPECT_TRUE(s->IsEmpty());
  {
    // The inner scope ends the life of the results and of the Variables enumerator before the
    // registrations are checked at the end.
    ResultRef<Kestrum::Sequence> a, b, c;
    ASSERT_EQ(ErrorCodeOf([&] { a = s->Variable("x", Variant()); }), 0u);
    ASSERT_EQ(ErrorCodeOf([&] { b = a->Constant(Variant(int32_t{5})); }), 0u);
    ASSERT_EQ(ErrorCodeOf([&] { c = b->Less(); }), 0u);
    ASSERT_TRUE(a);
    if (GetParam() != 0) {
      EXPECT_NE(dynamic_cast<SequenceProxy*>(a.get()), nullptr);
    }
    // An operator returns the sequence it was called on. Here that result crosses the boundary,
    // and it must be matched to the proxy already held instead of getting a second one.
    EXPECT_EQ(b.get(), a.get());
    EXPECT_EQ(c.get(), a.get()) << "each result is the same proxy";
    EXPECT_FALSE(s->IsEmpty());
    EXPECT_FALSE(served->IsEmpty()) << "the tree was built where it is served";
    ResultRef<Kestrum::Enumerator> variables;
    EXPECT_EQ(ErrorCodeOf([&] { variables = s->Variables(); }), 0u);
    ASSERT_TRUE(variables);
    uint32_t n = 0;
    for (variables->Reset(); variables->IsValid(); variables->Next()) ++n;
    // Of the three nodes x, 5 and Less, only the variable is listed.
    EXPECT_EQ(n, 1u);
  }
  s = {};
  imported = {};
  Remoting::FlushRemoteReleases();
  // Once the references are dropped and flushed, the registration must be gone, so releasing one
  // more has to fail. If a result had kept its reference, this release would succeed and report 0.
  EXPECT_NE(ErrorCodeOf([&] { sides->served->ReleaseRegistrations(servedId, 1); }), 0u)
      << "every reference the results carried went back with the import's own";
}

// A translator whose pass sends three new objects and the end; its other
// members answer nothing.
class ThreeObjectsTranslator : public InterfaceImpl<Kestrum::ObjectEnumeratorTranslator> {
 public:
  void Restart() override {}
  void Finish() override {}
  InterfaceRef QueryRaw(const InterfaceRef&) override { return {}; }
  InterfaceRef SortRaw(const InterfaceRef&) override { return {}; }
  InterfaceRef SliceRaw(uint32_t, OptionalULong, OptionalULong) override { return {}; }

 protected:
  // One complete pass: three objects, then a single Eof. The local reference to an object ends
  // with its turn of the loop, so the receiver has to hold its own to keep it.
  static void SendThree(Kestrum::ObjectReceiver* callback) {
    for (int i = 0; i < 3; ++i) {
      ResultRef<Kestrum::Sequence> object = Kestrum::SequenceImpl::Create();
      callback->ReceiveObject(static_cast<Kestrum::Sequence*>(object.get()));
    }
    callback->Eof();
  }
};

// Sends three objects and the end to the receiver it is given.
class SendingTranslator final : public ThreeObjectsTranslator {
 public:
  void SendValues(Kestrum::ObjectReceiver* callback) override {
    // Noted before the pass starts, so it is known even if one of the calls to the receiver
    // throws.
    remote = dynamic_cast<ObjectReceiverProxy*>(callback) != nullptr;
    SendThree(callback);
  }
  bool remote = false;
};

TEST_P(FamilyLoopback, SendValuesFeedsTheClientsReceiverThroughItsProxy) {
  auto translator = ResultRef<SendingTranslator>::Adopt(new SendingTranslator);
  const InterfaceRef imported =
      sides->Import(MakeInterfaceRef<Kestrum::ObjectEnumeratorTranslator>(translator.get()));
  const ResultRef<Kestrum::ObjectEnumeratorTranslator> proxy =
      QueryInterface<Kestrum::ObjectEnumeratorTranslator>(imported);
  ASSERT_TRUE(proxy);
  EXPECT_NE(dynamic_cast<ObjectEnumeratorTranslatorProxy*>(proxy.get()), nullptr);
  auto receiver = ResultRef<testing::ReceiverForTest>::Adopt(new testing::ReceiverForTest);
  // While this call is out, the serving side calls back into the client's receiver. When it
  // returns, the three objects and the end have been delivered, so no waiting is needed before the
  // checks.
  proxy->SendValues(receiver.get());
  EXPECT_TRUE(translator->remote) << "the serving side calls the client's receiver by its proxy";
  ASSERT_EQ(receiver->objects.size(), 3u);
  EXPECT_EQ(receiver->eofs, 1);
  for (const ResultRef<RefObject>& object : receiver->objects) {
    EXPECT_TRUE(QueryObject<Kestrum::Sequence>(object.get())) << "each object arrived usable";
  }
  // Dropped by hand, so the objects go now even if something else still holds the receiver.
  receiver->objects.clear();
}

// A translator whose pass lasts until Finish, as a producer's does: it
// sends its objects and the end, then waits (bounded) for Finish.
class LastingTranslator final : public ThreeObjectsTranslator {
 public:
  void SendValues(Kestrum::ObjectReceiver* callback) override {
    // Sent before the lock is taken, so the calls to the client run without it.
    SendThree(callback);
    std::unique_lock<std::mutex> hold(lock);
    // The predicate covers a Finish that arrives before the wait begins: the flag is already set
    // and the wait ends at once. After ten seconds wait_for returns false, so a lost Finish shows
    // as a failed expectation and not as a hang.
    finishedInTime = done.wait_for(hold, std::chrono::seconds(10), [&] { return finished; });
  }
  void Finish() override {
    std::lock_guard<std::mutex> hold(lock);
    finished = true;
    done.notify_all();
  }
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  bool finishedInTime = false;
};

// The calling thread is held inside SendValues for as long as the pass lasts, so Finish has to
// come from another thread, through the same proxy, while the first call is still open.
TEST_P(FamilyLoopback, AServedSendValuesLastsUntilFinishFromAnotherClientThread) {
  auto translator = ResultRef<LastingTranslator>::Adopt(new LastingTranslator);
  const InterfaceRef imported =
      sides->Import(MakeInterfaceRef<Kestrum::ObjectEnumeratorTranslator>(translator.get()));
  const ResultRef<Kestrum::ObjectEnumeratorTranslator> proxy =
      QueryInterface<Kestrum::ObjectEnumeratorTranslator>(imported);
  ASSERT_TRUE(proxy);
  auto receiver = ResultRef<testing::ReceiverForTest>::Adopt(new testing::ReceiverForTest);
  std::thread finisher([&] {
    // Once the pass has delivered its end, another thread ends it.
    for (int i = 0; i < 1000 && receiver->eofs == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Sent even when no end was seen: the polling gives up after 1000 turns of 5 ms, at least five
    // seconds, so that the pass can still be released.
    proxy->Finish();
  });
  proxy->SendValues(receiver.get());
  // Joined before the results are read, and before the proxy and the receiver, which the thread
  // uses by reference, go out of scope.
  finisher.join();
  EXPECT_TRUE(translator->finishedInTime) << "Finish reached the served pass while it lasted";
  EXPECT_EQ(receiver->objects.size(), 3u);
  EXPECT_EQ(receiver->eofs, 1);
  receiver->objects.clear();
}

// A producer whose derived enumerators are plain lists of this side.
class ListProducer final : public InterfaceImpl<Kestrum::EnumeratorMarshaller> {
 public:
  void Marshal(const BinaryRef&, const InterfaceRef&) override { ++marshals; }
  void Restart() override {}
  void Finish() override {}
  InterfaceRef QueryRaw(const InterfaceRef& where) override {
    // True only when the condition really arrived, so the test can tell a forwarded query from one
    // that lost its argument.
    queried = !where.Empty();
    return MakeInterfaceRef<Kestrum::Enumerator>(
        Kestrum::testing::VectorEnumerator::Make({Variant(uint32_t{7})}).get());
  }
  InterfaceRef SortRaw(const InterfaceRef&) override { return {}; }
  InterfaceRef SliceRaw(uint32_t, OptionalULong, OptionalULong) override { return {}; }
  int marshals = 0;
  bool queried = false;
};

TEST_P(FamilyLoopback, TheFactoryChoosesItsRouteByTheImportsTypeWithTheRealProxies) {
  using ULongs = Kestrum::Elements<TULong>;
  auto producer = ResultRef<ListProducer>::Adopt(new ListProducer);
  const InterfaceRef imported =
      sides->Import(MakeInterfaceRef<Kestrum::EnumeratorMarshaller>(producer.get()));
  if (GetParam() != 2) {
    // Types 0 and 1 read unsigned elements as a stream: nothing is asked
    // until the stream is, and a query is one QueryRaw at the producer.
    ResultRef<Kestrum::TypedEnumeratorBase<ULongs>> typed;
    ASSERT_EQ(ErrorCodeOf([&] { typed = Kestrum::CreateEnumeratorAdapter<ULongs>(imported); }), 0u);
    ASSERT_TRUE(typed);
    EXPECT_NE(dynamic_cast<Kestrum::StreamTypedEnumerator<ULongs>*>(typed.get()), nullptr);
    // Taken after the adapter was made, so the difference below counts the requests of the query
    // alone.
    const size_t before = sides->Count(8);
    ResultRef<Kestrum::Sequence> where = Kestrum::SequenceImpl::Create();
    where->Constant(Variant(true));
    const auto query = typed->MakeQuery(MakeInterfaceRef<Kestrum::Sequence>(where.get()));
    ASSERT_TRUE(query);
    EXPECT_TRUE(producer->queried);
    EXPECT_EQ(producer->marshals, 0) << "no Marshal for a query";
    EXPECT_EQ(sides->Count(8), before + 1) << "one request";
    EXPECT_EQ(LastMember(), 0xfdbfb0a5u) << "QueryRaw";
    EXPECT_EQ(LastInterface(), Kestrum::EnumeratorMarshaller::kInterfaceId);
  }
  // Objects across a server of mode 1 would be pumped; until the pump is
  // installed they, and everything at type 2, take the adapter.
  auto list = Kestrum::testing::VectorEnumerator::Make({Variant(), Variant()});
  const InterfaceRef enumerator = sides->Import(MakeInterfaceRef<Kestrum::Enumerator>(list.get()));
  using Objects = Kestrum::ObjectElements<Kestrum::AnyObject>;
  ResultRef<Kestrum::TypedEnumeratorBase<Objects>> objects =
      Kestrum::CreateEnumeratorAdapter<Objects>(enumerator);
  ASSERT_TRUE(objects);
  // The same factory call that gave a stream above falls back here, because the import is an
  // Enumerator and offers no marshaller to stream from.
  EXPECT_EQ(dynamic_cast<Kestrum::StreamTypedEnumerator<Objects>*>(objects.get()), nullptr)
      << "an enumerator without a marshaller is walked through its Enumerator";
}

// Runs each loopback test once per marshaller type. The names must be unique and made of letters,
// digits and underscores, so they come out as Type0, Type1 and Type2.
INSTANTIATE_TEST_SUITE_P(Types, FamilyLoopback, ::testing::Values(0u, 1u, 2u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return "Type" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace Processor::Proxies
