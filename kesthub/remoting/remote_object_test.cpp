// The object protocol between two processes: this test program as the
// client of the host program remote_test_host, over local RPC and over TCP
// on loopback. Each client joins its connection to the object bus as the
// connection providers do, and reaches the host's objects through the
// handles of its peer handler.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bus/connection_providers.h"
#include "boundary/block_readers.h"
#include "boundary/error_block.h"
#include "boundary/tagged_block.h"
#include "bus/object_table.h"
#include "boundary/tagged_block_writer.h"
#include "core/current_thread.h"
#include "core/startup_steps.h"
#include "kesthub/kesthub.h"
#include "interfaces/member_info_interfaces.h"
#include "remoting/proxy_test_support.h"
#include "remoting/remote_class_info.h"
#include "remoting/remote_member_proxy.h"
#include "remoting/remote_test_host_support.h"
#include "remoting/remote_test_objects.h"
#include "remoting/serve_connection.h"
#include "siblings/callwire/callwire_test_support.h"
#include "siblings/memhost/memhost.h"

extern char** environ;

namespace Processor {
namespace {

using namespace std::chrono_literals;
using testing::kCounterId;

constexpr uint32_t kTerminated = 0x120016;

Callwire::testing::ScopedRuntimeFolder& Folder() {
  static Callwire::testing::ScopedRuntimeFolder folder;
  return folder;
}

struct FreeBlock {
  void operator()(KestrumTaggedBlock* block) const { KestrumFree(block); }
};
using Reply = std::unique_ptr<KestrumTaggedBlock, FreeBlock>;

uint32_t ErrorOf(const Reply& reply) {
  try {
    ThrowIfErrorReply(reply.get());
  } catch (const Common::Error& error) {
    return error.Code();
  }
  return 0;
}

// The first result element's u32, or -1.
int64_t ResultOf(const Reply& reply) {
  if (!reply) return -1;
  TaggedBlockReader reader(reply.get(), reply->size);
  TaggedElementView element;
  while (reader.Next(element)) {
    if ((element.tag & 0xffff0000u) == 0x6060000u && element.PayloadSize() >= 4) return element.PayloadU32();
  }
  return -1;
}

using Client = testing::HostClient;

const KestrumHandlerTable* TableOf(KestrumObjectRef ref) {
  KestrumTaggedBlock* error = nullptr;
  const KestrumHandlerTable* table = KestrumResolveObject(ref.id & KESTRUM_OBJECT_ID_KEY_MASK, nullptr, &error);
  KestrumFree(error);
  return table;
}


// An entry of a peer handler's table, which its disconnect rewrites while
// callers may read it: one word, loaded whole.
template <typename Handler>
Handler Entry(const Handler& entry) {
  return __atomic_load_n(&entry, __ATOMIC_ACQUIRE);
}

// Invoke by member name with long arguments: a method call, or a
// property's read (no value) or write (one value).
Reply Invoke(KestrumObjectRef ref, const char* member, std::vector<int32_t> values = {}) {
  TaggedBlockWriter request(43009);
  request.AddObjectRef(ref.id & KESTRUM_OBJECT_ID_KEY_MASK, ref.high);
  request.AddNarrowText(0x2020007, member);
  for (int32_t value : values) request.AddLong(0x3060000, value);
  KestrumTaggedBlock* reply = nullptr;
  const KestrumHandlerTable* table = TableOf(ref);
  if (table == nullptr) return nullptr;
  Entry(table->invoke)(reinterpret_cast<const KestrumTaggedBlock*>(request.Data()), &reply);
  return Reply(reply);
}

// The host's count of exported objects, read through a counter.
int64_t HostExports(KestrumObjectRef counter) { return ResultOf(Invoke(counter, "Exports")); }

bool Eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 200; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

class RemoteObject : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    Folder();
    ASSERT_TRUE(StartupObjectProtocol());
    ASSERT_TRUE(StartupDefaultObjectTable());
  }
  void SetUp() override {
    host_ = std::make_unique<testing::HostSession>(REMOTE_TEST_HOST, "remote-", Tcp());
    ASSERT_TRUE(host_->Ready());
  }
  bool Tcp() const { return GetParam(); }
  std::unique_ptr<Client> NewClient() {
    auto client = host_->NewClient();
    EXPECT_TRUE(client->Connected());
    return client;
  }
  std::vector<std::string> ClientArguments() const { return host_->ClientArguments(); }

  std::unique_ptr<testing::HostSession> host_;
};

TEST_P(RemoteObject, ConnectObjectGivesTheHostsObjectAndAnUnknownNameFails) {
  auto client = NewClient();
  const KestrumObjectRef counter = client->Get("Counter");
  EXPECT_NE(counter.id & KESTRUM_OBJECT_ID_KEY_MASK, 0u);
  EXPECT_EQ(counter.high, kCounterId);
  const int64_t pid = ResultOf(Invoke(counter, "Process"));
  EXPECT_GT(pid, 0);
  EXPECT_NE(pid, ::getpid());
  try {
    client->Get("Nothing");
    ADD_FAILURE() << "an unknown name gave an object";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), 0x120012u);
  }
  // The connection still serves after the refusal.
  EXPECT_EQ(ResultOf(Invoke(counter, "Process")), pid);
}

TEST_P(RemoteObject, MembersAreListedCalledReadAndWrittenByName) {
  auto client = NewClient();
  const KestrumObjectRef counter = client->Get("Counter");

  TaggedBlockWriter list(43003);
  list.AddObjectRef(counter.id & KESTRUM_OBJECT_ID_KEY_MASK, counter.high);
  KestrumTaggedBlock* raw = nullptr;
  Entry(TableOf(counter)->queryMembers)(reinterpret_cast<const KestrumTaggedBlock*>(list.Data()), &raw);
  Reply members(raw);
  ASSERT_TRUE(members);
  EXPECT_EQ(ErrorOf(members), 0u);
  std::vector<std::string> names;
  TaggedBlockReader reader(members.get(), members->size);
  TaggedElementView element;
  while (reader.Next(element)) {
    if (element.tag == 0x2020007) names.emplace_back(reinterpret_cast<const char*>(element.Payload()));
  }
  for (const char* name : {"Value", "Exports", "Add", "Process", "Wait"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }

  EXPECT_EQ(ResultOf(Invoke(counter, "Add", {5})), 5);
  EXPECT_EQ(ResultOf(Invoke(counter, "Add", {-2})), 3);
  Reply written = Invoke(counter, "Value", {42});
  EXPECT_EQ(ErrorOf(written), 0u);
  EXPECT_EQ(ResultOf(Invoke(counter, "Value")), 42);
  // A property with a second value is refused over the wire as here.
  EXPECT_EQ(ErrorOf(Invoke(counter, "Value", {1, 2})), 0x120005u);
}

TEST_P(RemoteObject, AFastInvokeReachesTheStubsOfTheHostsCollection) {
  auto client = NewClient();
  const KestrumObjectRef collection = client->Get("Collection");
  std::vector<uint8_t> request(32, 0);
  const uint32_t words[] = {43010, 32, 0, collection.id | KESTRUM_OBJECT_ID_COUNTED, collection.high,
                            0x8a8b248f /* Count */};
  std::memcpy(request.data(), words, sizeof words);
  request[28] = 0x01;  // asks for direct dispatch, which never crosses
  KestrumTaggedBlock* raw = nullptr;
  Entry(TableOf(collection)->invoke)(reinterpret_cast<const KestrumTaggedBlock*>(request.data()), &raw);
  Reply reply(raw);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->code, 44011u);
  EXPECT_EQ(reply->size, 24u) << "no direct-dispatch word";
  EXPECT_EQ(LoadU32(reinterpret_cast<uint8_t*>(reply.get()) + 20), 0u);
}

TEST_P(RemoteObject, ATypedProxyCallsTheHostsCollection) {
  auto client = NewClient();
  auto target = ResultRef<testing::HandleTarget>::Adopt(new testing::HandleTarget(client->Get("Collection")));
  auto proxy = ResultRef<testing::CollectionTestProxy>::Adopt(new testing::CollectionTestProxy(target.get()));
  EXPECT_EQ(proxy->Count(), 0u);
  EXPECT_FALSE(proxy->Contains(Variant(std::string("sixteen units ok"))));
  EXPECT_EQ(proxy->Count(), 0u);
}

TEST_P(RemoteObject, TheMemberLayerListsCallsReadsAndWritesByName) {
  auto client = NewClient();
  auto target = ResultRef<testing::HandleTarget>::Adopt(new testing::HandleTarget(client->Get("Counter")));
  ResultRef<InterfaceDescription> description =
      Remoting::CreateRemoteClassInfo({target.get(), kInterfaceLookupId, 0});
  ASSERT_TRUE(description);
  EXPECT_EQ(description->GetName(), "Test.Counter");
  std::vector<std::string> listed;
  for (InfoCursorPtr cursor = description->CreateCursor(0); cursor->IsValid(); cursor->Next()) {
    ResultRef<RemoteProxy> member = QueryObject<RemoteProxy>(cursor->CurrentItem().get());
    ASSERT_TRUE(member);
    listed.push_back(member->GetName());
  }
  EXPECT_NE(std::find(listed.begin(), listed.end(), "Add"), listed.end());

  ResultRef<MethodInvoker> add = QueryObject<MethodInvoker>(description->QueryMemberByName("Add", false).get());
  ASSERT_TRUE(add);
  add->FindArgument("By", false)->SetValue(Variant(int32_t{7}));
  Variant result;
  EXPECT_TRUE(add->Call(result));
  EXPECT_EQ(result.ToLong(), 7);
  ResultRef<RemoteProxy> value = description->QueryMemberByName("Value", false);
  ASSERT_TRUE(value);
  QueryObject<PropertySetter>(value.get())->Set(Variant(int32_t{40}));
  EXPECT_EQ(QueryObject<RemoteProxyExtension2>(value.get())->Get().ToLong(), 40);
  EXPECT_TRUE(add->Call(result));
  EXPECT_EQ(result.ToLong(), 47);
}

TEST_P(RemoteObject, ACallbackInTheChainRunsOnTheWaitingThread) {
  auto client = NewClient();
  const KestrumObjectRef counter = client->Get("Counter");
  auto mine = ResultRef<testing::CounterObject>::Adopt(new testing::CounterObject);
  const ObjectTableId own = ObjectTable::Default()->Register(MakeInterfaceRef<testing::Counter>(mine.get()));
  TaggedBlockWriter request(43009);
  request.AddObjectRef(counter.id & KESTRUM_OBJECT_ID_KEY_MASK, counter.high);
  request.AddNarrowText(0x2020007, "Visit");
  request.AddObjectId(0x3060006, own.objectWord, own.interfaceId);
  KestrumTaggedBlock* raw = nullptr;
  Entry(TableOf(counter)->invoke)(reinterpret_cast<const KestrumTaggedBlock*>(request.Data()), &raw);
  Reply reply(raw);
  EXPECT_EQ(ErrorOf(reply), 0u);
  EXPECT_EQ(ResultOf(reply), 1);
  EXPECT_EQ(mine->value.load(), 1);
  EXPECT_EQ(mine->addThread.load(), CurrentThreadId());
}

TEST_P(RemoteObject, AClosedClientsObjectsGoWhileAnotherClientsStay) {
  auto stays = NewClient();
  const KestrumObjectRef mine = stays->Get("Counter");
  const int64_t before = HostExports(mine);
  ASSERT_GT(before, 0);
  for (bool notice : {true, false}) {
    auto leaving = NewClient();
    const KestrumObjectRef theirs = leaving->Get("Counter");
    EXPECT_EQ(ResultOf(Invoke(theirs, "Add", {1})), 1);
    EXPECT_EQ(HostExports(mine), before + 1);
    if (notice) {
      std::vector<uint8_t> close(12, 0);
      StoreU32(close.data(), 43015);
      StoreU32(close.data() + 4, 12);
      KestrumTaggedBlock* raw = nullptr;
      leaving->Raw().Channel()->SendRequest(reinterpret_cast<const KestrumTaggedBlock*>(close.data()), &raw);
      Reply reply(raw);
      EXPECT_TRUE(!reply || reply->code == 43000u || ErrorOf(reply) == kTerminated);
    } else {
      leaving.reset();  // the connection's end
    }
    EXPECT_TRUE(Eventually([&] { return HostExports(mine) == before; })) << "notice " << notice;
    EXPECT_EQ(ResultOf(Invoke(mine, "Add", {2})), notice ? 2 : 4);
  }
}

TEST_P(RemoteObject, AKilledHostFailsTheWaitingCallAndEveryLaterOne) {
  auto client = NewClient();
  const KestrumObjectRef counter = client->Get("Counter");
  auto target = ResultRef<testing::HandleTarget>::Adopt(new testing::HandleTarget(client->Get("Collection")));
  auto proxy = ResultRef<testing::CollectionTestProxy>::Adopt(new testing::CollectionTestProxy(target.get()));
  EXPECT_EQ(proxy->Count(), 0u);
  auto waiting = std::async(std::launch::async, [&] { return ErrorOf(Invoke(counter, "Wait", {20000})); });
  std::this_thread::sleep_for(200ms);
  const auto killed = std::chrono::steady_clock::now();
  host_->Program().Kill();
  // Well short of the call's own 20 s, with room for a slow machine under
  // the thread checker.
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 5s);
  EXPECT_EQ(waiting.get(), kTerminated);
  EXPECT_EQ(ErrorOf(Invoke(counter, "Add", {1})), kTerminated);
  try {
    proxy->Count();
    ADD_FAILURE() << "a proxy of the dead host answered";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), kTerminated);
  }

  // The release of the dead peer's object does not wait for anybody.
  TaggedBlockWriter release(43011);
  release.AddObjectRef(counter.id & KESTRUM_OBJECT_ID_KEY_MASK, counter.high);
  KestrumTaggedBlock* raw = nullptr;
  auto released = std::async(std::launch::async, [&] {
    Entry(TableOf(counter)->releaseReference)(reinterpret_cast<const KestrumTaggedBlock*>(release.Data()), &raw);
  });
  EXPECT_EQ(released.wait_for(5s), std::future_status::ready);
  released.wait();
  KestrumFree(raw);
}

TEST_P(RemoteObject, AKilledClientLeavesNothingAtTheHost) {
  auto watcher = NewClient();
  const KestrumObjectRef mine = watcher->Get("Counter");
  const int64_t before = HostExports(mine);
  testing::HostProgram other(REMOTE_TEST_HOST, ClientArguments());
  ASSERT_TRUE(other.Ready());
  EXPECT_EQ(HostExports(mine), before + 1);
  other.Kill();
  EXPECT_TRUE(Eventually([&] { return HostExports(mine) == before; }));
}

// --- A peer that sends what it likes --------------------------------------------
// These clients speak to the host with raw requests over their real
// connection: ids as the host knows them, nothing translated on this side.

constexpr uint32_t kNotHeld = 0x120023;
constexpr uint32_t kCorrupted = 0x120018;
constexpr uint32_t kArgumentRefTag = 0x3060006;  // an argument carrying an object

// A client whose connection delivers: its provider's first GetObject
// starts the request loop.
std::unique_ptr<Client> Delivering(std::unique_ptr<Client> client) {
  EXPECT_NE(client->Get("Collection").id, 0u);
  return client;
}

// The host's own id of a named object, which this connection now holds.
KestrumObjectRef HostIdOf(Client& client, const char* name) {
  const KestrumObjectRef ref = client.Raw().GetNamedObject(name, 0);
  return {ref.id & KESTRUM_OBJECT_ID_KEY_MASK, ref.high};
}

Reply SendRaw(Client& client, const void* block) {
  KestrumTaggedBlock* raw = nullptr;
  client.Raw().Channel()->SendRequest(static_cast<const KestrumTaggedBlock*>(block), &raw);
  return Reply(raw);
}

// The first object reference of a reply, or {0, 0}.
KestrumObjectRef RefOf(const Reply& reply) {
  KestrumObjectRef ref{0, 0};
  if (reply) FindObjectRef(reply.get(), ref);
  return ref;
}

std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> bytes(words.size() * 4);
  std::memcpy(bytes.data(), std::data(words), bytes.size());
  return bytes;
}

// Every id a request carries that names a host object must be one the
// sending peer holds: the target of an invoke (its last reference, not
// only its first), argument ids (bit 30 or not), a fast invoke's id list,
// either id of a fixed class-information request. Otherwise 0x120023 and
// nothing runs; the victim's counter and the host's exports show it.
TEST_P(RemoteObject, APeerReachesOnlyTheIdsItHolds) {
  auto watcher = NewClient();
  const KestrumObjectRef exports = watcher->Get("Counter");
  const int64_t baseline = HostExports(exports);
  {
    auto victim = Delivering(NewClient());
    auto hostile = Delivering(NewClient());
    const int64_t before = HostExports(exports);
    const KestrumObjectRef theirs = HostIdOf(*victim, "Counter");
    const KestrumObjectRef mine = HostIdOf(*hostile, "Counter");
    TaggedBlockWriter add(43009);
    add.AddObjectRef(theirs);
    add.AddNarrowText(0x2020007, "Add");
    add.AddLong(0x3060000, 5);
    ASSERT_EQ(ResultOf(SendRaw(*victim, add.Data())), 5);

    const auto invoke = [&](std::initializer_list<KestrumObjectRef> refs, uint32_t argument) {
      TaggedBlockWriter w(43009);
      for (const KestrumObjectRef& ref : refs) w.AddObjectRef(ref);
      w.AddNarrowText(0x2020007, "Add");
      w.AddLong(0x3060000, 1);
      if (argument != 0) w.AddObjectId(kArgumentRefTag, argument, kCounterId);
      return std::vector<uint8_t>(w.Data(), w.Data() + w.Size());
    };
    // A fast invoke: target at 12, one listed id at 32.
    const auto fast = [](uint32_t target, uint32_t listed) {
      std::vector<uint8_t> b = Words({43010, 40, 0, target, kCounterId, 0x62000010, 0, 0, listed, 0});
      b[27] = 1;  // one id in the list, which starts at 32
      return b;
    };
    struct Case {
      const char* name;
      std::vector<uint8_t> request;
      uint32_t error;
    };
    const Case cases[] = {
        {"an invoke whose last reference is another's", invoke({mine, theirs}, 0), kNotHeld},
        {"an argument id of another's object", invoke({mine}, theirs.id), kNotHeld},
        {"the same with bit 30", invoke({mine}, theirs.id | KESTRUM_OBJECT_ID_LAST_PEER_REFERENCE),
         kNotHeld},
        {"a fast invoke listing another's id", fast(mine.id, theirs.id), kNotHeld},
        {"a fast invoke at another's object", fast(theirs.id, 0), kNotHeld},
        {"a bound description of another's object",
         Words({43013, 28, 0, mine.id, kCounterId, theirs.id, kCounterId}), kNotHeld},
        {"a bound description through another's object",
         Words({43013, 28, 0, theirs.id, kCounterId, mine.id, kCounterId}), kNotHeld},
        {"a request cut inside its reference", Words({43009, 20, 0, 16, 0x1080006}), kCorrupted},
        {"a bound description cut short", Words({43013, 24, 0, mine.id, kCounterId, mine.id}),
         kCorrupted},
    };
    for (const Case& c : cases) {
      Reply reply = SendRaw(*hostile, c.request.data());
      EXPECT_EQ(ErrorOf(reply), c.error) << c.name;
    }
    TaggedBlockWriter read(43009);
    read.AddObjectRef(theirs);
    read.AddNarrowText(0x2020007, "Value");
    EXPECT_EQ(ResultOf(SendRaw(*victim, read.Data())), 5) << "nothing reached the victim's counter";
    EXPECT_EQ(HostExports(exports), before + 2);
  }
  // Nothing was pinned on either's behalf: both counters go with their
  // connections.
  EXPECT_TRUE(Eventually([&] { return HostExports(exports) == baseline; }));
}

// A description bound to an object over a connection (43013) holds nothing
// once the connection closes: the description, the object and the bound
// lookup all go, and the host's exports are back where they were.
TEST_P(RemoteObject, ABoundDescriptionLeavesNothingOnceTheConnectionCloses) {
  auto watcher = NewClient();
  const KestrumObjectRef exports = watcher->Get("Counter");
  const int64_t baseline = HostExports(exports);
  {
    auto peer = Delivering(NewClient());
    const int64_t before = HostExports(exports);
    const KestrumObjectRef counter = HostIdOf(*peer, "Counter");
    TaggedBlockWriter query(43004);
    query.AddObjectRef(counter);
    query.AddU32(0x1010001, kInterfaceLookupId);
    const KestrumObjectRef description = RefOf(SendRaw(*peer, query.Data()));
    ASSERT_NE(description.id & KESTRUM_OBJECT_ID_KEY_MASK, 0u);
    // Held, so sent back as the plain id of the host's object.
    const std::vector<uint8_t> bind =
        Words({43013, 28, 0, description.id & KESTRUM_OBJECT_ID_KEY_MASK, description.high,
               counter.id, counter.high});
    Reply bound = SendRaw(*peer, bind.data());
    ASSERT_EQ(ErrorOf(bound), 0u);
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->code, 44015u);
    EXPECT_NE(RefOf(bound).id & KESTRUM_OBJECT_ID_KEY_MASK, 0u);
    EXPECT_GT(HostExports(exports), before + 1);
  }
  EXPECT_TRUE(Eventually([&] { return HostExports(exports) == baseline; }))
      << "left: " << HostExports(exports) - baseline;
}

INSTANTIATE_TEST_SUITE_P(Transports, RemoteObject, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Tcp" : "LocalRpc";
                         });

}  // namespace
}  // namespace Processor
