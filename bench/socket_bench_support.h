// The raw socket side of the round-trip benchmarks: a Unix stream socket
// connected to a host program that may still be starting, and one
// ping-pong of fixed-size messages over it, the baseline the library's own
// round trips are measured against.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>

namespace bench {

// A connected Unix stream socket, closed when it goes. The host program
// binds its socket after it starts, so connecting retries for about a
// second before it gives up; Error() then says why the last try failed.
// Owned by the benchmark that opens it; one thread at a time.
class UnixSocketClient {
 public:
  explicit UnixSocketClient(const std::string& path) {
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) {
      error_ = ENAMETOOLONG;
      return;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    for (int i = 0; i < 100; ++i) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd_ < 0) break;
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return;
      error_ = errno;
      ::close(fd_);
      fd_ = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (error_ == 0) error_ = errno;
  }
  ~UnixSocketClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  UnixSocketClient(const UnixSocketClient&) = delete;
  UnixSocketClient& operator=(const UnixSocketClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  const char* Error() const { return std::strerror(error_); }

 private:
  int fd_ = -1;
  int error_ = 0;
};

// Sends the whole request and reads back exactly replySize bytes; false
// when the peer closes or either call fails.
inline bool SocketPingPong(int fd, const void* request, size_t requestSize, void* reply,
                           size_t replySize) {
  const auto* out = static_cast<const unsigned char*>(request);
  for (size_t sent = 0; sent < requestSize;) {
    const ssize_t n = ::send(fd, out + sent, requestSize - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  auto* in = static_cast<unsigned char*>(reply);
  for (size_t got = 0; got < replySize;) {
    const ssize_t n = ::recv(fd, in + got, replySize - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// The raw baseline loop: one ping-pong per iteration over a socket to the
// host's echo at path, skipped with the reason when the host never answers.
inline void RunUnixPingPong(benchmark::State& state, const std::string& path, const void* request,
                            size_t requestSize, void* reply, size_t replySize) {
  UnixSocketClient client(path);
  if (!client.Connected()) {
    state.SkipWithError(("no raw echo at " + path + ": " + client.Error()).c_str());
    return;
  }
  for (auto _ : state) {
    if (!SocketPingPong(client.Fd(), request, requestSize, reply, replySize)) {
      state.SkipWithError("the raw echo stopped answering");
      break;
    }
  }
}

}  // namespace bench
