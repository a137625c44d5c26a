// A marshalled enumerator stream as its readers meet it: the header check
// and then the TULong reader or the object reader (through a resolver that
// only records the ids it is asked for). The first byte chooses the reader
// and how many bytes the stream gives a call; the rest is the stream.
#include <cstddef>
#include <cstdint>

#include "core/error.h"
#include "streams/stream_items_test_support.h"

namespace {

using Processor::ResultRef;

bool Expected(uint32_t code) {
  return code == Kestrum::kErrorStreamCorrupted || code == Kestrum::kErrorUnsupportedMarshallerType;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  auto input = ResultRef<Kestrum::testing::MemoryInput>::Adopt(
      new Kestrum::testing::MemoryInput(data + 1, size - 1));
  input->giveAtMost = 1 + (mode >> 2);
  const bool objects = (mode & 1) != 0;
  const bool header = (mode & 2) == 0;
  try {
    const uint8_t kind = objects ? Kestrum::kKindObject : Kestrum::kKindULong;
    if (header && !Kestrum::ReadStreamHeader(input.get(), Kestrum::kStreamFormat, kind)) return 0;
    if (objects) {
      auto resolver = ResultRef<Kestrum::testing::RecordingResolver>::Adopt(
          new Kestrum::testing::RecordingResolver());
      Kestrum::ObjectItemReader reader(input.get(), resolver.get());
      Processor::InterfaceRef out;
      // Each pass ends at an end mark; the stream at its end.
      for (int pass = 0; pass < 4; pass++) {
        while (reader.Read(out)) {
        }
      }
      // At most one id per 8 bytes.
      if (resolver->seen.size() > size / 8) __builtin_trap();
    } else {
      ResultRef<Kestrum::ULongItemReader> reader = Kestrum::CreateULongItemReader(input.get());
      uint32_t values[16];
      size_t total = 0;
      // Whole reads and reads of what has arrived, by turns.
      for (int pass = 0; pass < 4; pass++) {
        const bool arrived = pass % 2 != 0;
        for (uint32_t n; (n = arrived ? reader->ReadArrived(values, 16)
                                      : reader->Read(values, 16)) > 0;) {
          total += n;
        }
      }
      if (total > size / 4) __builtin_trap();
    }
  } catch (const Common::Error& e) {
    if (!header || !Expected(e.Code())) __builtin_trap();
  }
  return 0;
}
