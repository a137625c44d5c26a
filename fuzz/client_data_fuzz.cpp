// The request block a reader of a marshalled enumerator sends, as the
// producer checks it.
#include <cstddef>
#include <cstdint>

#include "core/error.h"
#include "enumerators/marshal_seam.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Processor::BinaryRef block = Processor::BinaryBuffer::Copy(data, static_cast<uint32_t>(size));
  try {
    const uint8_t kind = Kestrum::WantedStreamKind(block);
    // Only a whole block of the one marshaller type passes, naming its kind.
    if (size < 3 || data[1] != 1 || kind != data[2]) __builtin_trap();
  } catch (const Common::Error& e) {
    if (e.Code() != Kestrum::kErrorCorruptedClientData &&
        e.Code() != Kestrum::kErrorUnsupportedMarshallerType) {
      __builtin_trap();
    }
  }
  return 0;
}
