// The Global object as a module of the process meets it: the client module
// of examples/plugins/global_client (built from the public headers alone,
// its Kestrum functions resolved against this program) is handed the
// Global object's object id and makes a file version through it. The
// default object table serves the module's fast invokes through the object
// protocol's own request handler.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "boundary/object_ids.h"
#include "bus/object_table.h"
#include "bus/object_table_request_handler.h"
#include "core/startup_steps.h"
#include "global/global_test_support.h"
#include "interfaces/interface_description.h"
#include "kesthub/handler_table.h"

namespace Kestrum {
namespace {

using Processor::InterfaceRef;
using Processor::ResultRef;

class GlobalModule : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(Processor::StartupObjectProtocol());
    ASSERT_TRUE(Processor::StartupDefaultObjectTable());
    ASSERT_TRUE(Processor::ObjectTable::Default()->GetRequestHandler());
  }

  testing::GlobalRows rows_;
};

TEST_F(GlobalModule, AClientModuleMakesAVersionThroughTheGlobalObjectsId) {
  void* module = dlopen(KESTHUB_GLOBAL_CLIENT_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  using Run = int (*)(uint32_t, uint32_t, char*, unsigned);
  auto run = reinterpret_cast<Run>(dlsym(module, "GlobalClientMajorOf123"));
  ASSERT_NE(run, nullptr);

  const ResultRef<Processor::Global> global = Processor::GetGlobalObject();
  KestrumObjectRef id = RegisterObjectId(Processor::MakeInterfaceRef<Processor::Global>(global.get()));
  ASSERT_EQ(id.high, Processor::Global::kInterfaceId);
  char major[8] = {};
  EXPECT_EQ(run(id.id, id.high, major, sizeof major), 0);
  EXPECT_STREQ(major, "1");
  DestroyObjectId(id);
  dlclose(module);
}

}  // namespace
}  // namespace Kestrum
