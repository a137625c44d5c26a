/*
 * Describes a packet as a code, a total size and pointers to its bytes, which it may borrow or
 * own. Over reads an existing block, while a packet built from parts gets one contiguous block
 * when Bytes is first called.
 */
#include "network/packet.h"

#include <cstring>
#include <utility>

#include "core/error.h"

namespace Processor::Network {

namespace {
constexpr uint32_t kPacketTagA = 0x4e504b01;
constexpr uint32_t kPacketTagB = 0x00000001;

void CheckSize(uint32_t size) {
  // Size 0 is allowed and means no bytes at all; 1 to 7 are refused, which keeps the subtraction
  // in Bytes from wrapping.
  if (size != 0 && size < kPacketHeadSize) {
    throw Processor::Error(kPacketTagA, kPacketTagB, kErrorPacketSize,
                           "A packet must hold at least its 8-byte head.");
  }
}
}  // namespace

TolvendPacket::TolvendPacket(uint32_t code, uint32_t size, const uint8_t* header,
                             const uint8_t* payload)
    : code_(code), size_(size), header_(header), payload_(payload) {
  CheckSize(size);
}

TolvendPacket TolvendPacket::Over(const void* block, uint32_t size) {
  CheckSize(size);
  const auto* bytes = static_cast<const uint8_t*>(block);
  uint32_t code = 0;
  if (size != 0) std::memcpy(&code, bytes, sizeof code);
  return TolvendPacket(code, size, bytes, size != 0 ? bytes + kPacketHeadSize : nullptr);
}

TolvendPacket TolvendPacket::View() const noexcept {
  // The view leaves owned_ empty, so it must not outlive the memory it points to.
  TolvendPacket view;
  view.code_ = code_;
  view.size_ = size_;
  view.header_ = header_;
  view.payload_ = payload_;
  return view;
}

TolvendPacket::TolvendPacket(TolvendPacket&& other) noexcept
    : code_(other.code_),
      size_(other.size_),
      header_(std::exchange(other.header_, nullptr)),
      payload_(std::exchange(other.payload_, nullptr)),
      owned_(std::move(other.owned_)) {}

const uint8_t* TolvendPacket::Bytes() {
  if (header_ != nullptr) return header_;
  if (size_ == 0) return nullptr;
  auto block = std::make_unique<uint8_t[]>(size_);
  std::memcpy(block.get(), &code_, sizeof code_);
  std::memcpy(block.get() + 4, &size_, sizeof size_);
  // A size of 20 leaves 12 payload bytes after the head; without a payload pointer they stay zero.
  const uint32_t rest = size_ - kPacketHeadSize;
  if (rest != 0 && payload_ != nullptr) std::memcpy(block.get() + kPacketHeadSize, payload_, rest);
  owned_ = std::move(block);
  header_ = owned_.get();
  return header_;
}

}  // namespace Processor::Network
