// A host program for the tests of local RPC: serves an endpoint over
// callwire's server half and echoes every packet to its sender. Usage:
//   callwire_test_host <endpoint> [--event[=delay ms]] [--withhold] [--raw=<path>]
//                      [--room=<MiB>]
// --event sets the endpoint's server status event once listening (after the
// delay); --withhold never sends a client its key; --raw also echoes the
// bytes of one plain Unix socket client at <path> (the benchmarks' baseline); --room caps the
// address space at what the host holds once listening plus that many MiB (room for a few
// threads). Prints "ready" once
// listening and runs until its standard input ends. Tests only.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "siblings/callwire/callwire.h"
#include "win32/sync.h"

namespace {

uint32_t server = 0;
bool withhold = false;

int Accepted(void*, uint32_t) { return withhold ? 0 : 1; }
void Receive(void*, uint32_t key, uint32_t size, const void* bytes) {
  CallwireServerSend(server, key, size, bytes);
}

// A plain socket at `path`, listening; -1 when it cannot be made.
int RawListener(const std::string& path) {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::strcpy(address.sun_path, path.c_str());
  ::unlink(path.c_str());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0) {
    ::close(listener);
    return -1;
  }
  return listener;
}

// Echoes whatever the clients of the plain socket send, one after another,
// until the program ends.
void RawEcho(int listener) {
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0 || ::send(fd, buffer, static_cast<size_t>(got), MSG_NOSIGNAL) != got) break;
    }
    ::close(fd);
  }
}

// Caps the address space at its present size plus `roomMb` MiB.
bool CapAddressSpace(long roomMb) {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return false;
  char line[256];
  long sizeKb = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "VmSize:", 7) == 0) sizeKb = std::atol(line + 7);
  }
  std::fclose(status);
  if (sizeKb <= 0) return false;
  const rlim_t cap = static_cast<rlim_t>(sizeKb + roomMb * 1024) * 1024;
  const rlimit limit{cap, cap};
  return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string endpoint = argv[1];
  bool setEvent = false;
  int delayMs = 0;
  long roomMb = 0;
  for (int i = 2; i < argc; ++i) {
    if (std::strncmp(argv[i], "--event", 7) == 0) {
      setEvent = true;
      if (argv[i][7] == '=') delayMs = std::atoi(argv[i] + 8);
    } else if (std::strncmp(argv[i], "--room=", 7) == 0) {
      roomMb = std::atol(argv[i] + 7);
    } else if (std::strcmp(argv[i], "--withhold") == 0) {
      withhold = true;
    } else if (std::strncmp(argv[i], "--raw=", 6) == 0) {
      const std::string path = argv[i] + 6;
      const int listener = RawListener(path);
      if (listener < 0) return 1;
      std::thread(RawEcho, listener).detach();
    }
  }
  const CallwireServerCallbacks callbacks{&Accepted, &Receive, nullptr};
  server = CallwireServerListen(endpoint.c_str(), &callbacks, nullptr);
  if (server == 0) {
    std::puts("failed");
    return 1;
  }
  if (roomMb > 0 && !CapAddressSpace(roomMb)) {
    std::puts("failed");
    return 1;
  }
  HANDLE event = nullptr;
  if (setEvent) {
    const std::string name = "Global\\TOLVEND_SERVER_STATUS_EVENT_" + endpoint;
    event = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
  }
  std::puts("ready");
  std::fflush(stdout);
  if (event != nullptr) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    SetEvent(event);
  }
  char buffer[64];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
  CallwireServerClose(server);
  if (event != nullptr) CloseHandle(event);
  return 0;
}
