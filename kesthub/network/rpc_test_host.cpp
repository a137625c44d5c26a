// The peer process of the request channel's two-process tests and
// benchmarks: serves an endpoint over callwire's server half and answers
// the object protocol's requests under their ids, as a serving side at its
// least would. Usage:
//   rpc_test_host <endpoint> [--raw=<path>]
// Answers: 43010 with a 24-byte fast reply {44011, 24, id, 12 bytes}; 43003
// with a callback {43002, 12, id} to the client first, and once the
// client's answer to it (44003) is back, with {44004, 12, id}; 43009 never
// (a call that waits until the connection ends); any other request with
// EmptyReply {43000, 12, id}. --raw also answers each 40-byte message of
// one plain Unix socket client at <path> with 24 bytes (the benchmarks'
// baseline). Prints "ready" once listening and runs until its standard
// input ends. Tests only.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "network/raw_socket_test_support.h"
#include "siblings/callwire/callwire.h"

namespace {

using Processor::testing::RawUnixListener;
using Processor::testing::ReadAll;

constexpr uint32_t kRequestSize = 40;
constexpr uint32_t kReplySize = 24;

uint32_t server = 0;

int Accepted(void*, uint32_t) { return 1; }

void Answer(uint32_t key, uint32_t code, uint32_t size, uint32_t id) {
  uint8_t bytes[kReplySize] = {};
  const uint32_t head[3] = {code, size, id};
  std::memcpy(bytes, head, sizeof head);
  CallwireServerSend(server, key, size, bytes);
}

void Receive(void*, uint32_t key, uint32_t size, const void* bytes) {
  if (size < 12) return;
  uint32_t head[3];
  std::memcpy(head, bytes, sizeof head);
  const uint32_t code = head[0];
  const uint32_t id = head[2];
  switch (code) {
    case 43010:
      Answer(key, 44011, kReplySize, id);
      return;
    case 43003:
      Answer(key, 43002, 12, id);
      return;
    case 44003:
      Answer(key, 44004, 12, id);
      return;
    case 43009:
      return;
    default:
      if (code >= 43001 && code <= 43017) Answer(key, 43000, 12, id);
      return;
  }
}

void RawAnswer(int listener) {
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    uint8_t request[kRequestSize];
    uint8_t reply[kReplySize] = {};
    while (ReadAll(fd, request, sizeof request) &&
           ::send(fd, reply, sizeof reply, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof reply)) {
    }
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  for (int i = 2; i < argc; ++i) {
    if (std::strncmp(argv[i], "--raw=", 6) != 0) continue;
    const int listener = RawUnixListener(argv[i] + 6, 1);
    if (listener < 0) return 1;
    std::thread(RawAnswer, listener).detach();
  }
  const CallwireServerCallbacks callbacks{&Accepted, &Receive, nullptr};
  server = CallwireServerListen(argv[1], &callbacks, nullptr);
  if (server == 0) {
    std::puts("failed");
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);
  char buffer[64];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
  CallwireServerClose(server);
  return 0;
}
