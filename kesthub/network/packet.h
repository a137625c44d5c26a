// The packet every connection sends and delivers: {u32 code, u32 size,
// payload}, mostly a view over bytes somebody else owns. The transports,
// the request channel and the object protocol build and read them.
#pragma once

#include <cstdint>
#include <memory>

namespace Processor::Network {

// Size of the head {code, size} that opens every packet's wire form.
constexpr uint32_t kPacketHeadSize = 8;
// Raised when a packet view is built with a size that cannot hold its head.
constexpr uint32_t kErrorPacketSize = 0x1c0001;

// The packet root; transports hold packets through it.
class APacket {
 public:
  APacket() noexcept = default;
  virtual ~APacket() = default;
  APacket(const APacket&) = delete;
  APacket& operator=(const APacket&) = delete;
};

// A packet in memory: code and size copied, header and payload pointing
// into a buffer of the caller (or of the peer's received bytes); only the
// buffer Bytes allocates belongs to the packet. Owned by its builder, used
// on one thread at a time.
class TolvendPacket : public APacket {
 public:
  // The empty packet: size 0, no bytes.
  TolvendPacket() noexcept = default;
  // A view of the given parts. A size of 0 (no bytes) or at least 8 is
  // taken; 1 to 7 could not hold the head, and raises kErrorPacketSize.
  TolvendPacket(uint32_t code, uint32_t size, const uint8_t* header, const uint8_t* payload);
  // A view over one contiguous wire form of `size` bytes: code from the
  // block, header = block, payload = block + 8. Sizes as above.
  static TolvendPacket Over(const void* block, uint32_t size);
  // A new view of the same parts, owning nothing.
  TolvendPacket View() const noexcept;
  TolvendPacket(TolvendPacket&& other) noexcept;
  TolvendPacket& operator=(TolvendPacket&&) = delete;
  ~TolvendPacket() override = default;

  uint32_t code() const noexcept { return code_; }
  uint32_t size() const noexcept { return size_; }
  const uint8_t* header() const noexcept { return header_; }
  const uint8_t* payload() const noexcept { return payload_; }
  // size - 8, or 0 for the empty packet.
  uint32_t PayloadSize() const noexcept { return size_ >= kPacketHeadSize ? size_ - kPacketHeadSize : 0; }

  // The contiguous wire form: the header when set; else a block the packet
  // makes and keeps; null for the empty packet. Valid while the packet lives.
  const uint8_t* Bytes();

 private:
  uint32_t code_ = 0;
  uint32_t size_ = 0;
  const uint8_t* header_ = nullptr;
  const uint8_t* payload_ = nullptr;
  std::unique_ptr<uint8_t[]> owned_;
};

}  // namespace Processor::Network
