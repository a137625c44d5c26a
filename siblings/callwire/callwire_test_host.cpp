// A host program for the tests of local RPC: serves an endpoint over
// callwire's server half and echoes every packet to its sender. Usage:
//   callwire_test_host <endpoint> [--event[=delay ms]] [--withhold]
// --event sets the endpoint's server status event once listening (after the
// delay); --withhold never sends a client its key. Prints "ready" once
// listening and runs until its standard input ends. Tests only.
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string endpoint = argv[1];
  bool setEvent = false;
  int delayMs = 0;
  for (int i = 2; i < argc; ++i) {
    if (std::strncmp(argv[i], "--event", 7) == 0) {
      setEvent = true;
      if (argv[i][7] == '=') delayMs = std::atoi(argv[i] + 8);
    } else if (std::strcmp(argv[i], "--withhold") == 0) {
      withhold = true;
    }
  }
  const CallwireServerCallbacks callbacks{&Accepted, &Receive, nullptr};
  server = CallwireServerListen(endpoint.c_str(), &callbacks, nullptr);
  if (server == 0) {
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
