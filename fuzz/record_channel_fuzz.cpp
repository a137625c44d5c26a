// Feeds arbitrary bytes to a remote connection's callback channel as a
// server would send them: records are read with ReadRecord and handled as
// callbacks (cookie, state, packet) until one fails. A crash, hang, or read
// or allocation past what the record announces is a fault.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "network/remote_connect.h"

namespace {

// Hands the fuzzed side of a socket pair to the handler as its channel.
class PairConnector final : public Processor::Network::Connector {
 public:
  explicit PairConnector(int handle) : handle_(handle) {}
  bool IsProtocolSupported(uint32_t, uint32_t, uint32_t) override { return true; }
  int Connect(uint32_t, uint32_t, uint32_t, Processor::Network::ClientAuthProvider*) override {
    const int handle = handle_;
    handle_ = -1;
    return handle;
  }

 private:
  int handle_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Processor::Network;
  // The whole input must fit the socket's buffer: nobody reads while it is written.
  if (size > 32768) return 0;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  if (size != 0 && ::send(pair[1], data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
    ::close(pair[0]);
    ::close(pair[1]);
    return 0;
  }
  ::shutdown(pair[1], SHUT_WR);
  {
    PairConnector connector(pair[0]);
    auto handler = Processor::ResultRef<RemoteConnectHandler>::Adopt(
        new RemoteConnectHandler(&connector, kProtocolCallbackChannel, nullptr, nullptr));
    RecordBuffer buffer;
    while (handler->ProcessRecord(buffer)) {
    }
  }
  ::close(pair[1]);
  return 0;
}
