// The plug-in manager over records of the test's own registry store, with
// the in-process modules replaced by fakes that name a storage registered
// here and record the paths they were made for: one live object per name,
// family groups, paths other than the record's, the exports' checks and
// the registrar of named servers.
#include "plugins/plugin_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "boundary/block_readers.h"
#include "boundary/tagged_block_writer.h"
#include "bus/connection_providers.h"
#include "boundary/error_block.h"
#include "boundary/object_ids.h"
#include "bus/object_registry.h"
#include "bus/plugin_seams.h"
#include "core/error.h"
#include "core/startup_steps.h"
#include "interfaces/interface_cast.h"
#include "kesthub/kesthub.h"
#include "plugins/fake_module_test_support.h"
#include "siblings/memhost/memhost.h"
#include "siblings/reflink/reflink.h"

namespace Processor {
namespace {

using PluginsTest::CodeOf;
using PluginsTest::ErrorCodeOf;
using PluginsTest::FakeModule;
using PluginsTest::MadeModules;
using PluginsTest::MadePaths;
using PluginsTest::WriteRecord;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new PluginsTest::Environment);

class Manager : public PluginsTest::FakeModulesTest {
 protected:
  static ResultRef<PluginManager> Instance() { return PluginManager::Instance(); }
};

TEST_F(Manager, OneObjectWhileHeldAndANewOneAfterRelease) {
  WriteRecord("Alpha");
  ResultRef<RefObject> first = Instance()->LoadPlugin("Alpha");
  ASSERT_TRUE(first);
  EXPECT_EQ(Instance()->LoadPlugin("Alpha").get(), first.get());
  EXPECT_EQ(Instance()->LoadPlugin("ALPHA").get(), first.get()) << "names match as FindPlugin";
  EXPECT_EQ(MadePaths(), (std::vector<std::string>{"/plugins/Alpha"}));
  EXPECT_TRUE(MadeModules()[0]->asked.empty()) << "loading connects nothing";
  first.Reset();
  EXPECT_FALSE(Instance()->Lookup("Alpha")) << "the map kept nothing alive";
  ResultRef<RefObject> second = Instance()->LoadPlugin("Alpha");
  ASSERT_TRUE(second);
  EXPECT_EQ(MadePaths().size(), 2u);
}

TEST_F(Manager, UnknownNamesAreNotFoundAfterOneReload) {
  WriteRecord("Known");
  ResultRef<PluginManager> manager = Instance();
  ASSERT_TRUE(manager->LoadPlugin("Known"));
  try {
    manager->LoadPlugin("Missing");
    ADD_FAILURE() << "no error";
  } catch (const PluginError& e) {
    EXPECT_EQ(e.Code(), kErrorPluginNotFound);
    EXPECT_STREQ(e.get()->NarrowField("token"), "Missing");
  }
  // A record written after the repository was read is found by the reload.
  WriteRecord("Later");
  EXPECT_TRUE(manager->LoadPlugin("Later"));
  EXPECT_TRUE(manager->LoadPluginByPath("Missing", String(u"/elsewhere/missing"), false, false))
      << "by path, a missing record is no error";
}

TEST_F(Manager, ANameInAnotherCaseFindsTheRecordAndKeepsItsSpelling) {
  WriteRecord("MyPlugin");
  ResultRef<RefObject> object = Instance()->LoadPlugin("myplugin");
  ASSERT_TRUE(object);
  EXPECT_EQ(Instance()->RegisteredName("MYPLUGIN"), "myplugin");
}

TEST_F(Manager, APathOtherThanTheRecordsIgnoresTheRecord) {
  WriteRecord("Fam", "fam");
  WriteRecord("Mate", "fam");
  // The given path and flags, not the record's family group.
  ResultRef<RefObject> object =
      Instance()->LoadPluginByPath("Fam", String(u"/other/fam"), false, false);
  ASSERT_TRUE(object);
  EXPECT_EQ(MadePaths(), (std::vector<std::string>{"/other/fam"}));
  object.Reset();
  // A host-process flag makes no in-process module.
  ResultRef<RefObject> hosted =
      Instance()->LoadPluginByPath("Fam", String(u"/other/fam"), true, false);
  EXPECT_TRUE(hosted);
  EXPECT_EQ(MadePaths().size(), 1u);
  hosted.Reset();
  // The record's own path loads the group.
  ResultRef<RefObject> group =
      Instance()->LoadPluginByPath("Fam", String(u"/plugins/Fam"), false, false);
  ASSERT_TRUE(group);
  EXPECT_EQ(MadePaths(),
            (std::vector<std::string>{"/other/fam", "/plugins/Fam", "/plugins/Mate"}));
}

TEST_F(Manager, FamilyGroupsLoadTransitivelyInPasses) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, const char*>> records;  // key order
    const char* requested;
    std::vector<std::string> made;
  } const cases[] = {
      {"R P Q S: P and Q in the first pass, R in the second",
       {{"A_R", "y"}, {"B_P", "x"}, {"C_Q", "x y"}, {"D_S", "z"}},
       "B_P",
       {"/plugins/B_P", "/plugins/C_Q", "/plugins/A_R"}},
      {"P Q R S: the wanted set grows during the pass",
       {{"E_P", "u"}, {"F_Q", "u;v"}, {"G_R", "v"}, {"H_S", "w"}},
       "E_P",
       {"/plugins/E_P", "/plugins/F_Q", "/plugins/G_R"}},
      {"another letter case still answers the plug-in", {{"Solo", "s"}}, "sOLO", {"/plugins/Solo"}},
  };
  // Records of earlier cases stay in the repository (a reload adds only new
  // names): each case has families of its own.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PluginsTest::ClearMade();
    for (const auto& [name, families] : c.records) WriteRecord(name, families);
    ResultRef<RefObject> object = Instance()->LoadPlugin(c.requested);
    ASSERT_TRUE(object);
    EXPECT_EQ(MadePaths(), c.made);
    // The group is complete: every member was connected under its name.
    for (const ResultRef<FakeModule>& module : MadeModules()) EXPECT_EQ(module->asked.size(), 1u);
    EXPECT_EQ(Instance()->Lookup(c.requested).get(), object.get());
    // Each member is the live object of its name while the group lives.
    for (const auto& [name, families] : c.records) {
      bool loaded = false;
      for (const std::string& path : c.made) loaded = loaded || path == "/plugins/" + name;
      EXPECT_EQ(static_cast<bool>(Instance()->Lookup(name)), loaded) << name;
    }
    // The group's object serves the exports like any plug-in object, and
    // stays connected: no member is asked again.
    uint64_t id = 0;
    ASSERT_TRUE(KestrumGetPluginObject(c.requested, &id, nullptr));
    for (const ResultRef<FakeModule>& module : MadeModules()) EXPECT_EQ(module->asked.size(), 1u);
    KestrumObjectRef ref{static_cast<uint32_t>(id), static_cast<uint32_t>(id >> 32)};
    DestroyObjectId(ref);
  }
}

TEST_F(Manager, TwoThreadsLoadingOneNameGetOneObject) {
  WriteRecord("Shared");
  for (int round = 0; round < 20; ++round) {
    ResultRef<RefObject> seen[2];
    std::atomic<int> ready{0};
    auto load = [&](int i) {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      seen[i] = PluginManager::Instance()->LoadPlugin("Shared");
    };
    std::thread a(load, 0), b(load, 1);
    a.join();
    b.join();
    ASSERT_TRUE(seen[0]);
    EXPECT_EQ(seen[0].get(), seen[1].get()) << "round " << round;
  }
}

TEST_F(Manager, ANamedServerIsThePluginObjectOfItsName) {
  ASSERT_TRUE(StartupPluginManager());
  auto server = ResultRef<FakeModule>::Adopt(new FakeModule);
  RegisterPluginServer("Server", server.get());
  EXPECT_EQ(Instance()->LoadPlugin("Server").get(), static_cast<RefObject*>(server.get()))
      << "without asking the repository";
  EXPECT_EQ(Instance()->LoadPluginByPath("Server", String(u"/x"), false, false).get(),
            static_cast<RefObject*>(server.get()));
  EXPECT_TRUE(MadePaths().empty());
  // Nothing else holds the manager, yet the name stays while the server
  // lives; the lookup that finds it gone lets the manager go.
  GCCleanup();
  EXPECT_EQ(Instance()->LoadPlugin("Server").get(), static_cast<RefObject*>(server.get()));
  server.Reset();
  EXPECT_FALSE(Instance()->Lookup("Server"));
}

// --- The exports ----------------------------------------------------------------

TEST_F(Manager, ExportsCheckTheirArgumentsAndLoadNothingThen) {
  WriteRecord("Checked");
  uint64_t object = 0;
  struct Case {
    const char* label;
    std::function<bool(KestrumTaggedBlock**)> call;
    uint32_t code;
  } const cases[] = {
      {"GetPluginObject without a result",
       [](KestrumTaggedBlock** e) { return KestrumGetPluginObject("Checked", nullptr, e); }, 0x1006b},
      {"GetPluginObjectByPath without a result",
       [](KestrumTaggedBlock** e) {
         return KestrumGetPluginObjectByPath("Checked", u"/plugins/Checked", 0, 0, nullptr, e);
       },
       0x1006b},
      {"GetPluginObject without a name",
       [&](KestrumTaggedBlock** e) { return KestrumGetPluginObject(nullptr, &object, e); }, 0x1006b},
      {"GetPluginObjectByPath without a path",
       [&](KestrumTaggedBlock** e) {
         return KestrumGetPluginObjectByPath("Checked", nullptr, 0, 0, &object, e);
       },
       0x1006b},
      {"LoadPlugin without a name",
       [](KestrumTaggedBlock** e) { return KestrumLoadPlugin(nullptr, nullptr, e) != 0; }, 0x1006b},
      {"LoadPluginByPath without a path",
       [](KestrumTaggedBlock** e) {
         return KestrumLoadPluginByPath("Checked", nullptr, 0, 0, nullptr, e) != 0;
       },
       0x1006b},
      {"LoadPlugin of an unknown name",
       [](KestrumTaggedBlock** e) { return KestrumLoadPlugin("Unknown", nullptr, e) != 0; },
       0x1b0003},
  };
  for (const Case& c : cases) {
    KestrumTaggedBlock* error = nullptr;
    EXPECT_FALSE(c.call(&error)) << c.label;
    ASSERT_NE(error, nullptr) << c.label;
    EXPECT_EQ(error->code, 44002u) << c.label;
    EXPECT_EQ(ErrorCodeOf(error), c.code) << c.label;
    KestrumFree(error);
    EXPECT_FALSE(c.call(nullptr)) << c.label << ": to the trace";
  }
  EXPECT_TRUE(MadePaths().empty()) << "nothing was loaded";
}

TEST_F(Manager, LoadPluginRegistersAnIdThatUnloadEnds) {
  WriteRecord("Counted");
  KestrumTaggedBlock* error = nullptr;
  const uint32_t mode = 0;
  const uint32_t id = KestrumLoadPlugin("Counted", &mode, &error);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(error, nullptr);
  const uint32_t again = KestrumLoadPlugin("counted", nullptr, nullptr);
  EXPECT_NE(again, 0u);
  EXPECT_NE(again, id) << "a fresh id for the same object";
  // The id keeps the plug-in object: the name answers it while registered.
  ResultRef<RefObject> live = Instance()->Lookup("Counted");
  ASSERT_TRUE(live);
  // Another module asks the provider for the plug-in's object.
  KestrumObjectRef ref{};
  KestrumHandlerTable* table = KestrumGetObject(id, "Counted", &ref, &error);
  ASSERT_NE(table, nullptr) << ErrorCodeOf(error);
  EXPECT_EQ(MadeModules()[0]->asked, (std::vector<std::string>{"Counted"}));
  {
    uint32_t words[7] = {43009, 28, 0, 16, 0x1080006, ref.id, ref.high};
    KestrumTaggedBlock* reply = nullptr;
    table->invoke(reinterpret_cast<const KestrumTaggedBlock*>(words), &reply);
    fprintf(stderr, "invoked %d reply %p err %x\n", FakeModule::Invoked().load(), (void*)reply,
            ErrorCodeOf(reply));
    KestrumFree(reply);
  }
  table->detach();
  KestrumFree(table);
  DestroyObjectId(ref);  // the reference the answer carried
  KestrumUnloadPlugin(id, &error);
  EXPECT_EQ(error, nullptr);
  KestrumUnloadPlugin(again, nullptr);
  EXPECT_TRUE(Instance()->Lookup("Counted")) << "held by the test";
  live.Reset();
  GCCleanup();
  EXPECT_FALSE(Instance()->Lookup("Counted")) << "the ids held it";
  KestrumUnloadPlugin(0x1ffffff1, &error);
  EXPECT_EQ(error, nullptr) << "an id never registered is ignored";
}

TEST_F(Manager, GetPluginObjectConnectsAndAnswersThePluginObjectsId) {
  WriteRecord("Target");
  uint64_t object = 0;
  KestrumTaggedBlock* error = nullptr;
  ASSERT_TRUE(KestrumGetPluginObject("Target", &object, &error)) << ErrorCodeOf(error);
  ASSERT_EQ(MadeModules().size(), 1u);
  EXPECT_EQ(MadeModules()[0]->asked, (std::vector<std::string>{"Target"}));
  const KestrumObjectRef ref{static_cast<uint32_t>(object), static_cast<uint32_t>(object >> 32)};
  // Resolved without bit 31, which would consume the caller's reference.
  const ResultRef<RefObject> resolved = InterfaceRef::ToRefObject(
      ResolveObjectId({ref.id & ~uint32_t{KESTRUM_OBJECT_ID_COUNTED}, ref.high}));
  EXPECT_EQ(resolved.get(), Instance()->Lookup("Target").get())
      << "the caller talks to the plug-in object";
  // Connected once: the live target is reused.
  uint64_t again = 0;
  ASSERT_TRUE(KestrumGetPluginObject("Target", &again, nullptr));
  EXPECT_EQ(MadeModules()[0]->asked.size(), 1u);
  // Each id carries a reference of the caller's.
  KestrumObjectRef first = ref;
  KestrumObjectRef second{static_cast<uint32_t>(again), static_cast<uint32_t>(again >> 32)};
  DestroyObjectId(first);
  DestroyObjectId(second);
  // A family group that yields no object for the name reports 0x10001.
  WriteRecord("Empty", "e", "/plugins/none");
  EXPECT_FALSE(KestrumGetPluginObject("Empty", &object, &error));
  EXPECT_EQ(ErrorCodeOf(error), kErrorNullReference);
  KestrumFree(error);
  error = nullptr;
  EXPECT_EQ(KestrumLoadPlugin("Empty", nullptr, &error), 0u);
  EXPECT_EQ(ErrorCodeOf(error), kErrorNullReference);
  KestrumFree(error);
}

TEST_F(Manager, RemoteLoadersAnswerFalseAndCleanDoesNothing) {
  KestrumObjectRef out{7, 7};
  const KestrumRemoteObjectClass object{{1, 2}, 3};
  EXPECT_FALSE(KestrumLoadRemotePlugin(nullptr, nullptr, 0, &object, &out));
  EXPECT_FALSE(KestrumLoadRemotePluginEx(nullptr, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(out.id, 7u);
  KestrumCleanPlugins();
}

}  // namespace
}  // namespace Processor
