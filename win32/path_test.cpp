/*
 * Exercises the path calls against the real file system through a fixture that gives each test its
 * own temporary folder. The current folder and TMPDIR belong to the whole process, so the fixture
 * records them before a test changes them and puts them back afterwards. Most expected texts are
 * built from the temporary folder's path, and many checks probe the size rule by passing a buffer
 * that is too small.
 */
#include "win32/path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "win32/error.h"
#include "win32/file.h"
#include "win32/code_page.h"
#include "win32/test_folder.h"
#include "win32/test_text.h"

namespace {

using Win32Testing::Narrow;
using Win32Testing::Wide;

class Paths : public ::testing::Test {
 protected:
  void SetUp() override {
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    previous_ = here;
  }
  void TearDown() override {
    ASSERT_EQ(chdir(previous_.c_str()), 0);
    if (!saved_) return;
    if (hadTmpdir_) {
      setenv("TMPDIR", tmpdir_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  void SetTmpdir(const std::string& value) {
    // Only the first call saves the old value. A test may call this twice, and a second save would
    // record the test's own folder as the value to restore.
    if (!saved_) {
      const char* old = getenv("TMPDIR");
      hadTmpdir_ = old != nullptr;
      if (hadTmpdir_) tmpdir_ = old;
      saved_ = true;
    }
    setenv("TMPDIR", value.c_str(), 1);
  }

  // Must stay declared before dir_, whose initializer reads it. Members are destroyed after
  // TearDown, so the process has already left this folder by then.
  Win32Testing::TemporaryFolder place_{"kesthub-paths"};
  const std::string dir_ = place_.Dir();
  std::string previous_;
  std::string tmpdir_;
  bool hadTmpdir_ = false;
  bool saved_ = false;
};

TEST_F(Paths, CurrentDirectoryFollowsTheBufferRule) {
  ASSERT_TRUE(SetCurrentDirectoryW(Wide(dir_).c_str()));
  const DWORD needed = GetCurrentDirectoryW(0, nullptr);
  EXPECT_EQ(needed, dir_.size() + 1);
  std::u16string buffer(needed, u'x');
  // One unit short: the text would fit but its NUL would not, so the answer is still the needed
  // size.
  EXPECT_EQ(GetCurrentDirectoryW(needed - 1, buffer.data()), needed);
  EXPECT_EQ(buffer[0], u'x');  // nothing written
  EXPECT_EQ(GetCurrentDirectoryW(needed, buffer.data()), needed - 1);
  EXPECT_EQ(std::u16string(buffer.c_str()), Wide(dir_));
  char narrow[4096];
  EXPECT_EQ(GetCurrentDirectoryA(sizeof narrow, narrow), dir_.size());
  EXPECT_EQ(std::string(narrow), dir_);
  EXPECT_FALSE(SetCurrentDirectoryA((dir_ + "/missing").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Paths, FullPathNameIsLexical) {
  // Relative inputs are joined to the current folder, so it has to be dir_ for the expected texts
  // to match.
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  struct Case {
    const char* name;
    std::string input;
    std::string full;
    const char* filePart;  // null: none
  };
  const Case cases[] = {
      {"relative with dots", "a/./b/../c", dir_ + "/a/c", "c"},
      {"absolute with doubled slashes", "/x//y/", "/x/y/", nullptr},
      {"above the root", "/../..", "/", nullptr},
      {"plain name", "file.txt", dir_ + "/file.txt", "file.txt"},
  };
  for (const auto& c : cases) {
    WCHAR buffer[MAX_PATH * 4];
    // Starts as a non-null dummy, so a null afterwards proves the call stored it.
    LPWSTR part = reinterpret_cast<LPWSTR>(1);
    const DWORD n = GetFullPathNameW(Wide(c.input).c_str(), MAX_PATH * 4, buffer, &part);
    EXPECT_EQ(std::u16string(buffer, n), Wide(c.full)) << c.name;
    if (c.filePart == nullptr) {
      EXPECT_EQ(part, nullptr) << c.name;
    } else {
      ASSERT_NE(part, nullptr) << c.name;
      EXPECT_EQ(std::u16string(part), Wide(c.filePart)) << c.name;
    }
  }
  char small[4];
  // Seven characters and the NUL make 8, which does not fit in 4.
  EXPECT_EQ(GetFullPathNameA("/abcdef", sizeof small, small, nullptr), 8u);
  EXPECT_EQ(GetFullPathNameA("", 0, nullptr, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(Paths, ShortPathNameIsThePathOfAnExistingFile) {
  const std::u16string path = Wide(dir_);
  WCHAR buffer[MAX_PATH * 4];
  EXPECT_EQ(GetShortPathNameW(path.c_str(), buffer, MAX_PATH * 4), path.size());
  EXPECT_EQ(std::u16string(buffer), path);
  EXPECT_EQ(GetShortPathNameW(path.c_str(), buffer, 2), path.size() + 1);
  EXPECT_EQ(GetShortPathNameW(Wide(dir_ + "/none").c_str(), buffer, MAX_PATH), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Paths, TempPathAndTempFileNames) {
  SetTmpdir(dir_);
  char folder[MAX_PATH * 4];
  const DWORD n = GetTempPathA(sizeof folder, folder);
  EXPECT_EQ(std::string(folder, n), dir_ + "/");
  EXPECT_EQ(GetTempPathA(1, folder), n + 1);
  SetTmpdir("relative/is/ignored");
  EXPECT_EQ(std::string(folder, GetTempPathA(sizeof folder, folder)), "/tmp/");

  WCHAR name[MAX_PATH];
  const UINT first = GetTempFileNameW(Wide(dir_).c_str(), u"longprefix", 0, name);
  ASSERT_NE(first, 0u);
  const std::string made = Narrow(name);
  // rfind with position 0 matches only at the start, so this checks that "longprefix" was cut to
  // "lon".
  EXPECT_EQ(made.rfind(dir_ + "/lon", 0), 0u) << made;
  EXPECT_EQ(made.substr(made.size() - 4), ".TMP");
  EXPECT_EQ(GetFileAttributesA(made.c_str()), FILE_ATTRIBUTE_NORMAL);  // made, empty
  // The same three-character prefix as before, while the first file still exists, so a different
  // number has to be found.
  const UINT second = GetTempFileNameW(Wide(dir_).c_str(), u"lon", 0, name);
  EXPECT_NE(second, first);
  // A number given: the name only.
  EXPECT_EQ(GetTempFileNameW(Wide(dir_).c_str(), u"x", 0xABCu, name), 0xABCu);
  EXPECT_EQ(Narrow(name), dir_ + "/xABC.TMP");
  EXPECT_EQ(GetFileAttributesW(name), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetTempFileNameW(Wide(dir_ + "/none").c_str(), u"x", 0, name), 0u);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(Paths, DrivesAndSystemFolders) {
  WCHAR drives[8] = {u'x', u'x', u'x', u'x'};
  // Two units hold "/" and its NUL but not the NUL that ends the list, so 3 are needed.
  EXPECT_EQ(GetLogicalDriveStringsW(2, drives), 3u);
  EXPECT_EQ(drives[0], u'x');
  EXPECT_EQ(GetLogicalDriveStringsW(8, drives), 2u);
  // The explicit length keeps the embedded NULs in the comparison; without it the text would end
  // after "/".
  EXPECT_EQ(std::u16string(drives, 3), std::u16string(u"/\0\0", 3));
  // The kind of file system depends on the machine, so only the failure answer is ruled out.
  EXPECT_NE(GetDriveTypeW(u"/"), DRIVE_NO_ROOT_DIR);
  EXPECT_NE(GetDriveTypeA(nullptr), DRIVE_NO_ROOT_DIR);
  EXPECT_EQ(GetDriveTypeW(Wide(dir_ + "/none").c_str()), DRIVE_NO_ROOT_DIR);
  char folder[64];
  EXPECT_EQ(std::string(folder, GetSystemDirectoryA(folder, sizeof folder)), "/usr/lib");
  EXPECT_EQ(std::string(folder, GetWindowsDirectoryA(folder, sizeof folder)), "/usr");
  // "/usr/lib" is 8 characters, plus the NUL.
  EXPECT_EQ(GetSystemDirectoryW(nullptr, 0), 9u);
}

}  // namespace
