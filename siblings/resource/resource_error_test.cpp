/*
 * Checks the serialised error record byte by byte: the full layout, the form without a token, the
 * refusals that answer 0, and the cut of an over-long text.
 */
#include "siblings/resource/resource_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Resource {
namespace {

std::string Hex(const uint8_t* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

TEST(ResourceErrorTest, SerialisesCodeLineTagTextAndToken) {
  ResourceError error{kErrorOpen, 0x02, "No member.", "a.msg"};
  uint8_t buffer[64];
  size_t size = SerializeError(error, buffer, sizeof buffer);
  EXPECT_EQ(Hex(buffer, size),
            "01"                      // version
            "11000400"                // code 0x40011
            "02000000"                // line tag A
            "301c5a7e"                // line tag B
            "4e6f206d656d6265722e00"  // "No member."
            "746f6b656e00"            // "token"
            "41"                      // narrow
            "612e6d736700"            // "a.msg"
            "00");                    // end of record
}

TEST(ResourceErrorTest, NoTokenWritesNoField) {
  ResourceError error{kErrorRead, 0x40, "", ""};
  uint8_t buffer[32];
  size_t size = SerializeError(error, buffer, sizeof buffer);
  // After the three numbers come the empty text's NUL and the end byte; nothing marks the absent
  // token.
  EXPECT_EQ(Hex(buffer, size), "01" "01000400" "40000000" "301c5a7e" "00" "00");
}

TEST(ResourceErrorTest, EmptyErrorAndSmallBufferWriteNothing) {
  uint8_t buffer[8];
  EXPECT_EQ(SerializeError(ResourceError{}, buffer, sizeof buffer), 0u);
  // The version and code take 5 of the 8 bytes; the 4-byte site does not fit in the remaining 3,
  // so the whole record counts as failed.
  EXPECT_EQ(SerializeError(ResourceError{kErrorOpen, 1, "text", ""}, buffer, sizeof buffer), 0u);
}

TEST(ResourceErrorTest, LongTextIsCutAtACharacterBoundary) {
  // 1023 ASCII bytes and a two-byte character straddling the limit.
  ResourceError error{kErrorOpen, 1, std::string(kMaxErrorTextBytes - 1, 'a') + "\xc3\xa9", ""};
  std::vector<uint8_t> buffer(4096);
  size_t size = SerializeError(error, buffer.data(), buffer.size());
  // Version, three 32-bit numbers, 1023 letters, the text's NUL and the end byte: 1038 bytes. Both
  // bytes of the last character are gone.
  ASSERT_EQ(size, 1u + 12u + (kMaxErrorTextBytes - 1) + 1u + 1u);
  EXPECT_EQ(buffer[13 + kMaxErrorTextBytes - 1], 0);
}

}  // namespace
}  // namespace Resource
