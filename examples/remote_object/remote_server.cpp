// Serves one counter under the name "Counter" to other processes, over a
// local-RPC endpoint or a TCP port on 127.0.0.1, until its standard input
// ends or it is sent SIGTERM or SIGINT; either way it closes its endpoint,
// lets its objects go and exits with 0:
//   remote_server --local=<endpoint>
//   remote_server --tcp=<port>        (0 picks a port)
// Prints "serving <endpoint or port>" once clients may connect.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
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

// Waits until standard input ends or an ending signal arrives. The signals
// are blocked in every thread and read from a descriptor, so no system
// call of the library is interrupted or restarted by them.
void WaitForTheEnd(int signals) {
  pollfd watched[2] = {{0, POLLIN, 0}, {signals, POLLIN, 0}};
  for (;;) {
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[1].revents != 0) return;
    if (watched[0].revents != 0) {
      char buffer[64];
      const ssize_t got = ::read(0, buffer, sizeof buffer);
      if (got == 0 || (got < 0 && errno != EINTR)) return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread inherits the mask. A
  // launcher may have left them ignored (a shell's background job ignores
  // SIGINT), and an ignored signal is never pending: asked for, they end it.
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  if (pthread_sigmask(SIG_BLOCK, &ending, nullptr) != 0) return 1;
  const int signals = signalfd(-1, &ending, SFD_CLOEXEC);
  if (signals < 0) return 1;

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

  WaitForTheEnd(signals);
  // The endpoint goes first (every connection ends, and what the clients
  // held is given back), then the counter.
  if (tcpServer) tcpServer->Close();
  if (localServer) localServer->Close();
  tcpServer.reset();
  localServer.reset();
  responder = nullptr;
  counter.Reset();
  ::close(signals);
  return 0;
}
