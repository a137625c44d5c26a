// (tests) A computer's agent in a process of its own: it listens on a
// loopback port, authenticates each new socket with the library's own
// server handlers (plain logons through PAM with the configuration folder
// given), and serves the agent channel on it with the test host's objects
// ("Counter", ...). Prints "ready PORT" and serves until killed or its
// input ends. Not installed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/startup_steps.h"
#include "network/agent_channel.h"
#include "network/auth_handlers.h"
#include "network/connector.h"
#include "network/plain_logon.h"
#include "platform/host_message_table.h"
#include "plugins/agent_test_support.h"
#include "remoting/remote_test_objects.h"
#include "remoting/serve_connection.h"

namespace {

using namespace Processor;

std::mutex g_lock;
std::vector<ResultRef<Network::AgentBinder>> g_binders;  // under the lock

// The protocol and the authentication legs; true once the client is known.
bool Admit(int fd) {
  uint8_t asked[12];
  if (!testing::ReadAll(fd, asked, sizeof asked)) return false;
  uint32_t protocol[3];
  std::memcpy(protocol, asked, sizeof protocol);
  const Network::ProtocolDescriptor& agent = Network::kProtocolAgent;
  if (protocol[0] != agent.id || protocol[1] != agent.major || protocol[2] != agent.minor) return false;
  Network::ServerAuthHandlerPtr handler;
  for (int legs = 0; legs < 16; ++legs) {
    uint32_t package = 0;
    std::vector<uint8_t> token;
    if (!AgentTest::ReadLeg(fd, package, token)) return false;
    if (!handler) handler.reset(Network::GetDefaultServerAuthProvider()->CreateHandler(package));
    if (!handler) return false;
    std::vector<uint8_t> out(std::max<uint32_t>(handler->GetMaxTokenSize(), 16));
    uint32_t length = static_cast<uint32_t>(out.size());
    const uint32_t result = handler->Step(token.data(), static_cast<uint32_t>(token.size()), out.data(), &length);
    if (length > out.size()) length = 0;
    out.resize(length);
    if (!AgentTest::SendWords(fd, {result, length}, out)) return false;
    if (result == Network::kStepDone) return true;
    if (result != Network::kStepContinue) return false;
  }
  return false;
}

void Serve(int fd) {
  if (!Admit(fd)) {
    ::close(fd);
    return;
  }
  try {
    auto binder = ResultRef<Network::AgentBinder>::Adopt(new Network::AgentBinder(fd));
    // The client's first logical connection has the first id; this end's
    // matches it, and is served before the reader delivers anything.
    ResultRef<Network::Connection> connection = binder->Connect(0);
    if (!connection || !ServeConnection(connection.get(), &testing::HostObject)) return;
    binder->StartReader();
    std::lock_guard hold(g_lock);
    g_binders.push_back(binder);
  } catch (const Common::Error&) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!StartupHostMessageTable() || !StartupObjectProtocol() || !StartupDefaultObjectTable() ||
      !StartupProxyMakers() || !StartupEnumeratorConstructor()) {
    return 1;
  }
  std::string pam;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind("--pam=", 0) == 0) {
      pam = argument.substr(6);
    } else {
      std::fprintf(stderr, "remote_test_agent: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (pam.empty()) return 2;
  Network::SetPlainLogonConfigFolderForTest(pam.c_str());
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 1;
  }
  std::thread([listener] {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::thread(Serve, fd).detach();
    }
  }).detach();
  std::printf("ready %u\n", static_cast<unsigned>(ntohs(address.sin_port)));
  std::fflush(stdout);
  char buffer[64];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
