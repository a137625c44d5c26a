// (tests) A temporary registry store and folder for the tests of the API
// table and the registry helpers, removed again after each test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "win32/code_page.h"
#include "win32/test_folder.h"

namespace PlatformTest {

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

// Points KESTHUB_REGISTRY at a store in a fresh folder, which also serves
// the file tests; both go at the end of the test.
class TemporaryPlace : public Win32Testing::TemporaryRegistry {
 public:
  TemporaryPlace() : TemporaryRegistry("kesthub-platform") {}
};

}  // namespace PlatformTest
