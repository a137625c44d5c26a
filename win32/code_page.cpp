// The code-page functions of code_page.h and LocalAlloc of local_memory.h.
#include "win32/code_page.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "win32/error.h"
#include "win32/local_memory.h"
#include "win32/no_throw.h"
#include "win32/text.h"

namespace {

// CP_MACCP is not in this list, so both conversions refuse it as they refuse an unknown number.
bool IsUtf8CodePage(UINT codePage) {
  return codePage == CP_ACP || codePage == CP_OEMCP || codePage == CP_THREAD_ACP ||
         codePage == CP_UTF8;
}

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsValidUtf8(const unsigned char* s, size_t length) {
  size_t i = 0;
  while (i < length) {
    const unsigned c = s[i];
    size_t extra = 0;
    unsigned min = 0, value = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      extra = 1, value = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, value = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, value = c & 0x07, min = 0x10000;
    } else {
      // A continuation byte (80 to BF) with no lead byte before it, or a byte from F8 up, cannot
      // start a sequence.
      return false;
    }
    // The lead byte and its followers must all lie inside the input. With 2 bytes left and `extra`
    // 2, 2 <= 2 fails here, before s[i + 2] would be read past the end.
    if (length - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      value = (value << 6) | (s[i + k] & 0x3F);
    }
    // These forms pass the bit patterns and show only in the decoded value: C0 80 gives 0, below
    // its minimum 0x80; ED A0 80 gives 0xD800; F4 90 80 80 gives 0x110000.
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// A high surrogate is skipped together with the low one after it, so a low one that the loop
// itself meets has no partner. D83D DE00 passes, DE00 D83D fails at its first unit.
bool HasUnpairedSurrogate(const WCHAR* s, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (s[i] >= 0xD800 && s[i] <= 0xDBFF) {
      if (i + 1 < length && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
        ++i;
        continue;
      }
      return true;
    }
    if (s[i] >= 0xDC00 && s[i] <= 0xDFFF) return true;
  }
  return false;
}

template <typename Char>
int CopyConverted(const std::basic_string<Char>& out, Char* buffer, int size) {
  // The count is returned as an int. Testing before the cast keeps `needed` from turning negative
  // and slipping past the size test below.
  if (out.size() > static_cast<size_t>(0x7FFFFFFF)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const int needed = static_cast<int>(out.size());
  // The size query must come before the test for a small buffer, which would otherwise fail it for
  // any non-empty result.
  if (size == 0) return needed;
  if (needed > size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // memcpy counts bytes: 3 UTF-16 units are 6 bytes. No NUL is added, so the buffer is terminated
  // only if the source length took one in.
  std::memcpy(buffer, out.data(), out.size() * sizeof(Char));
  return needed;
}

}  // namespace

using Win32Kernel::NoThrow;

WIN32_API UINT GetACP() { return CP_UTF8; }
WIN32_API UINT GetOEMCP() { return CP_UTF8; }
WIN32_API UINT GetConsoleOutputCP() { return CP_UTF8; }

WIN32_API int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideLength,
                                  LPSTR narrow, int narrowSize, LPCSTR defaultChar,
                                  BOOL* usedDefaultChar) {
  return NoThrow<int>(0, [&]() -> int {
    // A null buffer is accepted only together with size 0, which is what lets CopyConverted copy
    // without a null test.
    if (!IsUtf8CodePage(codePage) || wide == nullptr || wideLength == 0 || wideLength < -1 ||
        narrowSize < 0 || (narrowSize > 0 && narrow == nullptr) || defaultChar != nullptr ||
        usedDefaultChar != nullptr || (flags & ~(WC_ERR_INVALID_CHARS | WC_NO_BEST_FIT_CHARS))) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    // The NUL becomes part of the source, so u"abc" with -1 converts 4 units and with 3 converts
    // 3.
    const size_t length = wideLength == -1 ? Win32Text::Length(wide) + 1
                                           : static_cast<size_t>(wideLength);
    // The source is tested, not the result: after conversion a replacement U+FFFD looks the same
    // as one the caller wrote.
    if ((flags & WC_ERR_INVALID_CHARS) && HasUnpairedSurrogate(wide, length)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    return CopyConverted(Win32Text::ToUtf8(wide, length), narrow, narrowSize);
  });
}

WIN32_API int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR narrow, int narrowLength,
                                  LPWSTR wide, int wideSize) {
  return NoThrow<int>(0, [&]() -> int {
    if (!IsUtf8CodePage(codePage) || narrow == nullptr || narrowLength == 0 ||
        narrowLength < -1 || wideSize < 0 || (wideSize > 0 && wide == nullptr) ||
        (flags & ~(MB_PRECOMPOSED | MB_ERR_INVALID_CHARS))) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    const size_t length = narrowLength == -1 ? std::strlen(narrow) + 1
                                             : static_cast<size_t>(narrowLength);
    if ((flags & MB_ERR_INVALID_CHARS) &&
        !IsValidUtf8(reinterpret_cast<const unsigned char*>(narrow), length)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    return CopyConverted(Win32Text::ToUtf16(narrow, length), wide, wideSize);
  });
}

WIN32_API HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  // LMEM_MOVEABLE is accepted but changes nothing below: the handle is the block's own address
  // either way.
  if (flags & ~(LMEM_MOVEABLE | LMEM_ZEROINIT)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A block of 0 bytes is still a distinct block that LocalFree accepts.
  void* block = (flags & LMEM_ZEROINIT) ? std::calloc(bytes ? bytes : 1, 1)
                                        : std::malloc(bytes ? bytes : 1);
  if (block == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return block;
}
