/*
 * Frames records on a TCP socket and takes them apart again. ReadRecord sets remaining_ from the
 * length prefix, ReadPart lowers it as bytes arrive, and the next ReadRecord skips whatever is
 * left, so the stream stays aligned on record starts. Exchange pairs one write with one read on
 * the same channel. The functions at the end get the socket from a connector and wrap it.
 */
#include "network/record_channel.h"

#include <cstring>

#include "network/auth_handlers.h"

namespace Processor::Network {

void RecordBuffer::Reserve(uint32_t length) {
  if (length <= capacity) return;
  // The old block goes before the new one is made, so the two never take up memory together.
  // Capacity is zeroed in between: if the allocation throws, the buffer is left with no block and
  // a capacity that says so.
  data.reset();
  capacity = 0;
  data = std::make_unique<uint8_t[]>(length);
  capacity = length;
}

uint32_t RecordBuffer::Word(uint32_t offset) const noexcept {
  // Copied bytewise because the offset need not be aligned for a u32.
  uint32_t value = 0;
  std::memcpy(&value, data.get() + offset, sizeof(value));
  return value;
}

RecordChannel::RecordChannel(int handle) noexcept : TCPSocket(handle) { SetNoDelay(true); }

bool RecordChannel::WriteRecord(uint16_t code, const void* header, uint16_t headerLength,
                                const void* data, uint32_t dataLength) noexcept {
  if (handle_ < 0) return false;
  // Headers of this protocol are a few words; the block goes in one send.
  uint8_t block[4 + 32];
  if (headerLength > sizeof(block) - 4) return false;
  // Summed in 64 bits: with a 4-byte header and dataLength 0xffffffff, a 32-bit sum would wrap to
  // 7 and pass the limit.
  const uint64_t length = 4ull + headerLength + dataLength;
  if (length > kMaxRecordLength) return false;
  const uint32_t prefix = static_cast<uint32_t>(length);
  std::memcpy(block, &code, 2);
  std::memcpy(block + 2, &headerLength, 2);
  if (headerLength != 0) std::memcpy(block + 4, header, headerLength);
  return Send(&prefix, 4, block, 4u + headerLength, data, data != nullptr ? dataLength : 0);
}

uint32_t RecordChannel::ReadPart(void* b1, uint32_t len1, void* b2, uint32_t len2) noexcept {
  if (remaining_ == 0) return 0;
  // With 10 bytes remaining and two buffers of 8, the first gets 8 and the second 2. len1 must be
  // cut first, or the subtraction for len2 could wrap.
  if (len1 > remaining_) len1 = remaining_;
  if (len2 > remaining_ - len1) len2 = remaining_ - len1;
  if (len1 + len2 == 0) return 0;
  const uint32_t read = ReadFull(b1, len1, b2, len2);
  remaining_ -= read;
  return read;
}

uint32_t RecordChannel::ReadFull(void* b1, uint32_t len1, void* b2, uint32_t len2) noexcept {
  const uint32_t first = ahead_.ReadFull(*this, b1, len1);
  // The second buffer is touched only once the first is full, so a short count means the bytes
  // read are the leading ones.
  if (first != len1 || len2 == 0) return first;
  return first + ahead_.ReadFull(*this, b2, len2);
}

bool RecordChannel::Skip(uint32_t length) noexcept {
  uint8_t scratch[4096];
  while (length != 0) {
    const uint32_t part = length < sizeof(scratch) ? length : sizeof(scratch);
    if (ReadPart(scratch, part) != part) return false;
    length -= part;
  }
  return true;
}

bool RecordChannel::ReadRecord(RecordChannel* channel, uint16_t& code, RecordBuffer& buffer) {
  code = 0;
  buffer.size = 0;
  if (channel == nullptr) {
    buffer.status = kRecordNoChannel;
    return false;
  }
  // Set ahead of the reads so that each early return below reports a failed read; only the end of
  // the method changes it to success.
  buffer.status = kRecordReadFailed;
  if (channel->remaining_ != 0 && !channel->Skip(channel->remaining_)) return false;
  uint32_t length = 0;
  if (channel->ReadFull(&length, 4, nullptr, 0) != 4) return false;
  // The code and header length must fit; a length past the bus's limit is
  // a broken peer, not a reason to read on.
  if (length < 4 || length > kMaxRecordLength) return false;
  // The prefix does not count itself but does count the 4 bytes of code and header length. A
  // record with a 4-byte header and 8 data bytes announces 16; reading the head leaves 12, and
  // reading the header leaves 8 for the caller.
  channel->remaining_ = length;
  uint8_t head[4];
  if (channel->ReadPart(head, 4) != 4) return false;
  uint16_t headerLength = 0;
  std::memcpy(&code, head, 2);
  std::memcpy(&headerLength, head + 2, 2);
  if (headerLength != 0) {
    if (headerLength > channel->remaining_) {
      code = 0;
      return false;
    }
    // The header length is a u16, so a peer can make this allocate at most 65535 bytes, whatever
    // record length it announces.
    buffer.Reserve(headerLength);
    buffer.size = headerLength;
    if (channel->ReadPart(buffer.data.get(), headerLength) != headerLength) {
      buffer.size = 0;
      code = 0;
      return false;
    }
  }
  buffer.status = kRecordSuccess;
  return true;
}

bool RecordChannel::Exchange(RecordChannel* channel, RecordBuffer& buffer, uint16_t code,
                             const void* header, uint16_t headerLength, const void* data,
                             uint32_t dataLength, int32_t replyLength) {
  if (channel == nullptr) {
    buffer.status = kRecordNoChannel;
    return false;
  }
  const bool written = channel->WriteRecord(code, header, headerLength, data, dataLength);
  uint16_t replyCode = 0;
  // A failed write leaves the channel open: a reply may still come.
  const bool read = ReadRecord(channel, replyCode, buffer);
  // Overrides the status ReadRecord has just set, even a success, so the caller learns that the
  // request did not go out whole.
  if (!written) buffer.status = kRecordWriteFailed;
  if (!read || !written) return false;
  // A reply with the wrong code also ends as kRecordWrongSize. Only the header is measured against
  // replyLength; reply data stays in the channel for ReadPart.
  if (replyCode != code || (replyLength >= 0 && buffer.size != static_cast<uint32_t>(replyLength))) {
    buffer.status = kRecordWrongSize;
    return false;
  }
  return true;
}

int ConnectRecordSocket(Connector* connector, const ProtocolDescriptor& protocol,
                        ClientAuthProvider* provider) {
  if (connector == nullptr) return -1;
  // The caller's logon goes with its channels; the default only when it gave none.
  if (provider == nullptr) provider = GetDefaultClientAuthProvider();
  return connector->Connect(protocol.id, protocol.major, protocol.minor, provider);
}

std::unique_ptr<RecordChannel> OpenRecordChannel(Connector* connector, const ProtocolDescriptor& protocol,
                                                 ClientAuthProvider* provider) {
  const int handle = ConnectRecordSocket(connector, protocol, provider);
  if (handle < 0) return nullptr;
  return std::make_unique<RecordChannel>(handle);
}

}  // namespace Processor::Network
