// The frames of a callwire connection {u32 length, bytes} and the place of
// an endpoint's socket. Inside libcallwire.so (and its tests and fuzz
// harness) only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace Callwire {

// Where bytes of a frame come from: up to n bytes into buffer, the count
// read; 0 at the end of the stream, negative on an error.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual ssize_t Read(void* buffer, size_t n) = 0;
};

// A socket as a frame source (EINTR retried). Small reads are served from
// a buffer that one receive fills with what has arrived, so a frame's
// length and its bytes cost one system call, not two. Owned by the thread
// that reads the socket.
class SocketSource final : public FrameSource {
 public:
  explicit SocketSource(int fd) noexcept : fd_(fd) {}
  SocketSource(const SocketSource&) = delete;
  SocketSource& operator=(const SocketSource&) = delete;
  ssize_t Read(void* buffer, size_t n) override;
  // Bytes already received and not yet read.
  bool Buffered() const noexcept { return at_ != end_; }
  // True when a Read would not wait at a frame's start: bytes are
  // buffered, or a receive that does not wait brought some, the end of the
  // stream or an error (which the next Read then reports).
  bool ReadyNow();

 private:
  static constexpr size_t kBufferSize = 4096;
  ssize_t Receive(void* buffer, size_t n);

  int fd_;
  size_t at_ = 0;   // the next unread byte of buffer_
  size_t end_ = 0;  // the end of what buffer_ holds
  ssize_t ended_ = 1;  // 0 or negative once a ReadyNow met the end or an error
  uint8_t buffer_[kBufferSize];
};

enum class FrameResult {
  kFrame,  // *bytes (malloc'ed, the caller's) holds *size bytes
  kEnd,    // the stream ended between frames
  kBad,    // a length of 0 or above the limit, a frame cut short, a read error
};

// Reads one frame. The buffer grows with the bytes that arrive, so a
// length word alone never makes a large allocation.
FrameResult ReadFrame(FrameSource& source, uint8_t** bytes, uint32_t* size);
// Writes one frame (length checked as on reading); false on an error.
bool WriteFrame(int fd, const void* bytes, uint32_t size);

// The socket path of an endpoint, in the user's own callwire folder (made
// when missing). Empty when the folder is unsafe (not a directory of the
// user with mode 0700, or a link) or the path does not fit a socket
// address. `folder` overrides the folder (tests).
std::string SocketPath(const std::string& endpoint, const char* folder = nullptr);
// The folder the paths are in: $XDG_RUNTIME_DIR/kesthub, else
// /tmp/kesthub-<uid>.
std::string SocketFolder();

}  // namespace Callwire
