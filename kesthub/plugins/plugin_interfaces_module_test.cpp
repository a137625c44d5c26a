// The reflected repository as a module of the process meets it: the client
// module of examples/plugins/global_client (built from the public headers
// alone, its Kestrum functions resolved against this program) is handed the
// repository's object id, finds records by name and walks them all. The
// default object table serves the module's calls through the object
// protocol's own request handler.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "boundary/object_ids.h"
#include "bus/object_table.h"
#include "core/startup_steps.h"
#include "interfaces/interface_cast.h"
#include "plugins/plugin_repository.h"
#include "plugins/plugins_test_support.h"

namespace Kestrum {
namespace {

using PluginsTest::DeleteTree;
using PluginsTest::SetText;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new PluginsTest::Environment);

const std::u16string kPlugins = u"Software\\Tolvend\\Kestrum\\Plugins";

// The statuses of the client's repository functions.
enum Status { kDone = 0, kNoTable = 1, kErrorReply = 2, kNotFound = 3, kTooLong = 5 };

using PluginName = int (*)(uint32_t, uint32_t, const char*, char*, unsigned, uint32_t*);
using PrintPlugins = int (*)(uint32_t, uint32_t, uint32_t*);

class RepositoryModule : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(Processor::StartupObjectProtocol());
    ASSERT_TRUE(Processor::StartupDefaultObjectTable());
    ASSERT_TRUE(Processor::ObjectTable::Default()->GetRequestHandler());
  }
  void SetUp() override {
    DeleteTree(kPlugins);
    for (const char16_t* name : {u"Greeter", u"Alpha", u"zeta"}) {
      SetText(kPlugins + u"\\" + name, u"Id", u"7");
    }
    repository_ = Processor::PluginRepository::Instance();
    repository_->Reload();
    module_ = dlopen(KESTHUB_GLOBAL_CLIENT_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
    pluginName_ = reinterpret_cast<PluginName>(dlsym(module_, "GlobalClientPluginName"));
    printPlugins_ = reinterpret_cast<PrintPlugins>(dlsym(module_, "GlobalClientPrintPlugins"));
    ASSERT_NE(pluginName_, nullptr);
    ASSERT_NE(printPlugins_, nullptr);
    id_ = RegisterObjectId(Processor::MakeInterfaceRef<PluginRepository>(
        static_cast<PluginRepository*>(repository_.get())));
    ASSERT_EQ(id_.high, PluginRepository::kInterfaceId);
  }
  void TearDown() override {
    DestroyObjectId(id_);
    if (module_ != nullptr) dlclose(module_);
    DeleteTree(kPlugins);
  }

  // The objects the module was handed and gave back leave the table as it was.
  size_t Exports() { return Processor::ObjectTable::Default()->ExportCount(); }

  Processor::ResultRef<Processor::PluginRepository> repository_;
  void* module_ = nullptr;
  PluginName pluginName_ = nullptr;
  PrintPlugins printPlugins_ = nullptr;
  KestrumObjectRef id_{0, 0};
};

TEST_F(RepositoryModule, FindsARecordByNameAndReadsItsName) {
  struct Case {
    const char* asked;
    int status;
    const char* name;
  };
  const Case cases[] = {
      {"Greeter", kDone, "Greeter"}, {"gREETER", kDone, "Greeter"},  // matched without regard to
                                                                     // ASCII case
      {"zeta", kDone, "zeta"},       {"Greeters", kNotFound, ""},   {"", kNotFound, ""},
  };
  const size_t before = Exports();
  for (const Case& c : cases) {
    char name[32] = {};
    uint32_t error = 0;
    EXPECT_EQ(pluginName_(id_.id, id_.high, c.asked, name, sizeof name, &error), c.status)
        << c.asked;
    EXPECT_STREQ(name, c.name) << c.asked;
    EXPECT_EQ(error, 0u) << c.asked;
  }
  EXPECT_EQ(Exports(), before) << "every record handed out is given back";

  char small[4] = {};
  EXPECT_EQ(pluginName_(id_.id, id_.high, "Greeter", small, sizeof small, nullptr), kTooLong);
}

TEST_F(RepositoryModule, AnIdOfAnotherObjectAnswersTheTablesError) {
  // A record's id where the repository's belongs: the record serves no
  // FindPlugin, and the module reads the error reply.
  const Processor::ResultRef<PluginInformation> record = repository_->FindPlugin("Alpha");
  ASSERT_TRUE(record);
  KestrumObjectRef other =
      RegisterObjectId(Processor::MakeInterfaceRef<PluginInformation>(record.get()));
  char name[32] = {};
  uint32_t error = 0;
  EXPECT_EQ(pluginName_(other.id, other.high, "Greeter", name, sizeof name, &error), kErrorReply);
  EXPECT_EQ(error, 0x120003u) << "member not found";
  EXPECT_EQ(printPlugins_(other.id, other.high, &error), kErrorReply);
  DestroyObjectId(other);

  uint32_t untouched = 0;
  EXPECT_EQ(pluginName_(0, id_.high, "Greeter", name, sizeof name, &untouched), kNoTable);
  EXPECT_EQ(untouched, 0u);
}

TEST_F(RepositoryModule, PrintsEveryRecordThroughThePluginsEnumerator) {
  const size_t before = Exports();
  ::testing::internal::CaptureStdout();
  uint32_t error = 0;
  const int status = printPlugins_(id_.id, id_.high, &error);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, kDone) << "error 0x" << std::hex << error;
  EXPECT_EQ(printed, "plug-in Alpha\nplug-in Greeter\nplug-in zeta\nend of the plug-ins\n");
  EXPECT_EQ(Exports(), before) << "the enumerator and every record are given back";
}

}  // namespace
}  // namespace Kestrum
