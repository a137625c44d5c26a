#include "win32/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace {

TEST(LastError, IsKeptPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  DWORD seenByOther = 12345;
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

TEST(LastError, HresultOfWin32Code) {
  EXPECT_EQ(static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)), 0x80070005u);
  EXPECT_EQ(HRESULT_FROM_WIN32(0), 0);
}

}  // namespace
