// Test fakes for the TCP record paths: connected loopback socket pairs, raw
// record reading and writing for scripted servers, and a connector that
// hands each protocol's server side to the test. Tests only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "network/connector.h"

namespace Processor::Network::testing {

// A connected pair over 127.0.0.1; false when the machine has no loopback.
inline bool LoopbackPair(int& client, int& server) {
  client = server = -1;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  bool ok = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            ::listen(listener, 1) == 0 &&
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  if (ok) {
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ok = client >= 0 && ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  if (ok) server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  if (server < 0) {
    if (client >= 0) ::close(client);
    client = -1;
    return false;
  }
  return true;
}

inline bool ReadFull(int fd, void* buffer, size_t length) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  while (length != 0) {
    const ssize_t got = ::recv(fd, bytes, length, 0);
    if (got <= 0) return false;
    bytes += got;
    length -= static_cast<size_t>(got);
  }
  return true;
}

inline bool WriteFull(int fd, const void* buffer, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  while (length != 0) {
    const ssize_t sent = ::send(fd, bytes, length, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

struct RawRecord {
  uint16_t code = 0;
  std::vector<uint8_t> header;
  std::vector<uint8_t> data;
  uint32_t Word(size_t offset = 0) const {
    uint32_t value = 0;
    if (offset + 4 <= header.size()) std::memcpy(&value, header.data() + offset, 4);
    return value;
  }
};

inline bool ReadRaw(int fd, RawRecord& record) {
  uint32_t length = 0;
  uint16_t head[2];
  if (!ReadFull(fd, &length, 4) || length < 4 || !ReadFull(fd, head, 4)) return false;
  if (head[1] > length - 4) return false;
  record.code = head[0];
  record.header.assign(head[1], 0);
  record.data.assign(length - 4 - head[1], 0);
  return ReadFull(fd, record.header.data(), record.header.size()) &&
         ReadFull(fd, record.data.data(), record.data.size());
}

inline std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> bytes(words.size() * 4);
  size_t at = 0;
  for (uint32_t word : words) {
    std::memcpy(bytes.data() + at, &word, 4);
    at += 4;
  }
  return bytes;
}

inline bool WriteRaw(int fd, uint16_t code, const std::vector<uint8_t>& header,
                     const std::vector<uint8_t>& data = {}) {
  std::vector<uint8_t> record(8);
  const uint32_t length = static_cast<uint32_t>(4 + header.size() + data.size());
  const uint16_t head[2] = {code, static_cast<uint16_t>(header.size())};
  std::memcpy(record.data(), &length, 4);
  std::memcpy(record.data() + 4, head, 4);
  record.insert(record.end(), header.begin(), header.end());
  record.insert(record.end(), data.begin(), data.end());
  return WriteFull(fd, record.data(), record.size());
}

// Hands out the client side of a fresh loopback pair per Connect; the
// server side goes to the protocol's script, run on a thread of its own
// (which closes the socket when the script returns). Protocols without a
// script are refused (-1). Joins its threads on destruction.
// Runs `body` in a forked child whose address space may grow by at most
// `headroom` bytes past what it holds at the start; the child's exit code
// (101 when the body threw, -1 when the child did not exit).
inline int RunWithAddressSpaceCap(size_t headroom, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    long sizeKb = -1;
    if (FILE* status = std::fopen("/proc/self/status", "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "VmSize:", 7) == 0) sizeKb = std::atol(line + 7);
      }
      std::fclose(status);
    }
    if (sizeKb <= 0) ::_exit(100);
    const rlimit cap{static_cast<rlim_t>(sizeKb) * 1024 + headroom,
                     static_cast<rlim_t>(sizeKb) * 1024 + headroom};
    if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(100);
    int code = 101;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  if (child < 0) return -1;
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Hands out one given socket for one protocol; -1 for any other.
class OneSocketConnector final : public Connector {
 public:
  OneSocketConnector(uint32_t protocol, int fd) : protocol_(protocol), fd_(fd) {}
  bool IsProtocolSupported(uint32_t id, uint32_t, uint32_t) override { return id == protocol_; }
  int Connect(uint32_t id, uint32_t, uint32_t, ClientAuthProvider*) override {
    const int fd = id == protocol_ ? fd_ : -1;
    if (fd >= 0) fd_ = -1;
    return fd;
  }

 private:
  const uint32_t protocol_;
  int fd_;
};

class FakeConnector final : public Connector {
 public:
  using Script = std::function<void(int server)>;
  ~FakeConnector() override {
    for (std::thread& thread : threads_) thread.join();
  }
  void On(uint32_t protocol, Script script) { scripts_[protocol] = std::move(script); }
  bool IsProtocolSupported(uint32_t id, uint32_t major, uint32_t minor) override {
    std::lock_guard<std::mutex> hold(lock_);
    asked.push_back({id, major, minor});
    return scripts_.count(id) != 0;
  }
  int Connect(uint32_t id, uint32_t, uint32_t, ClientAuthProvider* provider) override {
    std::lock_guard<std::mutex> hold(lock_);
    providers.push_back(provider);
    auto script = scripts_.find(id);
    int client = -1;
    int server = -1;
    if (script == scripts_.end() || !LoopbackPair(client, server)) return -1;
    threads_.emplace_back([run = script->second, server] {
      run(server);
      ::close(server);
    });
    return client;
  }

  std::vector<ProtocolDescriptor> asked;      // under lock_
  std::vector<ClientAuthProvider*> providers;  // under lock_

 private:
  std::mutex lock_;
  std::map<uint32_t, Script> scripts_;
  std::vector<std::thread> threads_;
};

}  // namespace Processor::Network::testing
