/*
 * Measures, copies and compares NUL-terminated 8-bit and UTF-16 texts, changing width by plain
 * unit conversion. Both bounded copies run through one template; the heap copies that change width
 * measure first and pass a capacity of length + 1, so the bound never cuts the text. The exported
 * copies keep the width and take their block from KestrumAlloc, so it goes back through
 * KestrumFree, not delete[].
 */
#include "core/text_copy.h"

#include <cctype>
#include <cstring>
#include <new>
#include <type_traits>

#include "siblings/memhost/memhost.h"

int32_t WideLength(const char16_t* text) {
  if (text == nullptr) return 0;
  int32_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

int32_t NarrowLength(const char* text) {
  return text == nullptr ? 0 : static_cast<int32_t>(std::strlen(text));
}

namespace {

template <typename To, typename From>
int32_t CopyUnits(To* destination, int32_t capacity, const From* source, int32_t count) {
  // With no room, even the closing NUL would land outside the buffer, so this returns before any
  // write.
  if (destination == nullptr || capacity <= 0) return 0;
  int32_t limit = capacity - 1;
  // For "abcde", capacity 8 gives a limit of 7; a count of 2 lowers it to 2, while 20 or -1 leaves
  // 7 and the source's NUL ends the loop at 5.
  if (count >= 0 && count < limit) limit = count;
  int32_t n = 0;
  if (source != nullptr) {
    for (; n < limit && source[n] != 0; ++n) {
      // The unsigned step prevents sign extension: the byte 0x80 widens to 0x0080, not 0xff80.
      destination[n] = static_cast<To>(static_cast<std::make_unsigned_t<From>>(source[n]));
    }
  }
  destination[n] = 0;
  return n;
}

}  // namespace

int32_t WidenCopy(char16_t* destination, int32_t capacity, const char* source, int32_t count) {
  return CopyUnits(destination, capacity, source, count);
}

int32_t NarrowCopy(char* destination, int32_t capacity, const char16_t* source, int32_t count) {
  return CopyUnits(destination, capacity, source, count);
}

char16_t* WidenDup(const char* text) {
  if (text == nullptr) return nullptr;
  int32_t n = NarrowLength(text);
  char16_t* copy = new (std::nothrow) char16_t[static_cast<size_t>(n) + 1];
  if (copy != nullptr) WidenCopy(copy, n + 1, text, n);
  return copy;
}

char* NarrowDup(const char16_t* text) {
  if (text == nullptr) return nullptr;
  int32_t n = WideLength(text);
  char* copy = new (std::nothrow) char[static_cast<size_t>(n) + 1];
  if (copy != nullptr) NarrowCopy(copy, n + 1, text, n);
  return copy;
}

bool StringEquals(const char* a, const char* b, bool ignoreCase) {
  if (a == nullptr) a = "";
  if (b == nullptr) b = "";
  size_t n = std::strlen(a);
  // Equal lengths let one n bound both the memcmp and the loop.
  if (std::strlen(b) != n) return false;
  if (!ignoreCase) return std::memcmp(a, b, n) == 0;
  for (size_t i = 0; i < n; ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

KESTHUB_API char16_t* KestrumWideDup(const char16_t* text) {
  if (text == nullptr) return nullptr;
  size_t bytes = (static_cast<size_t>(WideLength(text)) + 1) * sizeof(char16_t);
  auto* copy = static_cast<char16_t*>(KestrumAlloc(bytes));
  std::memcpy(copy, text, bytes);
  return copy;
}

KESTHUB_API char* KestrumNarrowDup(const char* text) {
  if (text == nullptr) return nullptr;
  size_t bytes = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(KestrumAlloc(bytes));
  std::memcpy(copy, text, bytes);
  return copy;
}
