/*
 * Turns a version text into a FileVersion object. ReadVersionNumbers collects the numbers through
 * ReadNumber, and CreateFileVersion formats each into its own text beside the unparsed display
 * name. Unreadable text is no error, as numbers not reached stay 0.
 */
#include "global/file_version.h"

#include <limits>

#include "core/formatter.h"

namespace Kestrum {

using Processor::ResultRef;
using Processor::String;
using Processor::Variant;

namespace {

bool IsSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One "%d" at `at`: false (nothing consumed) when no digit follows the
// white space and sign.
bool ReadNumber(std::string_view text, size_t& at, int32_t& out) noexcept {
  size_t i = at;
  while (i < text.size() && IsSpace(text[i])) i++;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
  // 2^31, the magnitude of the smallest int32_t.
  constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
    // Digits past the limit are consumed but not added. The value thus peaks at 2147483647 * 10 +
    // 9, well within 64 bits, and the dot after an overlong number is still found.
    if (value < kLimit) value = value * 10 + (text[i] - '0');
  }
  if (negative) {
    out = value >= kLimit ? std::numeric_limits<int32_t>::min() : static_cast<int32_t>(-value);
  } else {
    out = value >= kLimit ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(value);
  }
  at = i;
  return true;
}

String Widened(std::string_view text) {
  String out;
  // Going through unsigned char keeps byte 0xE9 at 0x00E9; a signed char would extend it to
  // 0xFFE9.
  for (char c : text) out.append(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::array<int32_t, 3> ReadVersionNumbers(std::string_view text) noexcept {
  std::array<int32_t, 3> numbers{0, 0, 0};
  size_t at = 0;
  for (size_t n = 0; n < numbers.size(); n++) {
    if (n != 0) {
      if (at >= text.size() || text[at] != '.') break;
      at++;
    }
    if (!ReadNumber(text, at, numbers[n])) break;
  }
  return numbers;
}

ResultRef<FileVersion> CreateFileVersion(std::string_view text) {
  const std::array<int32_t, 3> numbers = ReadVersionNumbers(text);
  Processor::NumberFormatter formatter(String(u"########"));
  String parts[3];
  for (size_t n = 0; n < 3; n++) {
    // Passed as TULong: a negative number prints as its unsigned value.
    formatter.Format(parts[n], Variant(static_cast<uint32_t>(numbers[n])), -1);
  }
  return ResultRef<FileVersion>::Adopt(
      new FileVersionImpl(Widened(text), parts[0], parts[1], parts[2]));
}

ResultRef<FileVersion> CreateDefaultFileVersion() {
  return ResultRef<FileVersion>::Adopt(
      new FileVersionImpl(String(u"0.0.0"), String(u"0"), String(u"0"), String(u"0")));
}

}  // namespace Kestrum
