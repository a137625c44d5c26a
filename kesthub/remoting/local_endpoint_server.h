// A local-RPC endpoint that a host program serves over callwire's server
// half: each client that connects gets a connection of its own, joined to
// the object bus by ServeConnection before it delivers. Built into host
// programs (it calls the server half, which the library itself never
// links), not into the library.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "remoting/serve_connection.h"

namespace Processor {

// Owned by the host program. Callwire's threads call in (one reader per
// client); Close or destruction ends every connection and joins their
// delivery threads.
class LocalEndpointServer {
 public:
  // Null when the endpoint cannot be served (unsafe folder, in use).
  static std::unique_ptr<LocalEndpointServer> Listen(const std::string& endpoint,
                                                     ConnectResponder responder);
  ~LocalEndpointServer();
  LocalEndpointServer(const LocalEndpointServer&) = delete;
  LocalEndpointServer& operator=(const LocalEndpointServer&) = delete;
  void Close() noexcept;
  // Connections being served now.
  size_t ConnectionCount();

  class Served;

 private:
  explicit LocalEndpointServer(ConnectResponder responder);
  static int Accepted(void* context, uint32_t key);
  static void Received(void* context, uint32_t key, uint32_t size, const void* bytes);
  static void Closed(void* context, uint32_t key);

  ConnectResponder responder_;
  std::shared_ptr<std::atomic<uint32_t>> server_ = std::make_shared<std::atomic<uint32_t>>(0);
  std::mutex lock_;
  std::map<uint32_t, ResultRef<Served>> connections_;  // by key; under the lock
  std::vector<ResultRef<Served>> ended_;  // joined at the next client or at Close; under the lock
};

}  // namespace Processor
