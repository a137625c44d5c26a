// The boundary of the bus as plug-ins and other processes meet it: a plug-in
// object provided by name (KestrumGetObject), reached by a separately built
// plug-in through its table, the binders' lifetime, and the interprocess
// servers with their reply blocks and refusals.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "boundary/block_test_util.h"
#include "boundary/block_readers.h"
#include "bus/boundary_stub.h"
#include "boundary/error_block.h"
#include "bus/interprocess_server.h"
#include "bus/peer_object_table.h"
#include "bus/plugin_object_provider.h"
#include "bus/plugin_seams.h"
#include "interfaces/interface_cast.h"
#include "kesthub/kesthub.h"
#include "siblings/memhost/memhost.h"

namespace {

// Returned in the class information, so a caller can tell that this handler answered.
constexpr uint32_t kMarker = 0x5a5a0001;

int g_classInfoCalls = 0;

// The served object's class information: one element that says who answered.
void AnswerClassInfo(const KestrumTaggedBlock*, KestrumTaggedBlock** replyOut) {
  ++g_classInfoCalls;
  TaggedBlockWriter reply(44003);
  reply.AddU32(KESTRUM_TAG_INTERFACE_ID, kMarker);
  *replyOut = reply.CopyOut();
}

// Gives 0 for a block without an error element, so 0 stands for a normal reply.
uint32_t ErrorCodeOf(const KestrumTaggedBlock* block) {
  TaggedElementView e;
  if (!TaggedBlock::Find(block, KESTRUM_TAG_ERROR, e)) return 0;
  return ErrorFromElement(e).Code();
}

// A provider's resolver: one object under every name.
class Resolver final : public ObjectProvider {
 public:
  explicit Resolver(uint32_t id) : id_(id) {}
  Processor::InterfaceRef GetInterface(uint32_t id) override {
    return Processor::OwnCast<ObjectProvider>(this, id);
  }
  KestrumObjectRef GetObject(const char*) override {
    ++calls;
    return {id_, 0x61000001};
  }
  int calls = 0;

 private:
  uint32_t id_;
};

// Sets up a chain: a storage with one class information handler, an object registered under it,
// and a provider whose resolver names that object. Tests ask for the object through providerId.
class Boundary : public ::testing::Test {
 protected:
  void SetUp() override {
    TaggedBlockWriter params(0);
    params.AddFunctionPointer(kHandlerEntryTags[kEntryQueryClassInfo],
                              reinterpret_cast<uintptr_t>(&AnswerClassInfo));
    storage = KestrumRegisterObjectStorage(
        reinterpret_cast<const KestrumTaggedBlock*>(params.Data()), nullptr);
    ASSERT_NE(storage, 0u);
    objectId = 0x1c000000 + storage;
    ASSERT_TRUE(KestrumRegisterObject(storage, objectId, nullptr));
    resolver = Processor::ResultRef<Resolver>::Adopt(new Resolver(objectId));
    // The returned id is what the tests pass to KestrumGetObject as the owner.
    providerId = RegisterForeignObject(resolver.get(), nullptr);
  }
  void TearDown() override {
    // Undone in reverse order of SetUp. One test has already unregistered the provider by then, so
    // the result is not checked.
    KestrumUnregisterObject(0, providerId, nullptr);
    KestrumUnregisterObject(0, objectId, nullptr);
    KestrumUnregisterObjectStorage(storage, nullptr);
  }
  // Gives null once the provider is unregistered. The pointer is not counted: it is good only
  // while the registration or another reference holds the provider. The interface pointer is first
  // cast back to NamedObjectProvider, and only then searched for the concrete class.
  PluginObjectProvider* Provider() {
    auto found = ObjectRegistry::Instance()->Find(providerId);
    return dynamic_cast<PluginObjectProvider*>(
        static_cast<NamedObjectProvider*>(found.Object()));
  }

  uint32_t storage = 0;
  uint32_t objectId = 0;
  uint32_t providerId = 0;
  Processor::ResultRef<Resolver> resolver;
};

TEST_F(Boundary, AForeignPluginReachesTheObjectThroughItsTable) {
  const char* path = KESTHUB_TEST_PLUGIN_PATH;
  // RTLD_NOW makes an unresolved symbol fail here and not in the middle of the run; RTLD_LOCAL
  // keeps the plug-in's symbols from serving libraries loaded later.
  void* plugin = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(plugin, nullptr) << dlerror();
  using Run = int (*)(uint32_t, uint32_t, uint32_t);
  auto run = reinterpret_cast<Run>(dlsym(plugin, "BoundaryPluginRun"));
  ASSERT_NE(run, nullptr);
  // The plug-in gets the provider to ask, the object id and the marker; zero is the expected
  // result.
  EXPECT_EQ(run(providerId, objectId, kMarker), 0);
  EXPECT_EQ(resolver->calls, 1);
  // The plug-in detached: its binder went with its table's use.
  EXPECT_EQ(Provider()->LiveStubs(), 0u);
  dlclose(plugin);
}

TEST_F(Boundary, GetObjectRefusals) {
  struct Case {
    const char* name;
    uint32_t owner;
    bool withRef;
    uint32_t code;
  };
  // An owner of 0 stands for the fixture's storage, which is registered but provides no objects by
  // name. It gets the same code as an id nobody registered.
  const Case cases[] = {
      {"no reference out", 0, false, 0x1006b},
      {"an owner that provides nothing", 0, true, 0x10001},
      {"an unknown owner", 0x1ffffff0, true, 0x10001},
  };
  for (const Case& c : cases) {
    KestrumObjectRef ref{};
    KestrumTaggedBlock* error = nullptr;
    const uint32_t owner = c.owner != 0 ? c.owner : storage;
    // Each refusal returns no table and reports through the error block, which the test then has
    // to free.
    EXPECT_EQ(KestrumGetObject(owner, "x", c.withRef ? &ref : nullptr, &error), nullptr) << c.name;
    ASSERT_NE(error, nullptr) << c.name;
    EXPECT_EQ(ErrorCodeOf(error), c.code) << c.name;
    KestrumFree(error);
  }
}

// Binders belong to their provider: undetached ones go with it.
TEST_F(Boundary, UndetachedBindersGoWithTheirProvider) {
  // Two names lead to the same object, yet each call makes a binder of its own.
  KestrumObjectRef ref{};
  KestrumHandlerTable* first = KestrumGetObject(providerId, "a", &ref, nullptr);
  KestrumHandlerTable* second = KestrumGetObject(providerId, "b", &ref, nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(Provider()->LiveStubs(), 2u);
  // This reference outlives the registration, so the test can see that unregistering alone does
  // not end the binders.
  Processor::ResultRef<PluginObjectProvider> keep(Provider());
  EXPECT_TRUE(KestrumUnregisterObject(0, providerId, nullptr));
  // The registry no longer finds the provider, although `keep` still holds it.
  EXPECT_EQ(Provider(), nullptr);
  EXPECT_EQ(keep->LiveStubs(), 2u);
  keep.Reset();  // the provider and both binders end here
  // The tables handed out are separate blocks: they outlast the binders and are freed by the
  // caller.
  KestrumFree(first);
  KestrumFree(second);
}

// --- Interprocess servers -----------------------------------------------------

KestrumTaggedBlock* Block(TaggedBlockWriter& writer) {
  return reinterpret_cast<KestrumTaggedBlock*>(writer.MutableData());
}

TEST(InterprocessServers, ParameterBlocksAndReplies) {
  struct Case {
    const char* name;
    bool withMode;
    uint32_t mode;
    uint32_t reference;
    const char* objectName;
    bool result;
    uint32_t errorCode;
  };
  // A case leaves an element out of the block when withMode is false, the reference is 0 or the
  // name is empty. The second case therefore sends an empty block, which still yields a server.
  const Case cases[] = {
      {"the default server", true, 3, 0, "", true, 0},
      {"no mode: the plain server", false, 0, 0, "", true, 0},
      {"an unregistered reference", true, 1, 0x1ffffff3, "", false, 0x120023},
      {"a name, without a plug-in manager yet", true, 1, 0, "server", false,
       kErrorPluginServiceMissing},
  };
  for (const Case& c : cases) {
    TaggedBlockWriter params(0);
    if (c.withMode) params.AddU32(KESTRUM_TAG_SERVER_MODE, c.mode);
    if (c.reference != 0) params.AddObjectRef(c.reference, 0);
    if (*c.objectName != 0) params.AddObjectName(c.objectName);
    KestrumTaggedBlock* reply = nullptr;
    EXPECT_EQ(KestrumCreateInterprocessServer(Block(params), &reply), c.result) << c.name;
    ASSERT_NE(reply, nullptr) << c.name;
    // Success and refusal answer with the same reply code; the result and the error element tell
    // them apart.
    EXPECT_EQ(reply->code, 44002u) << c.name;
    if (c.result) {
      // A successful reply is 168 bytes long.
      EXPECT_EQ(reply->size, 12u + 156u) << c.name;
      // The other side detaches: the server's table goes with it.
      HandlerTable table = DefaultHandlerTable();
      // Starts from the default table, and the entries found in the reply are read over it.
      ReadHandlerTable(reply, table);
      table.detach();
    } else {
      EXPECT_EQ(ErrorCodeOf(reply), c.errorCode) << c.name;
    }
    KestrumFree(reply);
  }
}

// A server is reached only through what its peer holds: one made by the
// export has no peer table yet, so it refuses every request, and calls
// nothing.
TEST_F(Boundary, AServerWithoutAPeerTableRefusesEveryRequest) {
  TaggedBlockWriter params(0);
  // Naming the object in the parameters does not let requests reach it.
  params.AddObjectRef(objectId, 0);
  KestrumTaggedBlock* reply = nullptr;
  ASSERT_TRUE(KestrumCreateInterprocessServer(Block(params), &reply));
  HandlerTable table = DefaultHandlerTable();
  ReadHandlerTable(reply, table);
  KestrumFree(reply);
  // The counter is shared by the whole program, so it is cleared before the requests.
  g_classInfoCalls = 0;
  struct Case {
    const char* name;
    RequestHandler entry;
    uint32_t code;
    uint32_t replyCode;
  };
  // Each request code is paired with the reply code that must come back even on refusal. The
  // distance is not constant: 43002 gives 44003, but 43012 gives 44014.
  const Case cases[] = {
      {"class information", table.queryClassInfo, 43002, 44003},
      {"members", table.queryMembers, 43003, 44004},
      {"interface", table.queryInterface, 43004, 44005},
      {"member by name", table.queryMemberByName, 43005, 44006},
      {"member information", table.queryMemberInfo, 43006, 44007},
      {"method parameters", table.queryMethodParameters, 43007, 44008},
      {"invoke", table.invoke, 43009, 44010},
      {"stream", table.queryStream, 43012, 44014},
  };
  for (const Case& c : cases) {
    TaggedBlockWriter request(c.code);
    request.AddObjectRef(objectId, 0);
    // The stream request also carries a transport descriptor; the error expected is still the one
    // for the object.
    if (c.code == 43012) {
      TransportDescriptor d;
      d.kind = 0x8 | 0x100;
      d.name = "endpoint";
      AddTransportDescriptor(request, d);
    }
    KestrumTaggedBlock* answer = nullptr;
    c.entry(Block(request), &answer);
    ASSERT_NE(answer, nullptr) << c.name;
    EXPECT_EQ(answer->code, c.replyCode) << c.name;
    EXPECT_EQ(ErrorCodeOf(answer), 0x120023u) << c.name;
    KestrumFree(answer);
  }
  // The fast form is a plain 40-byte block, not a tagged one: request code first, then its size,
  // then the target at its own offset. It enters through the same invoke entry and must meet the
  // same refusal.
  std::vector<uint8_t> fast(40, 0);
  StoreU32(fast.data(), KESTRUM_REQUEST_FAST_INVOKE);
  StoreU32(fast.data() + 4, 40);
  StoreU32(fast.data() + KESTRUM_FAST_REQUEST_TARGET, objectId);
  KestrumTaggedBlock* answer = nullptr;
  table.invoke(reinterpret_cast<KestrumTaggedBlock*>(fast.data()), &answer);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(ErrorCodeOf(answer), 0x120023u);
  KestrumFree(answer);
  TaggedBlockWriter add = MakeAddReferenceRequest(objectId);
  answer = nullptr;
  // This entry answers with a bool as well, so both the false result and the presence of an error
  // are checked.
  EXPECT_FALSE(table.addReference(Block(add), &answer));
  EXPECT_NE(ErrorCodeOf(answer), 0u);
  KestrumFree(answer);
  // Ten requests were sent, and none reached the object's handler.
  EXPECT_EQ(g_classInfoCalls, 0);
  table.detach();
}

// With a peer table, what the peer holds is reached and nothing else.
TEST_F(Boundary, AServersPeerReachesWhatItHolds) {
  auto server = InterprocessServer::Create(1, {0, 0});
  // The test keeps its own reference to the peer table, so it can change what the peer holds while
  // the server uses it.
  auto peer = Processor::ResultRef<PeerObjectTable>::Adopt(new PeerObjectTable);
  server->SetPeer(PeerContext{peer.get(), nullptr});
  HandlerTable table = DefaultHandlerTable();
  server->FillHandlerTable(table);
  g_classInfoCalls = 0;
  // Asks for class information about one id and returns the reply's error code, 0 when the object
  // answered.
  auto ask = [&](uint32_t id) {
    TaggedBlockWriter request(43002);
    request.AddObjectRef(id, 0);
    KestrumTaggedBlock* answer = nullptr;
    table.queryClassInfo(Block(request), &answer);
    const uint32_t code = ErrorCodeOf(answer);
    KestrumFree(answer);
    return code;
  };
  // The object is registered in this process, but the peer does not hold it yet.
  EXPECT_EQ(ask(objectId), 0x120023u);
  // From here on the same request passes, with no change to the server or its table.
  peer->RecordImported(objectId);
  EXPECT_EQ(ask(objectId), 0u);
  EXPECT_EQ(g_classInfoCalls, 1);
  // The provider is registered too but was not recorded for the peer, so it stays out of reach and
  // the handler count stays at 1.
  EXPECT_EQ(ask(providerId), 0x120023u);
  EXPECT_EQ(g_classInfoCalls, 1);
  // Takes back the one import recorded above.
  EXPECT_TRUE(peer->TakeImported(objectId, 1));
}

TEST(InterprocessServers, WhatComesFromTheOtherSide) {
  TaggedBlockWriter params(0);
  KestrumTaggedBlock* reply = nullptr;
  ASSERT_TRUE(KestrumCreateInterprocessServer(Block(params), &reply));
  HandlerTable table = DefaultHandlerTable();
  ReadHandlerTable(reply, table);
  KestrumFree(reply);

  // A connect block naming code addresses is refused.
  TaggedBlockWriter connect(KESTRUM_REQUEST_CONNECT);
  // The address is never called; its presence in the block is enough for the refusal.
  connect.AddFunctionPointer(kHandlerEntryTags[kEntryInvoke], 0x08048000);
  KestrumTaggedBlock* answer = nullptr;
  table.connect(Block(connect), &answer);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->code, 44009u);
  EXPECT_EQ(ErrorCodeOf(answer), kErrorForeignCodeAddress);
  KestrumFree(answer);

  // Stream requests, from a peer that holds the object: a local object
  // asking for a named endpoint is answered with the server's kind; one
  // needing a transport is a clear error; entry functions from outside are
  // refused.
  table.detach();
  // The first server was detached, so the stream cases use a new one with a peer table.
  auto server = InterprocessServer::Create(1, {0, 0});
  auto peer = Processor::ResultRef<PeerObjectTable>::Adopt(new PeerObjectTable);
  server->SetPeer(PeerContext{peer.get(), nullptr});
  table = DefaultHandlerTable();
  server->FillHandlerTable(table);
  // A storage made without parameters is enough, as no case calls the object's handlers.
  const uint32_t owner = KestrumRegisterObjectStorage(nullptr, nullptr);
  ASSERT_TRUE(KestrumRegisterObject(owner, 0x1c100000, nullptr));
  // Without this import the requests would be refused for the object before the descriptor
  // mattered.
  peer->RecordImported(0x1c100000);
  struct Case {
    const char* name;
    uint32_t kind;
    uint32_t value1;
    uint32_t errorCode;
    uint32_t answeredKind;
  };
  // Only the first case succeeds: kind 0x108 comes back as 0x10c, because the server adds 0x4. The
  // others each reach a refusal of their own, and the last must not use the address it carries.
  const Case cases[] = {
      {"named endpoint, local object", 0x8 | 0x100, 0, 0, 0x8 | 0x100 | 0x4},
      {"host and port needs a transport", 0x4 | 0x100, 0, kErrorTransportUnavailable, 0},
      {"named endpoint already made", 0x8, 5, kErrorTransportUnavailable, 0},
      {"entry functions from outside", 0x2 | 0x100, 0x08048000, kErrorCorruptedPacket, 0},
  };
  for (const Case& c : cases) {
    TaggedBlockWriter request(KESTRUM_REQUEST_QUERY_STREAM);
    request.AddObjectRef(0x1c100000, 0);
    TransportDescriptor d;
    d.kind = c.kind;
    d.name = "endpoint";
    d.value1 = c.value1;
    AddTransportDescriptor(request, d);
    KestrumTaggedBlock* streamReply = nullptr;
    table.queryStream(Block(request), &streamReply);
    ASSERT_NE(streamReply, nullptr) << c.name;
    EXPECT_EQ(streamReply->code, 44014u) << c.name;
    EXPECT_EQ(ErrorCodeOf(streamReply), c.errorCode) << c.name;
    if (c.errorCode == 0) {
      // The answer is read back as a descriptor made in this process; its name must come through
      // unchanged.
      TransportDescriptor back;
      ReadTransportDescriptor(TaggedBlockReader(streamReply), back, nullptr,
                              DescriptorSource::kThisProcess);
      EXPECT_EQ(back.kind, c.answeredKind) << c.name;
      EXPECT_EQ(back.name, "endpoint") << c.name;
    }
    KestrumFree(streamReply);
  }
  // Four requests have not used up the import. It is taken back before the object and its storage
  // go.
  EXPECT_TRUE(peer->TakeImported(0x1c100000, 1));
  KestrumUnregisterObject(0, 0x1c100000, nullptr);
  KestrumUnregisterObjectStorage(owner, nullptr);
}

}  // namespace

namespace {

// --- Boundary stubs -------------------------------------------------------------

int g_heldClassInfo = 0;
uint32_t g_heldTarget = 0;
int g_heldAdds = 0;

// Records the target id exactly as it arrives and answers with an empty reply, so the test can see
// whether the stub changed the request.
void HeldClassInfo(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) {
  ++g_heldClassInfo;
  KestrumObjectRef ref{};
  FindObjectRef(request, ref);
  g_heldTarget = ref.id;
  TaggedBlockWriter reply(44003);
  *replyOut = reply.CopyOut();
}
bool HeldAdd(const KestrumTaggedBlock*, KestrumTaggedBlock**) {
  ++g_heldAdds;
  return true;
}

// Supplies the three required overrides with fixed answers, since the test looks only at the
// forwarding in the base class.
class TestStub final : public BoundaryStub {
 public:
  Processor::ResultRef<Processor::RefObject> GetStubTarget() override { return {}; }
  uint32_t GetStubKind() override { return 7; }
  void OnDetach() override {}
};

TEST(BoundaryStubs, TheTableForwardsToTheHeldBinding) {
  // The stub keeps a pointer to this local table, not a copy, as the Held check below shows.
  HandlerTable held = DefaultHandlerTable();
  held.queryClassInfo = &HeldClassInfo;
  held.addReference = &HeldAdd;
  auto stub = Processor::ResultRef<TestStub>::Adopt(new TestStub());
  // Copied by value, because Bind replaces the stub's table and a pointer could then show the new
  // entries.
  const HandlerTable before = *stub->GetHandlerTable();
  // No served object is given; the replies here carry no ids to marshal.
  stub->Bind(&held, 0x1234, nullptr);
  const HandlerTable* table = stub->GetHandlerTable();
  EXPECT_NE(table->queryClassInfo, before.queryClassInfo);
  EXPECT_EQ(table->connect, before.connect) << "entry 0 stays for the derived stub";
  EXPECT_EQ(stub->Held(), &held);

  // The request goes to the held table as it came.
  TaggedBlockWriter request(43002);
  // The served id with bit 31 set. The held handler must see the same word, bit included.
  request.AddObjectRef(0x80001234, 0);
  KestrumTaggedBlock* reply = nullptr;
  table->queryClassInfo(Block(request), &reply);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->code, 44003u);
  EXPECT_EQ(g_heldClassInfo, 1);
  EXPECT_EQ(g_heldTarget, 0x80001234u);
  KestrumFree(reply);

  TaggedBlockWriter add = MakeAddReferenceRequest(0x80001234);
  reply = nullptr;
  // Goes through the thunk bound to AddReferenceEntry, then the adapters, to HeldAdd.
  EXPECT_TRUE(table->addReference(Block(add), &reply));
  EXPECT_EQ(g_heldAdds, 1);
  KestrumFree(reply);
  // Still a storage: the registry keeps it under ExportableObject.
  EXPECT_FALSE(stub->GetInterface(ExportableObject::kInterfaceId).Empty());
}

}  // namespace

namespace {

// Every cut and single-bit change of a server's parameter block is read or
// refused with an error that holds a record.
TEST(InterprocessServers, ParameterBlockTruncationAndBitFlips) {
  // The sample holds one element of each sort the block can carry in these tests: reference, name,
  // mode and function pointer.
  TaggedBlockWriter params(0);
  params.AddObjectRef(0x80000005, 0x61000001);
  params.AddObjectName("server");
  params.AddU32(KESTRUM_TAG_SERVER_MODE, 3);
  params.AddFunctionPointer(kHandlerEntryTags[kEntryInvoke], 0x08048000);
  const Bytes sample(params.Data(), params.Data() + params.Size());
  // The outputs are made anew for each input, so one damaged block cannot affect the next. Only
  // Common::Error is caught; another kind of exception fails the test.
  auto read = [](const Bytes& bytes, size_t n) {
    HandlerTable table = DefaultHandlerTable();
    KestrumObjectRef ref{};
    uint32_t mode = 1;
    std::string name;
    try {
      ReadInterprocessServerBlock(TaggedBlockReader(bytes.data(), n), table, ref, mode, name);
    } catch (const Common::Error& error) {
      ASSERT_NE(error.get(), nullptr);
    }
    // A damaged length must not yield a name longer than the input it was read from.
    ASSERT_LE(name.size(), n);
  };
  ForEachCutAndFlip(sample, read);
}

}  // namespace

namespace {

// A provider whose object is not registered: the table made for it is
// freed and the error reported, never a half-filled table handed out.
TEST(GetObjectFailures, ALaterStepFreesTheTable) {
  // The resolver names an id that nobody registered, so the provider is found and answers, and the
  // failure comes only when its object is looked up.
  auto resolver = Processor::ResultRef<Resolver>::Adopt(new Resolver(0x1ffffff7));
  const uint32_t provider = RegisterForeignObject(resolver.get(), nullptr);
  KestrumObjectRef ref{};
  KestrumTaggedBlock* error = nullptr;
  // The caller gets null and an error block, so the error is all it has to free.
  EXPECT_EQ(KestrumGetObject(provider, "x", &ref, &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(ErrorCodeOf(error), 0x120023u);
  KestrumFree(error);
  KestrumUnregisterObject(0, provider, nullptr);
}

}  // namespace
