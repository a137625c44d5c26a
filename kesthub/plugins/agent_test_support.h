// (tests) The exchange the test agent and the tests' computer speak on a
// new socket before it carries a channel: the protocol asked for, then the
// authentication tokens of one package, each way. How a computer's
// connector opens and authenticates its sockets is its own choice; this is
// the tests' one. Every length is checked against kAgentTokenLimit.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "network/raw_socket_test_support.h"

namespace Processor::AgentTest {

// client: {protocol, major, minor}; then per leg client: {package, length,
// token}, agent: {result, length, token} while the result is "continue".
constexpr uint32_t kAgentTokenLimit = 1u << 16;

inline bool SendWords(int fd, std::initializer_list<uint32_t> words, const std::vector<uint8_t>& tail = {}) {
  std::vector<uint8_t> bytes(words.size() * 4);
  size_t at = 0;
  for (uint32_t word : words) {
    std::memcpy(bytes.data() + at, &word, 4);
    at += 4;
  }
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Reads {word, length, token}; false on a short read or a length beyond the
// limit.
inline bool ReadLeg(int fd, uint32_t& word, std::vector<uint8_t>& token) {
  uint8_t head[8];
  if (!testing::ReadAll(fd, head, sizeof head)) return false;
  uint32_t length = 0;
  std::memcpy(&word, head, 4);
  std::memcpy(&length, head + 4, 4);
  if (length > kAgentTokenLimit) return false;
  token.assign(length, 0);
  return length == 0 || testing::ReadAll(fd, token.data(), length);
}

}  // namespace Processor::AgentTest
