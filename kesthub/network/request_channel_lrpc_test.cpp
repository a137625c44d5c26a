// The request channel between two processes: this test program over local
// RPC to the host program, which answers under the requests' ids.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "boundary/error_block.h"
#include "core/current_thread.h"
#include "core/error.h"
#include "network/connection_lrpc.h"
#include "network/connection_pair_test_support.h"
#include "network/request_channel.h"
#include "siblings/callwire/callwire_test_support.h"
#include "siblings/memhost/memhost.h"

namespace Processor::Network {
namespace {

using namespace std::chrono_literals;
using Callwire::testing::ScopedRuntimeFolder;
using Callwire::testing::TestHost;

ScopedRuntimeFolder& Folder() {
  static ScopedRuntimeFolder folder;
  return folder;
}

struct FreeBlock {
  void operator()(KestrumTaggedBlock* block) const { KestrumFree(block); }
};
using Reply = std::unique_ptr<KestrumTaggedBlock, FreeBlock>;

// A channel to a fresh host, with a serving side for the host's callbacks.
class ChannelToHost : public ::testing::Test {
 protected:
  void SetUp() override {
    Folder();
    endpoint_ = "rpc-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
    host_ = std::make_unique<TestHost>(RPC_TEST_HOST, std::vector<std::string>{endpoint_});
    ASSERT_TRUE(host_->Ready());
    connection_ = ConnectNamedEndpoint(endpoint_, false);
    ASSERT_TRUE(connection_);
    run_ = connection_->StartRunThread();
    channel_ = CreateRequestChannel(connection_.get());
    ASSERT_TRUE(channel_);
    serving_ = ResultRef<testing::ServingHandler>::Adopt(new testing::ServingHandler(
        channel_->Queue().get(), [this](const KestrumTaggedBlock*) -> KestrumTaggedBlock* {
          callbackThread_ = CurrentThreadId();
          return testing::NewBlock(44003, 12);
        }));
    connection_->AddHandler(serving_.get());
  }
  void TearDown() override {
    if (connection_) connection_->Stop();
    if (run_) run_->Wait();
    host_.reset();
  }
  Reply Send(uint32_t code, uint32_t size) {
    std::vector<uint8_t> bytes(size, 0);
    const uint32_t head[3] = {code, size, 0};
    std::memcpy(bytes.data(), head, sizeof head);
    KestrumTaggedBlock* reply = nullptr;
    channel_->SendRequest(reinterpret_cast<const KestrumTaggedBlock*>(bytes.data()), &reply);
    return Reply(reply);
  }

  std::string endpoint_;
  std::unique_ptr<TestHost> host_;
  ResultRef<Connection> connection_;
  std::unique_ptr<ThreadObject> run_;
  ResultRef<RequestHandlerImpl> channel_;
  ResultRef<testing::ServingHandler> serving_;
  std::atomic<uint32_t> callbackThread_{0};
};

TEST_F(ChannelToHost, RoundTrip) {
  for (int i = 0; i < 3; ++i) {
    Reply reply = Send(43010, 40);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, 44011u);
    EXPECT_EQ(reply->size, 24u);
    EXPECT_EQ(reply->reserved, 0xc0000001u + i) << "the answer carries the request's id";
  }
  EXPECT_EQ(Send(43016, 28), nullptr) << "EmptyReply";
}

TEST_F(ChannelToHost, TheHostsCallbackRunsOnTheWaitingThread) {
  Reply reply = Send(43003, 12);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->code, 44004u);
  EXPECT_EQ(callbackThread_.load(), CurrentThreadId());
}

TEST_F(ChannelToHost, KillingTheHostEndsAWaitingCall) {
  auto waiting = std::async(std::launch::async, [this] { return Send(43009, 12); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  host_->Kill();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  Reply reply = waiting.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->code, kErrorReplyCode);
  try {
    ThrowIfErrorReply(reply.get());
    ADD_FAILURE() << "no error in the reply";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), kErrorNetworkTerminated);
  }
}

}  // namespace
}  // namespace Processor::Network
