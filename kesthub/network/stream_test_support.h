// Test streams for the transports: a source of a known byte pattern, a sink
// that checksums what it gets, a child process that talks to the parent
// through a pipe. Tests only.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include "bus/raw_stream.h"
#include "boundary/transport_descriptor.h"
#include "core/error.h"
#include "interfaces/interface_cast.h"

namespace testing_streams {

inline uint8_t PatternByte(uint64_t at, uint8_t seed) {
  return static_cast<uint8_t>((at * 131 + seed) ^ (at >> 9));
}

// FNV-1a over the bytes.
struct Checksum {
  uint64_t value = 1469598103934665603ull;
  uint64_t count = 0;
  void Add(const uint8_t* bytes, uint64_t n) {
    for (uint64_t i = 0; i < n; i++) value = (value ^ bytes[i]) * 1099511628211ull;
    count += n;
  }
};

inline Checksum PatternChecksum(uint64_t total, uint8_t seed) {
  Checksum sum;
  uint8_t chunk[4096];
  for (uint64_t at = 0; at < total;) {
    const uint64_t n = std::min<uint64_t>(sizeof chunk, total - at);
    for (uint64_t i = 0; i < n; i++) chunk[i] = PatternByte(at + i, seed);
    sum.Add(chunk, n);
    at += n;
  }
  return sum;
}

// Yields `total` pattern bytes, then the end; or raises `failWith` (not 0)
// once the bytes are out.
class PatternSource final : public Processor::RawInputStream {
 public:
  PatternSource(uint64_t total, uint8_t seed, uint32_t failWith = 0)
      : total_(total), seed_(seed), failWith_(failWith) {}
  Processor::InterfaceRef GetInterface(uint32_t id) override {
    return Processor::AnswerOneOf<Processor::RawInputStream>(this, id);
  }
  uint64_t Read(void* buffer, uint64_t, uint64_t maxCount) override {
    const uint64_t n = std::min(maxCount, total_ - at_);
    if (n == 0 && failWith_ != 0) ::ThrowError(failWith_, u"The source failed.");
    auto* out = static_cast<uint8_t*>(buffer);
    for (uint64_t i = 0; i < n; i++) out[i] = PatternByte(at_ + i, seed_);
    at_ += n;
    return n;
  }

 private:
  const uint64_t total_;
  const uint8_t seed_;
  const uint32_t failWith_;
  uint64_t at_ = 0;
};

// Checksums what it is given; WaitFor blocks until `count` bytes came.
class ChecksumSink final : public Processor::RawOutputStream {
 public:
  Processor::InterfaceRef GetInterface(uint32_t id) override {
    return Processor::AnswerOneOf<Processor::RawOutputStream>(this, id);
  }
  uint64_t Write(const void* buffer, uint64_t, uint64_t maxCount) override {
    std::lock_guard guard(lock_);
    sum_.Add(static_cast<const uint8_t*>(buffer), maxCount);
    changed_.notify_all();
    return maxCount;
  }
  Checksum WaitFor(uint64_t count) {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, std::chrono::seconds(30), [&] { return sum_.count >= count; });
    return sum_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  Checksum sum_;
};

// The descriptor as one line of text, for the pipe to a child.
inline std::string DescriptorText(const TransportDescriptor& d) {
  return std::to_string(d.kind) + " " + std::to_string(d.value1) + " " + std::to_string(d.value2) +
         " " + std::to_string(d.value3) + " " + std::to_string(d.value4) + " " +
         std::to_string(d.value5) + " " + (d.name.empty() ? "-" : d.name) + "\n";
}

inline bool ParseDescriptor(const std::string& text, TransportDescriptor& d) {
  char name[256] = {};
  if (std::sscanf(text.c_str(), "%u %u %u %u %u %u %255s", &d.kind, &d.value1, &d.value2,
                  &d.value3, &d.value4, &d.value5, name) != 7) {
    return false;
  }
  d.name = std::strcmp(name, "-") == 0 ? "" : name;
  return true;
}

// A child forked before the test makes any object or thread, so it holds
// nothing of the parent's; it reads one descriptor line and answers with
// its exit code. Owned by the test; the destructor reaps it.
class ChildProcess {
 public:
  explicit ChildProcess(std::function<int(const TransportDescriptor&)> body) {
    int down[2];
    if (pipe(down) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(down[1]);
      std::string line;
      char c;
      while (read(down[0], &c, 1) == 1 && c != '\n') line.push_back(c);
      TransportDescriptor d;
      int code = 100;
      try {
        if (ParseDescriptor(line, d)) code = body(d);
      } catch (const Common::Error& e) {
        code = 101;
      } catch (...) {
        code = 102;
      }
      _exit(code);
    }
    close(down[0]);
    pipe_ = down[1];
  }
  ~ChildProcess() { Wait(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void Send(const TransportDescriptor& d) {
    const std::string text = DescriptorText(d);
    if (write(pipe_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return;
  }
  // The child's exit code; -1 when it did not exit normally.
  int Wait() {
    if (pipe_ >= 0) {
      close(pipe_);
      pipe_ = -1;
    }
    if (pid_ <= 0) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exitCode_;
  }

 private:
  pid_t pid_ = -1;
  int pipe_ = -1;
  int exitCode_ = -1;
};

}  // namespace testing_streams
