// An in-process stand-in for a connection to another process, for tests
// and benchmarks until the remote object protocol exists: two ends, each a
// PeerConnection; what one end sends is recorded and handed to the
// ObjectHandler registered on the other end. Tests only.
#pragma once

#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bus/peer_connection.h"
#include "core/error.h"
#include "interfaces/interface_cast.h"

class LoopbackConnection final : public PeerConnection {
 public:
  struct Sent {
    PeerOperation operation;
    std::vector<uint8_t> request;
  };

  // Both ends, each sending to the other.
  static std::pair<Processor::ResultRef<LoopbackConnection>,
                   Processor::ResultRef<LoopbackConnection>>
  MakePair() {
    auto shared = std::make_shared<Shared>();
    auto a = Processor::ResultRef<LoopbackConnection>::Adopt(new LoopbackConnection(shared, 0));
    auto b = Processor::ResultRef<LoopbackConnection>::Adopt(new LoopbackConnection(shared, 1));
    return {std::move(a), std::move(b)};
  }

  Processor::InterfaceRef GetInterface(uint32_t id) override {
    return Processor::OwnCast<ObjectHandler>(this, id);
  }

  bool Call(PeerOperation operation, const KestrumTaggedBlock* request,
            KestrumTaggedBlock** replyOut) override {
    Processor::ResultRef<ObjectHandler> handler;
    {
      std::lock_guard guard(shared_->lock);
      if (record) {
        Sent sent{operation, {}};
        if (request != nullptr) {
          const auto* bytes = reinterpret_cast<const uint8_t*>(request);
          sent.request.assign(bytes, bytes + request->size);
        }
        this->sent.push_back(std::move(sent));
      }
      if (!shared_->closed) handler = shared_->handlers[1 - side_];
    }
    if (!handler) ThrowError(0x120016, u"Tolvend Network connection terminated.");
    return handler->Call(operation, request, replyOut);
  }

  void RunRequestLoop() override {
    std::unique_lock guard(shared_->lock);
    shared_->changed.wait(guard, [&] { return shared_->closed; });
  }
  // Closes both ends and lets both handlers go.
  void Close() override {
    Processor::ResultRef<ObjectHandler> dropped[2];
    {
      std::lock_guard guard(shared_->lock);
      shared_->closed = true;
      dropped[0] = std::move(shared_->handlers[0]);
      dropped[1] = std::move(shared_->handlers[1]);
    }
    shared_->changed.notify_all();
  }
  bool CanTakeHandler() override {
    std::lock_guard guard(shared_->lock);
    return !shared_->closed;
  }
  void SetRequestHandler(ObjectHandler* handler) override {
    Processor::ResultRef<ObjectHandler> previous;
    std::lock_guard guard(shared_->lock);
    previous = std::move(shared_->handlers[side_]);
    shared_->handlers[side_] = Processor::ResultRef<ObjectHandler>(handler);
  }
  // Answers from what the other end's `named` holds.
  KestrumObjectRef GetNamedObject(const char* name, uint32_t mode) override {
    std::lock_guard guard(shared_->lock);
    lastMode = mode;
    auto found = shared_->named[1 - side_].find(name != nullptr ? name : "");
    if (found == shared_->named[1 - side_].end()) {
      ThrowError(0x120023, u"The peer has no object of that name.");
    }
    return found->second;
  }
  // What this end answers the other end's GetNamedObject.
  void Name(const std::string& name, KestrumObjectRef ref) {
    std::lock_guard guard(shared_->lock);
    shared_->named[side_][name] = ref;
  }
  bool Closed() {
    std::lock_guard guard(shared_->lock);
    return shared_->closed;
  }

  std::vector<Sent> sent;
  bool record = true;
  uint32_t lastMode = 0;

 private:
  struct Shared {
    std::mutex lock;
    std::condition_variable changed;
    bool closed = false;
    Processor::ResultRef<ObjectHandler> handlers[2];
    std::map<std::string, KestrumObjectRef> named[2];
  };
  LoopbackConnection(std::shared_ptr<Shared> shared, int side)
      : shared_(std::move(shared)), side_(side) {}

  std::shared_ptr<Shared> shared_;
  int side_;
};
