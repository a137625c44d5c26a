// The plain-socket side of the test host programs: the baseline their
// benchmarks measure the library's round trips against answers raw
// messages over a Unix stream socket. Tests and benchmarks only; each call
// is on its caller's thread.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace Processor::testing {

// Receives exactly `n` bytes; false when the peer closed or failed first.
inline bool ReadAll(int fd, uint8_t* at, size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, at, n, 0);
    if (got <= 0) return false;
    at += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// A Unix stream listener at `path` (a file left there before is replaced);
// -1 when the path does not fit or the socket cannot listen.
inline int RawUnixListener(const std::string& path, int backlog) {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (listener < 0 || path.size() >= sizeof address.sun_path) {
    if (listener >= 0) ::close(listener);
    return -1;
  }
  std::strcpy(address.sun_path, path.c_str());
  ::unlink(path.c_str());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, backlog) != 0) {
    ::close(listener);
    return -1;
  }
  return listener;
}

}  // namespace Processor::testing
