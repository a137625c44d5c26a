/*
 * Runs the client calls against a scripted target that records the request bytes and answers with
 * whatever reply the test has set. The tests check the layout of the requests, the values read
 * from good replies, the defaults when there is no reply and the error codes for malformed ones.
 * Two of them follow a logon's registration in the default object table, which has to be started
 * before the suite runs. The script is shared, so a reply stays in force until a test replaces it.
 */
#include "remoting/computer_identifier_calls.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "boundary/error_block.h"
#include "boundary/object_ids.h"
#include "core/error.h"
#include "core/startup_steps.h"
#include "global/logon.h"
#include "kesthub/kesthub.h"
#include "remoting/scripted_target_test_support.h"

namespace Processor::Network {
namespace {

using testing::FastReply;
// What the scripted target's invoke entry saw and answers.
std::vector<uint8_t>& gRequest = testing::Script().request;
std::vector<uint8_t>& gReply = testing::Script().reply;

// Gives 0 when the call raises nothing. Exceptions other than Common::Error pass through and fail
// the test.
uint32_t CodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Common::Error& error) {
    return error.Code();
  }
  return 0;
}

class IdentifierCalls : public ::testing::Test {
 protected:
  // The logon's reference is registered in the default table.
  static void SetUpTestSuite() { ASSERT_TRUE(StartupDefaultObjectTable()); }
  void SetUp() override {
    // The target's word has bit 31 set, but requests are expected to carry plain 9.
    testing::ScriptTarget(table_, target_, 0x80000009, Kestrum::ComputerIdentifier::kInterfaceId);
  }
  KestrumHandlerTable table_;
  FastInvokeTarget target_;
};

TEST_F(IdentifierCalls, RequestSizesAndArguments) {
  gReply = FastReply(1, {1});
  EXPECT_TRUE(RemoteIsAvailable(target_));
  ASSERT_EQ(gRequest.size(), 32u);
  EXPECT_EQ(GetWord(gRequest.data() + 20), 0xf92205a4u);
  EXPECT_EQ(GetWord(gRequest.data() + 12), 9u) << "named without a reference of its own";
  EXPECT_EQ(GetWord(gRequest.data() + 16), 0xed6d532bu);

  // The reply set for IsAvailable is still in place and serves this bool as well.
  EXPECT_TRUE(RemoteIsProtocolSupported(target_, 19, 2, 2));
  ASSERT_EQ(gRequest.size(), 44u);
  EXPECT_EQ(gRequest[24], 12);
  EXPECT_EQ(GetWord(gRequest.data() + 32), 19u);
  EXPECT_EQ(GetWord(gRequest.data() + 40), 2u);

  gReply = FastReply(4, {7, 0, 0, 0});
  EXPECT_EQ(RemoteGetCommonVersion(target_, 21, 1, 3), 7u);
  EXPECT_EQ(GetWord(gRequest.data() + 20), 0x08c102a3u);

  gReply = FastReply(8, {5, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(RemoteConnect(target_, 22, 1, 1, nullptr), 5);
  ASSERT_EQ(gRequest.size(), 45u);
  // The argument length covers the three words and the flag byte, not an id.
  EXPECT_EQ(gRequest[24], 13);
  EXPECT_EQ(gRequest[27], 0);
  EXPECT_EQ(gRequest[44], 1) << "the no-logon byte";
}

TEST_F(IdentifierCalls, ConnectWithALogonSendsItsReference) {
  auto logon = Kestrum::CreateLogon(Processor::String(u"bob"), Processor::String(u"pw"));
  // This -1 is decoded from eight reply bytes, unlike the -1 returned when there is no reply.
  gReply = FastReply(8, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
  EXPECT_EQ(RemoteConnect(target_, 22, 1, 1, logon.get()), -1);
  ASSERT_EQ(gRequest.size(), 53u);
  EXPECT_EQ(gRequest[27], 1);
  EXPECT_EQ(gRequest[44], 0);
  // The reference follows the flag byte at 44, so its two words are at 45 and 49.
  KestrumObjectRef sent{GetWord(gRequest.data() + 45), GetWord(gRequest.data() + 49)};
  EXPECT_NE(sent.id, 0u);
  // The peer owns the registration now; giving it back ends it.
  KestrumObjectRef given = sent;
  EXPECT_EQ(CodeOf([&] { DestroyObjectId(given); }), 0u);
  EXPECT_EQ(CodeOf([&] { ResolveObjectId(sent); }), 0x120023u);
}

TEST_F(IdentifierCalls, Names) {
  // The unit count comes first and the characters after it. The fixed length given to FastReply is
  // 4, for the count alone.
  std::vector<uint8_t> text = {3, 0, 0, 0, 'a', 0, 'b', 0, 'c', 0};
  gReply = FastReply(4, text);
  EXPECT_EQ(RemoteComputerName(target_), Processor::String(u"abc"));
  // An empty script buffer means that the target gives no reply, so each call falls back to its
  // default.
  gReply.clear();
  EXPECT_EQ(RemoteComputerName(target_), Processor::String());
  EXPECT_FALSE(RemoteIsAvailable(target_));
  EXPECT_EQ(RemoteConnect(target_, 22, 1, 1, nullptr), -1);
}

TEST_F(IdentifierCalls, BadRepliesAreErrors) {
  struct Case {
    const char* what;
    std::vector<uint8_t> reply;
    std::function<void(const FastInvokeTarget&)> call;
    uint32_t code;
  } cases[] = {
      {"IsAvailable of 20 bytes", FastReply(1, {}),
       [](const FastInvokeTarget& t) { RemoteIsAvailable(t); }, 0x120018},
      {"another reply code", {0xea, 0xab, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0},
       [](const FastInvokeTarget& t) { RemoteIsAvailable(t); }, 0x120019},
      {"a version of 3 bytes", FastReply(4, {1, 2, 3}),
       [](const FastInvokeTarget& t) { RemoteGetCommonVersion(t, 1, 1, 1); }, 0x120018},
      {"a socket of 4 bytes", FastReply(8, {1, 2, 3, 4}),
       [](const FastInvokeTarget& t) { RemoteConnect(t, 1, 1, 1, nullptr); }, 0x120018},
      {"a name past the end", FastReply(4, {9, 0, 0, 0, 'a', 0}),
       [](const FastInvokeTarget& t) { RemoteComputerName(t); }, 0x120018},
      {"a name of 2^31 units", FastReply(4, {0, 0, 0, 0x80}),
       [](const FastInvokeTarget& t) { RemoteComputerName(t); }, 0x120018},
  };
  // The two name cases pass the minimum size and fail on the length check instead: 9 units where
  // one fits, and 2^31 units, whose byte count would be 0 in 32 bits.
  for (const Case& c : cases) {
    gReply = c.reply;
    EXPECT_EQ(CodeOf([&] { c.call(target_); }), c.code) << c.what;
  }
}

TEST_F(IdentifierCalls, ARefusedConnectGivesTheLogonBack) {
  auto logon = Kestrum::CreateLogon(Processor::String(u"bob"), Processor::String(u"pw"));
  gReply = FastReply(8, {1});  // too short: the call raises
  EXPECT_EQ(CodeOf([&] { RemoteConnect(target_, 22, 1, 1, logon.get()); }), 0x120018u);
  // The script recorded the request before the reply was judged, so the id that was sent can still
  // be read after the call has thrown.
  KestrumObjectRef sent{GetWord(gRequest.data() + 45), GetWord(gRequest.data() + 49)};
  // Given back already: the table no longer knows the id.
  EXPECT_EQ(CodeOf([&] { ResolveObjectId(sent); }), 0x120023u);
}

}  // namespace
}  // namespace Processor::Network
