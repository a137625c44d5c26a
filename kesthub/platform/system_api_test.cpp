/*
 * Runs the WinSystemApi and W9xSystemApi tables through their common SystemApi interface and
 * checks return values, last errors and side effects. One list of small lambdas is played against
 * both tables, so an operation with no facility must fail alike in each. The fallback tests build
 * tables from an OptionalFunctions value that is either left as constructed or filled with
 * recording lambdas, which shows whether a table calls the function or takes its substitute.
 * Registry tests create their key first, then delete it through the table and look at the registry
 * again. The recording lambdas share one static log, which has to be emptied before the calls it
 * is compared with.
 */
#include "platform/system_api.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform_test_support.h"
#include "platform/w9x_system_api.h"
#include "win32/error.h"
#include "win32/registry.h"

namespace {

using Processor::OptionalFunctions;
using Processor::SystemApi;
using Processor::W9xSystemApi;
using Processor::WinSystemApi;

// A function added to OptionalFunctions is not covered until it gets a row in this array.
TEST(SystemApiStartup, NoOptionalFunctionExistsHere) {
  const OptionalFunctions& f = Processor::StartupOptionalFunctions();
  // Casting to const void* lets functions of different signatures share one array and one
  // comparison.
  const void* pointers[] = {
      reinterpret_cast<const void*>(f.SHGetFileInfoW),
      reinterpret_cast<const void*>(f.SHGetPathFromIDListW),
      reinterpret_cast<const void*>(f.Shell_NotifyIconW),
      reinterpret_cast<const void*>(f.VerQueryValueW),
      reinterpret_cast<const void*>(f.GetFileVersionInfoSizeW),
      reinterpret_cast<const void*>(f.GetFileVersionInfoW),
      reinterpret_cast<const void*>(f.Process32FirstW),
      reinterpret_cast<const void*>(f.Process32NextW),
      reinterpret_cast<const void*>(f.Module32FirstW),
      reinterpret_cast<const void*>(f.Process32First),
      reinterpret_cast<const void*>(f.Process32Next),
      reinterpret_cast<const void*>(f.Module32First),
      reinterpret_cast<const void*>(f.Wow64DisableWow64FsRedirection),
      reinterpret_cast<const void*>(f.Wow64RevertWow64FsRedirection),
      reinterpret_cast<const void*>(f.GetNativeSystemInfo),
      reinterpret_cast<const void*>(f.CredWriteW),
      reinterpret_cast<const void*>(f.CredReadW),
      reinterpret_cast<const void*>(f.CredDeleteW),
      reinterpret_cast<const void*>(f.CredFree),
      reinterpret_cast<const void*>(f.RegDeleteKeyExW),
  };
  // The division gives the number of rows, 20 here, and follows the array when rows are added.
  for (size_t i = 0; i < sizeof pointers / sizeof pointers[0]; ++i) {
    // The number in the message is the zero-based row: "function 14" is GetNativeSystemInfo.
    EXPECT_EQ(pointers[i], nullptr) << "function " << i;
  }
}

TEST(SystemApiStartup, ThePlatformPicksTheTable) {
  // This platform reports the NT family.
  EXPECT_EQ(dynamic_cast<const W9xSystemApi*>(&Processor::TheSystemApi()), nullptr);
  // The check above only rules out the 9x table; this one pins down which class is in use. A
  // dynamic_cast of a pointer answers null on a mismatch instead of throwing.
  EXPECT_NE(dynamic_cast<const WinSystemApi*>(&Processor::TheSystemApi()), nullptr);
  // The results are owned here, so each goes into a unique_ptr. The first value must not lead to
  // the 9x table and the second must.
  std::unique_ptr<SystemApi> nt(Processor::ChooseSystemApiFor(0x1DB10106u));
  std::unique_ptr<SystemApi> w9x(Processor::ChooseSystemApiFor(0xC0000A04u));
  EXPECT_EQ(dynamic_cast<W9xSystemApi*>(nt.get()), nullptr);
  EXPECT_NE(dynamic_cast<W9xSystemApi*>(w9x.get()), nullptr);
}

// Every operation without a facility here fails with its function's failure
// value and ERROR_CALL_NOT_IMPLEMENTED, in both tables.
TEST(SystemApi, OperationsWithoutAFacilityAreNotImplemented) {
  // Each row takes the table as a parameter, so the same lambda serves both tables.
  struct Case {
    const char* name;
    std::function<bool(const SystemApi&)> failed;  // the failure value came back
  };
  // The value that means failure differs by row: 0, FALSE, nullptr or -1. The number in front of a
  // name is plain text for the failure message; no code reads it.
  const Case cases[] = {
      {"1 RegisterClassEx", [](const SystemApi& a) { return a.RegisterClassEx(nullptr) == 0; }},
      {"2 DefWindowProc", [](const SystemApi& a) { return a.DefWindowProc(nullptr, 1, 0, 0) == 0; }},
      {"3 GetWindowLong", [](const SystemApi& a) { return a.GetWindowLong(nullptr, 0) == 0; }},
      {"4 SetWindowLong", [](const SystemApi& a) { return a.SetWindowLong(nullptr, 0, 1) == 0; }},
      {"5 SendMessage", [](const SystemApi& a) { return a.SendMessage(nullptr, 1, 0, 0) == 0; }},
      {"6 SendNotifyMessage",
       [](const SystemApi& a) { return a.SendNotifyMessage(nullptr, 1, 0, 0) == FALSE; }},
      {"7 PostMessage", [](const SystemApi& a) { return a.PostMessage(nullptr, 1, 0, 0) == FALSE; }},
      {"8 CreateDialogIndirectParam",
       [](const SystemApi& a) {
         return a.CreateDialogIndirectParam(nullptr, nullptr, nullptr, nullptr, 0) == nullptr;
       }},
      {"9 PeekMessage", [](const SystemApi& a) { return a.PeekMessage(nullptr, nullptr, 0, 0, 0) == FALSE; }},
      {"10 DispatchMessage", [](const SystemApi& a) { return a.DispatchMessage(nullptr) == 0; }},
      {"11 RegisterClipboardFormat",
       [](const SystemApi& a) { return a.RegisterClipboardFormat(u"fmt") == 0; }},
      {"12 GetClipboardFormatName",
       [](const SystemApi& a) {
         // The buffer stays uninitialized because only the return value and the last error are
         // checked.
         WCHAR name[8];
         return a.GetClipboardFormatName(0xC000, name, 8) == 0;
       }},
      {"18 AppendMenu", [](const SystemApi& a) { return a.AppendMenu(nullptr, 0, 1, u"x") == FALSE; }},
      {"19 ModifyMenu", [](const SystemApi& a) { return a.ModifyMenu(nullptr, 0, 0, 1, u"x") == FALSE; }},
      {"37 SetWindowText", [](const SystemApi& a) { return a.SetWindowText(nullptr, u"x") == FALSE; }},
      {"47 SystemParametersInfo",
       [](const SystemApi& a) { return a.SystemParametersInfo(41, 0, nullptr, 0) == FALSE; }},
      {"48 CreateFontIndirect", [](const SystemApi& a) { return a.CreateFontIndirect(nullptr) == nullptr; }},
      {"49 GetTextMetrics", [](const SystemApi& a) { return a.GetTextMetrics(nullptr, nullptr) == FALSE; }},
      {"50 EnumFontFamiliesEx",
       [](const SystemApi& a) { return a.EnumFontFamiliesEx(nullptr, nullptr, nullptr, 0, 0) == 0; }},
      {"52 GetOpenFileName", [](const SystemApi& a) { return a.GetOpenFileName(nullptr) == FALSE; }},
      {"53 GetSaveFileName", [](const SystemApi& a) { return a.GetSaveFileName(nullptr) == FALSE; }},
      {"54 VkKeyScan", [](const SystemApi& a) { return a.VkKeyScan(u'a') == -1; }},
      {"55 VkKeyScanEx", [](const SystemApi& a) { return a.VkKeyScanEx(u'a', nullptr) == -1; }},
      {"56 WinHelp", [](const SystemApi& a) { return a.WinHelp(nullptr, u"h", 0, 0) == FALSE; }},
      {"65 GetLocaleInfo",
       [](const SystemApi& a) {
         WCHAR data[8];
         return a.GetLocaleInfo(0x409, 2, data, 8) == 0;
       }},
      {"66 GetTimeFormat",
       [](const SystemApi& a) { return a.GetTimeFormat(0x409, 0, nullptr, nullptr, nullptr, 0) == 0; }},
      {"67 GetDateFormat",
       [](const SystemApi& a) { return a.GetDateFormat(0x409, 0, nullptr, nullptr, nullptr, 0) == 0; }},
      {"68 GetNumberFormat",
       [](const SystemApi& a) { return a.GetNumberFormat(0x409, 0, u"1", nullptr, nullptr, 0) == 0; }},
      {"71 SHGetFileInfo",
       [](const SystemApi& a) { return a.SHGetFileInfo(u"/", 0, nullptr, 0, 0) == 0; }},
      {"72 SHGetPathFromIDList",
       [](const SystemApi& a) {
         WCHAR path[MAX_PATH];
         return a.SHGetPathFromIDList(nullptr, path) == FALSE;
       }},
      {"73 Shell_NotifyIcon", [](const SystemApi& a) { return a.Shell_NotifyIcon(0, nullptr) == FALSE; }},
      {"74 Process32First", [](const SystemApi& a) { return a.Process32First(nullptr, nullptr) == FALSE; }},
      {"75 Process32Next", [](const SystemApi& a) { return a.Process32Next(nullptr, nullptr) == FALSE; }},
      {"76 Module32First", [](const SystemApi& a) { return a.Module32First(nullptr, nullptr) == FALSE; }},
      {"77 GetFileVersionInfoSize",
       [](const SystemApi& a) { return a.GetFileVersionInfoSize(u"/bin/sh", nullptr) == 0; }},
      {"78 GetFileVersionInfo",
       [](const SystemApi& a) { return a.GetFileVersionInfo(u"/bin/sh", 0, 0, nullptr) == FALSE; }},
      {"79 VerQueryValue",
       [](const SystemApi& a) { return a.VerQueryValue(nullptr, u"\\", nullptr, nullptr) == FALSE; }},
      {"80 CredWrite", [](const SystemApi& a) { return a.CredWrite(nullptr, 0) == FALSE; }},
      {"81 CredRead", [](const SystemApi& a) { return a.CredRead(u"t", 1, 0, nullptr) == FALSE; }},
      {"82 CredDelete", [](const SystemApi& a) { return a.CredDelete(u"t", 1, 0) == FALSE; }},
      {"83 CredFree",
       [](const SystemApi& a) {
         // CredFree returns nothing, so there is no failure value to compare. The lambda answers
         // true and the last error alone decides this row.
         a.CredFree(nullptr);
         return true;
       }},
  };
  const WinSystemApi nt;
  const W9xSystemApi w9x;
  const SystemApi* tables[] = {&nt, &w9x};
  for (const SystemApi* table : tables) {
    // The label comes from comparing addresses and tells the two runs of a row apart in the
    // output.
    const char* which = table == &nt ? "NT" : "9x";
    for (const auto& c : cases) {
      // Without this reset, ERROR_CALL_NOT_IMPLEMENTED left by the previous row would let an
      // operation pass that sets no error at all.
      SetLastError(ERROR_SUCCESS);
      // EXPECT rather than ASSERT keeps the loop going, so one failing row does not hide the rest.
      EXPECT_TRUE(c.failed(*table)) << which << " " << c.name;
      EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED) << which << " " << c.name;
    }
  }
}

// A table that records the RegDeleteKey calls that reach it.
class RecordingTable : public WinSystemApi {
 public:
  using WinSystemApi::WinSystemApi;
  // Records first, then passes the call on to the base class, so the key is really deleted and the
  // result is the true one.
  LONG RegDeleteKey(HKEY key, LPCWSTR subKey) const override {
    ++calls;
    lastKey = key;
    // The text is copied, so it can be compared after the call. subKey must not be null, because a
    // string cannot be assigned from a null pointer.
    lastSubKey = subKey;
    return WinSystemApi::RegDeleteKey(key, subKey);
  }
  // RegDeleteKey is const, so the fields it records into have to be mutable.
  mutable int calls = 0;
  mutable HKEY lastKey = nullptr;
  mutable std::u16string lastSubKey;
};

// GoogleTest builds a new fixture for each test, so place_ exists before the test body runs and is
// destroyed after it.
class Fallbacks : public ::testing::Test {
 protected:
  PlatformTest::TemporaryPlace place_;
};

TEST_F(Fallbacks, RegDeleteKeyExFallsBackToTheTablesRegDeleteKey) {
  HKEY key = nullptr;
  // ASSERT stops the test here: without the key, the deletions below would prove nothing.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Gone", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            static_cast<LONG>(ERROR_SUCCESS));
  // Only the key's existence matters, so the handle is closed before the deletion.
  RegCloseKey(key);
  const OptionalFunctions none;
  const RecordingTable table(none);
  // RegDeleteKey has no parameters for the access mask and the reserved 7, so the fallback drops
  // them and still succeeds.
  EXPECT_EQ(table.RegDeleteKeyEx(HKEY_CURRENT_USER, u"Software\\Gone", KEY_WOW64_64KEY, 7),
            static_cast<LONG>(ERROR_SUCCESS));
  // Exactly one call means the fallback goes through the virtual function of the same object,
  // where the override sees it.
  EXPECT_EQ(table.calls, 1);
  EXPECT_EQ(table.lastKey, HKEY_CURRENT_USER);
  EXPECT_EQ(table.lastSubKey, u"Software\\Gone");
  // Success alone could be a mere claim; failing to open the key shows that it is gone.
  EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Gone", 0, KEY_READ, &key),
            static_cast<LONG>(ERROR_SUCCESS));
  // The 9x table reaches its own converting form the same way.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Gone", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            static_cast<LONG>(ERROR_SUCCESS));
  RegCloseKey(key);
  const W9xSystemApi w9x(none);
  // The first call deletes the key. The second finds nothing, which confirms the first and shows
  // that the registry's error code comes back to the caller.
  EXPECT_EQ(w9x.RegDeleteKeyEx(HKEY_CURRENT_USER, u"Software\\Gone", 0, 0),
            static_cast<LONG>(ERROR_SUCCESS));
  EXPECT_EQ(w9x.RegDeleteKeyEx(HKEY_CURRENT_USER, u"Software\\Gone", 0, 0),
            static_cast<LONG>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Fallbacks, RedirectionAndNativeSystemInfoWithoutTheirFunctions) {
  const OptionalFunctions none;
  const WinSystemApi nt(none);
  const W9xSystemApi w9x(none);
  const SystemApi* tables[] = {&nt, &w9x};
  for (const SystemApi* table : tables) {
    // A recognizable start value shows that the failing call leaves the caller's variable as it
    // was; a null here could not be told from a cleared one.
    PVOID old = reinterpret_cast<PVOID>(0x1234);
    EXPECT_FALSE(table->Wow64DisableWow64FsRedirection(&old));
    EXPECT_EQ(old, reinterpret_cast<PVOID>(0x1234));
    EXPECT_FALSE(table->Wow64RevertWow64FsRedirection(old));
    // Both records start at zero, so a table that wrote nothing would differ from GetSystemInfo in
    // the page size.
    SYSTEM_INFO native{}, plain{};
    table->GetNativeSystemInfo(&native);
    GetSystemInfo(&plain);
    EXPECT_EQ(native.dwPageSize, plain.dwPageSize);
    EXPECT_EQ(native.dwNumberOfProcessors, plain.dwNumberOfProcessors);
    EXPECT_EQ(native.dwActiveProcessorMask, plain.dwActiveProcessorMask);
  }
}

// Where the platform has the functions, 87 to 90 call them with every
// argument.
struct Calls {
  // The log is static because the lambdas below must convert to plain function pointers, which is
  // possible only without captures. They could not reach a local vector.
  static inline std::vector<std::string> log;
};

TEST_F(Fallbacks, PresentFunctionsAreCalled) {
  OptionalFunctions present;
  present.RegDeleteKeyExW = [](HKEY, LPCWSTR subKey, REGSAM access, DWORD reserved) -> LONG {
    Calls::log.push_back("delete " + PlatformTest::Narrow(subKey) + " " + std::to_string(access) +
                         " " + std::to_string(reserved));
    // The 42 must come back unchanged from RegDeleteKeyEx below, success code or not.
    return 42;
  };
  present.Wow64DisableWow64FsRedirection = [](PVOID* old) -> BOOL {
    *old = reinterpret_cast<PVOID>(0x99);
    Calls::log.push_back("disable");
    return TRUE;
  };
  present.Wow64RevertWow64FsRedirection = [](PVOID old) -> BOOL {
    // The pointer is logged in decimal: the 0x99 stored by the disable lambda appears as 153.
    Calls::log.push_back("revert " + std::to_string(reinterpret_cast<uintptr_t>(old)));
    return TRUE;
  };
  present.GetNativeSystemInfo = [](LPSYSTEM_INFO info) {
    info->dwNumberOfProcessors = 77;
    Calls::log.push_back("native");
  };
  // The log outlives a test run, so entries from an earlier run in the same process would break
  // the comparison.
  Calls::log.clear();
  const W9xSystemApi table(present);
  EXPECT_EQ(table.RegDeleteKeyEx(HKEY_CURRENT_USER, u"A\\B", KEY_WOW64_32KEY, 0), 42);
  PVOID old = nullptr;
  EXPECT_TRUE(table.Wow64DisableWow64FsRedirection(&old));
  // Passing on the value from the disable call proves that it made the way out through the table
  // and back in again.
  EXPECT_TRUE(table.Wow64RevertWow64FsRedirection(old));
  SYSTEM_INFO info{};
  table.GetNativeSystemInfo(&info);
  EXPECT_EQ(info.dwNumberOfProcessors, 77u);
  // KEY_WOW64_32KEY is 0x200, hence 512. Comparing the whole vector also checks the order and that
  // nothing was called twice.
  const std::vector<std::string> expected = {"delete A\\B 512 0", "disable", "revert 153", "native"};
  EXPECT_EQ(Calls::log, expected);
}

}  // namespace
