// libFuzzer harness for the byte form of error records: whatever the bytes,
// reading must stay inside them, terminate, and give a chain that writes and
// reads back to the same bytes; the formatting library renders the raw bytes
// inside its buffer, and every chain that was read renders without calling
// its bytes malformed.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error_record.h"
#include "siblings/locfmt/locfmt.h"

namespace {

std::u16string_view Render(const std::vector<uint8_t>& bytes, std::vector<char16_t>& buffer) {
  const int32_t needed = DoSerializeErrorFormat(buffer.data(), static_cast<int32_t>(buffer.size()),
                                                bytes.data(), static_cast<uint32_t>(bytes.size()));
  const size_t kept = needed < 0 ? 0 : static_cast<size_t>(needed) < buffer.size() ? needed : buffer.size();
  return std::u16string_view(buffer.data(), kept);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ErrorRecordRef chain = ErrorRecord::Deserialize(data, size);
  const std::vector<uint8_t> written = ErrorRecord::Serialize(chain.get());
  ErrorRecordRef again = ErrorRecord::Deserialize(written.data(), written.size());
  if (ErrorRecord::Serialize(again.get()) != written) __builtin_trap();

  std::vector<char16_t> buffer(4096);
  (void)Render(std::vector<uint8_t>(data, data + size), buffer);
  // A record may carry the words itself; then they prove nothing.
  constexpr std::string_view kWords = "Malformed error data.";
  const std::string_view bytes(reinterpret_cast<const char*>(written.data()), written.size());
  if (bytes.find(kWords) == std::string_view::npos &&
      Render(written, buffer).find(LOCFMT_MALFORMED_ERROR_TEXT) != std::u16string_view::npos) {
    __builtin_trap();
  }
  return 0;
}
