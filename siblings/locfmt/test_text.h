// Helpers of the locfmt tests: calling a formatter into a buffer guarded by
// sentinels, and showing UTF-16 texts in failure messages.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace LocfmtTest {

constexpr char16_t kSentinel = 0xBEEF;

// A UTF-16 buffer of `capacity` units with sentinel units after it; Text()
// is what the callee wrote (up to `length` units).
class GuardedBuffer {
 public:
  explicit GuardedBuffer(int32_t capacity) : units_(static_cast<size_t>(capacity) + 8, kSentinel), capacity_(capacity) {}
  char16_t* data() { return units_.data(); }
  int32_t capacity() const { return capacity_; }
  bool GuardIntact() const {
    for (size_t i = static_cast<size_t>(capacity_); i < units_.size(); ++i) {
      if (units_[i] != kSentinel) return false;
    }
    return true;
  }
  std::u16string Text(int32_t length) const { return std::u16string(units_.data(), static_cast<size_t>(length)); }
  char16_t at(size_t i) const { return units_[i]; }

 private:
  std::vector<char16_t> units_;
  int32_t capacity_;
};

inline std::string Show(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      char escape[12];
      snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      out += escape;
    }
  }
  return out;
}

}  // namespace LocfmtTest
