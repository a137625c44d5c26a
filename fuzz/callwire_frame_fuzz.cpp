// libFuzzer harness for callwire's frame reader: whatever the bytes and
// however they arrive, it reads only what is there, never keeps a frame of
// 0 bytes or above the limit, and ends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "siblings/callwire/callwire.h"
#include "siblings/callwire/callwire_frame.h"

namespace {

// Hands the bytes out in pieces whose sizes the first byte picks.
class Source final : public Callwire::FrameSource {
 public:
  Source(const uint8_t* data, size_t size, size_t chunk) : data_(data), size_(size), chunk_(chunk) {}
  ssize_t Read(void* buffer, size_t n) override {
    const size_t take = std::min({n, size_ - at_, chunk_});
    if (take == 0) return 0;
    std::memcpy(buffer, data_ + at_, take);
    at_ += take;
    return static_cast<ssize_t>(take);
  }
  size_t Left() const { return size_ - at_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t chunk_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Source source(data + 1, size - 1, 1 + data[0] % 64);
  for (;;) {
    const size_t before = source.Left();
    uint8_t* frame = nullptr;
    uint32_t length = 0;
    if (Callwire::ReadFrame(source, &frame, &length) != Callwire::FrameResult::kFrame) break;
    if (length == 0 || length > CALLWIRE_MAX_FRAME || length + 4u > before) std::abort();
    std::free(frame);
  }
  return 0;
}
