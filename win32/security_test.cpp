#include <gtest/gtest.h>

#include "win32/error.h"
#include "win32/security.h"
#include "win32/thread.h"

namespace {

// A thread never has a token of its own: callers read that as "not
// impersonating" and go on without one.
TEST(Security, ThreadsHaveNoTokens) {
  HANDLE token = reinterpret_cast<HANDLE>(uintptr_t{0x1234});
  SetLastError(0);
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_DUPLICATE | TOKEN_IMPERSONATE | TOKEN_QUERY,
                               TRUE, &token));
  EXPECT_EQ(GetLastError(), 1008u);
  EXPECT_EQ(token, nullptr);
  EXPECT_TRUE(RevertToSelf());
  SetLastError(0);
  EXPECT_FALSE(ImpersonateLoggedOnUser(token));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
