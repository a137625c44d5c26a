// The remote road up to the binders, with a fake "Kestrum.ComputerIdentifier"
// in the object table that records the protocol questions it is asked: the
// protocol rule, the export's checks, and no binder yet.
#include "plugins/remote_host.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "boundary/error_block.h"
#include "boundary/object_ids.h"
#include "core/error.h"
#include "core/startup_steps.h"
#include "interfaces/interface_cast.h"
#include "kesthub/kesthub.h"
#include "plugins/plugin_manager.h"
#include "plugins/plugin_module.h"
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
  int64_t Connect(uint32_t, uint32_t, uint32_t, Kestrum::Logon*) override { return -1; }

  std::vector<Question> asked;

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
  void SetUser(const String&) override {}
  String GetUser() override { return {}; }
  void SetPassword(const String&) override {}
  String GetPassword() override { return {}; }
};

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

}  // namespace
}  // namespace Processor
