// Serves one counter under the name "Counter" to other processes, over a
// local-RPC endpoint or a TCP port on 127.0.0.1, until its standard input
// ends (or it is ended):
//   remote_server --local=<endpoint>
//   remote_server --tcp=<port>        (0 picks a port)
// Prints "serving <endpoint or port>" once clients may connect.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/startup_steps.h"
#include "platform/host_message_table.h"
#include "counter.h"
#include "remoting/local_endpoint_server.h"
#include "remoting/serve_connection.h"

namespace {

volatile sig_atomic_t stopping = 0;
void Stop(int) { stopping = 1; }

}  // namespace

int main(int argc, char** argv) {
  std::string local;
  long port = -1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--local=", 8) == 0) {
      local = argv[i] + 8;
    } else if (std::strncmp(argv[i], "--tcp=", 6) == 0) {
      port = std::strtol(argv[i] + 6, nullptr, 10);
    }
  }
  if (local.empty() == (port < 0) || port > 65535) {
    std::fprintf(stderr, "usage: remote_server --local=<endpoint> | --tcp=<port>\n");
    return 2;
  }
  if (!Processor::StartupHostMessageTable() || !Processor::StartupObjectProtocol() ||
      !Processor::StartupDefaultObjectTable()) {
    return 1;
  }

  // Every client that asks for "Counter" gets the same counter.
  auto counter = Processor::ResultRef<Example::CounterObject>::Adopt(new Example::CounterObject);
  Processor::ConnectResponder responder = [counter](const char* name, uint32_t) {
    if (std::strcmp(name, "Counter") != 0) return Processor::InterfaceRef();
    return Processor::MakeInterfaceRef<Example::Counter>(counter.get());
  };

  std::unique_ptr<Processor::LocalEndpointServer> localServer;
  std::unique_ptr<Processor::TcpPortServer> tcpServer;
  if (!local.empty()) {
    localServer = Processor::LocalEndpointServer::Listen(local, responder);
    if (!localServer) {
      std::fprintf(stderr, "remote_server: the endpoint %s cannot be served\n", local.c_str());
      return 1;
    }
    std::printf("serving %s\n", local.c_str());
  } else {
    tcpServer = Processor::TcpPortServer::Listen(static_cast<uint16_t>(port), responder);
    if (!tcpServer) {
      std::fprintf(stderr, "remote_server: port %ld cannot be served\n", port);
      return 1;
    }
    std::printf("serving %u\n", tcpServer->Port());
  }
  std::fflush(stdout);

  signal(SIGINT, &Stop);
  signal(SIGTERM, &Stop);
  char buffer[64];
  while (!stopping && ::read(0, buffer, sizeof buffer) > 0) {
  }
  if (tcpServer) tcpServer->Close();
  if (localServer) localServer->Close();
  return 0;
}
