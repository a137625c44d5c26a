/*
 * Keeps the first failure of a stream in its error slot, so that a caller may chain ReadExact
 * calls and test once at the end. MemoryStream reports its end as a count of 0, which ReadExact
 * turns into an error if bytes were still wanted.
 */
#include "platform/byte_stream.h"

#include <algorithm>
#include <cstring>

ByteStream::~ByteStream() = default;

void ByteStream::Write(const void*, uint32_t, uint32_t& count) {
  count = 0;
  if (StreamHasError(*this)) return;
  SetError(MakeError(kStreamUnsupportedLineTag, kErrorStreamUnsupported));
}

void ReadExact(ByteStream& stream, void* buffer, uint32_t size) {
  if (StreamHasError(stream)) return;
  uint32_t count = size;
  stream.Read(buffer, size, count);
  if (StreamIsGood(stream) && count != size) {
    stream.SetError(MakeError(kShortReadLineTag, kErrorStreamShortRead));
  }
}

bool StreamHasError(const ByteStream& stream) noexcept { return stream.GetError().Code() != 0; }

void DeleteStream(ByteStream* stream) noexcept { delete stream; }

void MemoryStream::Read(void* buffer, uint32_t size, uint32_t& count) {
  if (StreamHasError(*this)) {
    count = 0;
    return;
  }
  const size_t wanted = std::min(size, count);
  // position_ grows by n alone and so never passes size_: the subtraction cannot wrap.
  const size_t n = std::min(wanted, size_ - position_);
  // memcpy may not be given a null pointer, even for 0 bytes.
  if (n > 0) std::memcpy(buffer, data_ + position_, n);
  position_ += n;
  count = static_cast<uint32_t>(n);
}
