/*
 * Checks the last-error store, the errno and HRESULT conversions and the message texts through the
 * public functions alone. Where a failure is expected, the tests read GetLastError straight after
 * the call, since a later call on the same thread could replace the code. The tables print a name
 * or value with each check, so a failed row can be told from the others.
 */
#include "win32/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

namespace {

TEST(LastError, IsKeptPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  // Differs from ERROR_SUCCESS, so the check below fails if the other thread never stored what it
  // read.
  DWORD seenByOther = 12345;
  // The join comes before the checks, which makes the write to seenByOther visible, and the
  // ERROR_BUSY set over there must not reach this thread.
  std::thread([&] { seenByOther = GetLastError(); SetLastError(ERROR_BUSY); }).join();
  EXPECT_EQ(seenByOther, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(LastError, MapsErrnoToWin32Codes) {
  struct Case {
    int error;
    DWORD code;
  } cases[] = {
      {0, 0},        {ENOENT, 2},  {ENOTDIR, 3}, {EACCES, 5},  {EPERM, 5},
      {EBADF, 6},    {ENOMEM, 8},  {EINVAL, 87}, {ENOSYS, 120}, {EEXIST, 183},
      {EDOM, ERROR_INVALID_FUNCTION},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Win32ErrorFromErrno(c.error), c.code) << "errno " << c.error;
  }
}

// 5 becomes 0x80070005; 0 stays 0, or success would turn into a failing HRESULT.
TEST(LastError, HresultOfWin32Code) {
  EXPECT_EQ(static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)), 0x80070005u);
  EXPECT_EQ(HRESULT_FROM_WIN32(0), 0);
}

}  // namespace

namespace {

TEST(FormatMessage, SystemTextsEndInCrLf) {
  WCHAR* text = nullptr;
  // Size 0 is enough here because the function allocates the 20 units itself and stores their
  // address in text.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, ERROR_ACCESS_DENIED, 0, reinterpret_cast<LPWSTR>(&text), 0,
                           nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::u16string(text, n), u"Access is denied.\r\n");
  LocalFree(text);
}

TEST(FormatMessage, HresultOfWin32FacilityFindsTheWin32Text) {
  char buffer[128];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x80070002u, 0, buffer,
                           sizeof buffer, nullptr);
  EXPECT_EQ(std::string(buffer, n), "The system cannot find the file specified.\r\n");
}

TEST(FormatMessage, Failures) {
  struct Case {
    const char* name;
    DWORD flags;
    DWORD code;
    DWORD size;
    DWORD error;
  } cases[] = {
      {"unknown code", FORMAT_MESSAGE_FROM_SYSTEM, 0x12345, 128, ERROR_MR_MID_NOT_FOUND},
      {"buffer too small", FORMAT_MESSAGE_FROM_SYSTEM, ERROR_ACCESS_DENIED, 5,
       ERROR_INSUFFICIENT_BUFFER},
      {"not from system", FORMAT_MESSAGE_FROM_STRING, ERROR_ACCESS_DENIED, 128,
       ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    WCHAR buffer[128];
    // Cleared in each round so that the code of the previous row cannot pass for this one's.
    SetLastError(0);
    EXPECT_EQ(FormatMessageW(c.flags, nullptr, c.code, 0, buffer, c.size, nullptr), 0u) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
}

// Every code the kernel-object, thread and process functions report has a
// text, so that callers can turn it into an error record.
TEST(FormatMessage, CodesOfTheKernelFunctionsHaveTexts) {
  const DWORD codes[] = {
      ERROR_FILE_NOT_FOUND,       ERROR_PATH_NOT_FOUND,      ERROR_ACCESS_DENIED,
      ERROR_INVALID_HANDLE,       ERROR_NOT_ENOUGH_MEMORY,   ERROR_BAD_FORMAT,
      ERROR_NOT_SUPPORTED,        ERROR_INVALID_PARAMETER,   ERROR_CALL_NOT_IMPLEMENTED,
      ERROR_ENVVAR_NOT_FOUND,     ERROR_DIRECTORY,           ERROR_NOT_OWNER,
      ERROR_TOO_MANY_POSTS,       ERROR_NO_TOKEN,            ERROR_NO_SYSTEM_RESOURCES,
  };
  for (DWORD code : codes) {
    WCHAR buffer[256];
    // An answer above 2 means more than the bare line end; an unknown code would give 0.
    EXPECT_GT(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0, buffer, 256, nullptr),
              2u)
        << code;
  }
}

}  // namespace
