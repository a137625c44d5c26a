// The host launcher with the example host program as a real child and a
// fake binder that answers an endpoint once a host has announced it in the
// host's log: command lines, endpoints, the guard and the semaphore by the
// plug-in's name, attaching, the flags, a missing program, a program
// without descriptor, racing launchers and a host that never signals.
#include "plugins/host_launcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bus/connection_providers.h"
#include "bus/loopback_connection.h"
#include "core/startup_steps.h"
#include "interfaces/member_info_interfaces.h"
#include "remoting/remote_class_info.h"
#include "remoting/remote_member_proxy.h"
#include "remoting/remote_test_host_support.h"
#include "core/error.h"
#include "core/format_text.h"
#include "platform/named_objects.h"
#include "plugins/plugins_test_support.h"

namespace Processor {
namespace {

using PluginsTest::CodeOf;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new PluginsTest::Environment);

struct Announced {
  long pid;
  std::string endpoint;
  std::string kind;
};

std::string g_log;
std::mutex g_bindsLock;
std::vector<std::pair<std::string, DWORD>> g_binds;

std::vector<Announced> ReadLog() {
  std::vector<Announced> hosts;
  std::ifstream in(g_log);
  Announced host;
  while (in >> host.pid >> host.endpoint >> host.kind) hosts.push_back(host);
  return hosts;
}

// The log once it has `count` hosts, or as it stands after a generous
// bound: a host that never signals may announce itself only after its
// launcher gave up on it, on a loaded machine.
std::vector<Announced> LogOf(size_t count) {
  std::vector<Announced> hosts = ReadLog();
  for (int i = 0; i < 3000 && hosts.size() < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    hosts = ReadLog();
  }
  return hosts;
}

// Served once a host announced the endpoint; a wait is not waited (the
// host announces itself before it signals).
ResultRef<PeerConnection> FakeBinder(const std::u16string& endpoint, DWORD wait) {
  const std::string narrow = PluginsTest::Narrow(endpoint);
  {
    std::lock_guard<std::mutex> guard(g_bindsLock);
    g_binds.emplace_back(narrow, wait);
  }
  for (const Announced& host : ReadLog()) {
    if (host.endpoint == narrow) return ResultRef<PeerConnection>(LoopbackConnection::MakePair().first.get());
  }
  return {};
}

String Path(const std::string& path) { return String(PluginsTest::Wide(path).c_str()); }

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    plugin_ = std::string("Hosted_") + info->name();
    g_log = PluginsTest::TemporaryFolder() + "/" + plugin_ + ".log";
    std::filesystem::remove(g_log);
    setenv("KESTHUB_HOST_LOG", g_log.c_str(), 1);
    setenv("KESTHUB_HOSTED_PLUGIN", plugin_.c_str(), 1);
    unsetenv("KESTHUB_HOST_SILENT");
    g_binds.clear();
    SetEndpointBinder(&FakeBinder);
  }
  void TearDown() override {
    for (const Announced& host : ReadLog()) {
      kill(static_cast<pid_t>(host.pid), SIGTERM);
      waitpid(static_cast<pid_t>(host.pid), nullptr, 0);
    }
    SetEndpointBinder(nullptr);
    SetHostStartLimit(0);
    unsetenv("KESTHUB_HOST_LOG");
    unsetenv("KESTHUB_HOSTED_PLUGIN");
    unsetenv("KESTHUB_HOST_SILENT");
    std::filesystem::remove(g_log);
  }
  ResultRef<PeerConnection> Launch(bool separate, bool attach, const char* program = KESTHUB_HOST_PROGRAM) {
    return LaunchHost(Path(program), separate, attach, plugin_);
  }
  std::vector<std::pair<std::string, DWORD>> Binds() {
    std::lock_guard<std::mutex> guard(g_bindsLock);
    return g_binds;
  }

  std::string plugin_;
};

// Whether a semaphore of that name exists and holds a count (taken).
bool SemaphoreHoldsACount(const std::string& name) {
  try {
    std::unique_ptr<NamedSemaphore> semaphore = NamedSemaphore::Open(PluginsTest::Wide(name));
    return semaphore != nullptr && semaphore->Wait(0);
  } catch (const Common::Error&) {
    return false;
  }
}

bool SemaphoreOpenThrowsOrNull(const std::string& name) {
  try {
    return NamedSemaphore::Open(PluginsTest::Wide(name)) == nullptr;
  } catch (const Common::Error&) {
    return true;
  }
}

TEST_F(Launcher, AnAttachablePluginStartsAPermanentHostAtItsName) {
  ASSERT_TRUE(Launch(true, true));
  const std::vector<Announced> hosts = ReadLog();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].endpoint, plugin_);
  EXPECT_EQ(hosts[0].kind, "permanent");
  // Asked once before the guard, once under it, then bound after the
  // signal without waiting.
  const std::vector<std::pair<std::string, DWORD>> expected = {
      {plugin_, 0}, {plugin_, 0}, {plugin_, 0}};
  EXPECT_EQ(Binds(), expected);
  // The host's signal was taken by the launch: no count is left over.
  EXPECT_FALSE(SemaphoreHoldsACount(plugin_));
}

TEST_F(Launcher, ANonAttachablePluginGetsAHostPerLaunchAtANewGuid) {
  ASSERT_TRUE(Launch(true, false));
  ASSERT_TRUE(Launch(true, false));
  const std::vector<Announced> hosts = ReadLog();
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_NE(hosts[0].endpoint, hosts[1].endpoint);
  EXPECT_NE(hosts[0].pid, hosts[1].pid);
  for (const Announced& host : hosts) {
    EXPECT_EQ(host.kind, "single");
    EXPECT_TRUE(ParseGuidText(String(PluginsTest::Wide(host.endpoint).c_str()))) << host.endpoint;
  }
  // Bound at each GUID only; the host found its semaphore by the plug-in's
  // name (it signalled, or the launch would have ended otherwise).
  const std::vector<std::pair<std::string, DWORD>> expected = {
      {hosts[0].endpoint, 0}, {hosts[1].endpoint, 0}};
  EXPECT_EQ(Binds(), expected);
}

TEST_F(Launcher, AnAttachablePluginWhoseHostServesStartsNothing) {
  // A host of an earlier launch serves the name.
  { std::ofstream(g_log) << "1 " << plugin_ << " permanent\n"; }
  ASSERT_TRUE(Launch(true, true));
  EXPECT_EQ(ReadLog().size(), 1u);
  EXPECT_EQ(Binds().size(), 1u);
  EXPECT_TRUE(SemaphoreOpenThrowsOrNull(plugin_));
  std::filesystem::remove(g_log);  // pid 1 is nobody to end
}

TEST_F(Launcher, FlagsThatAllowNoStartFailWithoutStarting) {
  struct Case {
    const char* label;
    bool attach;
    size_t binds;
  } const cases[] = {
      {"both flags false: not even bound", false, 0},
      {"attachable, nothing serves", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    g_binds.clear();
    EXPECT_EQ(CodeOf([&] { Launch(false, c.attach); }), kErrorHostBindFailed);
    EXPECT_EQ(Binds().size(), c.binds);
    EXPECT_TRUE(ReadLog().empty());
  }
}

TEST_F(Launcher, AMissingProgramIsNotStartedAndNamesThePath) {
  const std::string missing = PluginsTest::TemporaryFolder() + "/no_such_host";
  try {
    Launch(true, false, missing.c_str());
    FAIL() << "launched";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), kErrorHostNotStarted);
  }
  EXPECT_TRUE(Binds().empty());
  EXPECT_TRUE(SemaphoreOpenThrowsOrNull(plugin_));
}

TEST_F(Launcher, AProgramWithoutDescriptorGetsNoSemaphoreAndAWaitingBind) {
  // /bin/true states no protocol: nothing signals, the bind waits (and
  // finds nothing, since it never announces an endpoint).
  EXPECT_EQ(CodeOf([&] { Launch(true, true, "/bin/true"); }), kErrorHostBindFailed);
  const std::vector<std::pair<std::string, DWORD>> binds = Binds();
  ASSERT_EQ(binds.size(), 3u);
  EXPECT_EQ(binds[2].first, plugin_);
  EXPECT_EQ(binds[2].second, kHostStartLimitMilliseconds);
}

TEST_F(Launcher, TwoLaunchersAtOnceStartOnePermanentHost) {
  std::vector<std::thread> launchers;
  std::atomic<int> connected{0};
  for (int i = 0; i < 2; ++i) {
    launchers.emplace_back([&] {
      try {
        if (Launch(true, true)) ++connected;
      } catch (const Common::Error&) {
      }
    });
  }
  for (std::thread& t : launchers) t.join();
  EXPECT_EQ(connected.load(), 2);
  EXPECT_EQ(ReadLog().size(), 1u);
}

TEST_F(Launcher, AHostThatNeverSignalsFailsAfterTheLimitAndFreesTheGuard) {
  setenv("KESTHUB_HOST_SILENT", "1", 1);
  SetHostStartLimit(300);
  EXPECT_EQ(CodeOf([&] { Launch(true, false); }), kErrorHostBindFailed);
  EXPECT_EQ(LogOf(1).size(), 1u);
  EXPECT_TRUE(Binds().empty());
  // The guard was let go: the next launch takes it and starts its host,
  // under the usual limit, since a loaded machine may take longer than the
  // shortened one to start a process.
  unsetenv("KESTHUB_HOST_SILENT");
  SetHostStartLimit(0);
  ASSERT_TRUE(Launch(true, false));
  EXPECT_EQ(LogOf(2).size(), 2u);
}

TEST_F(Launcher, CountsACrashedLauncherLeftAreDrainedBeforeTheStart) {
  // A semaphore of the name with counts left over: the silent host must
  // still not pass for ready.
  std::unique_ptr<NamedSemaphore> stale =
      NamedSemaphore::Create(PluginsTest::Wide(plugin_), 3, true, nullptr);
  ASSERT_NE(stale, nullptr);
  setenv("KESTHUB_HOST_SILENT", "1", 1);
  SetHostStartLimit(300);
  EXPECT_EQ(CodeOf([&] { Launch(true, false); }), kErrorHostBindFailed);
  EXPECT_TRUE(Binds().empty());
}

// --- The whole road: the launcher starts the host, the local RPC binder
// joins its endpoint, and the host's plug-in answers by name. -------------

// The plug-in's members by name through the client's member layer over
// the handle the host-process module gave.
class Members {
 public:
  explicit Members(KestrumObjectRef ref)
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
  int32_t Value() {
    ResultRef<RemoteProxy> value = description_->QueryMemberByName("Value", false);
    if (!value) throw std::runtime_error("no Value");
    return QueryObject<RemoteProxyExtension2>(value.get())->Get().ToLong();
  }

 private:
  ResultRef<testing::HandleTarget> target_;
  ResultRef<InterfaceDescription> description_;
};

class HostedPlugin : public Launcher {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StartupObjectProtocol());
    ASSERT_TRUE(StartupDefaultObjectTable());
    Launcher::SetUp();
    SetEndpointBinder(nullptr);
    SetPluginHostLauncher(&LaunchHost);
  }
  ResultRef<ObjectProvider> Module(bool attach) {
    return CreateConnectionHandlerObject(Path(KESTHUB_HOST_PROGRAM), true, attach, plugin_);
  }
};

TEST_F(HostedPlugin, ThePluginsObjectAnswersCallsInItsHostProcess) {
  for (const bool attach : {true, false}) {
    SCOPED_TRACE(attach ? "attachable" : "single client");
    ResultRef<ObjectProvider> module = Module(attach);
    const KestrumObjectRef plugin = module->GetObject(plugin_.c_str());
    ASSERT_NE(plugin.id, 0u);
    Members members(plugin);
    ASSERT_TRUE(members.Described());
    EXPECT_EQ(members.Add(5), 5);
    EXPECT_EQ(members.Add(2), 7);
    EXPECT_EQ(members.Value(), 7);
    // Only the plug-in's name is served.
    EXPECT_EQ(CodeOf([&] { module->GetObject("NoSuchPlugin"); }), 0x120012u);
  }
  const std::vector<Announced> hosts = ReadLog();
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0].endpoint, plugin_);
  EXPECT_NE(hosts[1].endpoint, plugin_);
}

TEST_F(HostedPlugin, ASecondClientAttachesToTheSameHostAndObject) {
  Members first(Module(true)->GetObject(plugin_.c_str()));
  ResultRef<ObjectProvider> second = Module(true);
  Members again(second->GetObject(plugin_.c_str()));
  EXPECT_EQ(first.Add(3), 3);
  EXPECT_EQ(again.Add(4), 7);
  EXPECT_EQ(ReadLog().size(), 1u);
}

TEST_F(HostedPlugin, AKilledHostFailsEveryLaterCallWithinASecond) {
  ResultRef<ObjectProvider> module = Module(false);
  Members members(module->GetObject(plugin_.c_str()));
  ASSERT_EQ(members.Add(1), 1);
  const std::vector<Announced> hosts = ReadLog();
  ASSERT_EQ(hosts.size(), 1u);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(static_cast<pid_t>(hosts[0].pid), SIGKILL), 0);
  // The connection's end may take a moment to be seen; until then a call
  // may still be on its way, after it every call fails.
  std::future<uint32_t> call = std::async(std::launch::async, [&] {
    for (;;) {
      const uint32_t code = CodeOf([&] { members.Add(1); });
      if (code != 0 || std::chrono::steady_clock::now() - killed > std::chrono::seconds(2)) return code;
    }
  });
  ASSERT_EQ(call.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_EQ(call.get(), 0x120016u);
  EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(1));
  EXPECT_EQ(CodeOf([&] { members.Value(); }), 0x120016u);
}

}  // namespace
}  // namespace Processor
