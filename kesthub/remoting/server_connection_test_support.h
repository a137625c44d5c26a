// Tests and fuzzing of the serving side of a connection: a connection that
// records what is sent over it, and a pool-thread starter that runs each
// request at once on the delivering thread, so that a request's answer is
// there when PacketReceived returns. Tests only.
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "bus/peer_connection.h"
#include "boundary/tagged_block.h"
#include "interfaces/interface_cast.h"
#include "network/connection_base.h"
#include "network/reply_queue.h"

namespace Processor::testing {

// Keeps every sent block; Send fails once `refuse` is set. Any thread.
class RecordingConnection final : public Network::ConnectionBase {
 public:
  RecordingConnection() { SetConnected(); }
  bool Send(Network::TolvendPacket& packet) override {
    const uint8_t* bytes = packet.Bytes();
    std::lock_guard hold(lock);
    if (refuse || bytes == nullptr) return false;
    sent.emplace_back(bytes, bytes + packet.size());
    return true;
  }
  uint32_t GetId() override { return 7; }
  std::vector<std::vector<uint8_t>> Take() {
    std::lock_guard hold(lock);
    std::vector<std::vector<uint8_t>> taken;
    taken.swap(sent);
    return taken;
  }

  std::mutex lock;
  std::vector<std::vector<uint8_t>> sent;  // under the lock
  bool refuse = false;                     // under the lock
};

// A table's handler, except that a connection's close leaves the table
// alone: tests and fuzz inputs share one table across many handlers.
class SharedTarget final : public virtual ObjectHandler {
 public:
  explicit SharedTarget(ObjectHandler* target) : target_(target) {}
  InterfaceRef GetInterface(uint32_t id) override { return OwnCast<ObjectHandler>(this, id); }
  bool Call(PeerOperation operation, const KestrumTaggedBlock* request,
            KestrumTaggedBlock** replyOut) override {
    if (operation == PeerOperation::kDisconnected) return false;
    return target_->Call(operation, request, replyOut);
  }

 private:
  ObjectHandler* target_;
};

inline void RunAtOnce(ThreadEntry entry, void* argument) { entry(argument); }
[[noreturn]] inline void RefuseToStart(ThreadEntry, void*) {
  throw Common::Error(uint64_t{0x0e7c0fff}, 0x12003a, u"No thread could be started.");
}

// Replaces the queue's pool-thread starter while it lives.
class ThreadStarterScope {
 public:
  explicit ThreadStarterScope(Network::ReplyQueue::ThreadStarter starter)
      : previous_(Network::ReplyQueue::SetThreadStarter(starter)) {}
  ~ThreadStarterScope() { Network::ReplyQueue::SetThreadStarter(previous_); }
  ThreadStarterScope(const ThreadStarterScope&) = delete;
  ThreadStarterScope& operator=(const ThreadStarterScope&) = delete;

 private:
  Network::ReplyQueue::ThreadStarter previous_;
};

// Hands `bytes` to the handler as the connection's delivery would.
template <class Handler>
void Deliver(Handler& handler, Network::Connection* connection, const std::vector<uint8_t>& bytes,
             uint32_t size) {
  Network::TolvendPacket packet(LoadU32(bytes.data()), size, bytes.data(), bytes.data() + 8);
  handler.PacketReceived(connection, packet);
}

}  // namespace Processor::testing
