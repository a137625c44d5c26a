// The request channel between two processes: this test program over local
// RPC to the host program, which answers under the requests' ids.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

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

// A channel to a fresh host, with a serving side for the host's callbacks;
// with the parameter true the serving side is marked reply-blind, so
// replies take the direct road (else every reply goes through the
// delivery thread, as it does when a handler could see it).
class ChannelToHost : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    Folder();
    endpoint_ = "rpc-" + std::to_string(::getpid()) + "-" + std::to_string(++hosts);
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
    if (GetParam()) MarkReplyBlind(connection_.get(), serving_.get());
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
  static inline int hosts = 0;
};

INSTANTIATE_TEST_SUITE_P(Road, ChannelToHost, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Direct" : "DeliveryThread";
                         });

TEST_P(ChannelToHost, RoundTrip) {
  for (int i = 0; i < 3; ++i) {
    Reply reply = Send(43010, 40);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, 44011u);
    EXPECT_EQ(reply->size, 24u);
    EXPECT_EQ(reply->reserved, 0xc0000001u + i) << "the answer carries the request's id";
  }
  EXPECT_EQ(Send(43016, 28), nullptr) << "EmptyReply";
}

TEST_P(ChannelToHost, TheHostsCallbackRunsOnTheWaitingThread) {
  Reply reply = Send(43003, 12);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->code, 44004u);
  EXPECT_EQ(callbackThread_.load(), CurrentThreadId());
}

TEST_P(ChannelToHost, KillingTheHostEndsAWaitingCall) {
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

TEST_P(ChannelToHost, TheWaitingCallerReadsTheConnectionItself) {
  const uint32_t before = ConnectionLRPC::LedFrames();
  // The connection's own reader wins when the answer is back before the
  // caller waits (often on a slow or checked run); never every time.
  for (int i = 0; i < 400 && ConnectionLRPC::LedFrames() == before; ++i) {
    Reply reply = Send(43010, 40);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, 44011u);
  }
  EXPECT_GT(ConnectionLRPC::LedFrames(), before);
}

TEST_P(ChannelToHost, ACallbackOnTheWaitingThreadWhileAnotherThreadsRepliesArrive) {
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::atomic<int> answered{0};
  std::thread other([&] {
    while (!stop.load()) {
      std::vector<uint8_t> bytes(40, 0);
      const uint32_t head[3] = {43010, 40, 0};
      std::memcpy(bytes.data(), head, sizeof head);
      KestrumTaggedBlock* reply = nullptr;
      channel_->SendRequest(reinterpret_cast<const KestrumTaggedBlock*>(bytes.data()), &reply);
      if (reply == nullptr || reply->code != 44011 || reply->size != 24) wrong++;
      answered++;
      KestrumFree(reply);
    }
  });
  // Callbacks while the other thread's replies keep arriving: at least 30,
  // and on until that thread has had 50 answers.
  for (int i = 0; i < 30 || (answered.load() < 50 && i < 100000); ++i) {
    callbackThread_ = 0;
    Reply reply = Send(43003, 12);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, 44004u);
    EXPECT_EQ(callbackThread_.load(), CurrentThreadId()) << "the callback re-enters on the waiting thread";
  }
  stop = true;
  other.join();
  EXPECT_EQ(wrong.load(), 0) << "every reply reached its own waiter";
  EXPECT_GT(answered.load(), 0);
}

TEST_P(ChannelToHost, StopFromAnotherThreadEndsAWaitingCall) {
  auto waiting = std::async(std::launch::async, [this] { return Send(43009, 12); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  connection_->Stop();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  // The waiting call, and a call after the end, get "connection terminated".
  Reply replies[2] = {waiting.get(), Send(43010, 40)};
  for (Reply& reply : replies) {
    ASSERT_TRUE(reply);
    try {
      ThrowIfErrorReply(reply.get());
      ADD_FAILURE() << "no error in the reply";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.Code(), kErrorNetworkTerminated);
    }
  }
}

}  // namespace
}  // namespace Processor::Network
