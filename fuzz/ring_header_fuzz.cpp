// libFuzzer harness for the shared-memory ring as the other process may
// leave it: an arbitrary 24-byte header (positions, flags, reserved word)
// and data, then a few operations of the reader and the writer. Whatever
// the header, every operation stays inside the ring, never waits (minimum
// 0; a peek or write buffer only once the other side is marked closed) and
// refuses a damaged ring with 0x1006f / 0x10070.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/error.h"
#include "network/shared_memory_ring.h"

using namespace Processor;
using namespace Processor::Network;

namespace {

struct Ring {
  uint8_t* memory;
  ResultRef<RingWriter> writer;
  ResultRef<RingReader> reader;
};

Ring& TheRing() {
  static Ring* ring = [] {
    auto* r = new Ring;
    r->memory = static_cast<uint8_t*>(mmap(nullptr, kRingAreaSize, PROT_READ | PROT_WRITE,
                                           MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ResultRef<SharedMemoryRegion> region = ResultRef<SharedMemoryRegion>::Adopt(
        new SharedMemoryRegion(r->memory, kRingAreaSize, "ringfuzz"));
    ResultRef<RingArea> area = region->Allocate(kRingAreaSize);
    r->writer = MakeRingWriter(area, true);
    r->reader = MakeRingReader(area, true);
    return r;
  }();
  return *ring;
}

void Expect(const Common::Error& error, uint32_t damaged) {
  const uint32_t code = error.Code();
  if (code != damaged && code != kErrorRingEnded && code != kErrorRingParameter) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kRingHeaderSize) return 0;
  Ring& ring = TheRing();
  std::memcpy(ring.memory, data, kRingHeaderSize);
  auto* header = reinterpret_cast<RingHeader*>(ring.memory);
  static uint8_t buffer[2 * kRingAreaSize];
  for (size_t at = kRingHeaderSize; at < size; at++) {
    const uint8_t op = data[at];
    const uint64_t count = (op >> 2) * 97u;
    try {
      switch (op & 3) {
        case 0:
          if (ring.reader->Read(buffer, 0, count) > count) __builtin_trap();
          break;
        case 1:
          if (ring.writer->Write(buffer, 0, count) > count) __builtin_trap();
          break;
        case 2:
          if ((header->flags & kRingWriterClosed) != 0) {
            const uint8_t* pointer = nullptr;
            uint64_t length = 0;
            if (ring.reader->Peek(&pointer, &length) &&
                (pointer < ring.memory + kRingHeaderSize ||
                 pointer + length > ring.memory + kRingAreaSize)) {
              __builtin_trap();
            }
          }
          break;
        default:
          if ((header->flags & kRingReaderClosed) != 0) {
            uint8_t* pointer = nullptr;
            uint64_t length = 0;
            if (ring.writer->GetWriteBuffer(&pointer, &length) &&
                (pointer < ring.memory + kRingHeaderSize ||
                 pointer + length > ring.memory + kRingAreaSize)) {
              __builtin_trap();
            }
          }
          break;
      }
    } catch (const Common::Error& error) {
      Expect(error, (op & 1) == 0 ? kErrorRingReaderDamaged : kErrorRingWriterDamaged);
    }
  }
  return 0;
}
