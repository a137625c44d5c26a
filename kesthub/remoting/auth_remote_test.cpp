/*
 * Checks the remote authentication calls byte by byte and the adapters against fakes. The call
 * tests go through a scripted target: a test puts a reply into the shared script, makes a call,
 * and looks at the result, the recorded request or the error code. That script outlives a single
 * test, so a changed flag has to be put back. The adapter test uses no script; its fake provider
 * and handler record what reaches them and answer what the test sets.
 */
#include "remoting/auth_remote.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "boundary/error_block.h"
#include "core/error.h"
#include "interfaces/interface_cast.h"
#include "interfaces/interface_description.h"
#include "kesthub/kesthub.h"
#include "remoting/direct_dispatch.h"
#include "remoting/scripted_target_test_support.h"

namespace Processor::Network {
namespace {

using testing::FastReply;
// What the scripted target's invoke entry saw and answers.
std::vector<uint8_t>& gRequest = testing::Script().request;
// Set before each call that expects an answer; left empty, it stands for a target that sends no
// reply.
std::vector<uint8_t>& gReply = testing::Script().reply;
// While set, calls raise the scripted error instead of reading gReply.
bool& gErrorReply = testing::Script().errorReply;

// An exported entry whose object's dispatcher knows no member: what a live
// direct dispatch handle of this process names when the member is missing.
class RefusingDispatcher final : public Processor::MemberDispatcher {
 public:
  // Answering false is what makes the caller raise 0x12002a.
  bool Dispatch(uint32_t, const void*, uint32_t, KestrumTaggedBlock**) noexcept override {
    return false;
  }
  Processor::InterfaceRef GetInterface(uint32_t id) override {
    return Processor::OwnCast<Processor::MemberDispatcher>(this, id);
  }
};
class RefusingEntry final : public ExtensibleObject {
 public:
  Processor::InterfaceRef GetObject() override {
    return Processor::MakeInterfaceRef<Processor::MemberDispatcher>(&dispatcher_);
  }
  bool AdjustCount(int32_t) override { return false; }

 private:
  // Held by value, so the reference GetObject gives out is good only while the entry lives.
  RefusingDispatcher dispatcher_;
};

// Lays words out low byte first, as the blocks hold them: 43010, which is 0xa802, becomes 02 a8 00
// 00.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> b;
  for (uint32_t w : words) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  return b;
}

class RemoteAuthCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handle has bit 31 set on purpose, so the request tests can see it removed. The
    // provider's interface id serves the handler calls too, since the request takes it from the
    // target.
    testing::ScriptTarget(table_, target_, 0x80000005, Duvoviroz::ClientAuthProvider::kInterfaceId);
  }
  KestrumHandlerTable table_;
  FastInvokeTarget target_;
};

// The target is named without bit 31: a call consumes none of its
// references.
TEST_F(RemoteAuthCalls, RequestsAsBytes) {
  // The second word is the total size and the seventh the size of the fixed arguments, here 32 and
  // 0.
  std::vector<uint8_t> header = Words({43010, 32, 0, 0x00000005, 0x25d80c3d, 0x82db305c, 0, 0});
  EXPECT_EQ(MakeNoArgumentRequest(target_, 0x82db305c), header);

  // The total is 32 + 8 + 4 = 44, while the argument size stays 8; the last two words are the
  // package and the unit count.
  std::vector<uint8_t> create =
      Words({43010, 44, 0, 0x00000005, 0x25d80c3d, 0xf34cd6c4, 8, 0, 2, 2});
  for (char16_t c : std::u16string(u"ab")) {
    create.push_back(static_cast<uint8_t>(c));
    create.push_back(0);
  }
  EXPECT_EQ(MakeCreateHandlerRequest(target_, 2, u"ab"), create);
  EXPECT_EQ(MakeCreateHandlerRequest(target_, 1, nullptr),
            Words({43010, 40, 0, 0x00000005, 0x25d80c3d, 0xf34cd6c4, 8, 0, 1, 0}));

  const uint8_t token[] = {9, 8, 7};
  // The total is 32 + 16 + 3 = 51. The value record is kind 10 with its count in the third word,
  // and the three token bytes follow without padding.
  std::vector<uint8_t> step =
      Words({43010, 51, 0, 0x00000005, 0x25d80c3d, 0x3a0ef6c7, 16, 0, 10, 0, 3, 0});
  step.insert(step.end(), token, token + 3);
  EXPECT_EQ(MakeStepRequest(target_, token, 3), step);
}

TEST_F(RemoteAuthCalls, ResultsAreRead) {
  gReply = FastReply(4, Words({3}));
  EXPECT_EQ(RemoteGetPackages(target_), 3u);
  EXPECT_EQ(gRequest, MakeNoArgumentRequest(target_, 0x82db305c));

  // The mark 0 is followed by the id's bytes 7, 0, 0, 0x80, which read as 0x80000007, and then by
  // the high word 1. These words start at an odd offset.
  gReply = FastReply(1, {0, 7, 0, 0, 0x80, 1, 0, 0, 0}, 1);
  KestrumObjectRef ref = RemoteCreateHandler(target_, 1, u"t");
  EXPECT_EQ(ref.id, 0x80000007u);
  EXPECT_EQ(ref.high, 1u);
  // A mark other than 0 means no object, and the reply may end right after it.
  gReply = FastReply(1, {1});
  ref = RemoteCreateHandler(target_, 1, u"t");
  EXPECT_EQ(ref.id, 0u);

  // Kind 10 with a count of 2; the two bytes pushed next are the whole result, step result byte
  // included.
  std::vector<uint8_t> value = Words({10, 0, 2, 0});
  value.push_back(1);
  value.push_back(0x42);
  gReply = FastReply(16, value);
  EXPECT_EQ(RemoteStep(target_, nullptr, 0), (std::vector<uint8_t>{1, 0x42}));
  // Kind 8 is the empty value, which is a valid answer and raises nothing.
  gReply = FastReply(16, Words({8, 0, 0, 0}));
  EXPECT_TRUE(RemoteStep(target_, nullptr, 0).empty());

  // No reply: the empty results.
  gReply.clear();
  EXPECT_EQ(RemoteGetMaxTokenSize(target_), 0u);
  EXPECT_TRUE(RemoteStep(target_, nullptr, 0).empty());
}

// Gives 0 when the call raises nothing. An exception of another type passes through and fails the
// test.
uint32_t CodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Common::Error& error) {
    return error.Code();
  }
  return 0;
}

TEST_F(RemoteAuthCalls, BadRepliesAreErrors) {
  // Claims five bytes but carries one, so the count runs past the end of the reply.
  std::vector<uint8_t> shortValue = Words({10, 0, 5, 0});
  shortValue.push_back(1);
  // The count is 0, so only the three object ids claimed in the case below can push the start of
  // the data past the end: 36 + 24 = 60 against 36 bytes.
  std::vector<uint8_t> idsPastEnd = Words({10, 0, 0, 0});
  struct Case {
    const char* what;
    std::vector<uint8_t> reply;
    // Takes the target as an argument, so that the lambdas in the table need no captures.
    std::function<void(const FastInvokeTarget&)> call;
    uint32_t code;
  } cases[] = {
      {"another reply code", Words({44010, 12, 0}),
       [](const FastInvokeTarget& t) { RemoteGetPackages(t); }, 0x120019},
      {"word reply too short", FastReply(4, {1, 0, 0}),
       [](const FastInvokeTarget& t) { RemoteGetPackages(t); }, 0x120018},
      {"object mark without the object", FastReply(1, {0, 1, 2}),
       [](const FastInvokeTarget& t) { RemoteCreateHandler(t, 1, nullptr); }, 0x120018},
      {"no mark at all", FastReply(1, {}),
       [](const FastInvokeTarget& t) { RemoteCreateHandler(t, 1, nullptr); }, 0x120018},
      {"token past the end", FastReply(16, shortValue),
       [](const FastInvokeTarget& t) { RemoteStep(t, nullptr, 0); }, 0x120018},
      {"object ids past the end", FastReply(16, idsPastEnd, 3),
       [](const FastInvokeTarget& t) { RemoteStep(t, nullptr, 0); }, 0x120018},
      {"not a byte block", FastReply(16, Words({3, 0, 0, 0})),
       [](const FastInvokeTarget& t) { RemoteStep(t, nullptr, 0); }, 0x120018},
  };
  for (const Case& c : cases) {
    gReply = c.reply;
    EXPECT_EQ(CodeOf([&] { c.call(target_); }), c.code) << c.what;
  }
  gErrorReply = true;
  EXPECT_EQ(CodeOf([&] { RemoteGetPackages(target_); }), 0x4711u);
  // The flag lives in the shared script and would turn later calls into errors if it stayed set.
  gErrorReply = false;
  auto entry = Processor::ResultRef<RefusingEntry>::Adopt(new RefusingEntry());
  // The target keeps a pointer to this variable, so it must live until the direct call has
  // returned.
  uint32_t cell = Processor::DirectDispatchHandleFor(entry.get());
  ASSERT_NE(cell, 0u);
  // A copy, so that the fixture's own target keeps going through the invoke entry.
  FastInvokeTarget direct = target_;
  direct.directCell = &cell;
  EXPECT_EQ(CodeOf([&] { RemoteGetMaxTokenSize(direct); }), 0x12002au);
}

TEST_F(RemoteAuthCalls, CutAndFlippedRepliesNeverReadOutside) {
  std::vector<uint8_t> value = Words({10, 0, 4, 0});
  value.insert(value.end(), {0, 1, 2, 3});
  std::vector<uint8_t> whole = FastReply(16, value);
  // The whole reply is 20 + 16 + 4 = 40 bytes. Cuts to 12 through 39 bytes must give 0x120018, and
  // only the full length reads without an error.
  for (size_t cut = 12; cut <= whole.size(); ++cut) {
    gReply.assign(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(cut));
    uint32_t size = static_cast<uint32_t>(cut);
    // The size word is made to agree with the cut, so the reader has to find the missing fields
    // itself.
    std::memcpy(gReply.data() + 4, &size, 4);
    uint32_t code = CodeOf([&] { RemoteStep(target_, nullptr, 0); });
    EXPECT_TRUE(cut == whole.size() ? code == 0 : code == 0x120018) << cut;
  }
  // Flips one bit at a time, 320 replies in all, so that sizes, counts, kinds and id counts each
  // go wrong alone.
  for (size_t bit = 0; bit < whole.size() * 8; ++bit) {
    gReply = whole;
    gReply[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    // The size word says no more than the bytes there, as a sender's would.
    uint32_t size;
    std::memcpy(&size, gReply.data() + 4, 4);
    if (size > gReply.size()) continue;
    // The code is ignored, because some flips still leave a readable reply. What matters is that
    // nothing but Common::Error comes out and no read leaves the block.
    CodeOf([&] { RemoteStep(target_, nullptr, 0); });
  }
}

// Fakes of the remote side, as a proxy would present it.
class FakeRemoteHandler final : public Duvoviroz::ClientAuthHandler {
 public:
  Processor::InterfaceRef GetInterface(uint32_t id) override {
    return Processor::OwnCast<Duvoviroz::ClientAuthHandler>(this, id);
  }
  Processor::MetaClass* GetMetaClass() const override {
    return Processor::MetaClassOf<Duvoviroz::ClientAuthHandler>();
  }
  uint32_t GetMaxTokenSize() override { return 77; }
  std::vector<uint8_t> Step(const uint8_t* input, uint32_t length) override {
    // Copies the bytes, since the caller's buffer need not outlive the call.
    inputs.emplace_back(input, input + length);
    return answer;
  }
  std::vector<uint8_t> answer;
  std::vector<std::vector<uint8_t>> inputs;
};

class FakeRemoteProvider final : public Duvoviroz::ClientAuthProvider {
 public:
  Processor::InterfaceRef GetInterface(uint32_t id) override {
    return Processor::OwnCast<Duvoviroz::ClientAuthProvider>(this, id);
  }
  Processor::MetaClass* GetMetaClass() const override {
    return Processor::MetaClassOf<Duvoviroz::ClientAuthProvider>();
  }
  // Has a bit above the low 16, so the test can see the adapter narrow it to 3.
  uint32_t GetPackages() override { return 0x10003; }
  Processor::ResultRef<Duvoviroz::ClientAuthHandler> CreateHandler(uint32_t package,
                                                                   const char16_t* target) override {
    packages.push_back(package);
    // A string cannot be built from a null pointer, so a null target is recorded as a marker text.
    targets.push_back(target != nullptr ? target : u"(null)");
    if (refuse) return {};
    // Kept in a member as well, so the test can set the answer and read the inputs of the very
    // handler the adapter wraps.
    handler = Processor::ResultRef<FakeRemoteHandler>::Adopt(new FakeRemoteHandler());
    return Processor::ResultRef<Duvoviroz::ClientAuthHandler>(handler.get());
  }
  std::vector<uint32_t> packages;
  std::vector<std::u16string> targets;
  Processor::ResultRef<FakeRemoteHandler> handler;
  bool refuse = false;
};

TEST(RemoteAuthAdapters, OnlyPackageAndTargetCross) {
  auto remote = Processor::ResultRef<FakeRemoteProvider>::Adopt(new FakeRemoteProvider());
  ClientAuthProvider* provider = AdaptClientAuthProvider(Processor::MakeInterfaceRef(remote.get()));
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->GetPackages(), 3);
  // A user and a password are given, but the remote CreateHandler has no parameter that could
  // carry them.
  ClientAuthHandlerPtr h(provider->CreateHandler(2, u"HOST/x", u"bob", u"secret"));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(remote->packages, std::vector<uint32_t>{2});
  EXPECT_EQ(remote->targets, std::vector<std::u16string>{u"HOST/x"});
  EXPECT_EQ(h->GetMaxTokenSize(), 77u);

  struct Case {
    const char* what;
    std::vector<uint8_t> answer;
    // The room offered for the token, which excludes the result byte: {1, 5, 6} needs 2, not 3.
    uint32_t capacity;
    uint32_t result;
    std::vector<uint8_t> output;
  } cases[] = {
      {"continue with a token", {1, 5, 6}, 2, kStepContinue, {5, 6}},
      {"done without a token", {0}, 0, kStepDone, {}},
      {"token one byte too long", {1, 5, 6}, 1, kStepFailed, {}},
      {"an empty answer", {}, 10, kStepFailed, {}},
      {"no such result", {9}, 10, kStepFailed, {}},
  };
  for (const Case& c : cases) {
    remote->handler->answer = c.answer;
    // The extra byte keeps the buffer from being empty at capacity 0. The 0xcc filling would show
    // up in the comparison if the returned length covered bytes that were never written.
    std::vector<uint8_t> out(c.capacity + 1, 0xcc);
    uint32_t length = c.capacity;
    const uint8_t in[] = {0x11};
    EXPECT_EQ(h->Step(in, 1, out.data(), &length), c.result) << c.what;
    out.resize(length);
    EXPECT_EQ(out, c.output) << c.what;
  }
  EXPECT_EQ(remote->handler->inputs.back(), std::vector<uint8_t>{0x11});
  // From here the fake hands back an empty reference, which must reach the caller as null.
  remote->refuse = true;
  EXPECT_EQ(provider->CreateHandler(1, nullptr, nullptr, nullptr), nullptr);
  // The handler h is still alive at this point and is released later, at the end of the test.
  provider->Delete();
  EXPECT_EQ(AdaptClientAuthProvider(Processor::InterfaceRef()), nullptr);
}

}  // namespace
}  // namespace Processor::Network
