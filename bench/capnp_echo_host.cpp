// The Cap'n Proto peer of the request channel's round trip benchmark:
// serves the Echo interface over a Unix socket, answering each 40-byte
// payload with its first 24 bytes. Usage: capnp_echo_host <socket path>.
// Prints "ready" once listening and ends when its standard input ends.
// Benchmarks only.
#include <capnp/ez-rpc.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "network_rpc_bench.capnp.h"

namespace {

class EchoImpl final : public Echo::Server {
 protected:
  kj::Promise<void> echo(EchoContext context) override {
    auto payload = context.getParams().getPayload();
    context.getResults().setPayload(payload.slice(0, payload.size() < 24 ? payload.size() : 24));
    return kj::READY_NOW;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  ::unlink(argv[1]);
  std::thread([] {
    char buffer[64];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
    _exit(0);
  }).detach();
  capnp::EzRpcServer server(kj::heap<EchoImpl>(), std::string("unix:") + argv[1]);
  auto& waitScope = server.getWaitScope();
  server.getPort().wait(waitScope);
  std::puts("ready");
  std::fflush(stdout);
  kj::NEVER_DONE.wait(waitScope);
}
