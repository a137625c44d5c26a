/*
 * Exercises the file, folder, attribute, copy, move, search and console calls of this Win32 layer
 * on real files in a temporary folder. Plain C++ streams mostly set up the files and read them
 * back, so an error in the layer's own reading or writing can't cancel itself out. Most checks
 * pair a return value with GetLastError, which must be read before another Win32 call can change
 * it. Within a test the steps build on one another: later checks rely on files that earlier ones
 * made, replaced or left alone.
 */
#include "win32/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "win32/error.h"
#include "win32/find_file.h"
#include "win32/sync.h"
#include "win32/code_page.h"
#include "win32/test_folder.h"
#include "win32/test_text.h"

namespace {

using Win32Testing::Wide;


// GoogleTest constructs a new fixture object for each test, so the folder object is made anew
// every time and no test sees another's files.
class Files : public ::testing::Test {
 protected:
  // A test may take the folder's rights away; the folder goes after this.
  void TearDown() override {
    // The error_code overload is used so that a failed permission change can't throw out of
    // TearDown. It runs before the members are destroyed, while place_ still exists.
    std::error_code ignored;
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ignored);
  }
  // The name is only appended, so "f/inside" or "folder/.." work as well as a bare name.
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& data) {
    // The temporary stream is flushed and closed at the end of this statement, so the next Win32
    // call sees the full data. A failed open is silent: the parent folder has to exist already.
    std::ofstream(Path(name), std::ios::binary) << data;
  }
  std::string Read(const std::string& name) {
    std::ifstream in(Path(name), std::ios::binary);
    // A missing file also reads as an empty string, so comparing with "" does not prove that the
    // file exists.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Must stay declared before dir_, whose initialiser calls it; members are initialised in
  // declaration order.
  Win32Testing::TemporaryFolder place_{"kesthub-files"};
  const std::string dir_ = place_.Dir();
};

TEST_F(Files, CreateFileDispositionsAnswerAsTheSystemDoes) {
  Write("old", "data");
  struct Case {
    const char* name;
    std::string file;
    DWORD access;
    DWORD disposition;
    bool opens;
    DWORD lastError;
  };
  // The rows run in order in one folder. "old" has to survive the refused CREATE_NEW so that the
  // CREATE_ALWAYS row finds it and reports ERROR_ALREADY_EXISTS although it succeeds.
  const Case cases[] = {
      {"new file", "fresh", GENERIC_WRITE, CREATE_NEW, true, ERROR_SUCCESS},
      {"new over existing", "old", GENERIC_WRITE, CREATE_NEW, false, ERROR_FILE_EXISTS},
      {"always over existing", "old", GENERIC_WRITE, CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS},
      {"open-always new", "other", GENERIC_READ, OPEN_ALWAYS, true, ERROR_SUCCESS},
      {"open missing", "missing", GENERIC_READ, OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND},
      {"missing folder", "nope/file", GENERIC_READ, OPEN_EXISTING, false, ERROR_PATH_NOT_FOUND},
      {"truncate read-only", "old", GENERIC_READ, TRUNCATE_EXISTING, false,
       ERROR_INVALID_PARAMETER},
      {"bad disposition", "old", GENERIC_READ, 9, false, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    // A marker no row expects. It shows that a successful open sets the last error too, to
    // ERROR_SUCCESS for a newly made file, rather than leaving the old value.
    SetLastError(0xdead);
    const std::u16string name = Wide(Path(c.file));
    HANDLE file = CreateFileW(name.c_str(), c.access, 0, nullptr, c.disposition, 0, nullptr);
    EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.opens) << c.name;
    EXPECT_EQ(GetLastError(), c.lastError) << c.name;
    if (file != INVALID_HANDLE_VALUE) {
      // Closed only after the last error was compared, as closing is another call that could
      // change it.
      EXPECT_TRUE(CloseHandle(file)) << c.name;
    }
  }
  EXPECT_EQ(Read("old"), "");  // CREATE_ALWAYS truncated it
}

TEST_F(Files, WriteReadSizeAndClose) {
  const std::u16string name = Wide(Path("data.bin"));
  HANDLE file = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file, "hello", 5, &written, nullptr));
  EXPECT_EQ(written, 5u);
  // Starts nonzero so that the zero below proves the call wrote the high half.
  DWORD high = 7;
  EXPECT_EQ(GetFileSize(file, &high), 5u);
  EXPECT_EQ(high, 0u);
  // A file handle is no event.
  EXPECT_FALSE(SetEvent(file));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // A zero timeout only polls: the file handle has to count as signalled at once.
  EXPECT_EQ(WaitForSingleObject(file, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(CloseHandle(file));
  char buffer[8] = {};
  // The handle is closed by now and the count starts at 9, so the checks show that a failed read
  // also resets the count to zero.
  DWORD read = 9;
  EXPECT_FALSE(ReadFile(file, buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(read, 0u);

  // The file was made through the wide form and is reopened through the narrow one, so both must
  // turn the name into the same path.
  file = CreateFileA(Path("data.bin").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                     OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // Eight bytes are asked for and five exist: a short read is a success, and only the count tells
  // how much of the buffer is valid.
  ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(std::string(buffer, read), "hello");
  // At the end of the file the call still succeeds; callers have to stop on a zero count, not on
  // FALSE.
  ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(read, 0u);  // the end of the file
  // Only its address matters: a non-null overlapped argument is refused with
  // ERROR_INVALID_PARAMETER.
  int overlapped = 0;
  EXPECT_FALSE(ReadFile(file, buffer, sizeof buffer, &read, &overlapped));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(WriteFile(file, "x", 1, &written, nullptr));  // opened for reading
  EXPECT_TRUE(CloseHandle(file));
  // GENERIC_ALL has to include writing, and OPEN_EXISTING must neither truncate nor append: one
  // byte written at offset 0 turns "hello" into "Jello".
  file = CreateFileW(name.c_str(), GENERIC_ALL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(WriteFile(file, "J", 1, &written, nullptr));
  EXPECT_TRUE(CloseHandle(file));
  EXPECT_EQ(Read("data.bin"), "Jello");
}

TEST_F(Files, FolderOpensOnlyWithBackupSemantics) {
  const std::u16string name = Wide(dir_);
  EXPECT_EQ(CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The arguments equal those of the refused call except for the flag, so the flag alone makes the
  // difference.
  HANDLE folder = CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(folder, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(folder));
}

TEST_F(Files, AttributesMapFoldersPermissionsAndDotNames) {
  Write("plain", "x");
  Write(".hidden", "x");
  ASSERT_TRUE(CreateDirectoryA(Path("folder").c_str(), nullptr));
  struct Case {
    const char* name;
    std::string path;
    DWORD attributes;
  };
  // The whole mask is compared, so an extra bit fails a row. "folder/.." ends in a name that
  // starts with a dot, yet must not be reported as hidden.
  const Case cases[] = {
      {"plain file", Path("plain"), FILE_ATTRIBUTE_NORMAL},
      {"dot name", Path(".hidden"), FILE_ATTRIBUTE_HIDDEN},
      {"folder", Path("folder"), FILE_ATTRIBUTE_DIRECTORY},
      {"folder with slash", Path("folder/"), FILE_ATTRIBUTE_DIRECTORY},
      {"dot dot", Path("folder/.."), FILE_ATTRIBUTE_DIRECTORY},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetFileAttributesW(Wide(c.path).c_str()), c.attributes) << c.name;
  }
  const std::u16string plain = Wide(Path("plain"));
  // Hidden follows from the leading dot of the name, so setting it on "plain" succeeds but does
  // not show up afterwards; only read-only sticks.
  ASSERT_TRUE(SetFileAttributesW(plain.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(GetFileAttributesW(plain.c_str()), FILE_ATTRIBUTE_READONLY);
  struct stat info {};
  ASSERT_EQ(stat(Path("plain").c_str(), &info), 0);
  // Read-only is kept as file permissions: the write bits of owner, group and others must all be
  // gone.
  EXPECT_EQ(info.st_mode & 0222, 0u);
  ASSERT_TRUE(SetFileAttributesW(plain.c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetFileAttributesW(plain.c_str()), FILE_ATTRIBUTE_NORMAL);

  // The error depends on which part is missing: the last name gives ERROR_FILE_NOT_FOUND, a folder
  // on the way to it ERROR_PATH_NOT_FOUND.
  EXPECT_EQ(GetFileAttributesA(Path("missing").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesA(Path("missing/deeper").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(Files, FoldersAndDeletion) {
  const std::u16string folder = Wide(Path("f"));
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  EXPECT_FALSE(CreateDirectoryW(folder.c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(CreateDirectoryW(Wide(Path("x/y")).c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // With this file inside, the folder can't be removed; the final RemoveDirectoryW succeeds only
  // because the file is deleted first.
  Write("f/inside", "1");
  EXPECT_FALSE(RemoveDirectoryW(folder.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  // Each delete call refuses the other's kind, with its own code: a folder gives
  // ERROR_ACCESS_DENIED here, a file gives ERROR_DIRECTORY below.
  EXPECT_FALSE(DeleteFileW(folder.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(RemoveDirectoryW(Wide(Path("f/inside")).c_str()));
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
  EXPECT_TRUE(DeleteFileW(Wide(Path("f/inside")).c_str()));
  EXPECT_FALSE(DeleteFileW(Wide(Path("f/inside")).c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(RemoveDirectoryW(folder.c_str()));
  EXPECT_FALSE(DeleteFileW(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(Files, CopyKeepsTheSourceAndHonoursFailIfExists) {
  Write("a", "alpha");
  Write("b", "beta");
  const std::u16string a = Wide(Path("a")), b = Wide(Path("b")), c = Wide(Path("c"));
  EXPECT_FALSE(CopyFileW(a.c_str(), b.c_str(), TRUE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_EQ(Read("b"), "beta");
  EXPECT_TRUE(CopyFileW(a.c_str(), b.c_str(), FALSE));
  EXPECT_EQ(Read("b"), "alpha");
  // "c" does not exist yet, so the fail-if-exists argument has nothing to object to.
  EXPECT_TRUE(CopyFileW(a.c_str(), c.c_str(), TRUE));
  EXPECT_EQ(Read("c"), "alpha");
  // Onto itself (also through another name for it) would destroy the data.
  EXPECT_FALSE(CopyFileW(a.c_str(), a.c_str(), FALSE));
  // "/./a" is a different string for the same file, so comparing the two path texts would not be
  // enough to catch it.
  EXPECT_FALSE(CopyFileA(Path("a").c_str(), (dir_ + "/./a").c_str(), FALSE));
  EXPECT_EQ(Read("a"), "alpha");
  EXPECT_FALSE(CopyFileW(Wide(Path("missing")).c_str(), c.c_str(), FALSE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(CopyFileW(Wide(dir_).c_str(), Wide(Path("d")).c_str(), FALSE));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(Files, MoveAndMoveEx) {
  Write("a", "alpha");
  Write("b", "beta");
  const std::u16string a = Wide(Path("a")), b = Wide(Path("b")), c = Wide(Path("c"));
  // Without the replace flag an existing target stops the move, and both files must remain for the
  // next step.
  EXPECT_FALSE(MoveFileW(a.c_str(), b.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(Read("b"), "alpha");
  EXPECT_EQ(GetFileAttributesW(a.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(MoveFileW(b.c_str(), c.c_str()));
  EXPECT_EQ(Read("c"), "alpha");
  // The refused calls from here on must leave "c" in place, since the later ones use it as their
  // source.
  EXPECT_FALSE(MoveFileExW(c.c_str(), a.c_str(), MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_FALSE(MoveFileExW(c.c_str(), nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(CreateDirectoryA(Path("dir").c_str(), nullptr));
  // The replace flag covers files only; an existing folder is not replaced by a file.
  EXPECT_FALSE(MoveFileExW(c.c_str(), Wide(Path("dir")).c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(MoveFileA(Path("dir").c_str(), Path("moved").c_str()));
  EXPECT_EQ(GetFileAttributesA(Path("moved").c_str()), FILE_ATTRIBUTE_DIRECTORY);
}

// Collects the names as a set because directory order is not fixed; a name returned twice would
// therefore go unnoticed. `error` is written only when the search can't start, and the call must
// come before anything else that could change the last error.
std::set<std::u16string> FindAllW(const std::u16string& pattern, DWORD* error = nullptr) {
  std::set<std::u16string> names;
  WIN32_FIND_DATAW data{};
  HANDLE search = FindFirstFileW(pattern.c_str(), &data);
  if (search == INVALID_HANDLE_VALUE) {
    if (error != nullptr) *error = GetLastError();
    return names;
  }
  // The first call has already filled `data`, so its name is stored before asking for another.
  do {
    names.insert(data.cFileName);
  } while (FindNextFileW(search, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindClose(search));
  return names;
}

TEST_F(Files, FindMatchesWildCards) {
  Write("a.txt", "1");
  Write("bb.txt", "22");
  Write("c.dat", "333");
  ASSERT_TRUE(CreateDirectoryA(Path("sub").c_str(), nullptr));
  struct Case {
    const char* name;
    std::string pattern;
    std::set<std::u16string> expected;
  };
  // "?" takes exactly one character, so "?.txt" leaves out "bb.txt". "*.*" also returns "sub",
  // which has no dot.
  const Case cases[] = {
      {"star extension", "*.txt", {u"a.txt", u"bb.txt"}},
      {"question mark", "?.txt", {u"a.txt"}},
      {"star dot star", "*.*", {u".", u"..", u"a.txt", u"bb.txt", u"c.dat", u"sub"}},
      {"exact name", "c.dat", {u"c.dat"}},
      {"star inside", "b*t", {u"bb.txt"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindAllW(Wide(Path(c.pattern))), c.expected) << c.name;
  }
  DWORD error = 0;
  EXPECT_TRUE(FindAllW(Wide(Path("*.none")), &error).empty());
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(FindAllW(Wide(Path("missing/*")), &error).empty());
  EXPECT_EQ(error, ERROR_PATH_NOT_FOUND);
}

TEST_F(Files, FindFillsTheDataOfBothForms) {
  Write("c.dat", "333");
  ASSERT_TRUE(CreateDirectoryA(Path("sub").c_str(), nullptr));
  Write("\xC3\xA9t\xC3\xA9.txt", "");  // "été.txt"
  WIN32_FIND_DATAW wide{};
  HANDLE search = FindFirstFileW(Wide(Path("c.dat")).c_str(), &wide);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  EXPECT_EQ(wide.nFileSizeLow, 3u);
  EXPECT_EQ(wide.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(wide.cAlternateFileName[0], 0);
  // A 1601-based time of this century.
  const uint64_t written =
      (static_cast<uint64_t>(wide.ftLastWriteTime.dwHighDateTime) << 32) | wide.ftLastWriteTime.dwLowDateTime;
  // Equals 116444736000000000, the start of 1970 in these units, plus 946684800 seconds times
  // 10000000. A value counted from 1970 by mistake would fall far below it.
  EXPECT_GT(written, 125911584000000000ull);  // 2000-01-01
  EXPECT_TRUE(FindClose(search));
  // The handle value is stale after the first close and has to be rejected, not closed twice.
  EXPECT_FALSE(FindClose(search));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  WIN32_FIND_DATAA narrow{};
  // Only "sub" starts with "s", so the first call uses up the sole match and the next must report
  // the end.
  search = FindFirstFileA(Path("s*").c_str(), &narrow);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  EXPECT_STREQ(narrow.cFileName, "sub");
  EXPECT_EQ(narrow.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_FALSE(FindNextFileA(search, &narrow));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindClose(search));

  EXPECT_EQ(FindAllW(Wide(Path("*.txt"))), std::set<std::u16string>{u"\u00e9t\u00e9.txt"});
  EXPECT_EQ(FindFirstFileW(nullptr, &wide), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(Files, WriteConsoleWritesUtf8ToAFileHandle) {
  HANDLE file = CreateFileA(Path("console").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0,
                            nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // Five UTF-16 units but six bytes in UTF-8, as the accented letter takes two. The count reported
  // below is in the caller's units, not in bytes.
  const std::u16string text = u"caf\u00e9\n";
  DWORD written = 0;
  ASSERT_TRUE(WriteConsoleW(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
  EXPECT_EQ(written, text.size());
  ASSERT_TRUE(WriteConsoleA(file, "ok", 2, &written, nullptr));
  EXPECT_EQ(written, 2u);
  EXPECT_TRUE(CloseHandle(file));
  EXPECT_EQ(Read("console"), "caf\xC3\xA9\nok");
  EXPECT_FALSE(WriteConsoleW(nullptr, text.data(), 1, &written, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_NE(GetStdHandle(STD_ERROR_HANDLE), INVALID_HANDLE_VALUE);
  // Asking twice must give the same handle, so callers may compare it or fetch it again.
  EXPECT_EQ(GetStdHandle(STD_ERROR_HANDLE), GetStdHandle(STD_ERROR_HANDLE));
  EXPECT_EQ(GetStdHandle(7), INVALID_HANDLE_VALUE);
}

}  // namespace
