// (tests) Plug-in managers over fake in-process modules: the module the
// manager's maker makes for a record's path, what the maker made, a
// writer of plug-in records and the fixture that puts the maker in place
// and checks that a test leaves no plug-in object behind.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "bus/connection_providers.h"
#include "bus/handler_table.h"
#include "bus/object_provider.h"
#include "boundary/tagged_block_writer.h"
#include "core/startup_steps.h"
#include "interfaces/interface_cast.h"
#include "kesthub/kesthub.h"
#include "plugins/plugin_manager.h"
#include "plugins/plugins_test_support.h"
#include "siblings/reflink/reflink.h"

namespace PluginsTest {

// A module that registers one storage of its own and names one object of
// it under a second id, as a plug-in names its objects; every name answers
// that object. Made on the loading thread; the names it was asked are read
// by the test once the load returned.
class FakeModule final : public ObjectProvider {
 public:
  FakeModule() {
    TaggedBlockWriter params(0);
    params.AddFunctionPointer(kHandlerEntryTags[kEntryInvoke],
                              reinterpret_cast<uintptr_t>(&Invoke));
    owner_ = KestrumRegisterObjectStorage(
        reinterpret_cast<const KestrumTaggedBlock*>(params.Data()), nullptr);
    EXPECT_NE(owner_, 0u);
    object_ = 0x1d000000 + owner_;
    EXPECT_TRUE(KestrumRegisterObject(owner_, object_, nullptr));
  }
  ~FakeModule() override {
    KestrumUnregisterObject(0, object_, nullptr);
    KestrumUnregisterObjectStorage(owner_, nullptr);
  }
  Processor::InterfaceRef GetInterface(uint32_t id) override {
    return Processor::OwnCast<ObjectProvider>(this, id);
  }
  KestrumObjectRef GetObject(const char* name) override {
    asked.push_back(name);
    return {object_, 0x61000001};
  }
  // Requests that reached any fake module's storage.
  static std::atomic<int>& Invoked() {
    static std::atomic<int> invoked{0};
    return invoked;
  }

  std::vector<std::string> asked;

 private:
  static void Invoke(const KestrumTaggedBlock*, KestrumTaggedBlock**) { ++Invoked(); }

  uint32_t owner_ = 0;
  uint32_t object_ = 0;
};

// What MakeFakeModule made, in order: every path it was asked for, and the
// modules, held until the fixture's tear-down.
struct Made {
  std::mutex lock;
  std::vector<std::string> paths;
  std::vector<Processor::ResultRef<FakeModule>> modules;
};
inline Made& TheMade() {
  static Made made;
  return made;
}
inline std::vector<std::string>& MadePaths() { return TheMade().paths; }
inline std::vector<Processor::ResultRef<FakeModule>>& MadeModules() { return TheMade().modules; }
inline void ClearMade() {
  std::lock_guard<std::mutex> guard(TheMade().lock);
  TheMade().paths.clear();
  TheMade().modules.clear();
}

// The manager's maker of in-process modules; a path ending in "/none"
// makes none, as a module that fails to load. Any thread.
inline Processor::ResultRef<ObjectProvider> MakeFakeModule(const Processor::String& path) {
  const std::string narrow =
      Narrow(std::u16string(path.getBuffer(), static_cast<size_t>(path.length())));
  std::lock_guard<std::mutex> guard(TheMade().lock);
  TheMade().paths.push_back(narrow);
  if (narrow.ends_with("/none")) return {};
  auto module = Processor::ResultRef<FakeModule>::Adopt(new FakeModule);
  TheMade().modules.push_back(module);
  return Processor::ResultRef<ObjectProvider>(module.get());
}

// A plug-in record under `name`, its path "/plugins/<name>" unless given;
// no Family value when `family` is null.
inline void WriteRecord(const std::string& name, const char* family = nullptr,
                        const std::string& path = "") {
  const std::u16string key = PluginKey(Wide(name));
  SetDword(key, u"Id", 1);
  SetText(key, u"Path", Wide(path.empty() ? "/plugins/" + name : path));
  if (family != nullptr) SetText(key, u"Family", Wide(family));
}

// Each test starts from no records and nothing made, with the fake maker in
// place; whatever the test held is gone at its end, and with it the
// manager and the repository it read.
class FakeModulesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(Processor::StartupDefaultObjectTable()); }
  void SetUp() override {
    DeleteTree(kPluginsKey);
    ClearMade();
    SetInProcessModuleMaker(&MakeFakeModule);
  }
  void TearDown() override {
    ClearMade();
    SetInProcessModuleMaker(nullptr);
    DeleteTree(kPluginsKey);
    GCCleanup();
    EXPECT_EQ(Processor::PluginManager::Current(), nullptr)
        << "something still holds a plug-in object";
  }
};

}  // namespace PluginsTest
