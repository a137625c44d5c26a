// (internal) The one body behind each W and A function pair: texts become
// the native UTF-8 of Linux on the way in and the caller's width on the way
// out, and the Win32 buffer rules are applied in one place. Used by the
// file, path, environment and shell functions of the layer.
#pragma once

#include <cstring>
#include <string>

#include "win32/error.h"
#include "win32/text.h"
#include "win32/types.h"

namespace Win32Native {

inline std::string ToNative(const WCHAR* text) { return Win32Text::ToUtf8(text); }
inline std::string ToNative(const char* text) { return std::string(text); }

template <typename Char>
std::basic_string<Char> FromNative(const std::string& text);
template <>
inline std::u16string FromNative<WCHAR>(const std::string& text) {
  return Win32Text::ToUtf16(text.data(), text.size());
}
template <>
inline std::string FromNative<char>(const std::string& text) {
  return text;
}

// The rule of GetCurrentDirectory, GetTempPath, GetFullPathName and their
// kind: a buffer of `size` units that holds the text and its NUL receives
// both and the answer is the text's length; otherwise nothing is written and
// the answer is the size needed, NUL included.
template <typename Char>
DWORD CopyOrNeeded(const std::basic_string<Char>& text, Char* buffer, DWORD size) {
  if (buffer == nullptr || size <= text.size()) return static_cast<DWORD>(text.size() + 1);
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(Char));
  return static_cast<DWORD>(text.size());
}

// The last error for a failed POSIX call on a path: a missing folder along
// the way is ERROR_PATH_NOT_FOUND, as the system tells it from a missing
// file.
DWORD PathErrorFromErrno(int error, const std::string& path);

}  // namespace Win32Native
