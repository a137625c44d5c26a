// The Global object as a module of the process meets it: the client module
// of examples/plugins/global_client (built from the public headers alone,
// its Kestrum functions resolved against this program) is handed the
// Global object's object id and makes a file version through it.
//
// The serving side of the object table is the object protocol's; until it
// exists this program gives the default table a small one of its own that
// serves the fast invoke as the protocol does (the target by its id, its
// member dispatcher, the member by id), and error replies for the rest.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "bus/error_block.h"
#include "bus/object_ids.h"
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

class FastInvokeServer final : public Processor::ObjectTableRequestHandler {
 public:
  void Invoke(Block request, Out reply) noexcept override {
    try {
      const auto* bytes = reinterpret_cast<const uint8_t*>(request);
      uint32_t words[6];
      if (request == nullptr) ThrowMalformedBlock(BlockFault::kHeaderTruncated);
      std::memcpy(words, bytes, sizeof words);
      if (words[0] != KESTRUM_REQUEST_FAST_INVOKE || words[1] < KESTRUM_FAST_REQUEST_MIN_SIZE) {
        ThrowMalformedBlock(BlockFault::kHeaderTruncated);
      }
      const InterfaceRef target = ResolveObjectId({words[3], words[4]});
      const ResultRef<Processor::RefObject> object = InterfaceRef::ToRefObject(target);
      const auto dispatcher = Processor::QueryObject<Processor::MemberDispatcher>(object.get());
      if (!dispatcher) ::ThrowNullReference();
      if (!dispatcher->Dispatch(words[5], request, words[1], reply)) ::ThrowNullReference();
    } catch (const Common::Error& error) {
      ReportError(Processor::kMemberCallErrorReply, error, reply);
    }
  }
  void QueryClassInfo(Block, Out reply) noexcept override { Refuse(44003, reply); }
  void QueryMembers(Block, Out reply) noexcept override { Refuse(44004, reply); }
  void QueryInterface(Block, Out reply) noexcept override { Refuse(44005, reply); }
  bool ReleaseReference(Block, Out) noexcept override { return false; }
  bool AddReference(Block, Out) noexcept override { return false; }
  void QueryMemberByName(Block, Out reply) noexcept override { Refuse(44006, reply); }
  void QueryMemberInfo(Block, Out reply) noexcept override { Refuse(44007, reply); }
  void QueryMethodParameters(Block, Out reply) noexcept override { Refuse(44008, reply); }
  void QueryStream(Block, Out reply) noexcept override { Refuse(44014, reply); }
  void Detach() noexcept override {}
  void Request(Block, Out reply) noexcept override { Refuse(44012, reply); }

 private:
  static void Refuse(uint32_t code, Out reply) noexcept {
    try {
      ::ThrowNullReference();
    } catch (const Common::Error& error) {
      ReportError(code, error, reply);
    }
  }
};

class GlobalModule : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Processor::SetObjectTableRequestHandlerMaker([](Processor::ObjectTable&) {
      return ResultRef<Processor::ObjectTableRequestHandler>::Adopt(new FastInvokeServer());
    });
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
