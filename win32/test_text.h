// Test support: UTF-8 texts of a test as the UTF-16 the "W" functions take,
// and back, through this layer's own code-page conversion. Header-only; used
// by test programs of win32/ and kesthub/.
#pragma once

#include <string>

#include "win32/code_page.h"

namespace Win32Testing {

inline std::u16string Wide(const std::string& s) {
  if (s.empty()) return {};
  std::u16string out(s.size(), u'\0');
  out.resize(static_cast<size_t>(MultiByteToWideChar(
      CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), static_cast<int>(out.size()))));
  return out;
}

inline std::string Narrow(const std::u16string& s) {
  if (s.empty()) return {};
  std::string out(s.size() * 3, '\0');
  out.resize(static_cast<size_t>(WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()),
                                                     out.data(), static_cast<int>(out.size()),
                                                     nullptr, nullptr)));
  return out;
}

}  // namespace Win32Testing
