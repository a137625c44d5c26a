// libFuzzer harness for the byte form of error records: whatever the bytes,
// reading must stay inside them, terminate, and give a chain that writes and
// reads back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/error_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ErrorRecordRef chain = ErrorRecord::Deserialize(data, size);
  const std::vector<uint8_t> written = ErrorRecord::Serialize(chain.get());
  ErrorRecordRef again = ErrorRecord::Deserialize(written.data(), written.size());
  if (ErrorRecord::Serialize(again.get()) != written) __builtin_trap();
  return 0;
}
