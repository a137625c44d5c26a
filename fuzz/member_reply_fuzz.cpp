// libFuzzer harness for the client's readers of class-level and
// member-level replies: the first byte picks the reader (class or member
// reply, with or without an asked name), the rest is the reply as a
// server hands it over (its size word made to match what arrived). The
// readers fill a class info and a holder whose target answers nothing;
// whatever the bytes, they never read outside the block and raise only
// Common::Error.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/error.h"
#include "remoting/remote_class_info.h"
#include "remoting/remote_client_test_support.h"

namespace {

using namespace Processor;

struct World {
  World() {
    testing::Wire().record = false;
    testing::Wire().answer = [](int, const KestrumTaggedBlock*, KestrumTaggedBlock**) {
      return false;
    };
    Remoting::SetMemberRebinderForTest(&testing::LoopbackRebinder);
    target = ResultRef<testing::TestTarget>::Adopt(new testing::TestTarget({0x80000009, 0}));
  }
  ResultRef<testing::TestTarget> target;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World;
  if (size < 1) return 0;
  const uint8_t pick = data[0];
  KestrumTaggedBlock* reply = static_cast<KestrumTaggedBlock*>(KestrumAlloc(size < 13 ? 12 : size - 1));
  std::memset(reply, 0, 12);
  if (size > 1) std::memcpy(reply, data + 1, size - 1);
  reply->size = size < 13 ? 12 : static_cast<uint32_t>(size - 1);
  try {
    if ((pick & 1) == 0) {
      ResultRef<Remoting::RemoteClassInfo> info =
          Remoting::RemoteClassInfo::Make({world->target.get(), 0, 0});
      Remoting::ReadClassReply(reply, *info, world->target.get(), (pick & 2) != 0 ? "Asked" : "");
    } else {
      ResultRef<Remoting::MemberHolder> holder =
          ResultRef<Remoting::MemberHolder>::Adopt(new Remoting::MemberHolder("Asked"));
      Remoting::ReadMemberReply(reply, *holder, world->target.get());
    }
  } catch (const Common::Error&) {
  }
  KestrumFree(reply);
  return 0;
}
