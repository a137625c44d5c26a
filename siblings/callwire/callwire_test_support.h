// Test helpers for callwire and the local-RPC connections: a private socket
// folder per test program, and the host program as a child process. Tests
// only.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace Callwire::testing {

// Points XDG_RUNTIME_DIR at a fresh temporary folder for the life of the
// object (children inherit it), so no test touches the user's own sockets.
class ScopedRuntimeFolder {
 public:
  ScopedRuntimeFolder() {
    char pattern[] = "/tmp/callwire-test-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    ::setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
  }
  ~ScopedRuntimeFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  const std::string& Path() const { return folder_; }
  std::string SocketFolder() const { return folder_ + "/kesthub"; }

 private:
  std::string folder_;
};

// The host program serving an endpoint; ends when its input closes (the
// destructor) or when killed.
class TestHost {
 public:
  TestHost(const std::string& program, const std::vector<std::string>& arguments) {
    int input[2];
    int output[2];
    if (::pipe(input) != 0 || ::pipe(output) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_addclose(&actions, input[1]);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    input_ = input[1];
    char line[16] = {};
    ssize_t got = ::read(output[0], line, sizeof line - 1);
    ready_ = got > 0 && std::string(line, static_cast<size_t>(got)).rfind("ready", 0) == 0;
    ::close(output[0]);
  }
  ~TestHost() { Stop(); }
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  bool Ready() const { return ready_; }
  pid_t Pid() const { return pid_; }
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
  bool ready_ = false;
};

}  // namespace Callwire::testing
