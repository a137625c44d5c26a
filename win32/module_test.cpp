/*
 * Uses the layer's own shared library as the test subject: its path is found from the address of
 * one of its functions, then it is loaded again, searched for symbols and copied in a damaged
 * form. The failure tests tell a missing file from a bad image by the last error. The path tests
 * cover truncation and the null module.
 */
#include "win32/module.h"

#include <gtest/gtest.h>

#include <elf.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "win32/error.h"

namespace {

// GetLastError lives in the layer's library, so its address leads to that module. The answered
// length excludes the NUL and sets the string's size.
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
  // Checked first because the subtraction below would wrap around for a shorter path.
  ASSERT_GE(path.size(), tail.size());
  EXPECT_EQ(path.substr(path.size() - tail.size()), tail);
}

TEST(Module, LoadsLibraryAndFindsSymbols) {
  std::u16string path = OwnPath();
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(module, nullptr);
  // The library is already in the process, so loading it again gives the same image and the same
  // function address.
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(module, "GetLastError")),
            reinterpret_cast<void*>(&GetLastError));
  EXPECT_EQ(GetProcAddress(module, "NoSuchFunction"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  // Gives back only the reference taken by the load above; the library stays mapped for the test
  // program itself.
  EXPECT_TRUE(FreeLibrary(module));
}

TEST(Module, MissingLibraryFailsWithModNotFound) {
  SetLastError(0);
  EXPECT_EQ(LoadLibraryExW(u"/nonexistent/libnothing.so", nullptr, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

// The cut file exists and its path has a slash, so LoadLibraryExW checks it with FileFits and
// answers before dlopen sees it.
TEST(Module, ACutLibraryIsABadImageAndIsNotMapped) {
  const std::u16string own = OwnPath();
  std::string source(own.begin(), own.end());
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char folder[] = "/tmp/kesthub-module-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string cut = std::string(folder) + "/libcut.so";
  {
    std::ifstream in(source, std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Half way into the last segment's bytes: the debug sections after the
    // segments are no part of the image.
    Elf32_Ehdr header;
    std::memcpy(&header, bytes.data(), sizeof header);
    // Becomes the file offset where the furthest loadable segment ends. With segments ending at
    // 0x1000 and 0x1800 it is 0x1800, and the copy keeps 0xC00 bytes.
    size_t end = 0;
    for (uint32_t i = 0; i < header.e_phnum; ++i) {
      Elf32_Phdr segment;
      std::memcpy(&segment, bytes.data() + header.e_phoff + i * sizeof segment, sizeof segment);
      if (segment.p_type == PT_LOAD) end = std::max<size_t>(end, segment.p_offset + segment.p_filesz);
    }
    ASSERT_GT(end, 0u);
    bytes.resize(end / 2);
    // The stream closes at the end of this block, so the bytes are in the file before the load is
    // tried.
    std::ofstream out(cut, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const std::u16string wide(cut.begin(), cut.end());
  SetLastError(0);
  EXPECT_EQ(LoadLibraryExW(wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_BAD_FORMAT);
  // The file goes first, since rmdir removes only an empty directory.
  std::remove(cut.c_str());
  rmdir(folder);
}

TEST(Module, ShortBufferGetsTruncatedPath) {
  WCHAR buffer[4];
  HMODULE self = GetModuleHandleFromAddress(reinterpret_cast<const void*>(&GetLastError));
  SetLastError(0);
  // Four units hold three of the path and the NUL. Truncation answers the buffer's size, 4, where
  // success would answer a length below it.
  EXPECT_EQ(GetModuleFileNameW(self, buffer, 4), 4u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(buffer[3], 0);
  EXPECT_EQ(std::u16string(buffer), OwnPath().substr(0, 3));
}

TEST(Module, NullModuleIsTheMainProgram) {
  char buffer[MAX_PATH];
  // A null module is resolved through /proc/self/exe, so the path is the test program's and not
  // the library's.
  DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
  ASSERT_GT(n, 0u);
  EXPECT_NE(std::string(buffer).find("win32_test"), std::string::npos);
}

}  // namespace
