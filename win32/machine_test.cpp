/*
 * Compares the machine functions with what sysconf and gethostname say about the host, so no
 * expected value depends on one particular machine. The name tests pin down how sizes are counted,
 * which differs between user and computer names. The rest covers environment variables, the
 * startup info and loading a missing library by a narrow path.
 */
#include "win32/machine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "win32/environment.h"
#include "win32/error.h"
#include "win32/process_narrow.h"
#include "win32/system.h"

namespace {

TEST(Machine, SystemInfoDescribesThisMachine) {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  EXPECT_EQ(info.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_INTEL);
  EXPECT_EQ(info.dwPageSize, static_cast<DWORD>(sysconf(_SC_PAGESIZE)));
  EXPECT_GE(info.dwNumberOfProcessors, 1u);
  EXPECT_NE(info.dwActiveProcessorMask, 0u);
  EXPECT_LT(info.lpMinimumApplicationAddress, info.lpMaximumApplicationAddress);
  SYSTEM_INFO native{};
  GetNativeSystemInfo(&native);
  EXPECT_EQ(native.dwNumberOfProcessors, info.dwNumberOfProcessors);
}

TEST(Machine, UserNameSizesCountTheNul) {
  DWORD size = 0;
  // A null buffer with size 0 is a valid query, so the error is the short buffer and not the
  // parameter.
  EXPECT_FALSE(GetUserNameW(nullptr, &size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_GT(size, 1u);
  std::u16string name(size, u'\0');
  DWORD given = size;
  ASSERT_TRUE(GetUserNameW(name.data(), &given));
  // A buffer of exactly the reported size is enough, and success reports that same size.
  EXPECT_EQ(given, size);
  char narrow[1024];
  DWORD narrowSize = sizeof narrow;
  ASSERT_TRUE(GetUserNameA(narrow, &narrowSize));
  EXPECT_EQ(narrowSize, std::string(narrow).size() + 1);
  EXPECT_FALSE(GetUserNameA(narrow, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Machine, ComputerNameSizesAsTheSystemCountsThem) {
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  std::string expected = host;
  // Without a dot, find answers npos and substr keeps the whole name.
  expected = expected.substr(0, expected.find('.'));
  // One unit holds only the NUL, so any non-empty name overflows.
  DWORD size = 1;
  char small[1];
  EXPECT_FALSE(GetComputerNameA(small, &size));
  EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(size, expected.size() + 1);
  char name[256];
  size = sizeof name;
  ASSERT_TRUE(GetComputerNameA(name, &size));
  EXPECT_EQ(size, expected.size());
  EXPECT_EQ(std::string(name), expected);
  EXPECT_FALSE(SetComputerNameW(u"other"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(Machine, EnvironmentSetGetAndRemove) {
  // The accented letter is one UTF-16 unit but two UTF-8 bytes, so the same value has length 3 in
  // the narrow call and 2 in the wide one.
  ASSERT_TRUE(SetEnvironmentVariableW(u"KESTHUB_TEST_VARIABLE", u"v\u00e9"));
  char value[16];
  EXPECT_EQ(GetEnvironmentVariableA("KESTHUB_TEST_VARIABLE", value, sizeof value), 3u);
  EXPECT_EQ(std::string(value), "v\xC3\xA9");
  // Three bytes leave no room for the NUL; the answer is then the size needed with it, 4, instead
  // of the length.
  EXPECT_EQ(GetEnvironmentVariableA("KESTHUB_TEST_VARIABLE", value, 3), 4u);
  char16_t wide[8];
  EXPECT_EQ(GetEnvironmentVariableW(u"KESTHUB_TEST_VARIABLE", wide, 8), 2u);
  // The expansion counts its NUL even on success: two brackets, three bytes of value and the NUL
  // make 6. A short buffer gets the same answer.
  EXPECT_EQ(ExpandEnvironmentStringsA("<%KESTHUB_TEST_VARIABLE%>", value, sizeof value), 6u);
  EXPECT_EQ(std::string(value), "<v\xC3\xA9>");
  EXPECT_EQ(ExpandEnvironmentStringsA("<%KESTHUB_TEST_VARIABLE%>", value, 2), 6u);
  // A null value removes the variable, which also leaves the environment clean for later tests.
  ASSERT_TRUE(SetEnvironmentVariableA("KESTHUB_TEST_VARIABLE", nullptr));
  EXPECT_EQ(GetEnvironmentVariableA("KESTHUB_TEST_VARIABLE", value, sizeof value), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
  // '=' separates name from value in the environment, so a name containing it is refused, as is an
  // empty one.
  EXPECT_FALSE(SetEnvironmentVariableA("A=B", "x"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(SetEnvironmentVariableW(u"", u"x"));
}

TEST(Machine, StartupInfoHasOnlyItsSize) {
  STARTUPINFOW info;
  // The non-zero fill shows that the call writes the fields itself and does not rely on a cleared
  // structure.
  std::memset(&info, 0xAB, sizeof info);
  GetStartupInfoW(&info);
  EXPECT_EQ(info.cb, sizeof info);
  EXPECT_EQ(info.dwFlags, 0u);
  EXPECT_EQ(info.lpTitle, nullptr);
}

TEST(Machine, NarrowLoadLibraryReportsAMissingModule) {
  EXPECT_EQ(LoadLibraryA("/nonexistent/libnothing.so"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

}  // namespace
