// Feeds arbitrary bytes, as a received fast-invoke request, to the two
// text-argument readers of the member stubs: the narrow one (FindPlugin,
// CreateFileVersion) and the UTF-16 one (GetValue). 0x120018 is the
// expected refusal; a crash, hang, or read outside the bytes is a fault.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/error.h"
#include "global/global_stubs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1u << 16) return 0;
  // An exact copy, so a read one byte past the request is caught.
  std::vector<uint8_t> request(data, data + size);
  const auto length = static_cast<uint32_t>(request.size());
  try {
    (void)Kestrum::ReadNarrowTextArgument(request.data(), length);
  } catch (const Common::Error&) {
  }
  try {
    (void)Kestrum::ReadWideTextArgument(request.data(), length);
  } catch (const Common::Error&) {
  }
  return 0;
}
