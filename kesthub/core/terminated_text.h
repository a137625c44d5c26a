// A NUL-terminated copy of a UTF-16 text for the formatting library's entry
// points, in a small inline buffer when the text is short, so that parsing
// a number does not reach the heap. Used by the formatting objects.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include <unicode/unistr.h>

namespace Processor {

// Lives on the caller's stack for one call. One thread.
class TerminatedText {
 public:
  static constexpr int32_t kInline = 64;

  explicit TerminatedText(const icu::UnicodeString& text) {
    int32_t length = text.isBogus() ? 0 : text.length();
    char16_t* target = inline_;
    if (length >= kInline) {
      heap_ = std::make_unique<char16_t[]>(static_cast<size_t>(length) + 1);
      target = heap_.get();
    }
    if (length > 0) std::memcpy(target, text.getBuffer(), sizeof(char16_t) * length);
    target[length] = 0;
    text_ = target;
  }
  TerminatedText(const TerminatedText&) = delete;
  TerminatedText& operator=(const TerminatedText&) = delete;

  const char16_t* get() const noexcept { return text_; }

 private:
  char16_t inline_[kInline];
  std::unique_ptr<char16_t[]> heap_;
  const char16_t* text_;
};

}  // namespace Processor
