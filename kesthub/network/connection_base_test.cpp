#include "network/connection_base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/thread.h"
#include "network/connection_test_support.h"

namespace Processor::Network {
namespace {

// A connection that keeps what it would send; its id is fixed.
class CapturingConnection final : public ConnectionBase {
 public:
  bool Send(TolvendPacket& packet) override {
    const uint8_t* bytes = packet.Bytes();
    sent.emplace_back(bytes, bytes + packet.size());
    return true;
  }
  uint32_t GetId() override { return 7; }
  bool Post(const void* bytes, uint32_t length, ReleaseBytes release) {
    return PostRawData(bytes, length, release);
  }
  std::vector<std::vector<uint8_t>> sent;
};

// Records what it is told; may run an action inside PacketReceived.
class RecordingHandler final : public testing::StateRecordingHandler {
 public:
  void PacketReceived(Connection* connection, TolvendPacket& packet) override {
    {
      std::lock_guard<std::mutex> hold(lock);
      codes.push_back(packet.code());
    }
    if (onPacket) onPacket(connection);
  }
  std::vector<uint32_t> codes;
  std::function<void(Connection*)> onPacket;
};

template <typename T>
ResultRef<T> Make() {
  return ResultRef<T>::Adopt(new T());
}

std::vector<uint8_t> Block(uint32_t code, uint32_t size, uint32_t length) {
  std::vector<uint8_t> bytes(length);
  if (length >= 4) std::memcpy(bytes.data(), &code, 4);
  if (length >= 8) std::memcpy(bytes.data() + 4, &size, 4);
  return bytes;
}

TEST(ConnectionBaseTest, CastsAnswerTheConnectionOnly) {
  auto connection = Make<CapturingConnection>();
  InterfaceRef self = connection->GetInterface(0xacc0d8ee);
  EXPECT_EQ(self.Id(), 0xacc0d8eeu);
  EXPECT_EQ(self.Object(), static_cast<void*>(static_cast<Connection*>(connection.get())));
  EXPECT_TRUE(connection->GetInterface(0x9ca0d8ee).Empty());
}

TEST(ConnectionBaseTest, StateAndLastError) {
  auto connection = Make<CapturingConnection>();
  auto handler = Make<RecordingHandler>();
  connection->AddHandler(handler.get());
  connection->AddHandler(handler.get());
  EXPECT_EQ(connection->GetState(), kStateClosed);
  connection->SetState(kStateClosed);
  connection->SetConnected();
  connection->SetConnected();
  connection->SetClosed();
  EXPECT_EQ(handler->states, (std::vector<uint32_t>{0, 3}));
  connection->SetLastError(kConnectionFailed);
  EXPECT_EQ(connection->GetLastError(), kConnectionFailed);
  EXPECT_EQ(connection->GetLastError(), kConnectionNoError);
}

TEST(ConnectionBaseTest, OnDataDropsBlocksThatDoNotHoldTheirPacket) {
  struct Case {
    const char* name;
    uint32_t size;    // the size word
    uint32_t length;  // bytes handed over
    bool delivered;
  };
  const Case cases[] = {
      {"exact", 12, 12, true},
      {"head only", 8, 8, true},
      {"longer block than packet", 8, 12, true},
      {"shorter than the head", 8, 7, false},
      {"no bytes", 0, 0, false},
      {"size word below the head", 4, 8, false},
      {"size word beyond the block", 13, 12, false},
      {"size word huge", 0xffffffff, 16, false},
  };
  for (const Case& c : cases) {
    auto connection = Make<CapturingConnection>();
    auto handler = Make<RecordingHandler>();
    connection->AddHandler(handler.get());
    std::vector<uint8_t> block = Block(42, c.size, c.length);
    EXPECT_EQ(connection->OnRawData(block.data(), c.length), c.delivered) << c.name;
    EXPECT_EQ(handler->codes.size(), c.delivered ? 1u : 0u) << c.name;
  }
  auto connection = Make<CapturingConnection>();
  connection->SetRawDataHandler(nullptr);
  std::vector<uint8_t> block = Block(42, 8, 8);
  EXPECT_FALSE(connection->OnRawData(block.data(), 8)) << "no raw-data handler";
}

std::atomic<int> released{0};
void CountRelease(const void*) { released++; }

// Delivery through the own queue, Run, Stop, Wait and AttachQueue.
TEST(ConnectionBaseTest, DeliveryModel) {
  // Stop before Run: Run processes nothing and ends at once, 1 then 2.
  {
    auto connection = Make<CapturingConnection>();
    auto handler = Make<RecordingHandler>();
    connection->AddHandler(handler.get());
    connection->Wait();  // never ran: returns at once
    connection->Stop();
    connection->Run();
    EXPECT_EQ(handler->states, (std::vector<uint32_t>{1, 2}));
  }
  // Posted bytes reach the handlers on the Run thread, and are freed after.
  {
    released = 0;
    auto connection = Make<CapturingConnection>();
    auto handler = Make<RecordingHandler>();
    connection->AddHandler(handler.get());
    std::vector<uint8_t> block = Block(5, 8, 8);
    ASSERT_TRUE(connection->Post(block.data(), 8, &CountRelease));
    std::unique_ptr<ThreadObject> thread = connection->StartRunThread();
    std::thread::id deliveredOn;
    EXPECT_EQ(connection->Invoke([](void* out) {
      *static_cast<std::thread::id*>(out) = std::this_thread::get_id();
      return 9;
    }, &deliveredOn), 9);
    EXPECT_NE(deliveredOn, std::this_thread::get_id());
    connection->Stop();
    connection->Wait();
    thread->Wait();
    EXPECT_EQ(handler->codes, (std::vector<uint32_t>{5}));
    EXPECT_EQ(released.load(), 1);
    // Posting after the stop is refused and the bytes are freed at once.
    EXPECT_FALSE(connection->Post(block.data(), 8, &CountRelease));
    EXPECT_EQ(released.load(), 2);
  }
  // An attached queue takes the pending deliveries; Wait drains it.
  {
    auto connection = Make<CapturingConnection>();
    auto handler = Make<RecordingHandler>();
    connection->AddHandler(handler.get());
    std::vector<uint8_t> block = Block(6, 8, 8);
    ASSERT_TRUE(connection->Post(block.data(), 8, [](const void*) {}));
    auto queue = ResultRef<MessageQueue>::Adopt(new MessageQueue());
    connection->AttachQueue(queue.get());
    std::thread pump([&] { queue->Run(); });
    connection->Wait();
    EXPECT_EQ(handler->codes, (std::vector<uint32_t>{6}));
    connection->Stop();  // the caller's queue: nothing happens
    EXPECT_FALSE(queue->Closed());
    queue->Interrupt();
    pump.join();
    connection->DetachQueue();
    EXPECT_EQ(handler->states, (std::vector<uint32_t>{1, 2}));
  }
}

// Invoke and Wait from a handler on the delivery thread return instead of
// waiting for themselves; a handler that removes itself hears no more.
TEST(ConnectionBaseTest, HandlersMayCallBackIntoTheConnection) {
  auto connection = Make<CapturingConnection>();
  auto handler = Make<RecordingHandler>();
  int invoked = 0;
  handler->onPacket = [&](Connection* c) {
    invoked += c->Invoke([](void*) { return 1; }, nullptr);
    c->Wait();
    c->RemoveHandler(handler.get());
  };
  connection->AddHandler(handler.get());
  std::vector<uint8_t> first = Block(1, 8, 8);
  std::vector<uint8_t> second = Block(2, 8, 8);
  ASSERT_TRUE(connection->Post(first.data(), 8, [](const void*) {}));
  ASSERT_TRUE(connection->Post(second.data(), 8, [](const void*) {}));
  std::unique_ptr<ThreadObject> thread = connection->StartRunThread();
  connection->Invoke([](void*) { return 0; }, nullptr);  // after both deliveries
  connection->Stop();
  thread->Wait();
  EXPECT_EQ(invoked, 1);
  EXPECT_EQ(handler->codes, (std::vector<uint32_t>{1}));
}

TEST(ConnectionBaseTest, InvokeRethrowsTheDeliveryThreadsError) {
  auto connection = Make<CapturingConnection>();
  std::unique_ptr<ThreadObject> thread = connection->StartRunThread();
  EXPECT_THROW(connection->Invoke([](void*) -> int { ThrowNullReference(); }, nullptr),
               Common::Error);
  connection->Stop();
  thread->Wait();
}

// Two threads set the same new state at once, round after round: each
// change is stored once and told to each handler once.
TEST(ConnectionBaseTest, RacingStateChangesAreToldOnce) {
  constexpr uint32_t kRounds = 2000;
  auto connection = Make<CapturingConnection>();
  auto handler = Make<RecordingHandler>();
  connection->AddHandler(handler.get());
  std::barrier sync(2);
  auto setter = [&] {
    for (uint32_t round = 0; round < kRounds; ++round) {
      sync.arrive_and_wait();
      connection->SetState(100 + round);
    }
  };
  std::thread a(setter);
  std::thread b(setter);
  a.join();
  b.join();
  std::map<uint32_t, int> told;
  for (uint32_t state : handler->states) told[state]++;
  EXPECT_EQ(told.size(), kRounds);
  for (auto& [state, count] : told) EXPECT_EQ(count, 1) << state;
}

}  // namespace
// The reply road: a reply goes straight to the route's queue only while no
// handler but the route's owner and reply-blind ones could see it, and
// never past a delivery posted before it.
TEST(ConnectionBaseTest, RepliesTakeTheDirectRoadOnlyWhenNothingCouldSeeThemOrBePassed) {
  auto connection = Make<CapturingConnection>();
  auto owner = Make<RecordingHandler>();
  auto other = Make<RecordingHandler>();
  auto queue = ResultRef<ReplyQueue>::Adopt(new ReplyQueue());
  ReplyQueue::EntryPtr entry = queue->NewEntry();
  std::vector<uint8_t> reply = Block(kEmptyReplyCode, 12, 12);
  const uint32_t id = entry->Id();
  std::memcpy(reply.data() + 8, &id, 4);
  const std::vector<uint8_t> request = Block(43010, 12, 12);

  EXPECT_FALSE(connection->TakeReply(reply.data(), 12));  // no route yet
  connection->AddHandler(owner.get());
  connection->SetReplyRoute(owner.get(), queue.get());
  EXPECT_FALSE(connection->TakeReply(request.data(), 12));  // not a reply
  connection->AddHandler(other.get());
  EXPECT_FALSE(connection->TakeReply(reply.data(), 12));  // `other` would see it
  connection->MarkReplyBlind(other.get());
  const std::vector<uint8_t> stray = Block(kEmptyReplyCode, 12, 12);
  EXPECT_TRUE(connection->TakeReply(stray.data(), 12));  // open now
  // A delivery still to run keeps the reply behind it.
  released = 0;
  ASSERT_TRUE(connection->Post(request.data(), 12, &CountRelease));
  EXPECT_TRUE(connection->DeliveriesPending());
  EXPECT_FALSE(connection->TakeReply(reply.data(), 12));
  std::unique_ptr<ThreadObject> thread = connection->StartRunThread();
  connection->Invoke([](void*) { return 0; }, nullptr);  // after the posted delivery
  EXPECT_FALSE(connection->DeliveriesPending());
  EXPECT_EQ(released.load(), 1);
  EXPECT_TRUE(connection->TakeReply(reply.data(), 12));
  KestrumTaggedBlock* answer = reinterpret_cast<KestrumTaggedBlock*>(1);
  entry->Wait(&answer);  // answered already: returns at once
  EXPECT_EQ(answer, nullptr);
  // The owner gone closes the route.
  connection->RemoveHandler(owner.get());
  EXPECT_FALSE(connection->TakeReply(reply.data(), 12));
  connection->Stop();
  thread->Wait();
}

}  // namespace Processor::Network
