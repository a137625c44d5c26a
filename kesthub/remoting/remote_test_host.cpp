// The peer process of the object protocol's two-process tests and
// benchmark. As a host it serves the objects of remote_test_objects.h by
// name, over a local-RPC endpoint or a TCP port on loopback:
//   remote_test_host --local=<endpoint>   prints "ready"
//   remote_test_host --tcp                prints "ready <port>"
// As a client (the test kills it) it connects to such a host, takes a
// counter and holds it:
//   remote_test_host --client-local=<endpoint> | --client-tcp=<port>
//                                          prints "ready" once it holds it
// Either runs until its standard input ends. --raw=<path> also answers
// the messages of plain Unix socket clients at <path>, and --raw-tcp
// prints a second port that does the same over TCP (the benchmark's
// baselines): a message is a request's bytes {code, size, ...}; its answer
// is as long as the library's reply to it, 24 bytes for a 32-byte request
// and 21 for any other. Tests and benchmarks only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bus/connection_providers.h"
#include "core/startup_steps.h"
#include "platform/host_message_table.h"
#include "network/raw_socket_test_support.h"
#include "remoting/local_endpoint_server.h"
#include "remoting/remote_test_objects.h"
#include "remoting/serve_connection.h"

namespace {

using namespace Processor;
using Processor::testing::RawUnixListener;
using Processor::testing::ReadAll;

constexpr uint32_t kRawLimit = 4096;

// Answers every client of the listener, one thread each.
void RawAnswer(int listener) {
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    std::thread([fd] {
      const int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      uint8_t request[kRawLimit];
      uint8_t reply[24] = {};
      for (;;) {
        if (!ReadAll(fd, request, 8)) break;
        uint32_t size = 0;
        std::memcpy(&size, request + 4, 4);
        if (size < 8 || size > kRawLimit || !ReadAll(fd, request + 8, size - 8)) break;
        const size_t answer = size == 32 ? 24 : 21;
        if (::send(fd, reply, answer, MSG_NOSIGNAL) != static_cast<ssize_t>(answer)) break;
      }
      ::close(fd);
    }).detach();
  }
}

int RawTcpListener(uint16_t& port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 8) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return -1;
  }
  port = ntohs(address.sin_port);
  return listener;
}

void WaitForInputEnd() {
  char buffer[64];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
}

// Connects, holds a counter of the host, and waits.
int RunClient(ResultRef<Network::Connection> connection) {
  ResultRef<ConnectionClient> client = ConnectClient(connection.get());
  if (!client) return 1;
  try {
    ResultRef<ObjectProvider> provider = CreatePeerHandlerObject(client.get());
    const KestrumObjectRef counter = provider->GetObject("Counter");
    if (counter.id == 0) return 1;
    std::puts("ready");
    std::fflush(stdout);
    WaitForInputEnd();
    client->Close();
  } catch (const Common::Error&) {
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The proxy makers: what a client hands the host (a condition, a
  // receiver) is called through its typed proxy.
  if (!StartupHostMessageTable() || !StartupObjectProtocol() || !StartupDefaultObjectTable() ||
      !StartupProxyMakers() || !StartupEnumeratorConstructor()) {
    return 1;
  }
  std::string local;
  std::string raw;
  bool tcp = false;
  bool rawTcp = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind("--local=", 0) == 0) {
      local = argument.substr(8);
    } else if (argument == "--tcp") {
      tcp = true;
    } else if (argument.rfind("--raw=", 0) == 0) {
      raw = argument.substr(6);
    } else if (argument == "--raw-tcp") {
      rawTcp = true;
    } else if (argument.rfind("--client-local=", 0) == 0) {
      return RunClient(ConnectLocalEndpoint(argument.substr(15)));
    } else if (argument.rfind("--client-tcp=", 0) == 0) {
      return RunClient(ConnectTcpPort(static_cast<uint16_t>(std::atoi(argument.c_str() + 13))));
    } else {
      std::fprintf(stderr, "remote_test_host: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (!raw.empty()) {
    const int listener = RawUnixListener(raw, 8);
    if (listener < 0) return 1;
    std::thread(RawAnswer, listener).detach();
  }
  std::string ready = "ready";
  std::unique_ptr<LocalEndpointServer> localServer;
  std::unique_ptr<TcpPortServer> tcpServer;
  if (!local.empty()) {
    localServer = LocalEndpointServer::Listen(local, &testing::HostObject);
    if (!localServer) return 1;
  }
  if (tcp) {
    tcpServer = TcpPortServer::Listen(0, &testing::HostObject);
    if (!tcpServer) return 1;
    ready += " " + std::to_string(tcpServer->Port());
  }
  if (rawTcp) {
    uint16_t port = 0;
    const int listener = RawTcpListener(port);
    if (listener < 0) return 1;
    std::thread(RawAnswer, listener).detach();
    ready += " " + std::to_string(port);
  }
  std::puts(ready.c_str());
  std::fflush(stdout);
  WaitForInputEnd();
  if (tcpServer) tcpServer->Close();
  if (localServer) localServer->Close();
  return 0;
}
