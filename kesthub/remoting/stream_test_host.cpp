// The peer process of the two-process stream tests and benchmark. It serves,
// over a local-RPC endpoint, fresh objects by name:
//   "Pipe"  a duplex stream: what is written to its output is read back from
//           its input (a 64 KiB in-process stream pair);
//   "Sink"  an output stream that counts and drops what it is given.
//   stream_test_host --local=<endpoint>   prints "ready"
// --raw=<path> also takes plain Unix socket clients at <path> (the
// benchmark's baseline): each sends a u64 count and then that many bytes,
// which are dropped, and gets one byte back once all have arrived.
// It runs until its standard input ends, or until it is killed. Tests and
// benchmarks only.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/startup_steps.h"
#include "network/raw_socket_test_support.h"
#include "platform/host_message_table.h"
#include "remoting/local_endpoint_server.h"
#include "remoting/stream_test_objects.h"

namespace {

using namespace Processor;

InterfaceRef StreamHostObject(const char* name, uint32_t) {
  if (std::strcmp(name, "Pipe") == 0) {
    const ResultRef<testing::PipeObject> pipe = testing::PipeObject::Make();
    return MakeInterfaceRef<RawInputStream>(static_cast<RawInputStream*>(pipe.get()));
  }
  if (std::strcmp(name, "Sink") == 0) {
    const ResultRef<testing::SinkObject> sink = testing::SinkObject::Make();
    return MakeInterfaceRef<RawOutputStream>(static_cast<RawOutputStream*>(sink.get()));
  }
  return {};
}

// Takes every client of the listener, one thread each.
void RawSink(int listener) {
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    std::thread([fd] {
      std::vector<uint8_t> block(64 * 1024);
      uint64_t count = 0;
      while (testing::ReadAll(fd, reinterpret_cast<uint8_t*>(&count), sizeof count)) {
        while (count > 0) {
          const ssize_t got = ::recv(fd, block.data(), std::min<uint64_t>(count, block.size()), 0);
          if (got <= 0) break;
          count -= static_cast<uint64_t>(got);
        }
        const uint8_t done = 1;
        if (count != 0 || ::send(fd, &done, 1, MSG_NOSIGNAL) != 1) break;
      }
      ::close(fd);
    }).detach();
  }
}

void WaitForInputEnd() {
  char buffer[64];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!StartupHostMessageTable() || !StartupObjectProtocol() || !StartupDefaultObjectTable() ||
      !StartupProxyMakers()) {
    return 1;
  }
  std::string local;
  std::string raw;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind("--local=", 0) == 0) {
      local = argument.substr(8);
    } else if (argument.rfind("--raw=", 0) == 0) {
      raw = argument.substr(6);
    } else {
      std::fprintf(stderr, "stream_test_host: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (local.empty()) return 2;
  if (!raw.empty()) {
    const int listener = testing::RawUnixListener(raw, 8);
    if (listener < 0) return 1;
    std::thread(RawSink, listener).detach();
  }
  std::unique_ptr<LocalEndpointServer> server =
      LocalEndpointServer::Listen(local, &StreamHostObject);
  if (!server) return 1;
  std::puts("ready");
  std::fflush(stdout);
  WaitForInputEnd();
  server->Close();
  return 0;
}
