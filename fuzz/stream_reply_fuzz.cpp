// Two readers of what the far side of a stream sends. The first byte picks
// one: even, the opening of a stream over an arbitrary QueryStream reply of
// a sender of this library (a carried error, 0x120018, 0x120027 or no
// stream are expected; no code address of the reply is ever called); odd,
// a synchronised read of arbitrary frame bytes with a minimum and maximum
// taken from the input (0x120029 is expected; nothing may be written past
// the maximum, and every later read must fail the same way).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bus/object_table.h"
#include "core/error.h"
#include "core/startup_steps.h"
#include "siblings/memhost/memhost.h"
#include "streams/synchronized_stream.h"

namespace {

using namespace Processor;

const uint8_t* g_reply = nullptr;
size_t g_replySize = 0;

void ReplyWithInput(const KestrumTaggedBlock*, KestrumTaggedBlock** replyOut) {
  if (g_replySize < 12) return;
  auto* block = static_cast<uint8_t*>(KestrumAlloc(g_replySize));
  if (block == nullptr) return;
  std::memcpy(block, g_reply, g_replySize);
  // A sender's block says its own size.
  const auto size = static_cast<uint32_t>(g_replySize);
  std::memcpy(block + 4, &size, 4);
  *replyOut = reinterpret_cast<KestrumTaggedBlock*>(block);
}

class Bytes final : public DuplexRawStream {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data, data + size) {}
  uint64_t Read(void* buffer, uint64_t, uint64_t maxCount) override {
    const uint64_t n = std::min<uint64_t>(maxCount, data_.size() - position_);
    if (n == 0) return 0;
    std::memcpy(buffer, data_.data() + position_, n);
    position_ += n;
    return n;
  }
  uint64_t Write(const void*, uint64_t, uint64_t maxCount) override { return maxCount; }

 private:
  std::vector<uint8_t> data_;
  size_t position_ = 0;
};

class Windows final : public Kestrum::InputStreamSynchronizer {
 public:
  void StartReading(uint64_t, uint64_t) override {}
  void CloseInputStream() override {}
};

uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

void OpenOverReply(const uint8_t* data, size_t size) {
  static const bool started = StartupDefaultObjectTable();
  if (!started) return;
  g_reply = data;
  g_replySize = size;
  KestrumHandlerTable sender{};
  sender.queryStream = &ReplyWithInput;
  try {
    const ResultRef<RefObject> stream =
        OpenRemoteStream(&sender, {0x1234, 0}, 0x100 | 0x800, ObjectTable::Default().get(),
                         EntrySource::kThisLibrary);
    (void)stream;
  } catch (const Common::Error&) {
  }
}

void ReadFrames(const uint8_t* data, size_t size) {
  if (size < 16) return;
  const uint64_t lo = Load64(data);
  const uint64_t hi = Load64(data + 8) % 4096;
  auto source = ResultRef<Bytes>::Adopt(new Bytes(data + 16, size - 16));
  TransportDescriptor d;
  d.kind = 0x1100;
  const ResultRef<RefObject> exported = OpenQueryStream(source.get(), d);
  const ResultRef<StreamEndpoint> endpoint =
      CreateStreamEndpoint(d, exported.get(), EntrySource::kThisLibrary);
  if (!endpoint) __builtin_trap();
  auto windows = ResultRef<Windows>::Adopt(new Windows);
  auto stream = ResultRef<SynchronizedStream>::Adopt(
      new SynchronizedStream(endpoint.get(), windows.get(), nullptr));
  // Exactly the maximum: ASan reports any byte written past it.
  std::vector<uint8_t> buffer(hi);
  for (int round = 0; round < 4; ++round) {
    try {
      const uint64_t n = stream->Read(buffer.data(), lo, hi);
      if (n > hi) __builtin_trap();
    } catch (const Common::Error& e) {
      if (e.Code() != kErrorControlStream) __builtin_trap();
      bool again = false;
      try {
        stream->Read(buffer.data(), lo, hi);
      } catch (const Common::Error& later) {
        again = later.Code() == kErrorControlStream;
      }
      if (!again && hi != 0) __builtin_trap();
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 1) == 0) {
    OpenOverReply(data + 1, size - 1);
  } else {
    ReadFrames(data + 1, size - 1);
  }
  return 0;
}
