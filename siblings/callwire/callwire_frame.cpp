/*
 * Turns a byte stream into whole packets and back, and maps endpoint names to socket paths.
 * ReadFrame pulls the length word and then the body through a FrameSource. SocketSource answers
 * those reads from a small buffer that may already hold the start of later frames, so one source
 * has to stay with its socket for as long as frames are read from it. WriteFrame works on the
 * descriptor itself and keeps nothing between calls.
 */
#include "siblings/callwire/callwire_frame.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "siblings/callwire/callwire.h"

namespace Callwire {
namespace {

// The first buffer of a frame; it doubles as bytes keep coming.
constexpr uint32_t kFirstChunk = 64u << 10;

// Loops because one Read may bring fewer bytes than asked for. On failure `nothing` tells a stream
// that ended before the first byte from one cut short or broken.
bool ReadExact(FrameSource& source, uint8_t* buffer, size_t n, bool* nothing) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = source.Read(buffer + done, n - done);
    if (got <= 0) {
      if (nothing != nullptr) *nothing = got == 0 && done == 0;
      return false;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

// lstat looks at the entry itself, so a link fails S_ISDIR even when its target would pass. The
// mask includes the sticky and set-id bits: 01700 is refused too.
bool SafeFolder(const std::string& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 07777) == 0700;
}

bool Unescaped(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

bool SocketSource::ReadyNow() {
  if (at_ != end_ || ended_ <= 0) return true;
  for (;;) {
    const ssize_t got = ::recv(fd_, buffer_, kBufferSize, MSG_DONTWAIT);
    if (got > 0) {
      at_ = 0;
      end_ = static_cast<size_t>(got);
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    // Kept because the receive has consumed the event: the next Read returns this value instead of
    // asking the socket again.
    ended_ = got;
    return true;
  }
}

ssize_t SocketSource::Read(void* buffer, size_t n) {
  if (n == 0) return 0;
  if (at_ == end_ && ended_ <= 0) return ended_;
  if (at_ == end_) {
    // A large read goes straight to the caller's buffer.
    if (n >= kBufferSize) return Receive(buffer, n);
    const ssize_t got = Receive(buffer_, kBufferSize);
    if (got <= 0) return got;
    at_ = 0;
    end_ = static_cast<size_t>(got);
  }
  // May hand out less than n; callers loop for the rest.
  const size_t taken = n < end_ - at_ ? n : end_ - at_;
  std::memcpy(buffer, buffer_ + at_, taken);
  at_ += taken;
  return static_cast<ssize_t>(taken);
}

ssize_t SocketSource::Receive(void* buffer, size_t n) {
  for (;;) {
    const ssize_t got = ::recv(fd_, buffer, n, 0);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

FrameResult ReadFrame(FrameSource& source, uint8_t** bytes, uint32_t* size) {
  *bytes = nullptr;
  *size = 0;
  uint8_t head[4];
  bool nothing = false;
  if (!ReadExact(source, head, sizeof head, &nothing)) {
    return nothing ? FrameResult::kEnd : FrameResult::kBad;
  }
  uint32_t length = 0;
  std::memcpy(&length, head, sizeof length);
  if (length == 0 || length > CALLWIRE_MAX_FRAME) return FrameResult::kBad;
  uint32_t capacity = length < kFirstChunk ? length : kFirstChunk;
  auto* buffer = static_cast<uint8_t*>(std::malloc(capacity));
  if (buffer == nullptr) return FrameResult::kBad;
  uint32_t done = 0;
  while (done < length) {
    if (done == capacity) {
      // Doubles until half the length is passed, then takes the exact length. For 200,000 bytes:
      // 65,536, 131,072, 200,000.
      const uint32_t grown = capacity > length / 2 ? length : capacity * 2;
      auto* larger = static_cast<uint8_t*>(std::realloc(buffer, grown));
      if (larger == nullptr) {
        std::free(buffer);
        return FrameResult::kBad;
      }
      buffer = larger;
      capacity = grown;
    }
    // Asks for no more than this frame still lacks, so the next frame's bytes stay in the source.
    const ssize_t got = source.Read(buffer + done, capacity - done);
    if (got <= 0) {
      std::free(buffer);
      return FrameResult::kBad;
    }
    done += static_cast<uint32_t>(got);
  }
  *bytes = buffer;
  *size = length;
  return FrameResult::kFrame;
}

// A frame may need several sendmsg calls, so two threads writing to one socket at once could mix
// their frames; callers must take turns.
bool WriteFrame(int fd, const void* bytes, uint32_t size) {
  if (size == 0 || size > CALLWIRE_MAX_FRAME || bytes == nullptr) return false;
  uint8_t head[4];
  std::memcpy(head, &size, sizeof head);
  iovec parts[2] = {{head, sizeof head}, {const_cast<void*>(bytes), size}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  size_t left = sizeof head + size;
  while (left != 0) {
    // MSG_NOSIGNAL turns a vanished peer into a false result instead of a SIGPIPE.
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    left -= static_cast<size_t>(sent);
    size_t skip = static_cast<size_t>(sent);
    // Moves the parts past what was sent. With a 10-byte packet and 6 bytes sent, the length word
    // is dropped and the body starts 2 bytes further on.
    while (skip != 0 && message.msg_iovlen != 0) {
      iovec& part = message.msg_iov[0];
      const size_t used = skip < part.iov_len ? skip : part.iov_len;
      part.iov_base = static_cast<uint8_t*>(part.iov_base) + used;
      part.iov_len -= used;
      skip -= used;
      if (part.iov_len == 0) {
        ++message.msg_iov;
        --message.msg_iovlen;
      }
    }
  }
  return true;
}

std::string SocketFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/kesthub";
  return "/tmp/kesthub-" + std::to_string(::geteuid());
}

std::string SocketPath(const std::string& endpoint, const char* folder) {
  const std::string place = folder != nullptr ? std::string(folder) : SocketFolder();
  // Made owner-only; an existing entry is used only as it stands, never
  // changed or adopted.
  if (::mkdir(place.c_str(), 0700) != 0 && errno != EEXIST) return {};
  if (!SafeFolder(place)) return {};
  static const char kHex[] = "0123456789ABCDEF";
  std::string name;
  for (unsigned char c : endpoint) {
    if (Unescaped(c)) {
      name += static_cast<char>(c);
      continue;
    }
    // '%' is itself escaped, so two endpoints never share a name, and '/' becomes %2F, so a name
    // cannot leave the folder.
    name += '%';
    name += kHex[c >> 4];
    name += kHex[c & 15];
  }
  if (name.empty()) return {};
  std::string path = place + "/" + name + ".sock";
  // The >= leaves room for the terminating zero.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return {};
  return path;
}

}  // namespace Callwire
