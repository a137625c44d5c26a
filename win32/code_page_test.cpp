/*
 * Checks the two conversions by round trip and by failure, then the block allocator and the
 * code-page getters. The round trip follows the usual order of calls: ask for the size with no
 * buffer, allocate, convert, and convert back. The failures run from a table whose calls share the
 * same small buffers, and both the 0 answer and the error code are compared.
 */
#include "win32/code_page.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "win32/error.h"
#include "win32/local_memory.h"

namespace {

TEST(CodePage, WideToNarrowAndBack) {
  // One character for each UTF-8 length from 1 to 4 bytes. The last is a surrogate pair in UTF-16,
  // so the way back gives 1 + 1 + 1 + 2 units and the NUL, 6 in all.
  const char16_t text[] = u"h\u00e9\u20ac\U0001F600";
  int n = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  EXPECT_EQ(n, 1 + 2 + 3 + 4 + 1);  // with the NUL
  std::string narrow(static_cast<size_t>(n), '\0');
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), n, nullptr, nullptr), n);
  EXPECT_EQ(narrow, std::string("h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 11));
  char16_t back[16] = {};
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, narrow.data(), n, back, 16), 6);
  EXPECT_EQ(std::u16string(back), std::u16string(text));
  // With an explicit length no NUL is counted, so the answer is 3 and not 4.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 3, nullptr, 0), 3);
}

TEST(CodePage, FailuresAnswerAsTheSystemDoes) {
  char small[2];
  char16_t wide[2];
  // The high surrogate is followed by a plain letter, so it has no partner although it is not the
  // last unit.
  const char16_t lone[] = {0xD800, u'a', 0};
  struct Case {
    const char* name;
    // A lambda turns into a plain function pointer only without captures, so the buffers and the
    // lone surrogate come in as parameters.
    int (*call)(char*, char16_t*, const char16_t*);
    DWORD error;
  };
  const Case cases[] = {
      {"buffer too small",
       [](char* n, char16_t*, const char16_t*) {
         return WideCharToMultiByte(CP_ACP, 0, u"abc", 3, n, 2, nullptr, nullptr);
       },
       ERROR_INSUFFICIENT_BUFFER},
      {"wide buffer too small",
       [](char*, char16_t* w, const char16_t*) { return MultiByteToWideChar(CP_ACP, 0, "abc", -1, w, 2); },
       ERROR_INSUFFICIENT_BUFFER},
      {"other code page",
       [](char* n, char16_t*, const char16_t*) {
         return WideCharToMultiByte(1252, 0, u"a", 1, n, 2, nullptr, nullptr);
       },
       ERROR_INVALID_PARAMETER},
      {"zero length",
       [](char*, char16_t* w, const char16_t*) { return MultiByteToWideChar(CP_ACP, 0, "a", 0, w, 2); },
       ERROR_INVALID_PARAMETER},
      {"default char with UTF-8",
       [](char* n, char16_t*, const char16_t*) {
         return WideCharToMultiByte(CP_ACP, 0, u"a", 1, n, 2, "?", nullptr);
       },
       ERROR_INVALID_PARAMETER},
      {"invalid UTF-8 refused",
       [](char*, char16_t* w, const char16_t*) {
         // C3 announces one more byte and the length of 1 ends the input there.
         return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xC3", 1, w, 2);
       },
       ERROR_NO_UNICODE_TRANSLATION},
      {"lone surrogate refused",
       [](char*, char16_t*, const char16_t* l) {
         return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, l, -1, nullptr, 0, nullptr,
                                    nullptr);
       },
       ERROR_NO_UNICODE_TRANSLATION},
  };
  for (const auto& c : cases) {
    // Clearing the error first keeps a code left by the previous row from passing for this one.
    SetLastError(0);
    EXPECT_EQ(c.call(small, wide, lone), 0) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
  // Without the flag the bad byte becomes U+FFFD.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xC3", 1, wide, 2), 1);
  EXPECT_EQ(wide[0], 0xFFFD);
}

TEST(CodePage, LocalAllocBlocks) {
  auto* zeroed = static_cast<unsigned char*>(LocalAlloc(LPTR, 64));
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(zeroed[i], 0);
  EXPECT_EQ(LocalFree(zeroed), nullptr);
  void* empty = LocalAlloc(LMEM_FIXED, 0);
  EXPECT_NE(empty, nullptr);
  LocalFree(empty);
  // 0x8000 lies outside the two accepted flags, so the call fails before anything is allocated.
  EXPECT_EQ(LocalAlloc(0x8000, 4), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetACP(), CP_UTF8);
  EXPECT_EQ(GetConsoleOutputCP(), CP_UTF8);
}

}  // namespace
