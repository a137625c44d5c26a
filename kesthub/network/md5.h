// MD5 (RFC 1321), the digest under the remote agent's account store. Kept
// here rather than taken from a crypto library because the store's scheme
// needs only this one function and must hash byte for byte as the program
// that writes the store does.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace Processor::Network {

// One digest in progress: four state words, the byte count and the
// partial block. A value type; one thread at a time.
class Md5 {
 public:
  using Digest = std::array<uint8_t, 16>;

  Md5() noexcept { Reset(); }
  void Reset() noexcept;
  void Add(const void* data, size_t size) noexcept;
  // Pads, appends the length in bits and answers the digest; the context
  // must be reset before it is used again.
  Digest Finish() noexcept;

  static Digest Of(const void* data, size_t size) noexcept;

 private:
  void Block(const uint8_t* block) noexcept;

  uint32_t state_[4];
  uint64_t count_;
  uint8_t buffer_[64];
};

}  // namespace Processor::Network
