// Feeds arbitrary bytes, as a received fast-invoke request, to the reader
// of CreateFileVersion's text argument and, when it yields a text, to the
// version reader and formatting. 0x120018 is the expected refusal; a crash,
// hang, or read outside the bytes is a fault.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/error.h"
#include "global/file_version.h"
#include "global/global_stubs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1u << 16) return 0;
  // An exact copy, so a read one byte past the request is caught.
  std::vector<uint8_t> request(data, data + size);
  try {
    const std::string_view text =
        Kestrum::ReadNarrowTextArgument(request.data(), static_cast<uint32_t>(request.size()));
    (void)Kestrum::ReadVersionNumbers(text);
    if (text.size() < 64) (void)Kestrum::CreateFileVersion(text);
  } catch (const Common::Error&) {
  }
  return 0;
}
