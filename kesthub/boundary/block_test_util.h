// Helpers of the bus tests: blocks as hex text and back.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline std::string Hex(const uint8_t* data, size_t n) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", data[i]);
    out += two;
  }
  return out;
}
inline std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }

// Spaces are ignored, so vectors can be grouped by word.
inline Bytes FromHex(const std::string& text) {
  std::string hex;
  for (char c : text) {
    if (c != ' ') hex += c;
  }
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::string Unspaced(const std::string& hex) {
  std::string out;
  for (char c : hex) {
    if (c != ' ') out += c;
  }
  return out;
}

// Calls read(bytes, n) for every cut of `sample` (its first n bytes, n from
// 0 to all) and for every single-bit change of it (n all): the truncation
// and bit-flip sweep that every reader of outside bytes gets.
template <typename Read>
void ForEachCutAndFlip(const Bytes& sample, Read&& read) {
  for (size_t n = 0; n <= sample.size(); ++n) {
    const Bytes cut(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(n));
    read(cut, n);
  }
  Bytes flipped = sample;
  for (size_t i = 0; i < sample.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      flipped[i] = static_cast<uint8_t>(sample[i] ^ (1u << bit));
      read(flipped, flipped.size());
    }
    flipped[i] = sample[i];
  }
}
