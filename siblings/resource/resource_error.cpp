/*
 * Turns a ResourceError into its byte record. A small bounded writer appends the fields in order
 * and remembers the first write that does not fit, so overflow is checked once, at the end.
 */
#include "siblings/resource/resource_error.h"

#include <cstring>

namespace Resource {
namespace {

// The length of `text` cut to at most `limit` bytes without splitting a
// UTF-8 sequence.
size_t CutLength(const std::string& text, size_t limit) {
  size_t length = std::strlen(text.c_str());
  if (length <= limit) return length;
  // Backs up while the first byte left out is a continuation byte: with limit 1024 and a two-byte
  // character at 1023, text[1024] is such a byte, so 1023 bytes are kept.
  length = limit;
  while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  return length;
}

class Writer {
 public:
  Writer(uint8_t* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}
  void Byte(uint8_t value) { Bytes(&value, 1); }
  void U32(uint32_t value) {
    uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    Bytes(bytes, 4);
  }
  void Text(const std::string& text, size_t limit) {
    Bytes(text.data(), CutLength(text, limit));
    Byte(0);
  }
  void Bytes(const void* data, size_t size) {
    // used_ never exceeds capacity_, so the subtraction cannot wrap. After one refusal later
    // writes are dropped too, even ones that would fit, so a record never has a gap.
    if (failed_ || size > capacity_ - used_) {
      failed_ = true;
      return;
    }
    std::memcpy(buffer_ + used_, data, size);
    used_ += size;
  }
  size_t Result() const { return failed_ ? 0 : used_; }

 private:
  uint8_t* buffer_;
  size_t capacity_;
  size_t used_ = 0;
  bool failed_ = false;
};

}  // namespace

size_t SerializeError(const ResourceError& error, uint8_t* buffer, size_t capacity) {
  if (error.code == 0 || buffer == nullptr) return 0;
  Writer out(buffer, capacity);
  out.Byte(0x01);
  out.U32(error.code);
  out.U32(error.site);
  out.U32(kLineTagFile);
  out.Text(error.text, kMaxErrorTextBytes);
  if (!error.token.empty()) {
    out.Text("token", 5);
    out.Byte('A');
    out.Text(error.token, kMaxErrorTokenBytes);
  }
  out.Byte(0x00);
  return out.Result();
}

}  // namespace Resource
