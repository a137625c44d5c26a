#include "win32/module.h"

#include <gtest/gtest.h>

#include <string>

#include "win32/error.h"

namespace {

std::u16string OwnPath() {
  HMODULE self = GetModuleHandleFromAddress(reinterpret_cast<const void*>(&GetLastError));
  WCHAR buffer[MAX_PATH];
  DWORD n = GetModuleFileNameW(self, buffer, MAX_PATH);
  return std::u16string(buffer, n);
}

TEST(Module, LayerKnowsItsOwnPath) {
  std::u16string path = OwnPath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path[0], u'/');
  const std::u16string tail = u"/libkesthub-win32.so";
  ASSERT_GE(path.size(), tail.size());
  EXPECT_EQ(path.substr(path.size() - tail.size()), tail);
}

TEST(Module, LoadsLibraryAndFindsSymbols) {
  std::u16string path = OwnPath();
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(module, "GetLastError")),
            reinterpret_cast<void*>(&GetLastError));
  EXPECT_EQ(GetProcAddress(module, "NoSuchFunction"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_TRUE(FreeLibrary(module));
}

TEST(Module, MissingLibraryFailsWithModNotFound) {
  SetLastError(0);
  EXPECT_EQ(LoadLibraryExW(u"/nonexistent/libnothing.so", nullptr, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST(Module, ShortBufferGetsTruncatedPath) {
  WCHAR buffer[4];
  HMODULE self = GetModuleHandleFromAddress(reinterpret_cast<const void*>(&GetLastError));
  SetLastError(0);
  EXPECT_EQ(GetModuleFileNameW(self, buffer, 4), 4u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(buffer[3], 0);
  EXPECT_EQ(std::u16string(buffer), OwnPath().substr(0, 3));
}

TEST(Module, NullModuleIsTheMainProgram) {
  char buffer[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
  ASSERT_GT(n, 0u);
  EXPECT_NE(std::string(buffer).find("win32_test"), std::string::npos);
}

}  // namespace
