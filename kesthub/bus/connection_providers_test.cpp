/*
 * Tests the connection providers over loopback pairs instead of a real peer process. The fixture
 * installs Launch as the launcher, and each launch records its arguments and both ends in
 * g_launches, which the tests read to see when and how a provider connected. The launcher and the
 * module maker are process-wide, so the fixture clears both after a test. The worker test needs
 * neither and runs without the fixture.
 */
#include "bus/connection_providers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bus/loopback_connection.h"
#include "bus/plugin_seams.h"

namespace {

using Processor::ResultRef;

// The launcher's side: each launch makes a fresh loopback whose far end
// names one object.
struct Launches {
  int count = 0;
  Processor::String path;
  bool separate = false;
  bool attach = false;
  std::string name;
  ResultRef<LoopbackConnection> nearEnd, farEnd;
};
Launches g_launches;

ResultRef<PeerConnection> Launch(const Processor::String& path, bool separate, bool attach,
                                 const std::string& name) {
  g_launches.count++;
  g_launches.name = name;
  g_launches.path = path;
  g_launches.separate = separate;
  g_launches.attach = attach;
  auto ends = LoopbackConnection::MakePair();
  ends.second->Name("Counter", {0x0ddd0011, 0x4321});
  // A second launch overwrites these, so after a reconnect only the newest pair can be reached
  // from here.
  g_launches.nearEnd = ends.first;
  g_launches.farEnd = ends.second;
  return ResultRef<PeerConnection>(ends.first.get());
}

class ConnectionProvidersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_launches = Launches();
    SetPluginHostLauncher(&Launch);
  }
  void TearDown() override {
    // Ends the workers' request loops.
    if (g_launches.nearEnd) g_launches.nearEnd->Close();
    SetPluginHostLauncher(nullptr);
    // A maker left in place would outlive the test and keep the missing-maker check in
    // ModesAndKinds from seeing the error on a repeated run.
    SetInProcessModuleMaker(nullptr);
    g_launches = Launches();
  }
  ResultRef<ObjectRegistry> registry_ = ObjectRegistry::Instance();
};

TEST_F(ConnectionProvidersTest, OneConnectionServesEveryName) {
  ResultRef<ObjectProvider> provider =
      CreateConnectionHandlerObject(Processor::String(u"/opt/plugins/counter.so"), true, false,
                                    "CounterPlugin");
  auto* host = dynamic_cast<PluginHostProvider*>(provider.get());
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->Mode(), 1u);

  const KestrumObjectRef first = provider->GetObject("Counter");
  EXPECT_NE(first.id & KESTRUM_OBJECT_ID_COUNTED, 0u);
  EXPECT_EQ(first.high, 0x4321u);
  EXPECT_EQ(g_launches.count, 1);
  EXPECT_EQ(g_launches.path, Processor::String(u"/opt/plugins/counter.so"));
  EXPECT_TRUE(g_launches.separate);
  // The host's endpoint is named by the plug-in.
  EXPECT_EQ(g_launches.name, "CounterPlugin");
  // A launched host's provider has mode 1, which PeerModeForProvider passes on unchanged.
  EXPECT_EQ(g_launches.nearEnd->lastMode, 1u);

  const KestrumObjectRef second = provider->GetObject("Counter");
  EXPECT_EQ(g_launches.count, 1);
  // Only the key part is compared: bit 31 marks a handle as new, so the whole ids may differ for
  // the same object.
  EXPECT_EQ(second.id & KESTRUM_OBJECT_ID_KEY_MASK, first.id & KESTRUM_OBJECT_ID_KEY_MASK);
  ResultRef<PeerHandler> handler = host->Handler();
  ASSERT_TRUE(handler);
  EXPECT_EQ(handler->Table().ExportedCount(), 1u);

  try {
    provider->GetObject("Missing");
    ADD_FAILURE() << "an unnamed object was found";
  } catch (const Common::Error&) {
  }

  // A connection that ended is made anew for the next name.
  handler->Disconnect();
  // The provider sees that its handler is disconnected and launches again, while the local
  // reference still holds the old handler.
  provider->GetObject("Counter");
  EXPECT_EQ(g_launches.count, 2);
  uint32_t remote = 0, local = 0;
  // The count of 2 matches the two successful lookups of "Counter" through this first handler; the
  // third went through its successor.
  handler->Table().ReleaseExported(first.id & KESTRUM_OBJECT_ID_KEY_MASK, 2, remote, local);
  host->Handler()->Disconnect();
}

TEST_F(ConnectionProvidersTest, ModesAndKinds) {
  struct Case {
    uint32_t mode, asked;
  };
  for (const Case c : {Case{1, 1}, Case{2, 3}, Case{3, 2}, Case{7, 7}}) {
    EXPECT_EQ(PeerModeForProvider(c.mode), c.asked) << c.mode;
  }

  auto ends = LoopbackConnection::MakePair();
  ends.second->Name("Counter", {0x0ddd0022, 7});
  ResultRef<ObjectProvider> provider = CreatePeerHandlerObject(ends.first.get());
  provider->GetObject("Counter");
  // The provider's default mode is 2, so the peer is asked with the swapped mode 3, while the
  // handler below is still created with 2.
  EXPECT_EQ(ends.first->lastMode, 3u);
  auto* host = dynamic_cast<HostConnectionProvider*>(provider.get());
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->Handler()->GetContext(), 2u);
  host->Handler()->Disconnect();

  // Both flags clear: the plug-in manager's in-process module.
  try {
    CreateConnectionHandlerObject(Processor::String(u"x.so"), false, false);
    ADD_FAILURE() << "no module maker, yet an object";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), kErrorPluginServiceMissing);
  }
  // Static so that the lambda can use it without a capture; only a captureless lambda converts to
  // the plain function pointer the setter takes.
  static ObjectProvider* made = nullptr;
  made = provider.get();
  SetInProcessModuleMaker([](const Processor::String&) { return ResultRef<ObjectProvider>(made); });
  EXPECT_EQ(CreateConnectionHandlerObject(Processor::String(u"x.so"), false, false).get(), made);
  // One flag is enough to pass over the module maker. Nothing is launched here, because a provider
  // connects only on GetObject.
  auto attached = CreateConnectionHandlerObject(Processor::String(u"x.so"), false, true);
  EXPECT_NE(dynamic_cast<PluginHostProvider*>(attached.get()), nullptr);
  EXPECT_THROW(CreatePeerHandlerObject(nullptr), Common::Error);
}

TEST(OneShotWorkerTest, RunsOnce) {
  static std::atomic<int> runs{0};
  auto worker = ResultRef<OneShotWorker>::Adopt(new OneShotWorker);
  auto bump = [](void*) { runs++; };
  EXPECT_TRUE(worker->Start(bump, nullptr));
  // Refused whether or not the first run has finished, since a successful start marks the worker
  // for good.
  EXPECT_FALSE(worker->Start(bump, nullptr));
  // Waits for the worker's thread for about one second at most (500 rounds of 2 ms), then lets the
  // check below decide.
  for (int i = 0; i < 500 && runs.load() == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
