// The peer process of the two-process stream tests and benchmark. It serves,
// over a local-RPC endpoint, fresh objects by name:
//   "Pipe"  a duplex stream: what is written to its output is read back from
//           its input (a 64 KiB in-process stream pair);
//   "Sink"  an output stream that counts and drops what it is given.
//   stream_test_host --local=<endpoint>   prints "ready"
// It runs until its standard input ends, or until it is killed. Tests and
// benchmarks only.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/startup_steps.h"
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
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind("--local=", 0) == 0) {
      local = argument.substr(8);
    } else {
      std::fprintf(stderr, "stream_test_host: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (local.empty()) return 2;
  std::unique_ptr<LocalEndpointServer> server =
      LocalEndpointServer::Listen(local, &StreamHostObject);
  if (!server) return 1;
  std::puts("ready");
  std::fflush(stdout);
  WaitForInputEnd();
  server->Close();
  return 0;
}
