// TextSink: where every formatter of liblocfmt.so writes its text. It fills
// a caller's UTF-16 buffer without ever passing its capacity and keeps
// counting past it, so that one pass both writes and measures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Locfmt {

// A view of one caller buffer for the length of one call. Owns nothing;
// used by one thread, inside one entry point.
class TextSink {
 public:
  TextSink(char16_t* buffer, int32_t capacity)
      : buffer_(buffer), capacity_(buffer == nullptr || capacity < 0 ? 0 : capacity) {}
  TextSink(const TextSink&) = delete;
  TextSink& operator=(const TextSink&) = delete;

  void Put(char16_t unit) {
    if (needed_ < static_cast<uint64_t>(capacity_)) buffer_[needed_] = unit;
    ++needed_;
  }
  void Put(const char16_t* units, size_t count) {
    for (size_t i = 0; i < count; ++i) Put(units[i]);
  }
  void Put(std::u16string_view units) { Put(units.data(), units.size()); }
  // Latin-1 bytes, each widened to the unit of the same value.
  void PutBytes(std::string_view bytes) {
    for (char c : bytes) Put(static_cast<char16_t>(static_cast<unsigned char>(c)));
  }
  void PutCodePoint(uint32_t c) {
    if (c < 0x10000) {
      Put(static_cast<char16_t>(c));
      return;
    }
    c -= 0x10000;
    Put(static_cast<char16_t>(0xD800 + (c >> 10)));
    Put(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }

  uint64_t Needed() const { return needed_; }
  bool Fits() const { return needed_ <= static_cast<uint64_t>(capacity_); }

  // For texts whose whole length is answered: the buffer keeps the prefix
  // that fits, cut before a lone lead surrogate, and a NUL when room remains.
  int32_t FinishMeasured() {
    if (Fits()) {
      Terminate(static_cast<int32_t>(needed_));
    } else if (capacity_ > 0) {
      char16_t last = buffer_[capacity_ - 1];
      if (last >= 0xD800 && last <= 0xDBFF) buffer_[capacity_ - 1] = 0;
    }
    return needed_ > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(needed_);
  }

  // For texts written only whole: one that does not fit leaves an empty
  // text and answers 0.
  int32_t FinishWhole() {
    if (!Fits()) {
      Terminate(0);
      return 0;
    }
    Terminate(static_cast<int32_t>(needed_));
    return static_cast<int32_t>(needed_);
  }

  // Forgets what was written since `mark` (a value of Needed()).
  void Rewind(uint64_t mark) { needed_ = mark; }

 private:
  void Terminate(int32_t at) {
    if (at < capacity_) buffer_[at] = 0;
  }

  char16_t* buffer_;
  int32_t capacity_;
  uint64_t needed_ = 0;
};

// The length of a NUL-terminated UTF-16 text; null is empty.
inline size_t TextLength(const char16_t* text) {
  if (text == nullptr) return 0;
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

inline std::u16string_view TextView(const char16_t* text) {
  return text == nullptr ? std::u16string_view() : std::u16string_view(text, TextLength(text));
}

inline void SetStop(int32_t* stop, size_t position) {
  if (stop != nullptr) *stop = position > INT32_MAX ? INT32_MAX : static_cast<int32_t>(position);
}

}  // namespace Locfmt
