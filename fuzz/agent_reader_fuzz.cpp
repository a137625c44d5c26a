// Feeds arbitrary bytes to an agent channel's reader as the agent would
// send them, with logical connection 1 registered: frames are read and
// dispatched until the channel ends. A crash, hang, or read or allocation
// past what a frame announces is a fault.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "network/agent_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Processor::Network;
  if (size > 32768) return 0;  // written before anything reads
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  if (size != 0 && ::send(pair[1], data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
    ::close(pair[0]);
    ::close(pair[1]);
    return 0;
  }
  ::shutdown(pair[1], SHUT_WR);
  {
    auto binder = Processor::ResultRef<AgentBinder>::Adopt(new AgentBinder(pair[0]));
    Processor::ResultRef<Connection> connection = binder->Connect(0);
    binder->SharedChannel()->ReadLoop();  // on this thread: no reader was started
  }
  ::close(pair[1]);
  return 0;
}
