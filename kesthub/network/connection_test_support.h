// The base of the connection tests' handlers: answers for
// "Processor::Network::ConnectionHandler" and keeps every state it is told
// of, waking whoever waits on `changed`. The connection's threads call it;
// a test reads its lists under `lock`. Tests only.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "network/connection.h"

namespace Processor::Network::testing {

class StateRecordingHandler : public ConnectionHandler {
 public:
  InterfaceRef GetInterface(uint32_t id) override { return OwnCast<ConnectionHandler>(this, id); }
  MetaClass* GetMetaClass() const override { return MetaClassOf<ConnectionHandler>(); }
  void StateChanged(Connection*, uint32_t state) override {
    std::lock_guard<std::mutex> hold(lock);
    states.push_back(state);
    changed.notify_all();
  }
  std::mutex lock;
  std::condition_variable changed;
  std::vector<uint32_t> states;
};

}  // namespace Processor::Network::testing
