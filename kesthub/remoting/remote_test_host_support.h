// (tests, benchmarks) The object protocol's host program as a child: its
// first output line ("ready" and the ports it serves) is kept; it ends when
// its input closes (the destructor) or when killed. With it, the target
// through which the client's proxies and member layer reach a host object.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kesthub/kesthub.h"
#include "boundary/object_ids.h"
#include "bus/connection_providers.h"
#include "bus/object_table.h"
#include "remoting/remote_target.h"
#include "remoting/serve_connection.h"
#include "siblings/memhost/memhost.h"

extern char** environ;

namespace Processor::testing {

class HostProgram {
 public:
  HostProgram(const char* program, std::vector<std::string> arguments) {
    int input[2];
    int output[2];
    if (::pipe(input) != 0 || ::pipe(output) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_addclose(&actions, input[1]);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    arguments.insert(arguments.begin(), program);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    input_ = input[1];
    char c = 0;
    while (::read(output[0], &c, 1) == 1 && c != '\n') line_ += c;
    ::close(output[0]);
  }
  ~HostProgram() { Stop(); }
  HostProgram(const HostProgram&) = delete;
  HostProgram& operator=(const HostProgram&) = delete;

  bool Ready() const { return line_.rfind("ready", 0) == 0; }
  // The n-th number after "ready" (ports), 0 when there is none.
  uint16_t Port(int n = 0) const {
    const char* at = line_.c_str() + 5;
    for (int i = 0; i <= n; ++i) {
      char* end = nullptr;
      const long value = std::strtol(at, &end, 10);
      if (end == at) return 0;
      if (i == n) return static_cast<uint16_t>(value);
      at = end;
    }
    return 0;
  }
  void Kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    Stop();
  }
  void Stop() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::string line_;
};

// A host object as the local handle this side's peer handler made for it,
// and that handle's table. The handle's reference stays the caller's.
class HandleTarget final : public Remoting::RemoteTarget {
 public:
  explicit HandleTarget(KestrumObjectRef ref) noexcept : ref_{ref.id & KESTRUM_OBJECT_ID_KEY_MASK, ref.high} {}
  ObjectTableId GetObjectId() override { return {ref_.id, ref_.high}; }
  uint32_t TakeReference() override { return 1; }
  void AddReference() override {}
  uint32_t GetContext() override { return 1; }  // another process
  const KestrumHandlerTable* GetHandlerTable() override {
    KestrumTaggedBlock* error = nullptr;
    const KestrumHandlerTable* table = KestrumResolveObject(ref_.id, nullptr, &error);
    KestrumFree(error);
    return table;
  }
  ResultRef<RefObject> GetChunkOwner() override { return {}; }

 private:
  KestrumObjectRef ref_;
};

// One client connection to the host (over TCP or the local endpoint),
// joined to this process's bus as the providers join one. Connected() is
// false when the host could not be reached. One thread.
class HostClient {
 public:
  HostClient(bool tcp, const std::string& endpoint, uint16_t port) {
    connection_ = tcp ? ConnectTcpPort(port) : ConnectLocalEndpoint(endpoint);
    if (!connection_) return;
    client_ = ConnectClient(connection_.get());
    provider_ = CreatePeerHandlerObject(client_.get());
  }
  ~HostClient() {
    if (client_) client_->Close();
  }
  HostClient(const HostClient&) = delete;
  HostClient& operator=(const HostClient&) = delete;
  bool Connected() const { return static_cast<bool>(provider_); }
  // The id of the host's object `name`, as its provider answers.
  KestrumObjectRef Get(const char* name) { return provider_->GetObject(name); }
  // The host's object, imported into this process's table.
  InterfaceRef Import(const char* name) {
    const KestrumObjectRef ref = provider_->GetObject(name);
    return ResolveObjectId({ref.id | KESTRUM_OBJECT_ID_COUNTED, ref.high});
  }
  ConnectionClient& Raw() { return *client_; }

 private:
  ResultRef<Network::Connection> connection_;
  ResultRef<ConnectionClient> client_;
  ResultRef<ObjectProvider> provider_;
};

// One host program started for a test: it serves over TCP, or over a
// local endpoint whose name (`prefix`, the process id, a counter) no other
// test of the process uses. One thread.
class HostSession {
 public:
  HostSession(const char* program, const std::string& prefix, bool tcp)
      : tcp_(tcp), endpoint_(prefix + std::to_string(::getpid()) + "-" + std::to_string(Next())) {
    host_ = std::make_unique<HostProgram>(program,
                                          std::vector<std::string>{tcp ? "--tcp" : "--local=" + endpoint_});
    if (tcp && host_->Ready()) port_ = host_->Port();
  }
  bool Ready() const { return host_->Ready(); }
  bool Tcp() const { return tcp_; }
  const std::string& Endpoint() const { return endpoint_; }
  uint16_t Port() const { return port_; }
  HostProgram& Program() { return *host_; }
  std::unique_ptr<HostClient> NewClient() const { return std::make_unique<HostClient>(tcp_, endpoint_, port_); }
  // The arguments that make a second copy of the host program a client of
  // this one.
  std::vector<std::string> ClientArguments() const {
    return {tcp_ ? "--client-tcp=" + std::to_string(port_) : "--client-local=" + endpoint_};
  }

 private:
  static int Next() {
    static int counter = 0;
    return counter++;
  }
  bool tcp_;
  std::string endpoint_;
  uint16_t port_ = 0;
  std::unique_ptr<HostProgram> host_;
};

}  // namespace Processor::testing
