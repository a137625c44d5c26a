// The remote road up to the binders, with a fake "Kestrum.ComputerIdentifier"
// in the object table that records the protocol questions it is asked: the
// protocol rule, the export's checks, and no binder installed. Then the
// host registry with a binder behind the seam that connects to a real host
// process over TCP on loopback (agent-channel frames): the plug-in object
// reached and called, a second call keeping the first entry, a killed host.
#include "plugins/remote_host.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "boundary/error_block.h"
#include "boundary/object_ids.h"
#include "core/error.h"
#include "core/startup_steps.h"
#include "interfaces/interface_cast.h"
#include "network/auth_handlers.h"
#include "kesthub/kesthub.h"
#include "interfaces/member_info_interfaces.h"
#include "plugins/agent_test_support.h"
#include "plugins/plugin_host_registry.h"
#include "plugins/plugin_manager.h"
#include "plugins/plugin_module.h"
#include "remoting/auth_remote.h"
#include "remoting/remote_class_info.h"
#include "remoting/remote_member_proxy.h"
#include "remoting/remote_test_host_support.h"
#include "remoting/remote_test_objects.h"
#include "remoting/serve_connection.h"
#include "plugins/plugins_test_support.h"
#include "siblings/memhost/memhost.h"

namespace Processor {
namespace {

using PluginsTest::ErrorCodeOf;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new PluginsTest::Environment);

using Question = std::tuple<uint32_t, uint32_t, uint32_t>;

class FakeComputer final : public Kestrum::ComputerIdentifier {
 public:
  explicit FakeComputer(std::vector<Question> supported) : supported_(std::move(supported)) {}
  InterfaceRef GetInterface(uint32_t id) override {
    if (id != kInterfaceId) return {};
    return OwnCast<Kestrum::ComputerIdentifier>(this, id);
  }
  MetaClass* GetMetaClass() const override { return MetaClassOf<Kestrum::ComputerIdentifier>(); }
  bool IsAvailable() override { return true; }
  String Name() override { return String(u"elsewhere"); }
  bool IsProtocolSupported(uint32_t protocol, uint32_t minVersion, uint32_t version) override {
    asked.emplace_back(protocol, minVersion, version);
    for (const Question& q : supported_) {
      if (q == Question{protocol, minVersion, version}) return true;
    }
    return false;
  }
  uint32_t GetCommonVersion(uint32_t, uint32_t, uint32_t) override { return 0; }
  // With a port: a loopback socket to it, as a computer's connector hands
  // out one to its agent; else refused.
  int64_t Connect(uint32_t protocol, uint32_t minVersion, uint32_t version, Kestrum::Logon* logon) override {
    connects.emplace_back(protocol, minVersion, version);
    if (logon != nullptr) ++logons;
    if (port == 0) return -1;
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (authenticate && !SignOn(socket, protocol, minVersion, version, logon))) {
      ::close(socket);
      return -1;
    }
    return socket;
  }
  // The agent's exchange: the protocol, then plain-logon legs with the
  // logon's user and password.
  static bool SignOn(int socket, uint32_t protocol, uint32_t major, uint32_t minor, Kestrum::Logon* logon) {
    if (!AgentTest::SendWords(socket, {protocol, major, minor})) return false;
    const String user = logon != nullptr ? logon->GetUser() : String();
    const String password = logon != nullptr ? logon->GetPassword() : String();
    const std::u16string userText(user.getBuffer(), user.length());
    const std::u16string passwordText(password.getBuffer(), password.length());
    Network::ClientAuthHandlerPtr handler(Network::GetDefaultClientAuthProvider()->CreateHandler(
        Network::kPackagePlain, nullptr, userText.c_str(), passwordText.c_str()));
    if (!handler) return false;
    std::vector<uint8_t> input;
    for (int legs = 0; legs < 16; ++legs) {
      std::vector<uint8_t> out(std::max<uint32_t>(handler->GetMaxTokenSize(), 1024));
      uint32_t length = static_cast<uint32_t>(out.size());
      const uint32_t step = handler->Step(input.data(), static_cast<uint32_t>(input.size()), out.data(), &length);
      if (step == Network::kStepFailed || length > out.size()) return false;
      out.resize(length);
      if (!AgentTest::SendWords(socket, {Network::kPackagePlain, length}, out)) return false;
      uint32_t result = 0;
      if (!AgentTest::ReadLeg(socket, result, input)) return false;
      if (result == Network::kStepDone) return true;
      if (result != Network::kStepContinue) return false;
    }
    return false;
  }
  bool authenticate = false;

  std::vector<Question> asked;
  std::vector<Question> connects;
  int logons = 0;
  std::atomic<uint16_t> port{0};

 private:
  std::vector<Question> supported_;
};

// Something in the object table that is no computer.
class FakeLogon final : public Kestrum::Logon {
 public:
  InterfaceRef GetInterface(uint32_t id) override {
    if (id != kInterfaceId) return {};
    return OwnCast<Kestrum::Logon>(this, id);
  }
  MetaClass* GetMetaClass() const override { return MetaClassOf<Kestrum::Logon>(); }
  void SetUser(const String& user) override { user_ = user; }
  String GetUser() override { return user_; }
  void SetPassword(const String& password) override { password_ = password; }
  String GetPassword() override { return password_; }

 private:
  String user_;
  String password_;
};

// A logon that authenticates for itself: it answers the client provider
// interface too, as a logon object of another module may.
class ProviderLogon final : public Kestrum::Logon, public Duvoviroz::ClientAuthProvider {
 public:
  InterfaceRef GetInterface(uint32_t id) override {
    if (id == Kestrum::Logon::kInterfaceId) return OwnCast<Kestrum::Logon>(this, id);
    if (id == Duvoviroz::ClientAuthProvider::kInterfaceId) return OwnCast<Duvoviroz::ClientAuthProvider>(this, id);
    return {};
  }
  MetaClass* GetMetaClass() const override { return MetaClassOf<Kestrum::Logon>(); }
  void SetUser(const String&) override {}
  String GetUser() override { return {}; }
  void SetPassword(const String&) override {}
  String GetPassword() override { return {}; }
  uint32_t GetPackages() override { return 0x10003; }
  ResultRef<Duvoviroz::ClientAuthHandler> CreateHandler(uint32_t, const char16_t*) override { return {}; }
};

TEST(Connector, ALogonThatIsAProviderGoesOnlyWithItsOwnProvider) {
  auto computer = ResultRef<FakeComputer>::Adopt(new FakeComputer({}));
  auto logon = ResultRef<ProviderLogon>::Adopt(new ProviderLogon);
  auto connector = ResultRef<ComputerConnector>::Adopt(
      new ComputerConnector(computer.get(), static_cast<Kestrum::Logon*>(logon.get())));
  Network::ClientAuthProvider* own = connector->AuthProvider();
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->GetPackages(), 3) << "the adapter forwards to the logon";
  EXPECT_EQ(connector->Connect(19, 2, 2, own), -1);
  EXPECT_EQ(computer->logons, 1);
  EXPECT_EQ(connector->Connect(19, 2, 2, Network::GetDefaultClientAuthProvider()), -1);
  EXPECT_EQ(connector->Connect(19, 2, 2, nullptr), -1);
  EXPECT_EQ(computer->logons, 1) << "another provider: no logon";
  EXPECT_EQ(computer->connects.size(), 3u);

  // A plain logon is no provider: it is the credentials, and goes with
  // every socket.
  auto plain = ResultRef<FakeLogon>::Adopt(new FakeLogon);
  auto second = ResultRef<ComputerConnector>::Adopt(new ComputerConnector(computer.get(), plain.get()));
  EXPECT_EQ(second->AuthProvider(), nullptr);
  EXPECT_EQ(second->Connect(19, 2, 2, Network::GetDefaultClientAuthProvider()), -1);
  EXPECT_EQ(computer->logons, 2);
}

class RemoteRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(StartupDefaultObjectTable()); }
  // Registers the computer in the object table and asks for "Remote".
  static uint32_t Ask(FakeComputer* computer, bool nullResult = false) {
    KestrumObjectRef ref = RegisterObjectId(MakeInterfaceRef<Kestrum::ComputerIdentifier>(computer));
    // Lent without its owner bit: the caller keeps the reference and ends
    // it below.
    const uint64_t id = uint64_t{ref.id & 0x7fffffffu} | (uint64_t{ref.high} << 32);
    uint64_t object = 7;
    KestrumTaggedBlock* error = nullptr;
    EXPECT_FALSE(KestrumGetRemotePluginObject("Remote", &id, nullptr,
                                              nullResult ? nullptr : &object, &error));
    const uint32_t code = ErrorCodeOf(error);
    KestrumFree(error);
    DestroyObjectId(ref);
    return code;
  }
};

TEST_F(RemoteRoad, TheComputerMustSpeakAnObjectProtocol) {
  struct Case {
    const char* label;
    std::vector<Question> supported;
    uint32_t error;
    std::vector<Question> asked;
  } const cases[] = {
      {"19 2.2: no binder yet", {{19, 2, 2}}, kErrorPluginUnableToConnect, {{19, 2, 2}}},
      {"20 21 22 1.1: no binder yet",
       {{20, 1, 1}, {21, 1, 1}, {22, 1, 1}},
       kErrorPluginUnableToConnect,
       {{19, 2, 2}, {20, 1, 1}, {21, 1, 1}, {22, 1, 1}}},
      {"21 refused: 22 is not asked",
       {{20, 1, 1}, {22, 1, 1}},
       kErrorPluginProtocolNotSupported,
       {{19, 2, 2}, {20, 1, 1}, {21, 1, 1}}},
      {"nothing", {}, kErrorPluginProtocolNotSupported, {{19, 2, 2}, {20, 1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto computer = ResultRef<FakeComputer>::Adopt(new FakeComputer(c.supported));
    EXPECT_EQ(Ask(computer.get()), c.error);
    EXPECT_EQ(computer->asked, c.asked);
  }
}

TEST_F(RemoteRoad, TheExportChecksItsArguments) {
  auto computer = ResultRef<FakeComputer>::Adopt(new FakeComputer({{19, 2, 2}}));
  EXPECT_EQ(Ask(computer.get(), true), kErrorInvalidParameterValue);
  EXPECT_TRUE(computer->asked.empty());

  uint64_t object = 0;
  KestrumTaggedBlock* error = nullptr;
  EXPECT_FALSE(KestrumGetRemotePluginObject("Remote", nullptr, nullptr, &object, &error));
  EXPECT_EQ(ErrorCodeOf(error), kErrorInvalidParameterValue);
  KestrumFree(error);

  // An id of something that is no computer: no computer to ask.
  auto logon = ResultRef<FakeLogon>::Adopt(new FakeLogon);
  KestrumObjectRef ref = RegisterObjectId(MakeInterfaceRef<Kestrum::Logon>(logon.get()));
  const uint64_t notAComputer = uint64_t{ref.id & 0x7fffffffu} | (uint64_t{ref.high} << 32);
  error = nullptr;
  EXPECT_FALSE(KestrumGetRemotePluginObject("Remote", &notAComputer, nullptr, &object, &error));
  EXPECT_EQ(ErrorCodeOf(error), kErrorNullReference);
  KestrumFree(error);
  DestroyObjectId(ref);
}

// --- The host registry against a host in another process ----------------

std::atomic<uint16_t> g_port{0};
std::atomic<int> g_connects{0};
std::vector<ResultRef<PeerConnection>> g_made;  // the test's thread only

// The binder behind the seam: a new connection to the host's port each
// time, as a binder over the agent would make.
ResultRef<PeerConnection> PortBinder(ComputerConnector&, const std::string&) {
  ++g_connects;
  ResultRef<Network::Connection> connection = ConnectTcpPort(g_port.load());
  if (!connection) return {};
  ResultRef<PeerConnection> client(ConnectClient(connection.get()).get());
  if (client) g_made.push_back(client);
  return client;
}

// Gives back the reference a handle carries (entry 4 of its table).
void ReleaseHandle(KestrumObjectRef& ref) {
  KestrumTaggedBlock* error = nullptr;
  const KestrumHandlerTable* table = KestrumResolveObject(ref.id & KESTRUM_OBJECT_ID_KEY_MASK, nullptr, &error);
  KestrumFree(error);
  if (table != nullptr) {
    const uint32_t request[] = {KESTRUM_REQUEST_RELEASE_REFERENCE, 28, 0, 16, KESTRUM_TAG_OBJECT_REF,
                                ref.id & KESTRUM_OBJECT_ID_KEY_MASK, ref.high};
    KestrumTaggedBlock* reply = nullptr;
    table->forwardRelease(reinterpret_cast<const KestrumTaggedBlock*>(request), &reply);
    KestrumFree(reply);
  }
  ref = {0, 0};
}

// The counter's members by name through the client's member layer.
class Counter {
 public:
  explicit Counter(KestrumObjectRef ref)
      : target_(ResultRef<testing::HandleTarget>::Adopt(new testing::HandleTarget(ref))),
        description_(Remoting::CreateRemoteClassInfo({target_.get(), kInterfaceLookupId, 0})) {}
  bool Described() const { return static_cast<bool>(description_); }
  int32_t Add(int32_t by) {
    ResultRef<MethodInvoker> add = QueryObject<MethodInvoker>(description_->QueryMemberByName("Add", false).get());
    if (!add) throw std::runtime_error("no Add");
    add->FindArgument("By", false)->SetValue(Variant(by));
    Variant result;
    if (!add->Call(result)) throw std::runtime_error("Add failed");
    return result.ToLong();
  }
  // After its far end was killed: the code the next calls fail with, tried
  // for at most 5 s (0 when every call still succeeds).
  uint32_t CodeOnceFarEndIsGone() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    uint32_t failed = 0;
    while (failed == 0 && std::chrono::steady_clock::now() < limit) {
      failed = PluginsTest::CodeOf([&] { Add(1); });
    }
    return failed;
  }

 private:
  ResultRef<testing::HandleTarget> target_;
  ResultRef<InterfaceDescription> description_;
};

class HostRegistry : public RemoteRoad {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(StartupObjectProtocol());
    RemoteRoad::SetUpTestSuite();
  }
  void SetUp() override {
    g_connects = 0;
    g_made.clear();
    SetHostBinderConnect(&PortBinder);
    computer_ = ResultRef<FakeComputer>::Adopt(new FakeComputer({{19, 2, 2}}));
    ref_ = RegisterObjectId(MakeInterfaceRef<Kestrum::ComputerIdentifier>(computer_.get()));
    id_ = uint64_t{ref_.id & 0x7fffffffu} | (uint64_t{ref_.high} << 32);
  }
  void TearDown() override {
    g_made.clear();
    SetHostBinderConnect(nullptr);
    DestroyObjectId(ref_);
  }
  // KestrumGetRemotePluginObject for the host's "Counter": the id, or the
  // error's code in `code`.
  KestrumObjectRef Get(uint32_t* code) {
    uint64_t object = 0;
    KestrumTaggedBlock* error = nullptr;
    const bool found = KestrumGetRemotePluginObject("Counter", &id_, nullptr, &object, &error);
    *code = ErrorCodeOf(error);
    KestrumFree(error);
    if (!found) return {0, 0};
    return {static_cast<uint32_t>(object), static_cast<uint32_t>(object >> 32)};
  }
  static bool Closed(const ResultRef<PeerConnection>& connection) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!HostConnectionClosed(connection.get())) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  ResultRef<FakeComputer> computer_;
  KestrumObjectRef ref_{0, 0};
  uint64_t id_ = 0;
};

TEST_F(HostRegistry, ThePluginObjectIsReachedAndCalledThroughTheExport) {
  testing::HostProgram host(REMOTE_TEST_HOST, {"--tcp"});
  ASSERT_TRUE(host.Ready());
  g_port = host.Port();
  uint32_t code = 0;
  KestrumObjectRef first = Get(&code);
  ASSERT_NE(first.id, 0u) << std::hex << code;
  Counter counter(first);
  ASSERT_TRUE(counter.Described());
  EXPECT_EQ(counter.Add(5), 5);
  EXPECT_EQ(counter.Add(2), 7);
  ReleaseHandle(first);
}

TEST_F(HostRegistry, ASecondGetOrStartKeepsTheLiveEntryAndClosesItsOwnConnection) {
  testing::HostProgram host(REMOTE_TEST_HOST, {"--tcp"});
  ASSERT_TRUE(host.Ready());
  g_port = host.Port();
  const ResultRef<PluginHostRegistry> registry = PluginHostRegistry::Instance();
  const ResultRef<ObjectProvider> first = registry->GetOrStart("Counter", computer_.get(), nullptr);
  ASSERT_TRUE(first);
  const size_t hosts = registry->HostCount();
  const ResultRef<ObjectProvider> second = registry->GetOrStart("Counter", computer_.get(), nullptr);
  // Connected again, as every call does; the entry of the first stayed,
  // its object answers, and the new connection was closed at once.
  EXPECT_EQ(second.get(), first.get());
  EXPECT_EQ(g_connects.load(), 2);
  EXPECT_EQ(registry->HostCount(), hosts);
  ASSERT_EQ(g_made.size(), 2u);
  EXPECT_TRUE(Closed(g_made[1]));
  EXPECT_FALSE(HostConnectionClosed(g_made[0].get()));
  KestrumObjectRef ref = second->GetObject("Counter");
  ASSERT_NE(ref.id, 0u);
  EXPECT_EQ(Counter(ref).Add(3), 3);
  ReleaseHandle(ref);
}

TEST_F(HostRegistry, TheUnloadStepLetsEveryEntryAndTheRegistryGo) {
  testing::HostProgram host(REMOTE_TEST_HOST, {"--tcp"});
  ASSERT_TRUE(host.Ready());
  g_port = host.Port();
  ResultRef<ObjectProvider> held =
      PluginHostRegistry::Instance()->GetOrStart("Counter", computer_.get(), nullptr);
  ASSERT_TRUE(held);
  ASSERT_NE(PluginHostRegistry::Current(), nullptr);
  EXPECT_EQ(PluginHostRegistry::Current()->HostCount(), 1u);
  PluginHostRegistry::DropAtUnload();
  // Nothing holds the registry now: it is gone; the caller's object stays
  // the caller's and still answers.
  EXPECT_EQ(PluginHostRegistry::Current(), nullptr);
  KestrumObjectRef ref = held->GetObject("Counter");
  ASSERT_NE(ref.id, 0u);
  EXPECT_EQ(Counter(ref).Add(2), 2);
  ReleaseHandle(ref);
  held = {};
  PluginHostRegistry::DropAtUnload();  // none: nothing to do
  EXPECT_EQ(PluginHostRegistry::Current(), nullptr);
}

TEST_F(HostRegistry, AKilledHostFailsTheWaitingCallThenTheNextAskCannotConnect) {
  auto host = std::make_unique<testing::HostProgram>(REMOTE_TEST_HOST, std::vector<std::string>{"--tcp"});
  ASSERT_TRUE(host->Ready());
  g_port = host->Port();
  uint32_t code = 0;
  KestrumObjectRef held = Get(&code);
  ASSERT_NE(held.id, 0u) << std::hex << code;
  Counter counter(held);
  ASSERT_EQ(counter.Add(1), 1);
  host->Kill();
  EXPECT_EQ(counter.CodeOnceFarEndIsGone(), 0x120016u);
  EXPECT_EQ(Get(&code).id, 0u);
  EXPECT_EQ(code, kErrorPluginUnableToConnect);

  // A new host at a new port: the dead entry is replaced.
  testing::HostProgram next(REMOTE_TEST_HOST, {"--tcp"});
  ASSERT_TRUE(next.Ready());
  g_port = next.Port();
  KestrumObjectRef fresh = Get(&code);
  ASSERT_NE(fresh.id, 0u) << std::hex << code;
  EXPECT_EQ(Counter(fresh).Add(3), 3);
  ReleaseHandle(held);
  ReleaseHandle(fresh);
}

// --- The library's host binder over the agent channel ---------------------

// The host binder the start-up installs, over a computer whose connector
// hands out sockets to a host process speaking the agent channel.
class AgentBinderRoad : public HostRegistry {
 protected:
  void SetUp() override {
    HostRegistry::SetUp();
    SetHostBinderConnect(&ConnectThroughAgent);
  }
};

TEST_F(AgentBinderRoad, ThePluginIsReachedThroughTheAgentChannelTheComputerOpens) {
  testing::HostProgram host(REMOTE_TEST_HOST, {"--tcp"});
  ASSERT_TRUE(host.Ready());
  computer_->port = host.Port();
  uint32_t code = 0;
  KestrumObjectRef object = Get(&code);
  ASSERT_NE(object.id, 0u) << std::hex << code;
  EXPECT_EQ(Counter(object).Add(4), 4);
  // One socket, for the agent protocol, without a logon (none was given).
  EXPECT_EQ(computer_->connects, (std::vector<Question>{{19, 2, 2}}));
  EXPECT_EQ(computer_->logons, 0);
  ReleaseHandle(object);

  // With a logon that authenticates for itself, the agent's socket is
  // asked with that logon.
  auto logon = ResultRef<ProviderLogon>::Adopt(new ProviderLogon);
  KestrumObjectRef logonRef =
      RegisterObjectId(MakeInterfaceRef<Kestrum::Logon>(static_cast<Kestrum::Logon*>(logon.get())));
  const uint64_t logonId = uint64_t{logonRef.id & 0x7fffffffu} | (uint64_t{logonRef.high} << 32);
  uint64_t id = 0;
  KestrumTaggedBlock* error = nullptr;
  EXPECT_TRUE(KestrumGetRemotePluginObject("Counter", &id_, &logonId, &id, &error));
  EXPECT_EQ(ErrorCodeOf(error), 0u);
  KestrumFree(error);
  EXPECT_EQ(computer_->logons, 1);
  KestrumObjectRef second{static_cast<uint32_t>(id), static_cast<uint32_t>(id >> 32)};
  if (second.id != 0) ReleaseHandle(second);
  DestroyObjectId(logonRef);
}

TEST_F(AgentBinderRoad, ASecondGetOrStartOpensASecondChannelAndKeepsTheFirstEntry) {
  testing::HostProgram host(REMOTE_TEST_HOST, {"--tcp"});
  ASSERT_TRUE(host.Ready());
  computer_->port = host.Port();
  const ResultRef<PluginHostRegistry> registry = PluginHostRegistry::Instance();
  const ResultRef<ObjectProvider> first = registry->GetOrStart("Counter", computer_.get(), nullptr);
  ASSERT_TRUE(first);
  const size_t hosts = registry->HostCount();
  const ResultRef<ObjectProvider> second = registry->GetOrStart("Counter", computer_.get(), nullptr);
  // Every ask opens its own agent channel; the second one's connection is
  // dropped and the first entry's object serves.
  EXPECT_EQ(computer_->connects, (std::vector<Question>{{19, 2, 2}, {19, 2, 2}}));
  EXPECT_EQ(second.get(), first.get());
  EXPECT_EQ(registry->HostCount(), hosts);
  KestrumObjectRef ref = second->GetObject("Counter");
  ASSERT_NE(ref.id, 0u);
  EXPECT_EQ(Counter(ref).Add(6), 6);
  ReleaseHandle(ref);
}

TEST_F(AgentBinderRoad, AnotherComputerOrLogonIsNeverServedByTheFirstOnesEntry) {
  testing::HostProgram host(REMOTE_TEST_HOST, {"--tcp"});
  ASSERT_TRUE(host.Ready());
  computer_->port = host.Port();
  auto other = ResultRef<FakeComputer>::Adopt(new FakeComputer({{19, 2, 2}}));
  other->port = host.Port();
  auto logon = ResultRef<FakeLogon>::Adopt(new FakeLogon);
  const ResultRef<PluginHostRegistry> registry = PluginHostRegistry::Instance();
  const ResultRef<ObjectProvider> first = registry->GetOrStart("Counter", computer_.get(), nullptr);
  ASSERT_TRUE(first);
  // Each agent channel numbers its connections from 1: the same key.
  const ResultRef<ObjectProvider> elsewhere = registry->GetOrStart("Counter", other.get(), nullptr);
  const ResultRef<ObjectProvider> asAnother = registry->GetOrStart("Counter", computer_.get(), logon.get());
  ASSERT_TRUE(elsewhere);
  ASSERT_TRUE(asAnother);
  EXPECT_NE(elsewhere.get(), first.get());
  EXPECT_NE(asAnother.get(), first.get());
  EXPECT_NE(asAnother.get(), elsewhere.get());
  // Entries of earlier tests' ended hosts may have gone meanwhile.
  EXPECT_GE(registry->HostCount(), 3u);
  // The first computer without a logon still finds its own entry.
  EXPECT_EQ(registry->GetOrStart("Counter", computer_.get(), nullptr).get(), first.get());
  for (const ResultRef<ObjectProvider>& provider : {first, elsewhere, asAnother}) {
    KestrumObjectRef ref = provider->GetObject("Counter");
    ASSERT_NE(ref.id, 0u);
    EXPECT_EQ(Counter(ref).Add(1), 1) << "each entry's own host object";
    ReleaseHandle(ref);
  }
}

TEST_F(AgentBinderRoad, NoBinderFitsWhenTheComputerOpensNoSocket) {
  struct Case {
    const char* label;
    std::vector<Question> supported;
    std::vector<Question> connects;
  } const cases[] = {
      // The agent channel cannot be opened.
      {"agent", {{19, 2, 2}}, {{19, 2, 2}}},
      // The name-resolving binder has no binder channel.
      {"binder service", {{20, 1, 1}, {21, 1, 1}, {22, 1, 1}}, {{20, 1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto computer = ResultRef<FakeComputer>::Adopt(new FakeComputer(c.supported));
    EXPECT_EQ(Ask(computer.get()), kErrorPluginUnableToConnect);
    EXPECT_EQ(computer->connects, c.connects);
  }
}

TEST_F(AgentBinderRoad, AKilledAgentFailsTheWaitingCallThenTheNextAskCannotConnect) {
  auto host = std::make_unique<testing::HostProgram>(REMOTE_TEST_HOST, std::vector<std::string>{"--tcp"});
  ASSERT_TRUE(host->Ready());
  computer_->port = host->Port();
  uint32_t code = 0;
  KestrumObjectRef held = Get(&code);
  ASSERT_NE(held.id, 0u) << std::hex << code;
  Counter counter(held);
  ASSERT_EQ(counter.Add(1), 1);
  host->Kill();
  EXPECT_EQ(counter.CodeOnceFarEndIsGone(), 0x120016u);
  EXPECT_EQ(Get(&code).id, 0u);
  EXPECT_EQ(code, kErrorPluginUnableToConnect);
  ReleaseHandle(held);
}

// --- A computer's agent in another process, with logons -----------------

// The agent signs each socket on with a plain logon through PAM, under the
// tests' own configuration (its module takes "bob" with "pw").
class AgentWithLogons : public HostRegistry {
 protected:
  void SetUp() override {
    HostRegistry::SetUp();
    SetHostBinderConnect(&ConnectThroughAgent);
    std::string pattern = (std::filesystem::temp_directory_path() / "kesthub-agent-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::ofstream(dir_ + "/kesthub") << "auth required " KESTHUB_TEST_PAM_MODULE "\n"
                                     << "account required " KESTHUB_TEST_PAM_MODULE "\n";
    agent_ = std::make_unique<testing::HostProgram>(REMOTE_TEST_AGENT, std::vector<std::string>{"--pam=" + dir_});
    ASSERT_TRUE(agent_->Ready());
    computer_->port = agent_->Port();
    computer_->authenticate = true;
  }
  void TearDown() override {
    agent_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    HostRegistry::TearDown();
  }
  // KestrumGetRemotePluginObject for "Counter" with a logon of `user` and
  // `password` (none when user is null).
  KestrumObjectRef GetAs(const char16_t* user, const char16_t* password, uint32_t* code) {
    auto logon = ResultRef<FakeLogon>::Adopt(new FakeLogon);
    KestrumObjectRef logonRef{0, 0};
    uint64_t logonId = 0;
    if (user != nullptr) {
      logon->SetUser(String(user));
      logon->SetPassword(String(password));
      logonRef = RegisterObjectId(MakeInterfaceRef<Kestrum::Logon>(logon.get()));
      logonId = uint64_t{logonRef.id & 0x7fffffffu} | (uint64_t{logonRef.high} << 32);
    }
    uint64_t object = 0;
    KestrumTaggedBlock* error = nullptr;
    const bool found = KestrumGetRemotePluginObject("Counter", &id_, user != nullptr ? &logonId : nullptr,
                                                    &object, &error);
    *code = ErrorCodeOf(error);
    KestrumFree(error);
    if (user != nullptr) DestroyObjectId(logonRef);
    if (!found) return {0, 0};
    return {static_cast<uint32_t>(object), static_cast<uint32_t>(object >> 32)};
  }

  std::string dir_;
  std::unique_ptr<testing::HostProgram> agent_;
};

TEST_F(AgentWithLogons, TheRightPasswordReachesThePluginAndAWrongOneCannotConnect) {
  struct Case {
    const char* label;
    const char16_t* user;
    const char16_t* password;
    bool reached;
  } const cases[] = {
      {"wrong password", u"bob", u"wrong", false},
      {"unknown user", u"eve", u"pw", false},
      {"no logon", nullptr, nullptr, false},
      {"right password", u"bob", u"pw", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    uint32_t code = 0;
    KestrumObjectRef object = GetAs(c.user, c.password, &code);
    if (!c.reached) {
      EXPECT_EQ(object.id, 0u);
      EXPECT_EQ(code, kErrorPluginUnableToConnect);
      continue;
    }
    ASSERT_NE(object.id, 0u) << std::hex << code;
    EXPECT_EQ(Counter(object).Add(9), 9);
    ReleaseHandle(object);
  }
  // Every ask opened one socket for the agent protocol.
  EXPECT_EQ(computer_->connects.size(), 4u);
}

TEST_F(AgentWithLogons, AKilledAgentFailsTheWaitingCallThenTheNextAskUntilItIsBack) {
  uint32_t code = 0;
  KestrumObjectRef held = GetAs(u"bob", u"pw", &code);
  ASSERT_NE(held.id, 0u) << std::hex << code;
  Counter counter(held);
  ASSERT_EQ(counter.Add(1), 1);
  agent_->Kill();
  EXPECT_EQ(counter.CodeOnceFarEndIsGone(), 0x120016u);
  EXPECT_EQ(GetAs(u"bob", u"pw", &code).id, 0u);
  EXPECT_EQ(code, kErrorPluginUnableToConnect);

  // The agent back at a new port: the dead entry gives way to a new one.
  agent_ = std::make_unique<testing::HostProgram>(REMOTE_TEST_AGENT, std::vector<std::string>{"--pam=" + dir_});
  ASSERT_TRUE(agent_->Ready());
  computer_->port = agent_->Port();
  KestrumObjectRef fresh = GetAs(u"bob", u"pw", &code);
  ASSERT_NE(fresh.id, 0u) << std::hex << code;
  EXPECT_EQ(Counter(fresh).Add(3), 3);
  ReleaseHandle(fresh);
  ReleaseHandle(held);
}

}  // namespace
}  // namespace Processor
