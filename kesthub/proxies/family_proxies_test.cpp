// The export and collection families: the stubs' refusals and reply forms
// served straight through the objects' dispatchers, and through the
// loopback at marshaller types 0, 1 and 2 the proxies' golden requests, the
// value-then-key order of Add, the readers of the interface and enumerator
// replies, the key walk and the routes the enumerator factory takes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "boundary/error_block.h"
#include "boundary/object_ids.h"
#include "bus/object_table.h"
#include "collections/collection_impl.h"
#include "core/error.h"
#include "core/startup_steps.h"
#include "enumerators/enumerator_factory.h"
#include "enumerators/enumerator_test_support.h"
#include "global/export_members.h"
#include "interfaces/interface_impl.h"
#include "interfaces/interface_variant.h"
#include "interfaces/test_records.h"
#include "kesthub/kesthub.h"
#include "proxies/collection_proxies.h"
#include "proxies/export_proxies.h"
#include "proxies/family_test_support.h"
#include "proxies/request_bytes_test_support.h"
#include "proxies/world_suite_test_support.h"
#include "proxies/service_proxies_test_support.h"
#include "remoting/loopback_fixture_test_support.h"
#include "remoting/proxy_test_support.h"
#include "remoting/remote_releases.h"
#include "remoting/remoting_test_support.h"

namespace Processor::Proxies {

// Outside the anonymous namespace: the invokers' templates are
// instantiated over them.
namespace familytest {

// An export whose name is empty.
class UnnamedExport final : public InterfaceImpl<Kestrum::Export> {
 public:
  // Name and Interfaces give the empty forms here, so the dispatcher has to encode an empty string
  // (24 reply bytes, the length word 0) and a null object (21 bytes, the null flag alone). The
  // named export from GetExportInstance covers the filled forms of the same two members.
  std::string Name() override { return {}; }
  ResultRef<Kestrum::Enumerator> Interfaces() override { return {}; }
  ResultRef<GlobalInterfaceRegistry> OwnRegistry() override { return {}; }
};

}  // namespace familytest

namespace {

using testing::Bytes;
using Kestrum::Collection;
using Kestrum::Export;
using Kestrum::ExportInterfaceInfo;
using testing::ErrorCodeOf;

// The code expected for a request or reply too short for what it announces, and for an object id
// that the descriptor's id count leaves out.
constexpr uint32_t kCorrupted = 0x120018;
// Expected where a reply's code word is neither 44011, a result, nor 44010, an error block; the
// tests use 44012 for it.
constexpr uint32_t kNotFastReply = 0x120019;
// Expected where an object argument that must be present arrives null, be it as an id of two zero
// words or with its null flag set.
constexpr uint32_t kNullReference = 0x10001;

using testing::Load32;

// A request as the stubs read it: head, descriptor {fixed, 0, ids, 0 ...},
// then the body as given; the size word is patched.
class Request {
 public:
  // Fills the 32 bytes before the body: 43010 at +0, the size at +4 (0 until Done), the interface
  // id at +16, the member id at +20, the fixed length as two bytes at +24, the id count at +27 and
  // a zero word at +28. `fixed` counts the plain argument bytes only, not the 8-byte ids: a word
  // and three bytes followed by two ids have fixed 7 and ids 2, 55 bytes in all.
  Request(uint32_t interfaceId, uint32_t member, uint16_t fixed, uint8_t ids) {
    Word(43010).Word(0).Word(0).Word(1).Word(interfaceId).Word(member);
    bytes_.push_back(static_cast<uint8_t>(fixed));
    bytes_.push_back(static_cast<uint8_t>(fixed >> 8));
    bytes_.push_back(0);
    bytes_.push_back(ids);
    Word(0);
  }
  // Appends byte by byte, lowest first, because the body isn't aligned: after a single flag byte
  // the next word starts at an odd offset such as +37.
  Request& Word(uint32_t v) {
    for (int i = 0; i < 4; i++) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Request& Byte(uint8_t b) {
    bytes_.push_back(b);
    return *this;
  }
  // A variant's 16-byte record: the kind at +0, a zero word at +4 and the value at +8 as two
  // words, low half first. As the first argument it starts at +32, so the tests find its kind at
  // +32 and its value at +40.
  Request& Record(uint32_t kind, uint64_t value) {
    Word(kind).Word(0).Word(static_cast<uint32_t>(value)).Word(static_cast<uint32_t>(value >> 32));
    return *this;
  }
  // An object id on the wire is two words, the object word without its top bit and the interface
  // id, so the interface id stands 4 bytes into it.
  Request& Id(ObjectTableId id) { return Word(id.objectWord & 0x7fffffff).Word(id.interfaceId); }
  // Works on a copy, so the builder itself keeps size 0 and could be extended further. The size
  // word is the whole length, head included; a test that shortens the bytes afterwards has to
  // patch +4 again, or the request would contradict its own length.
  Bytes Done() const {
    Bytes b = bytes_;
    const auto size = static_cast<uint32_t>(b.size());
    std::memcpy(b.data() + 4, &size, 4);
    return b;
  }

 private:
  Bytes bytes_;
};

using Reply = testing::ReplySlot;

ResultRef<Processor::InterfaceDescription> Description() {
  return MakeRecordDescription(0x1234, testing::kAccountRecord);
}

// Id 0x1234 is the value the Id tests look for. The enumerator and the description are passed as
// raw pointers and the local references end with this function, so the tests that read ParentsId
// and Info later rely on the information object holding references of its own.
ResultRef<ExportInterfaceInfo> MakeInfo(std::vector<Variant> parents, bool subinterface = false) {
  const auto enumerator = Kestrum::testing::VectorEnumerator::Make(std::move(parents));
  const auto description = Description();
  return Kestrum::CreateExportInterfaceInfo(0x1234, enumerator.get(), description.get(),
                                            subinterface);
}

// --- The stubs, served straight -------------------------------------------------------

class ExportStubs : public ::testing::Test {
 protected:
  // Runs once for the suite, before SetUp asks for the default table. The loopback suite below
  // makes the same three calls in the same process, so each start-up step has to succeed when it
  // is repeated.
  static void SetUpTestSuite() {
    ASSERT_TRUE(StartupObjectProtocol());
    ASSERT_TRUE(StartupDefaultObjectTable());
    ASSERT_TRUE(StartupInstanceConstruction());
  }
  void SetUp() override {
    table = ObjectTable::Default();
    global = GetGlobalObject();
    creator = Kestrum::CreateGlobalService<Kestrum::GlobalCreateExportInterfaceInfoImpl>(global.get());
    info = MakeInfo({Variant(uint32_t{7}), Variant(uint32_t{8})});
  }
  void TearDown() override {
    // The default table outlives the test, so a registration that isn't given back would still be
    // there for the next one. The release takes the object word without its top three bits,
    // whereas Request::Id clears only the top one.
    for (const ObjectTableId& id : registered) table->ReleaseExport({id.objectWord & 0x1fffffff, id.interfaceId}, -1);
  }
  // Registered for the requests' ids; given back at the end.
  ObjectTableId Register(const InterfaceRef& ref) {
    registered.push_back(table->Register(ref));
    return registered.back();
  }
  template <typename I>
  void Serve(I* object, const Bytes& request, Reply& reply) {
    // Emptied first, so that one slot can serve several requests and an error can't be left over
    // from the one before.
    reply.Reset();
    const ResultRef<MemberDispatcher> dispatcher =
        QueryObject<MemberDispatcher>(static_cast<RefObject*>(object));
    ASSERT_TRUE(dispatcher);
    // The member is read from the request's own +20, so the builder alone decides which stub runs.
    // A failed ASSERT leaves only this helper; the caller goes on and then meets an empty reply.
    ASSERT_TRUE(dispatcher->Dispatch(Load32(request.data() + 20), request.data(),
                                     static_cast<uint32_t>(request.size()), &reply.block));
  }

  ResultRef<ObjectTable> table;
  ResultRef<Global> global;
  ResultRef<Kestrum::GlobalCreateExportInterfaceInfo> creator;
  ResultRef<ExportInterfaceInfo> info;
  std::vector<ObjectTableId> registered;
};

// Member ids as they stand at +20 of a request, written out as numbers so that a change in the
// member tables shows up here as a failure.
constexpr uint32_t kCreateInfo = 0xcad5642f;
constexpr uint32_t kCreateInstance = 0x2aed2627;
constexpr uint32_t kCreateSub = 0x7a0cd36a;

TEST_F(ExportStubs, ShortRequestsUncountedIdsAndNullArgumentsAreRefusedBeforeAnyCall) {
  const auto parents = Kestrum::testing::VectorEnumerator::Make({Variant(uint32_t{3})});
  const ObjectTableId parentsId = Register(MakeInterfaceRef<Kestrum::Enumerator>(parents.get()));
  const auto description = Description();
  const ObjectTableId infoId =
      Register(MakeInterfaceRef<Processor::InterfaceDescription>(description.get()));
  const ObjectTableId none{0, 0};
  // The well-formed request has 55 bytes: the head of 32, the word 0x4444, three single bytes at
  // +36 to +38, then the ids at +39 and +47. The cases vary the id count and the two ids, and the
  // last call in this test sends it intact.
  const auto create = [](uint8_t ids, ObjectTableId first, ObjectTableId second) {
    return Request(Kestrum::GlobalCreateExportInterfaceInfo::kInterfaceId, kCreateInfo, 7, ids)
        .Word(0x4444)
        .Byte(0)
        .Byte(0)
        .Byte(1)
        .Id(first)
        .Id(second);
  };
  Bytes cut = create(2, parentsId, infoId).Done();
  // One byte less than the second id needs, with the size word set to 0x36 = 54 to match. The
  // request is consistent in itself, so the refusal comes from the missing byte and not from a
  // size mismatch.
  cut.pop_back();
  std::memcpy(cut.data() + 4, "\x36\0\0\0", 4);
  const uint32_t kInfo = ExportInterfaceInfo::kInterfaceId;
  Bytes kindFiveShort = Request(kInfo, kCreateInstance, 16, 1).Record(5, 0).Word(1).Done();
  // Kind 5 is a record with an object id behind it: 32 + 16 + 8 = 56 bytes. At 55, with the size
  // word patched to 0x37, the id's last byte is missing although the descriptor counts one id.
  kindFiveShort.resize(55);
  std::memcpy(kindFiveShort.data() + 4, "\x37\0\0\0", 4);

  struct Case {
    const char* what;
    RefObject* object;
    Bytes request;
    uint32_t error;
  };
  // The id count is varied apart from the bytes: ids that are present but uncounted give
  // kCorrupted, whereas counted ids of two zero words give kNullReference. A maintainer who merges
  // the two checks would lose that difference.
  const Case cases[] = {
      {"CreateExportInterfaceInfo of 54 bytes", creator.get(), cut, kCorrupted},
      {"its second id uncounted", creator.get(), create(1, parentsId, infoId).Done(), kCorrupted},
      {"no id counted", creator.get(), create(0, parentsId, infoId).Done(), kCorrupted},
      {"a null parentId", creator.get(), create(2, none, infoId).Done(), kNullReference},
      {"a null info", creator.get(), create(2, parentsId, none).Done(), kNullReference},
      {"CreateInterfaceInstance, kind 5 in 55 bytes", info.get(), kindFiveShort, kCorrupted},
      {"kind 5 with no id counted", info.get(),
       Request(kInfo, kCreateInstance, 16, 0).Record(5, 0).Word(1).Word(kInfo).Done(), kCorrupted},
      {"CreateSubinterfaceInstance, a null parent", info.get(),
       Request(kInfo, kCreateSub, 5, 1).Word(1).Byte(1).Id(none).Done(), kNullReference},
      {"its parent's id uncounted", info.get(),
       Request(kInfo, kCreateSub, 5, 0).Word(1).Byte(0).Id(parentsId).Done(), kCorrupted},
      {"of 44 bytes", info.get(), Request(kInfo, kCreateSub, 5, 0).Word(1).Byte(0).Word(0).Word(0).Done(),
       kCorrupted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply reply;
    Serve(c.object, c.request, reply);
    EXPECT_EQ(reply.ErrorCode(), c.error);
  }
  // The enumerator holds a single value, 3. Had a refused request advanced it, it would be at its
  // end here, and the good request below would have no parent id left to read.
  EXPECT_TRUE(parents->IsValid()) << "no refused request read the parent ids";

  Reply made;
  // The same builder with nothing spoiled, which proves that the refusals came from the spoiled
  // parts and not from a mistake in the common ones.
  Serve(creator.get(), create(2, parentsId, infoId).Done(), made);
  ASSERT_EQ(made.ErrorCode(), 0u);
  const Bytes bytes = made.Get();
  // A 29-byte reply is a head of 20 bytes, a null flag at +20 and an 8-byte object id at +21,
  // whose second word, the interface id, is therefore at +25.
  ASSERT_EQ(bytes.size(), 29u);
  EXPECT_EQ(Load32(bytes.data() + 25), kInfo) << "registered with its metaclass";
  KestrumObjectRef id;
  // Copied out with memcpy since +21 is no aligned address for the id structure.
  std::memcpy(&id, bytes.data() + 21, 8);
  const ResultRef<ExportInterfaceInfo> madeInfo =
      QueryInterface<ExportInterfaceInfo>(ResolveObjectId(id));
  ASSERT_TRUE(madeInfo);
  EXPECT_EQ(madeInfo->Id(), 0x4444u);
  EXPECT_TRUE(madeInfo->IsSubinterface()) << "a non-zero byte at +38";
  const ResultRef<Kestrum::Enumerator> ids = madeInfo->ParentsId();
  ASSERT_TRUE(ids->IsValid());
  EXPECT_EQ(ids->Value().ToULong(), 3u);
}

// Each reply has 20 bytes of head, then the result by its type: one byte for a bool (21), a word
// for a number (24), a length word plus one byte per character for a name (24 + 13 = 37), the null
// flag alone for a null object (21), and flag plus id for an object (29).
TEST_F(ExportStubs, ReplyFormsOfTheMembersWithoutArguments) {
  const auto unnamed = ResultRef<familytest::UnnamedExport>::Adopt(new familytest::UnnamedExport);
  const ResultRef<Export> named = Kestrum::GetExportInstance();
  auto getter = Kestrum::CreateGlobalService<Kestrum::GlobalGetExportInstanceImpl>(global.get());
  const uint32_t kExport = Export::kInterfaceId;
  const uint32_t kInfo = ExportInterfaceInfo::kInterfaceId;
  struct Case {
    const char* what;
    RefObject* object;
    uint32_t interfaceId;
    uint32_t member;
    uint32_t size;
    uint32_t registeredAs;  // the id's interface, for 29-byte replies
  };
  // registeredAs is compared only where the size is 29. The 0 of the Info row is thus a real
  // expectation, an id whose interface word is 0, while the 0 in the rows of other sizes is a
  // filler.
  const Case cases[] = {
      {"Name, empty", unnamed.get(), kExport, 0x37912108, 24, 0},
      {"Name", static_cast<Export*>(named.get()), kExport, 0x37912108, 24 + 13, 0},
      {"Interfaces", static_cast<Export*>(named.get()), kExport, 0x282d75fc, 29,
       Kestrum::EnumeratorMarshaller::kInterfaceId},
      {"Interfaces, none", unnamed.get(), kExport, 0x282d75fc, 21, 0},
      {"ParentsId", info.get(), kInfo, 0xbdb6a681, 29, Kestrum::EnumeratorMarshaller::kInterfaceId},
      {"IsSubinterface", info.get(), kInfo, 0x866f3992, 21, 0},
      {"Info", info.get(), kInfo, 0x43fb4386, 29, 0},
      {"Id", info.get(), kInfo, 0x50a49681, 24, 0},
      {"GetExportInstance", getter.get(), Kestrum::GlobalGetExportInstance::kInterfaceId,
       0xfa3c5d05, 29, kExport},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply reply;
    Serve(c.object, Request(c.interfaceId, c.member, 0, 0).Done(), reply);
    ASSERT_EQ(reply.ErrorCode(), 0u);
    const Bytes bytes = reply.Get();
    ASSERT_EQ(bytes.size(), c.size);
    if (c.size == 29) {
      EXPECT_EQ(Load32(bytes.data() + 25), c.registeredAs);
      KestrumObjectRef id;
      std::memcpy(&id, bytes.data() + 21, 8);
      // No proxy takes over the id of this reply, so the test has to dispose of the object behind
      // it; otherwise every 29-byte row would leave one behind.
      DestroyObjectId(id);
    }
  }
  Reply name;
  Serve(static_cast<Export*>(named.get()), Request(kExport, 0x37912108, 0, 0).Done(), name);
  const Bytes text = name.Get();
  EXPECT_EQ(Load32(text.data() + 20), 13u);
  EXPECT_EQ(std::string(text.begin() + 24, text.end()), "KestrumObject");
}

// A key walk's requests: the Enumerator members under the key
// enumerator's own id.
TEST_F(ExportStubs, AKeyEnumeratorProxySendsTheEnumeratorIdsUnderItsOwnInterfaceId) {
  const auto collection = Kestrum::CollectionImpl::Make();
  // Add takes the value first and the key second, so this entry has key 40 and value 4, and the
  // checks at the end would catch a proxy that swaps Key and Value.
  collection->Add(Variant(int32_t{4}), Variant(int32_t{40}));
  const ResultRef<Kestrum::KeyEnumerator> served = collection->GetEnumerator();
  const ObjectTableId id = Register(MakeInterfaceRef<Kestrum::KeyEnumerator>(served.get()));
  auto target = ResultRef<testing::RecordingTarget>::Adopt(new testing::RecordingTarget(id, 1));
  // The recorder keeps each request and the table's handler then answers it, so the calls below
  // return the real enumerator's results and not canned ones.
  target->serve = &testing::HandlerOf(table);
  auto proxy = ResultRef<KeyEnumeratorProxy>::Adopt(new KeyEnumeratorProxy(target.get()));
  struct Step {
    const char* what;
    std::function<void()> call;
    uint32_t member;
  };
  Variant key;
  Variant value;
  bool valid = false;
  // The order matters: with one entry, Next walks past the end, so Key and Value have to be read
  // before it, and Reset has to follow it to make the enumerator valid again.
  const Step steps[] = {
      {"IsValid", [&] { valid = proxy->IsValid(); }, 0x40fb2fea},
      {"Key", [&] { key = proxy->Key(); }, 0x26663772},
      {"Value", [&] { value = proxy->Value(); }, 0x86023779},
      {"Next", [&] { proxy->Next(); }, 0x6513d6a7},
      {"Reset", [&] { proxy->Reset(); }, 0x3721c947},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.call();
    const Bytes& sent = target->requests.back().bytes;
    ASSERT_EQ(sent.size(), 32u);
    // The member ids are those of the plain enumerator, but the interface id must be the key
    // enumerator's own. 32 bytes is the bare head, as none of the five calls has an argument.
    EXPECT_EQ(Load32(sent.data() + 16), Kestrum::KeyEnumerator::kInterfaceId);
    EXPECT_EQ(Load32(sent.data() + 20), step.member);
  }
  EXPECT_TRUE(valid);
  EXPECT_EQ(key.ToLong(), 40);
  EXPECT_EQ(value.ToLong(), 4);
  EXPECT_TRUE(served->IsValid()) << "Reset came back to the first entry";
}

// The six export members without arguments: 32-byte requests under the
// proxy's own interface id.
TEST_F(ExportStubs, TheExportProxiesMembersWithoutArgumentsSend32Bytes) {
  const ResultRef<Export> named = Kestrum::GetExportInstance();
  struct Case {
    const char* what;
    std::function<void()> call;
    uint32_t member;
  };
  // One recording target at a time: the recorder is the latest made.
  const auto check = [&](const InterfaceRef& served, uint32_t interfaceId, auto makeProxy,
                         auto cases) {
    auto target = ResultRef<testing::RecordingTarget>::Adopt(
        new testing::RecordingTarget(Register(served), 1));
    target->serve = &testing::HandlerOf(table);
    auto proxy = makeProxy(target.get());
    for (const Case& c : cases(proxy.get())) {
      SCOPED_TRACE(c.what);
      c.call();
      ASSERT_FALSE(target->requests.empty());
      const Bytes& sent = target->requests.back().bytes;
      ASSERT_EQ(sent.size(), 32u);
      EXPECT_EQ(Load32(sent.data() + 16), interfaceId);
      EXPECT_EQ(Load32(sent.data() + 20), c.member);
    }
  };
  std::string name;
  uint32_t id = 0;
  // Starts as true, the opposite of what the object answers, so that the final check fails if the
  // call never stored a result.
  bool sub = true;
  check(
      MakeInterfaceRef<Export>(named.get()), Export::kInterfaceId,
      [](Remoting::RemoteTarget* t) { return ResultRef<ExportProxy>::Adopt(new ExportProxy(t)); },
      [&](ExportProxy* proxy) {
        // An error from Interfaces, and from ParentsId further down, is swallowed: their replies
        // go on to the enumerator factory, which may have no route for them here, and by then the
        // request under test has been recorded.
        return std::vector<Case>{
            {"Name", [&name, proxy] { name = proxy->Name(); }, 0x37912108},
            {"Interfaces", [proxy] { (void)ErrorCodeOf([&] { proxy->Interfaces(); }); },
             0x282d75fc},
        };
      });
  check(
      MakeInterfaceRef<ExportInterfaceInfo>(info.get()), ExportInterfaceInfo::kInterfaceId,
      [](Remoting::RemoteTarget* t) {
        return ResultRef<ExportInterfaceInfoProxy>::Adopt(new ExportInterfaceInfoProxy(t));
      },
      [&](ExportInterfaceInfoProxy* proxy) {
        return std::vector<Case>{
            {"ParentsId", [proxy] { (void)ErrorCodeOf([&] { proxy->ParentsId(); }); }, 0xbdb6a681},
            {"IsSubinterface", [&sub, proxy] { sub = proxy->IsSubinterface(); }, 0x866f3992},
            {"Info", [proxy] { EXPECT_TRUE(proxy->Info()); }, 0x43fb4386},
            {"Id", [&id, proxy] { id = proxy->Id(); }, 0x50a49681},
        };
      });
  EXPECT_EQ(name, "KestrumObject");
  EXPECT_EQ(id, 0x1234u);
  EXPECT_FALSE(sub);
}

// --- Every row of the family's tables ---------------------------------------------------

class CollectionExportTables : public testing::WorldSuite<testing::FamilyWorld> {};

// The goldens are served in order against one shared world, so they change its state: the Add of
// golden 16 really stores "abc" under key 9, and the last line reads it back after all the other
// rows have run. A new row in a table needs a golden of its own, or the two counts part.
TEST_F(CollectionExportTables, EveryRowServesItsGoldenRequest) {
  const std::vector<testing::GoldenRequest> goldens = world->Goldens();
  size_t rows = 0;
  for (const testing::ServedTable& table : world->tables) rows += table.count;
  EXPECT_EQ(goldens.size(), rows) << "one request per row";
  for (const testing::GoldenRequest& golden : goldens) {
    const testing::ServedTable& table = world->tables[golden.table];
    SCOPED_TRACE(std::string(table.name) + " row " + std::to_string(golden.row));
    ASSERT_LT(golden.row, table.count);
    EXPECT_EQ(Load32(golden.bytes.data() + 20), table.rows[golden.row].memberId);
    Reply reply;
    ASSERT_TRUE(world->Dispatch(golden.table, golden.row, golden.bytes.data(),
                                static_cast<uint32_t>(golden.bytes.size()), &reply.block));
    EXPECT_EQ(reply.ErrorCode(), 0u);
    const Bytes bytes = reply.Get();
    if (bytes.size() == 29) {
      KestrumObjectRef id;
      std::memcpy(&id, bytes.data() + 21, 8);
      DestroyObjectId(id);
    }
  }
  // 55 is 32 + 7 fixed bytes + two ids of 8. The 71 of the next line is 32 + the value's record of
  // 16 + the key's absent byte + 6 bytes for three UTF-16 units + the key's record of 16.
  EXPECT_EQ(goldens[9].bytes.size(), 55u) << "CreateExportInterfaceInfo";
  EXPECT_EQ(goldens[16].bytes.size(), 71u) << "Add of a text under a TLong key";
  EXPECT_EQ(world->collection->Value(Variant(int32_t{9})).ToString(), String(u"abc"));
}

TEST_F(CollectionExportTables, TruncationsAndBitFlipsOfTheGoldenRequestsAreAnsweredSafely) {
  for (const testing::GoldenRequest& golden : world->Goldens()) {
    SCOPED_TRACE(std::string(world->tables[golden.table].name) + " row " +
                 std::to_string(golden.row));
    const auto size = static_cast<uint32_t>(golden.bytes.size());
    // Every shorter length from 0 to size - 1 must give kCorrupted. The size word inside still
    // names the full length, except where the cut removes it, so a stub must go by the length it
    // is handed.
    for (uint32_t cut = 0; cut < size; ++cut) {
      // An exact copy, so that a read past the cut is a read past the block.
      std::vector<uint8_t> shorter(golden.bytes.begin(), golden.bytes.begin() + cut);
      Reply reply;
      world->Dispatch(golden.table, golden.row, shorter.data(), cut, &reply.block);
      EXPECT_EQ(reply.ErrorCode(), kCorrupted) << "cut at " << cut;
    }
    for (uint32_t bit = 0; bit < size * 8; ++bit) {
      std::vector<uint8_t> flipped = golden.bytes;
      // One bit at a time over the whole request: 55 bytes give 440 variants, and bit 35, for
      // example, is bit 3 of byte 4, in the size word.
      flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      Reply reply;
      world->Dispatch(golden.table, golden.row, flipped.data(), size, &reply.block);
      // A flipped request may still be valid and run with another value, or may get no reply at
      // all, so no particular result is expected. What must hold is the form: a block is a result
      // or an error block of at least 12 bytes. The calls can change the shared collection, hence
      // no check of its contents.
      if (reply.block != nullptr) {
        EXPECT_TRUE(reply.block->code == 44011 || reply.block->code == 44010) << "bit " << bit;
        EXPECT_GE(reply.block->size, 12u);
        const Bytes bytes = reply.Get();
        if (reply.block->code == 44011 && bytes.size() == 29) {
          KestrumObjectRef id;
          // Only a result block of 29 bytes is read as carrying an id; an error block could have
          // that size too, and its bytes at +21 would be no object id.
          std::memcpy(&id, bytes.data() + 21, 8);
          DestroyObjectId(id);
        }
      }
    }
  }
}

// --- Through the loopback, by marshaller type -----------------------------------------

class CollectionExportLoopback : public ::testing::TestWithParam<uint32_t> {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(StartupObjectProtocol());
    ASSERT_TRUE(StartupDefaultObjectTable());
    ASSERT_TRUE(StartupInstanceConstruction());
    ASSERT_TRUE(StartupProxyMakers());
    // The proxy of this service comes from the test support and is registered separately from the
    // makers of StartupProxyMakers. The export test needs it to turn its imported getter into a
    // callable proxy.
    Remoting::RegisterProxyMaker(Kestrum::GlobalGetExportInstance::kInterfaceId,
                                 &MakeProxy<serviceproxies::GetExportInstanceProxy,
                                            Kestrum::GlobalGetExportInstance>);
  }
  void SetUp() override {
    sides = std::make_unique<testing::LoopbackSides>(GetParam());
    collection = Kestrum::CollectionImpl::Make();
  }
  void TearDown() override {
    // The hook goes first, so that no canned reply set by a test can answer a call made while the
    // import is released.
    sides->SetHook(nullptr);
    // The import goes before the sides: its last release calls their table.
    imported.Reset();
    // Releases still waiting are sent now, while both sides exist; after the reset below there
    // would be nobody to receive them.
    Remoting::FlushRemoteReleases();
    sides.reset();
  }
  // The import is kept in the fixture because TearDown has to end it at a fixed point. The cast
  // proves that the caller gets a proxy and not the collection itself, without which the later
  // checks would pass with nothing sent.
  ResultRef<Collection> Remote() {
    imported = sides->Import(MakeInterfaceRef<Collection>(collection.get()));
    ResultRef<Collection> proxy = QueryInterface<Collection>(imported);
    EXPECT_NE(dynamic_cast<CollectionProxy*>(proxy.get()), nullptr);
    return proxy;
  }
  Bytes Sent() { return sides->Last(8).bytes; }
  // At type 0 a proxy's first call hands back a direct dispatcher and the
  // later ones send no packet: their requests are seen at types 1 and 2.
  bool Recorded() const { return GetParam() != 0; }
  // Replaces the next replies of entry 8 with `bytes` (empty: no reply).
  void Answer(Bytes bytes) {
    // The bytes are captured by value since the hook outlives this call. Returning true means the
    // call is answered and never reaches the serving side; false lets the entries other than 8
    // pass as usual.
    sides->SetHook([bytes](int entry, const KestrumTaggedBlock*, KestrumTaggedBlock** reply) {
      if (entry != 8) return false;
      // With empty `bytes` the reply pointer is left as it was and the call still counts as
      // answered, which is how a test plays a member that returns without a reply.
      if (!bytes.empty() && reply != nullptr) {
        *reply = static_cast<KestrumTaggedBlock*>(KestrumAlloc(static_cast<uint32_t>(bytes.size())));
        std::memcpy(*reply, bytes.data(), bytes.size());
      }
      return true;
    });
  }

  // The enumerator a call gives through the factory, or null where its
  // route is the adapter over the remote "Kestrum.Enumerator" and no proxy
  // of that interface is registered yet (0x470001).
  ResultRef<Kestrum::Enumerator> Through(
      const std::function<ResultRef<Kestrum::Enumerator>()>& call) {
    // Stays null if the call throws, since the assignment is never reached. Callers take null as
    // the sign to skip their walk; an error other than 0x470001, or a null result without an
    // error, fails the test here.
    ResultRef<Kestrum::Enumerator> got;
    const uint32_t error = ErrorCodeOf([&] { got = call(); });
    if (error != 0) {
      EXPECT_EQ(error, 0x470001u);
      EXPECT_EQ(Remoting::FindProxyMaker(Kestrum::Enumerator::kInterfaceId), nullptr)
          << "with the enumerator's proxy the adapter route is walked";
    } else {
      EXPECT_TRUE(got);
    }
    return got;
  }
  // The factory chose the stream-fed route: chosen, not walked here (its
  // stream needs the marshalled-stream readers).
  template <typename E>
  static bool Streamed(Kestrum::Enumerator* e) {
    // True only for the stream enumerator of this very element type, so the caller has to name the
    // element type that the factory was asked for.
    return dynamic_cast<Kestrum::StreamTypedEnumerator<E>*>(e) != nullptr;
  }

  std::unique_ptr<testing::LoopbackSides> sides;
  ResultRef<Kestrum::CollectionImpl> collection;
  InterfaceRef imported;
};

TEST_P(CollectionExportLoopback, AddSendsTheValueFirstAndTheKeyAfterItsAbsentByte) {
  const ResultRef<Collection> proxy = Remote();
  ASSERT_TRUE(proxy);
  proxy->Add(Variant(int32_t{5}), Variant());
  // Read without asking Recorded(): this is the proxy's first call, which sends a packet at type 0
  // as well. The later requests of this test are looked at only for types 1 and 2.
  Bytes b = Sent();
  // 32 bytes of head, the value's record of 16 and the byte at +48 that says whether the key is
  // absent. An absent key has no record, so the request ends there.
  ASSERT_EQ(b.size(), 49u);
  EXPECT_EQ(b[24], 17) << "fixed data 17";
  EXPECT_EQ(b[27], 0) << "no ids";
  EXPECT_EQ(Load32(b.data() + 16), Collection::kInterfaceId);
  EXPECT_EQ(Load32(b.data() + 32), 0u) << "a TLong record";
  EXPECT_EQ(Load32(b.data() + 40), 5u);
  EXPECT_EQ(b[48], 1) << "no key";
  EXPECT_EQ(proxy->Value(Variant()).ToLong(), 5) << "stored as the value, under no key";
  EXPECT_EQ(proxy->Count(), 1u);

  proxy->Add(Variant(u"abc"), Variant(int32_t{9}));
  if (Recorded()) {
    b = Sent();
    // A text's units don't stand in its record but follow the fixed part: record at +32, absent
    // byte at +48, "abc" at +49 to +54. The key's record therefore starts at +55 and its value is
    // 8 further on, at +63.
    ASSERT_EQ(b.size(), 71u);
    EXPECT_EQ(b[48], 0);
    EXPECT_EQ(std::memcmp(b.data() + 49, u"abc", 6), 0) << "the value's units first";
    EXPECT_EQ(Load32(b.data() + 55), 0u) << "then the key's record";
    EXPECT_EQ(Load32(b.data() + 63), 9u);
  }
  EXPECT_EQ(proxy->Value(Variant(int32_t{9})).ToString(), String(u"abc"));

  proxy->Add(Variant(int32_t{7}), Variant(std::string("k")));
  EXPECT_EQ(proxy->Value(Variant(std::string("k"))).ToLong(), 7);

  const auto other = Kestrum::CollectionImpl::Make();
  // Both arguments are objects, so two ids follow the fixed part, and both come before the key's
  // record: 49 + 8 + 8 + 16 = 81 bytes. The collection serves as a key of its own entry here.
  proxy->Add(MakeInterfaceVariant(MakeInterfaceRef<Collection>(other.get())),
             MakeInterfaceVariant(MakeInterfaceRef<Collection>(collection.get())));
  if (Recorded()) {
    b = Sent();
    ASSERT_EQ(b.size(), 81u);
    EXPECT_EQ(b[27], 2) << "id count 2";
    EXPECT_EQ(Load32(b.data() + 53), Collection::kInterfaceId) << "the value's id at +49";
    EXPECT_EQ(Load32(b.data() + 61), Collection::kInterfaceId) << "the key's at +57";
    EXPECT_EQ(Load32(b.data() + 65), 5u) << "the key's record at +65";
  }
  EXPECT_EQ(collection->Count(), 4u);
  // That last entry's key leads back to the collection. Clearing drops the entry, and the objects
  // it refers to, while the two sides still stand.
  collection->Clear();
}

TEST_P(CollectionExportLoopback, MembersWithoutAResultAndTheReadersOfInterfaceReplies) {
  const ResultRef<Collection> proxy = Remote();
  ASSERT_TRUE(proxy);
  // Added on the collection itself, not through the proxy. At type 0 a first proxy call that gets
  // through would hand back the direct dispatcher, and the calls below would then pass the hook
  // by.
  collection->Add(Variant(int32_t{1}), Variant());
  Answer({});
  EXPECT_EQ(ErrorCodeOf([&] { proxy->Clear(); }), 0u) << "no reply is success";
  EXPECT_EQ(collection->Count(), 1u) << "the hook answered: nothing ran";
  Answer(testing::ErrorReplyBytes(44010, 0x4321));
  EXPECT_EQ(ErrorCodeOf([&] { proxy->Clear(); }), 0x4321u) << "the carried error";

  // Six words make 24 bytes and the cut to 21 leaves the lowest byte of the last word, so +20
  // holds the null flag 1. A null result needs no id, which is why 21 bytes are enough.
  Bytes nullFlag = testing::LittleEndian({44011, 21, 0, 0, 0, 1});
  nullFlag.resize(21);
  Answer(nullFlag);
  EXPECT_FALSE(proxy->GetEnumerator()) << "null flag 1 is a null key enumerator";
  EXPECT_FALSE(proxy->GetPairsEnumerator());

  Bytes shortNull = nullFlag;
  shortNull.resize(20);
  // 0x14 is 20, the shortened length: the head is whole and only the null flag is missing.
  std::memcpy(shortNull.data() + 4, "\x14\0\0\0", 4);
  // Flag 0 promises an id at +21 to +28, so 29 bytes are needed and these 28 stop one short.
  Bytes flagZero = testing::LittleEndian({44011, 28, 0, 0, 0, 0, 0});
  flagZero.resize(28);
  struct Case {
    const char* what;
    Bytes reply;
    uint32_t error;
  };
  const Case cases[] = {
      {"another code", testing::LittleEndian({44012, 12, 0}), kNotFastReply},
      {"an error block", testing::ErrorReplyBytes(44010, 0x4711), 0x4711},
      {"under 21 bytes", shortNull, kCorrupted},
      {"under 29 with null flag 0", flagZero, kCorrupted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answer(c.reply);
    // The three members read their replies in different ways, the last one by way of the
    // enumerator factory, yet a bad reply must give the same error from each.
    EXPECT_EQ(ErrorCodeOf([&] { proxy->GetEnumerator(); }), c.error);
    EXPECT_EQ(ErrorCodeOf([&] { proxy->Enumerator(); }), c.error);
    EXPECT_EQ(ErrorCodeOf([&] { proxy->GetPairsEnumerator(); }), c.error);
  }
  Bytes count = testing::LittleEndian({44011, 23, 0, 0, 0, 0});
  // The number is a word at +20 to +23, so 23 bytes cut off its last byte; the size word says 23
  // as well.
  count.resize(23);
  Answer(count);
  EXPECT_EQ(ErrorCodeOf([&] { proxy->Count(); }), kCorrupted) << "Count needs 24 bytes";
  sides->SetHook(nullptr);
  // Count is 1 because neither Clear above reached the collection, and the bad replies must not
  // have left the proxy unusable.
  EXPECT_EQ(proxy->Count(), 1u) << "the connection serves on";
}

TEST_P(CollectionExportLoopback, AKeyWalkGoesThroughTheKeyEnumeratorProxyUnderItsOwnId) {
  const ResultRef<Collection> proxy = Remote();
  ASSERT_TRUE(proxy);
  // Keys 0, 1 and 2 stand for the values 10, 11 and 12. The two ranges don't overlap, so a mix-up
  // of key and value can't go unnoticed.
  for (int i = 0; i < 3; i++) collection->Add(Variant(int32_t{10 + i}), Variant(int32_t{i}));
  const ResultRef<Kestrum::KeyEnumerator> keys = proxy->GetEnumerator();
  ASSERT_TRUE(keys);
  EXPECT_NE(dynamic_cast<KeyEnumeratorProxy*>(keys.get()), nullptr);
  std::vector<int32_t> seen;
  for (; keys->IsValid(); keys->Next()) {
    seen.push_back(keys->Key().ToLong());
    EXPECT_EQ(keys->Value().ToLong(), 10 + seen.back());
  }
  EXPECT_EQ(seen, (std::vector<int32_t>{0, 1, 2}));
  keys->Reset();
  EXPECT_TRUE(keys->IsValid());
  // The Enumerator face of the proxy is the proxy.
  const ResultRef<Kestrum::Enumerator> plain =
      QueryInterface<Kestrum::Enumerator>(MakeInterfaceRef<Kestrum::KeyEnumerator>(keys.get()));
  EXPECT_TRUE(plain);
  const ResultRef<Kestrum::KeyEnumerator> property = proxy->Enumerator();
  ASSERT_TRUE(property);
  EXPECT_EQ(property->Key().ToLong(), 0);
  // Contains looks for a value, not a key: 11 is a value only. In the same way RemoveByKey(0)
  // takes out the entry 0/10 and Remove(12) the entry 2/12, which leaves one.
  EXPECT_TRUE(proxy->Contains(Variant(int32_t{11})));
  EXPECT_FALSE(proxy->Contains(Variant(int32_t{99})));
  proxy->RemoveByKey(Variant(int32_t{0}));
  proxy->Remove(Variant(int32_t{12}));
  EXPECT_EQ(collection->Count(), 1u);
  // The proxy carries the read-only face too.
  const ResultRef<Kestrum::CollectionReadonly> readable =
      QueryInterface<Kestrum::CollectionReadonly>(MakeInterfaceRef<Collection>(proxy.get()));
  ASSERT_TRUE(readable);
  EXPECT_EQ(readable->Count(), 1u);
}

TEST_P(CollectionExportLoopback, CreateCollectionGivesACollectionProxy) {
  const ResultRef<Global> global = GetGlobalObject();
  const ResultRef<Kestrum::CollectionAccessor> local = QueryObject<Kestrum::CollectionAccessor>(global.get());
  ASSERT_TRUE(local);
  const InterfaceRef remote = sides->Import(MakeInterfaceRef<Kestrum::CollectionAccessor>(local.get()));
  const ResultRef<Kestrum::CollectionAccessor> accessor =
      QueryInterface<Kestrum::CollectionAccessor>(remote);
  ASSERT_TRUE(accessor);
  EXPECT_NE(dynamic_cast<CollectionAccessorProxy*>(accessor.get()), nullptr);
  const ResultRef<Collection> made = accessor->CreateCollection();
  ASSERT_TRUE(made);
  EXPECT_NE(dynamic_cast<CollectionProxy*>(made.get()), nullptr);
  made->Add(Variant(int32_t{3}), Variant(std::string("x")));
  EXPECT_EQ(made->Count(), 1u);
  EXPECT_EQ(made->Value(Variant(std::string("x"))).ToLong(), 3);

  // CreateCollection's reply is read as an interface reply (seen where
  // the calls cross the hook: at type 0 the handle bypasses it).
  if (!Recorded()) return;
  Bytes flagZero = testing::LittleEndian({44011, 28, 0, 0, 0, 0, 0});
  flagZero.resize(28);
  const std::pair<Bytes, uint32_t> replies[] = {
      {testing::LittleEndian({44012, 12, 0}), kNotFastReply},
      {testing::ErrorReplyBytes(44010, 0x4711), 0x4711},
      {flagZero, kCorrupted},
  };
  for (const auto& [reply, error] : replies) {
    sides->SetHook([reply](int entry, const KestrumTaggedBlock*, KestrumTaggedBlock** out) {
      if (entry != 8) return false;
      *out = static_cast<KestrumTaggedBlock*>(KestrumAlloc(static_cast<uint32_t>(reply.size())));
      std::memcpy(*out, reply.data(), reply.size());
      return true;
    });
    EXPECT_EQ(ErrorCodeOf([&] { accessor->CreateCollection(); }), error);
  }
  sides->SetHook(nullptr);
}

// The pairs: a stream from another module (chosen, not walked: its stream
// needs the marshalled-stream readers); objects from another process
// through the pump's maker where one is installed, else the typed
// enumerator over the remote "Kestrum.Enumerator", walked in insertion
// order with each pair read through its proxy.
TEST_P(CollectionExportLoopback, ThePairsTakeTheFactorysRouteOfTheirMarshallerType) {
  const ResultRef<Collection> proxy = Remote();
  ASSERT_TRUE(proxy);
  collection->Add(Variant(int32_t{1}), Variant(std::string("a")));
  collection->Add(Variant(int32_t{2}), Variant(std::string("b")));
  const ResultRef<Kestrum::Enumerator> pairs = Through([&] { return proxy->GetPairsEnumerator(); });
  // Null means that Through met the missing maker and accepted it; there is nothing to walk then.
  if (!pairs) return;
  if (GetParam() != 0) {
    EXPECT_FALSE(Streamed<Kestrum::PairElements>(pairs.get())) << "objects never stream across processes";
  }
  if (Streamed<Kestrum::PairElements>(pairs.get())) return;
  // The typed base is needed for Current, which gives a Pair; the plain enumerator's Value would
  // give a variant.
  auto* typed = dynamic_cast<Kestrum::TypedEnumeratorBase<Kestrum::PairElements>*>(pairs.get());
  ASSERT_NE(typed, nullptr);
  std::vector<std::string> keys;
  for (; typed->IsValid(); typed->Next()) {
    const ResultRef<Kestrum::Pair> pair = typed->Current();
    ASSERT_TRUE(pair);
    EXPECT_NE(dynamic_cast<PairProxy*>(pair.get()), nullptr);
    keys.push_back(pair->Key().ToIdentifier());
    // The key has already been pushed, so the size is the number of the pair: 1 for "a" and 2 for
    // "b", the same as the values that were added.
    EXPECT_EQ(pair->Value().ToLong(), static_cast<int32_t>(keys.size()));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
}

TEST_P(CollectionExportLoopback, ExportAndItsInformationAcrossTheBoundary) {
  const ResultRef<Global> global = GetGlobalObject();
  auto getter = Kestrum::CreateGlobalService<Kestrum::GlobalGetExportInstanceImpl>(global.get());
  const InterfaceRef remoteGetter =
      sides->Import(MakeInterfaceRef<Kestrum::GlobalGetExportInstance>(getter.get()));
  const ResultRef<Kestrum::GlobalGetExportInstance> service =
      QueryInterface<Kestrum::GlobalGetExportInstance>(remoteGetter);
  ASSERT_TRUE(service);
  const ResultRef<Export> exported = service->GetExportInstance();
  // The getter's first call, so its packet is there at all three types; later calls in this test
  // ask Recorded() first.
  EXPECT_EQ(Sent().size(), 32u);
  ASSERT_TRUE(exported);
  EXPECT_NE(dynamic_cast<ExportProxy*>(exported.get()), nullptr);
  EXPECT_EQ(exported->Name(), "KestrumObject");
  const ResultRef<Kestrum::Enumerator> interfaces = Through([&] { return exported->Interfaces(); });
  // An export that offers nothing still gives an enumerator, one that is at its end from the
  // start, and not null.
  if (interfaces && !Streamed<Kestrum::ExportInfoElements>(interfaces.get())) {
    EXPECT_FALSE(interfaces->IsValid()) << "the export offers nothing";
  }

  // 0x80000001 has its top bit set, so it would come back negative or fail if the ids were carried
  // as signed numbers anywhere on the way.
  const auto info = MakeInfo({Variant(uint32_t{0x80000001}), Variant(uint32_t{2})}, true);
  const InterfaceRef remoteInfo = sides->Import(MakeInterfaceRef<ExportInterfaceInfo>(info.get()));
  const ResultRef<ExportInterfaceInfo> proxy = QueryInterface<ExportInterfaceInfo>(remoteInfo);
  ASSERT_TRUE(proxy);
  EXPECT_NE(dynamic_cast<ExportInterfaceInfoProxy*>(proxy.get()), nullptr);
  EXPECT_EQ(proxy->Id(), 0x1234u);
  EXPECT_TRUE(proxy->IsSubinterface());
  EXPECT_TRUE(proxy->Info());
  const ResultRef<Kestrum::Enumerator> parents = Through([&] { return proxy->ParentsId(); });
  // At type 2 the ids must not come as a stream. At types 0 and 1 either route is accepted, and
  // the values are compared only if they can be walked.
  if (parents && GetParam() == 2) {
    EXPECT_FALSE(Streamed<Kestrum::Elements<TULong>>(parents.get()));
  }
  if (parents && !Streamed<Kestrum::Elements<TULong>>(parents.get())) {
    std::vector<uint32_t> ids;
    for (; parents->IsValid(); parents->Next()) ids.push_back(parents->Value().ToULong());
    EXPECT_EQ(ids, (std::vector<uint32_t>{0x80000001u, 2u}));
  }

  // The three argument forms of CreateInterfaceInstance; what the far
  // side makes of them is the instance constructor's business.
  struct Case {
    const char* what;
    Variant argument;
    uint32_t size;
    uint32_t kind;
    uint8_t ids;
  };
  const auto object = Kestrum::CollectionImpl::Make();
  // The record alone makes 32 + 16 = 48 bytes. A text adds its units, 3 x 2 = 6, and an object
  // adds its id of 8 and is counted at +27, giving 54 and 56.
  const Case cases[] = {
      {"TEmpty", Variant(), 48, 8, 0},
      {"abc", Variant(u"abc"), 54, 3, 0},
      {"an object", MakeInterfaceVariant(MakeInterfaceRef<Collection>(object.get())), 56, 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)ErrorCodeOf([&] { proxy->CreateInterfaceInstance(c.argument); });
    // Only the request is checked, so the call's outcome is dropped. Type 0 has none to look at,
    // as the Id call above already switched this proxy to the direct dispatcher.
    if (!Recorded()) continue;
    const Bytes b = Sent();
    ASSERT_EQ(b.size(), c.size);
    EXPECT_EQ(Load32(b.data() + 20), kCreateInstance);
    EXPECT_EQ(Load32(b.data() + 32), c.kind);
    EXPECT_EQ(b[27], c.ids);
    if (c.kind == 3) {
      EXPECT_EQ(Load32(b.data() + 40), 3u) << "the length in the record";
      EXPECT_EQ(std::memcmp(b.data() + 48, u"abc", 6), 0);
    }
  }
  // The proxy doesn't refuse the null itself: the request goes out, as the bytes below show, and
  // the refusal comes back from the serving side.
  EXPECT_EQ(ErrorCodeOf([&] { proxy->CreateSubinterfaceInstance(5, nullptr); }), kNullReference);
  if (!Recorded()) return;
  const Bytes sub = Sent();
  // 32 + the parent id's word + the null flag + an 8-byte id = 45. The null parent keeps its place
  // in the layout as two zero words, so the length doesn't depend on the argument.
  ASSERT_EQ(sub.size(), 45u);
  EXPECT_EQ(Load32(sub.data() + 32), 5u);
  EXPECT_EQ(sub[36], 1) << "null flag";
  EXPECT_EQ(Load32(sub.data() + 37), 0u);
  EXPECT_EQ(Load32(sub.data() + 41), 0u);
}

// An enumerator value that Add receives is read to its end on the serving
// side, one round trip per element: one entry per element. The serving
// side sees the client's enumerator through its "Kestrum.Enumerator"
// proxy, so the walk needs that proxy's maker.
TEST_P(CollectionExportLoopback, AddOfAClientSideEnumeratorAddsEachOfItsValues) {
  if (Remoting::FindProxyMaker(Kestrum::Enumerator::kInterfaceId) == nullptr) {
    GTEST_SKIP() << "no proxy of \"Kestrum.Enumerator\" is registered";
  }
  const ResultRef<Collection> proxy = Remote();
  ASSERT_TRUE(proxy);
  const auto values = Kestrum::testing::VectorEnumerator::Make(
      {Variant(int32_t{1}), Variant(int32_t{2}), Variant(int32_t{3})});
  // No key is given, so all three values are stored without one, and Value(Variant()) finds the
  // first of them, 1.
  proxy->Add(MakeInterfaceVariant(MakeInterfaceRef<Kestrum::Enumerator>(values.get())), Variant());
  ASSERT_EQ(collection->Count(), 3u);
  EXPECT_EQ(collection->Value(Variant()).ToLong(), 1);
  EXPECT_TRUE(collection->Contains(Variant(int32_t{3})));
}

// The parameter is the marshaller type handed to LoopbackSides. The name function has to give a
// different name for each value, in letters, digits or underscores, as googletest requires.
INSTANTIATE_TEST_SUITE_P(Types, CollectionExportLoopback, ::testing::Values(0u, 1u, 2u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return "Type" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace Processor::Proxies
