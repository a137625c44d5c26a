/*
 * Expands a pattern in a single left-to-right pass; inserted argument texts go straight to the
 * output and are not scanned again.
 */
#include "core/placeholder_text.h"

Processor::String SubstitutePlaceholders(const Processor::String& pattern,
                                         const Processor::String* arguments, uint32_t count) {
  Processor::String out;
  const int32_t n = pattern.length();
  int32_t i = 0;
  while (i < n) {
    const char16_t c = pattern[i];
    if (c != u'{' || arguments == nullptr) {
      out.append(c);
      ++i;
      continue;
    }
    // {digits} or {digits,anything-without-braces}
    int32_t j = i + 1;
    uint64_t number = 0;
    // The bound on number stops the loop before 64 bits can overflow.
    while (j < n && pattern[j] >= u'0' && pattern[j] <= u'9' && number <= UINT32_MAX) {
      number = number * 10 + static_cast<uint64_t>(pattern[j] - u'0');
      ++j;
    }
    const bool hasDigits = j > i + 1;
    if (hasDigits && j < n && pattern[j] == u',') {
      while (j < n && pattern[j] != u'}' && pattern[j] != u'{') ++j;
    }
    // Only the brace is copied and scanning resumes right after it, so "{{0}" gives "{" followed
    // by argument 0.
    if (!hasDigits || j >= n || pattern[j] != u'}' || number >= count) {
      out.append(c);
      ++i;
      continue;
    }
    out.append(arguments[number]);
    i = j + 1;
  }
  return out;
}
