// The synchronizer proxies: the bytes of their three requests, served by a
// real synchronizer through the default table's handler, the stub's refusal
// of a short request, and one proxy per object and interface.
#include "proxies/stream_proxies.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boundary/error_block.h"
#include "bus/object_table.h"
#include "core/error.h"
#include "core/startup_steps.h"
#include "interfaces/interface_cast.h"
#include "kesthub/kesthub.h"
#include "remoting/proxy_test_support.h"
#include "remoting/remoting_test_support.h"
#include "siblings/memhost/memhost.h"
#include "streams/stream_adapter.h"

namespace Processor::Proxies {
namespace {

using testing::RecordingTarget;
using Bytes = std::vector<uint8_t>;

// Low byte first on any machine: 43010 (0xA802) goes out as 02 A8 00 00.
void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// The low word goes first, so 0x1000000004 becomes the words 4 and 0x10.
void Put64(Bytes& b, uint64_t v) {
  Put32(b, static_cast<uint32_t>(v));
  Put32(b, static_cast<uint32_t>(v >> 32));
}
// {43010, size, 0, word, interface, member, descriptor {fixed, 0, 0, 0, 0...}}.
Bytes Request(uint32_t word, uint32_t interfaceId, uint32_t member, uint16_t fixed) {
  Bytes b;
  // The second word, the size, stays 0 until Done fills it in, so arguments can still be appended
  // after this head of 32 bytes.
  for (uint32_t v : {43010u, 0u, 0u, word, interfaceId, member}) Put32(b, v);
  b.push_back(static_cast<uint8_t>(fixed));
  b.push_back(static_cast<uint8_t>(fixed >> 8));
  b.push_back(0);
  b.push_back(0);
  Put32(b, 0);
  return b;
}
// Call it after the last change to the bytes: it writes the total length, head included, over
// bytes 4 to 7. Taking the vector by value leaves the caller's copy unpatched.
Bytes Done(Bytes b) {
  const auto size = static_cast<uint32_t>(b.size());
  std::memcpy(b.data() + 4, &size, 4);
  return b;
}

class Sink final : public DuplexRawStream {
 public:
  // Gives what is left up to maxCount and ignores the minimum. The position never passes the end
  // of the data, so the subtraction cannot wrap, and at the end the result is 0.
  uint64_t Read(void* buffer, uint64_t, uint64_t maxCount) override {
    const uint64_t n = std::min<uint64_t>(maxCount, data.size() - position);
    std::memcpy(buffer, data.data() + position, n);
    position += n;
    return n;
  }
  uint64_t Write(const void*, uint64_t, uint64_t maxCount) override { return maxCount; }
  std::string data = "abcdefgh";
  size_t position = 0;
};

// Each test gets a fresh synchronizer exported from the default table, and a target that records
// each request and hands it to that table's handler.
class SynchronizerProxies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(StartupObjectProtocol());
    ASSERT_TRUE(StartupDefaultObjectTable());
    ASSERT_TRUE(StartupProxyMakers());
  }
  void SetUp() override {
    sink = ResultRef<Sink>::Adopt(new Sink);
    synchronizer = CreateStreamSynchronizer(sink.get(), sink.get());
    table = ObjectTable::Default();
    servedId = table->Register(
        MakeInterfaceRef<Kestrum::InputStreamSynchronizer>(synchronizer.get()));
    target = ResultRef<RecordingTarget>::Adopt(new RecordingTarget(servedId, 1));
    target->serve = &testing::HandlerOf(table);
  }
  // The target goes first, while the table whose handler it points to is still held. The default
  // table outlives the test, so the export is taken back here. Its key is the object word without
  // the top three bits, whereas Word() clears just the top one.
  void TearDown() override {
    target = {};
    table->ReleaseExport({servedId.objectWord & 0x1fffffff, servedId.interfaceId}, -1);
  }
  uint32_t Word() const { return servedId.objectWord & 0x7fffffff; }
  // Valid only once a request has gone out, as back() needs a non-empty list.
  Bytes Sent() const { return target->requests.back().bytes; }

  ResultRef<Sink> sink;
  ResultRef<StreamSynchronizer> synchronizer;
  ResultRef<ObjectTable> table;
  ObjectTableId servedId{};
  ResultRef<RecordingTarget> target;
};

TEST_F(SynchronizerProxies, TheThreeRequestsAreTheirBytesAndReachTheSynchronizer) {
  const ResultRef<InputStreamSynchronizerProxy> input =
      ResultRef<InputStreamSynchronizerProxy>::Adopt(new InputStreamSynchronizerProxy(target.get()));
  const ResultRef<OutputStreamSynchronizerProxy> output =
      ResultRef<OutputStreamSynchronizerProxy>::Adopt(
          new OutputStreamSynchronizerProxy(target.get()));

  // The maximum needs more than 32 bits, so a lost high word would show in the bytes compared
  // below.
  input->StartReading(3, 0x1000000004ull);
  Bytes start = Request(Word(), 0x7f08eae0, 0x80e42ad2, 16);
  Put64(start, 3);
  Put64(start, 0x1000000004ull);
  EXPECT_EQ(Sent(), Done(start));
  EXPECT_EQ(Sent().size(), 48u);
  // The window is open on the serving side: a frame of 8 bytes, the data.
  uint8_t frame[16] = {};
  EXPECT_EQ(synchronizer->Read(frame, 1, sizeof frame), 16u);
  EXPECT_EQ(std::memcmp(frame + 8, "abcdefgh", 8), 0);

  // The test writes nothing to the stream, so it waits for 0 bytes. One argument of 8 bytes after
  // the 32 of the head makes 40.
  output->WaitForWriteComplete(0);
  Bytes wait = Request(Word(), 0x4e9f0f1c, 0x254f3c55, 8);
  Put64(wait, 0);
  EXPECT_EQ(Sent(), Done(wait));
  EXPECT_EQ(Sent().size(), 40u);

  input->CloseInputStream();
  EXPECT_EQ(Sent(), Done(Request(Word(), 0x7f08eae0, 0xd36138e3, 0)));
  EXPECT_EQ(Sent().size(), 32u);
}

TEST_F(SynchronizerProxies, AShortStartReadingIsRefused) {
  Bytes start = Request(Word(), 0x7f08eae0, 0x80e42ad2, 16);
  Put64(start, 1);
  Put64(start, 2);
  start.pop_back();
  // Patched after the byte is dropped, so the size word says 47 and agrees with the length passed.
  // Only the arguments fall short of the 16 bytes the descriptor announces.
  start = Done(start);
  ASSERT_EQ(start.size(), 47u);
  // Asking the dispatcher directly, without a proxy, leaves the error in the reply block for the
  // test to read and free.
  const ResultRef<MemberDispatcher> dispatcher =
      QueryObject<MemberDispatcher>(static_cast<Kestrum::InputStreamSynchronizer*>(
          synchronizer.get()));
  ASSERT_TRUE(dispatcher);
  KestrumTaggedBlock* reply = nullptr;
  dispatcher->Dispatch(0x80e42ad2, start.data(), 47, &reply);
  ASSERT_NE(reply, nullptr);
  uint32_t code = 0;
  try {
    ThrowIfErrorReply(reply);
  } catch (const Common::Error& e) {
    code = e.Code();
  }
  KestrumFree(reply);
  EXPECT_EQ(code, kErrorCorruptedPacket);
}

TEST_F(SynchronizerProxies, TwoCastsGiveOneProxy) {
  const InterfaceRef first = CastInterface<Kestrum::InputStreamSynchronizer>(target.get());
  ASSERT_FALSE(first.Empty());
  const InterfaceRef second = CastInterface<Kestrum::InputStreamSynchronizer>(target.get());
  EXPECT_EQ(first.Object(), second.Object());
  // A copy is handed over, because `first` is compared again below.
  const ResultRef<Kestrum::InputStreamSynchronizer> typed =
      TakeAnswer<Kestrum::InputStreamSynchronizer>(InterfaceRef(first));
  ASSERT_TRUE(typed);
  EXPECT_NE(dynamic_cast<InputStreamSynchronizerProxy*>(typed.get()), nullptr);
  const InterfaceRef other = CastInterface<Kestrum::OutputStreamSynchronizer>(target.get());
  ASSERT_FALSE(other.Empty());
  EXPECT_NE(other.Object(), first.Object());
}

}  // namespace
}  // namespace Processor::Proxies
