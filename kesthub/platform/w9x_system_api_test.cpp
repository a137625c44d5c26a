/*
 * Compares the 9x table with two yardsticks: the NT table making the same calls, and the win32
 * layer called directly. The fixture gives each case a temporary place and puts the current folder
 * back afterwards; the registry fixture adds an open key and a reader that goes round the table
 * under test. The broadest case writes one long scenario down as text lines, once per table, and
 * compares the lists; the others go into names beyond ASCII, size rules, null text and handles.
 * Current folder, environment, registry and last error outlive a single call, so the scenario must
 * undo its changes before its second run, and an error must be read before the next call.
 */
#include "platform/w9x_system_api.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform_test_support.h"
#include "win32/error.h"
#include "win32/file.h"
#include "win32/local_memory.h"
#include "win32/path.h"
#include "win32/sync.h"

namespace {

using PlatformTest::Narrow;
using PlatformTest::Wide;
using Processor::SystemApi;
using Processor::W9xSystemApi;
using Processor::WinSystemApi;

// Two lower-case digits for each byte, so NULs and non-text bytes stay visible in a failure
// message; the scratch array needs room for two digits and the NUL. A size of 0 gives an empty
// string without touching the data, which the scenario uses after a failed read.
std::string Hex(const void* data, size_t size) {
  std::string out;
  char byte[4];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", static_cast<const unsigned char*>(data)[i]);
    out += byte;
  }
  return out;
}

// Keeps the folder the process started in, because several cases change the current folder to one
// inside the temporary place. place_ is destroyed only after TearDown has run, so by then the
// process has already left it.
class W9xTable : public ::testing::Test {
 protected:
  void SetUp() override {
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    previous_ = here;
  }
  // The current folder belongs to the whole process: without the way back, the next test would
  // start in a folder of this one, possibly one already removed.
  void TearDown() override { ASSERT_EQ(chdir(previous_.c_str()), 0); }

  // One scenario through a table, written down step by step: what each call
  // answered, the last error where it failed, and what it wrote. ASCII names
  // only, so that both tables must write the same lines.
  std::vector<std::string> Transcript(const SystemApi& api) {
    std::vector<std::string> lines;
    // A result of 0 counts as failure and adds the last error, so the call must be the last thing
    // done before note. Registry functions answer 0 for success; they are passed as a comparison
    // with ERROR_SUCCESS or have their code written into the line directly.
    const auto note = [&](const std::string& step, long long result) {
      lines.push_back(step + " = " + std::to_string(result) +
                      (result == 0 ? " error " + std::to_string(GetLastError()) : ""));
    };
    // Both runs use this same folder, so it must be gone at the end of the first; otherwise
    // CreateDirectory and the CREATE_NEW below would answer differently in the second.
    const std::u16string work = Wide(place_.Dir() + "/work");
    note("CreateDirectory", api.CreateDirectory(work.c_str(), nullptr));
    const std::u16string a = work + u"/a.txt", b = work + u"/b.txt", c = work + u"/c.txt";
    HANDLE file = api.CreateFile(a.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    note("CreateFile", file != INVALID_HANDLE_VALUE);
    // Handles carry no text, so writing and closing go straight to the win32 layer. The five bytes
    // are the size that the search lines below show.
    WriteFile(file, "12345", 5, nullptr, nullptr);
    CloseHandle(file);
    // With failIfExists set, the first copy creates b.txt and the second must fail on it, which
    // brings the last error into the comparison.
    note("CopyFile", api.CopyFile(a.c_str(), b.c_str(), TRUE));
    note("CopyFile again", api.CopyFile(a.c_str(), b.c_str(), TRUE));
    note("MoveFile", api.MoveFile(b.c_str(), c.c_str()));
    note("GetFileAttributes", api.GetFileAttributes(c.c_str()));
    note("SetFileAttributes", api.SetFileAttributes(c.c_str(), FILE_ATTRIBUTE_READONLY));
    note("GetFileAttributes readonly", api.GetFileAttributes(c.c_str()));
    WIN32_FIND_DATAW data{};
    HANDLE search = api.FindFirstFile((work + u"/*.txt").c_str(), &data);
    std::vector<std::string> found;
    if (search != INVALID_HANDLE_VALUE) {
      do {
        // Name, size and attributes are taken before FindNextFile overwrites the same structure.
        found.push_back(Narrow(data.cFileName) + " " + std::to_string(data.nFileSizeLow) + " " +
                        std::to_string(data.dwFileAttributes));
      } while (api.FindNextFile(search, &data));
      // The last error is examined before FindClose, which could change it; it tells a search that
      // ran out from one that broke off.
      note("FindNextFile end", GetLastError() == ERROR_NO_MORE_FILES);
      FindClose(search);
    }
    // A folder is listed in no promised order, so the lines are sorted to keep the two transcripts
    // comparable.
    std::sort(found.begin(), found.end());
    for (const auto& f : found) lines.push_back("found " + f);

    WCHAR buffer[1024];
    LPWSTR part = nullptr;
    // The part pointer has to lead into the caller's buffer, not into a converted copy, and it is
    // read before the next call reuses the buffer. The x/.. in the input makes the answer differ
    // from the text passed in.
    DWORD n = api.GetFullPathName((work + u"/x/../a.txt").c_str(), 1024, buffer, &part);
    lines.push_back("GetFullPathName " + Narrow(std::u16string(buffer, n)) + " part " +
                    (part != nullptr ? Narrow(part) : "none"));
    note("GetFullPathName small", api.GetFullPathName(a.c_str(), 4, buffer, nullptr));
    n = api.GetShortPathName(a.c_str(), buffer, 1024);
    lines.push_back("GetShortPathName " + Narrow(std::u16string(buffer, n)));
    note("GetShortPathName missing", api.GetShortPathName((work + u"/none").c_str(), buffer, 1024));
    // From here until the end of the scenario the process stands in the work folder, which is
    // removed further down; that is why the caller changes back before the second run.
    note("SetCurrentDirectory", api.SetCurrentDirectory(work.c_str()));
    n = api.GetCurrentDirectory(1024, buffer);
    lines.push_back("GetCurrentDirectory " + Narrow(std::u16string(buffer, n)));
    note("GetCurrentDirectory small", api.GetCurrentDirectory(3, buffer));
    n = api.GetTempPath(1024, buffer);
    lines.push_back("GetTempPath " + Narrow(std::u16string(buffer, n)));
    n = api.GetSystemDirectory(buffer, 1024);
    lines.push_back("GetSystemDirectory " + Narrow(std::u16string(buffer, n)));
    note("GetWindowsDirectory small", api.GetWindowsDirectory(buffer, 2));
    n = api.GetLogicalDriveStrings(1024, buffer);
    // The list has a NUL after each root and one more at the end, so reading it as a plain string
    // would stop at the first root. The count leaves out the last NUL; n + 1 characters of 2 bytes
    // each bring it in.
    lines.push_back("GetLogicalDriveStrings " + Hex(buffer, (n + 1) * 2));
    note("GetLogicalDriveStrings small", api.GetLogicalDriveStrings(1, buffer));
    note("GetDriveType", api.GetDriveType(work.c_str()));
    // A unique number other than 0 fixes the name and creates no file. Both runs therefore get the
    // same line, and nothing extra is left to keep the folder from being removed.
    note("GetTempFileName", api.GetTempFileName(work.c_str(), u"kh", 0x1F, buffer));
    lines.push_back("temp name " + Narrow(buffer));
    // The read-only attribute set earlier would make DeleteFile fail, so it is taken off first.
    note("SetFileAttributes back", api.SetFileAttributes(c.c_str(), FILE_ATTRIBUTE_NORMAL));
    note("DeleteFile", api.DeleteFile(c.c_str()));
    note("DeleteFile missing", api.DeleteFile(c.c_str()));
    // a.txt is still in the folder at this point, so this removal has to fail; the one after a.txt
    // is deleted has to succeed.
    note("RemoveDirectory full", api.RemoveDirectory(work.c_str()));
    api.DeleteFile(a.c_str());
    note("RemoveDirectory", api.RemoveDirectory(work.c_str()));

    note("SetEnvironmentVariable", api.SetEnvironmentVariable(u"KESTHUB_T", u"value"));
    n = api.GetEnvironmentVariable(u"KESTHUB_T", buffer, 1024);
    lines.push_back("GetEnvironmentVariable " + Narrow(std::u16string(buffer, n)));
    note("GetEnvironmentVariable small", api.GetEnvironmentVariable(u"KESTHUB_T", buffer, 2));
    n = api.ExpandEnvironmentStrings(u"[%KESTHUB_T%|%NOT_SET_HERE%]", buffer, 1024);
    // The count includes the NUL, and a variable that is not set stays as written:
    // [value|%NOT_SET_HERE%] is 22 characters, so 23 is answered.
    lines.push_back("ExpandEnvironmentStrings " + std::to_string(n) + " " + Narrow(buffer));
    note("ExpandEnvironmentStrings small",
         api.ExpandEnvironmentStrings(u"[%KESTHUB_T%]", buffer, 2));
    // A null value removes the variable. Were it turned into empty text on the way, the caller's
    // request to delete would be lost; the read that follows checks that the variable is gone.
    note("SetEnvironmentVariable remove", api.SetEnvironmentVariable(u"KESTHUB_T", nullptr));
    note("GetEnvironmentVariable gone", api.GetEnvironmentVariable(u"KESTHUB_T", buffer, 1024));

    n = api.GetModuleFileName(nullptr, buffer, 1024);
    lines.push_back("GetModuleFileName " + Narrow(std::u16string(buffer, n)));
    n = api.GetModuleFileName(nullptr, buffer, 4);
    // A path cut to 4 characters still gives a count other than 0, so note would leave the error
    // out; it is added by hand.
    lines.push_back("GetModuleFileName small " + std::to_string(n) + " " + Narrow(buffer) + " " +
                    std::to_string(GetLastError()));
    DWORD size = 1024;
    note("GetUserName", api.GetUserName(buffer, &size));
    lines.push_back("user " + Narrow(buffer) + " " + std::to_string(size));
    // The size goes in as the room and comes out as a count, so it is set afresh before each call.
    // Left at what the previous call stored, it would test a different buffer size.
    size = 1;
    note("GetUserName small", api.GetUserName(buffer, &size));
    lines.push_back("user size " + std::to_string(size));
    size = 1024;
    note("GetComputerName", api.GetComputerName(buffer, &size));
    lines.push_back("computer size " + std::to_string(size));
    note("SetComputerName", api.SetComputerName(u"x"));
    n = api.FormatMessage(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_FILE_NOT_FOUND, 0, buffer,
                          1024, nullptr);
    lines.push_back("FormatMessage " + std::to_string(n) + " " + Narrow(buffer));
    note("FormatMessage unknown",
         api.FormatMessage(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x7777, 0, buffer, 1024, nullptr));

    // The registry.
    HKEY key = nullptr;
    // Must be the same in both runs, which holds only because the scenario deletes the key at its
    // end; a key left behind would be reported as opened instead of created.
    DWORD disposition = 0;
    note("RegCreateKeyEx", api.RegCreateKeyEx(HKEY_CURRENT_USER, u"Software\\Kesthub\\Table", 0,
                                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                              &disposition) == ERROR_SUCCESS);
    lines.push_back("disposition " + std::to_string(disposition));
    const char16_t text[] = u"text";
    // Six characters, 12 bytes: a, NUL, b, c, NUL and the literal's own NUL, which closes the
    // list. sizeof gives bytes, the unit the registry functions count in.
    const char16_t multi[] = u"a\0bc\0";
    const BYTE binary[] = {0x00, 0xFF, 0x10};
    // Four different bytes, so a changed order or a lost byte shows in the hex line.
    const DWORD number = 0x01020304;
    note("RegSetValueEx sz", api.RegSetValueEx(key, u"Sz", 0, REG_SZ,
                                               reinterpret_cast<const BYTE*>(text), sizeof text) ==
                                 ERROR_SUCCESS);
    note("RegSetValueEx multi", api.RegSetValueEx(key, u"Multi", 0, REG_MULTI_SZ,
                                                  reinterpret_cast<const BYTE*>(multi),
                                                  sizeof multi) == ERROR_SUCCESS);
    note("RegSetValueEx binary",
         api.RegSetValueEx(key, u"Bin", 0, REG_BINARY, binary, 3) == ERROR_SUCCESS);
    note("RegSetValueEx dword", api.RegSetValueEx(key, u"Num", 0, REG_DWORD,
                                                  reinterpret_cast<const BYTE*>(&number),
                                                  4) == ERROR_SUCCESS);
    for (const char16_t* name : {u"Sz", u"Multi", u"Bin", u"Num", u"None"}) {
      // A preset string type makes the 9x table halve the size it passes on. The values that are
      // not strings are asked for in the same way, so their reported sizes must come through
      // without doubling.
      DWORD type = REG_SZ;
      DWORD dataSize = 0;
      LONG rc = api.RegQueryValueEx(key, name, nullptr, &type, nullptr, &dataSize);
      lines.push_back("size of " + Narrow(name) + " " + std::to_string(rc) + " " +
                      std::to_string(type) + " " + std::to_string(dataSize));
      BYTE out[64] = {};
      DWORD outSize = sizeof out;
      // REG_NONE is no string type, so here the size is handed on without halving.
      DWORD outType = REG_NONE;
      rc = api.RegQueryValueEx(key, name, nullptr, &outType, out, &outSize);
      lines.push_back("data of " + Narrow(name) + " " + std::to_string(rc) + " " +
                      Hex(out, rc == ERROR_SUCCESS ? outSize : 0));
      if (rc == ERROR_SUCCESS && outSize > 1) {
        // One byte short of the stored data. For the text value that is 9: plenty for the 5 ANSI
        // bytes, too few for the 10 of UTF-16. The lines agree only if the converted size, too, is
        // held against the caller's room.
        DWORD tooSmall = outSize - 1;
        outType = REG_NONE;
        rc = api.RegQueryValueEx(key, name, nullptr, &outType, out, &tooSmall);
        lines.push_back("small " + std::to_string(rc) + " " + std::to_string(tooSmall));
      }
    }
    HKEY child = nullptr;
    // Two sub-keys whose names differ in the case of the first letter, so the enumeration lines
    // also compare the order in which the tables give them.
    api.RegCreateKeyEx(key, u"Child B", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr);
    RegCloseKey(child);
    api.RegCreateKeyEx(key, u"child a", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr);
    RegCloseKey(child);
    for (DWORD i = 0;; ++i) {
      WCHAR name[64];
      // Replaced by the length of the name found, so it is set to the full room again on each
      // pass.
      DWORD length = 64;
      FILETIME written{};
      const LONG rc = api.RegEnumKeyEx(key, i, name, &length, nullptr, nullptr, nullptr, &written);
      // The code that ends the loop is written down before the break, so the tables must agree on
      // how the enumeration ends as well as on the names.
      lines.push_back("key " + std::to_string(i) + " " + std::to_string(rc) +
                      (rc == ERROR_SUCCESS ? " " + Narrow(name) + " " + std::to_string(length) : ""));
      if (rc != ERROR_SUCCESS) break;
    }
    // Either child name needs 8 characters with its NUL; 3 cannot hold it.
    WCHAR shortName[3];
    DWORD shortLength = 3;
    lines.push_back("key name small " + std::to_string(api.RegEnumKeyEx(
                                            key, 0, shortName, &shortLength, nullptr, nullptr,
                                            nullptr, nullptr)));
    for (DWORD i = 0;; ++i) {
      WCHAR name[64];
      DWORD length = 64, type = 0, dataSize = 0;
      const LONG rc = api.RegEnumValue(key, i, name, &length, nullptr, &type, nullptr, &dataSize);
      lines.push_back("value " + std::to_string(i) + " " + std::to_string(rc) +
                      (rc == ERROR_SUCCESS ? " " + Narrow(name) + " " + std::to_string(length) +
                                                 " " + std::to_string(type) + " " +
                                                 std::to_string(dataSize)
                                           : ""));
      if (rc != ERROR_SUCCESS) break;
    }
    note("RegDeleteValue", api.RegDeleteValue(key, u"Bin") == ERROR_SUCCESS);
    lines.push_back("RegDeleteValue again " + std::to_string(api.RegDeleteValue(key, u"Bin")));
    // The two children still exist, and a key with sub-keys cannot be deleted. Once they are gone,
    // the last call of the scenario deletes it.
    lines.push_back("RegDeleteKey busy " +
                    std::to_string(api.RegDeleteKey(HKEY_CURRENT_USER, u"Software\\Kesthub\\Table")));
    lines.push_back("RegDeleteKey child " + std::to_string(api.RegDeleteKey(key, u"Child B")));
    // W9xSystemApi does not override RegDeleteKeyEx, so both runs use the inherited form here.
    lines.push_back("RegDeleteKeyEx child " + std::to_string(api.RegDeleteKeyEx(key, u"child a", 0, 0)));
    RegCloseKey(key);
    HKEY opened = nullptr;
    // The path is spelled in other letter cases than at creation, to check that both tables find
    // the key all the same.
    lines.push_back("RegOpenKeyEx " + std::to_string(api.RegOpenKeyEx(
                                          HKEY_CURRENT_USER, u"software\\KESTHUB\\table", 0,
                                          KEY_READ, &opened)));
    RegCloseKey(opened);
    lines.push_back("RegDeleteKey " +
                    std::to_string(api.RegDeleteKey(HKEY_CURRENT_USER, u"Software\\Kesthub\\Table")));
    return lines;
  }

  PlatformTest::TemporaryPlace place_;
  std::string previous_;
};

TEST_F(W9xTable, GivesTheResultsOfTheNtTableForAsciiNames) {
  const WinSystemApi nt;
  const W9xSystemApi w9x;
  const std::vector<std::string> expected = Transcript(nt);
  // The first scenario ended inside a folder it had removed; the second must start from one that
  // exists.
  ASSERT_EQ(chdir(previous_.c_str()), 0);
  const std::vector<std::string> converted = Transcript(w9x);
  // Lists of different length stop the test here, since the loop below indexes both by the length
  // of one.
  ASSERT_EQ(converted.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(converted[i], expected[i]) << "step " << i;
}

TEST_F(W9xTable, MoveFileExMovesOrFailsHonestly) {
  struct Case {
    const char* name;
    bool sourceExists;
    bool targetExists;
    DWORD flags;
    bool moved;
    DWORD error;
  };
  const Case cases[] = {
      {"plain move", true, false, 0, true, 0},
      {"replacing an existing target", true, true, MOVEFILE_REPLACE_EXISTING, true, 0},
      {"an existing target without leave to replace", true, true, 0, false,
       ERROR_ALREADY_EXISTS},
      {"a missing source", false, false, 0, false, ERROR_FILE_NOT_FOUND},
  };
  const W9xSystemApi w9x;
  const std::string from = place_.Dir() + "/from";
  const std::string to = place_.Dir() + "/to";
  for (const Case& c : cases) {
    // Each row starts with neither file present, whatever the row before left behind.
    std::filesystem::remove(from);
    std::filesystem::remove(to);
    if (c.sourceExists) std::ofstream(from) << "new";
    if (c.targetExists) std::ofstream(to) << "old";
    // Clears the error of earlier calls, so that an old code cannot pass for this row's.
    SetLastError(0);
    EXPECT_EQ(w9x.MoveFileEx(Wide(from).c_str(), Wide(to).c_str(), c.flags) != FALSE, c.moved)
        << c.name;
    if (!c.moved) {
      EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
    // The two files hold different words, so the text found at the target tells which file is
    // there. A missing target leaves the string empty, which is what the row without files
    // expects.
    std::ifstream in(to);
    std::string text;
    in >> text;
    EXPECT_EQ(text, c.moved ? "new" : (c.targetExists ? "old" : "")) << c.name;
    EXPECT_EQ(std::filesystem::exists(from), c.sourceExists && !c.moved) << c.name;
  }
}

TEST_F(W9xTable, NullTextStaysNull) {
  const W9xSystemApi w9x;
  // An empty name would be a missing path; null is a bad parameter.
  EXPECT_EQ(w9x.CreateFile(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(w9x.CreateFile(u"", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // A null sub-key names the key itself.
  HKEY key = nullptr;
  EXPECT_EQ(w9x.RegOpenKeyEx(HKEY_CURRENT_USER, nullptr, 0, KEY_READ, &key),
            static_cast<LONG>(ERROR_SUCCESS));
  RegCloseKey(key);
}

TEST_F(W9xTable, CurrentDirectoryReadsOneMaxPathBuffer) {
  // Each round adds 41 characters, a slash and a 40-character name, until the path is longer than
  // MAX_PATH (260). From a start of 30 that takes six rounds and gives 276. Many short names are
  // used because a single folder name has a limit of its own.
  std::string deep = place_.Dir();
  while (deep.size() <= MAX_PATH) deep += "/" + std::string(40, 'd');
  std::filesystem::create_directories(deep);
  ASSERT_EQ(chdir(deep.c_str()), 0);
  const WinSystemApi nt;
  const W9xSystemApi w9x;
  std::vector<WCHAR> buffer(1024);
  EXPECT_EQ(nt.GetCurrentDirectory(1024, buffer.data()), deep.size());
  SetLastError(0);
  EXPECT_EQ(w9x.GetCurrentDirectory(1024, buffer.data()), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
  // A short folder with a caller count below 260 is still served, and a
  // count too small gets the size needed and nothing written.
  ASSERT_EQ(chdir(place_.Dir().c_str()), 0);
  // Room for the path and its NUL, filled with a mark that shows any write. With a path of 20
  // characters the buffer has 21: a count of 20 is one short and answers 21, a count of 21
  // succeeds and answers 20, the NUL not counted.
  std::vector<WCHAR> small(place_.Dir().size() + 1, u'#');
  EXPECT_EQ(w9x.GetCurrentDirectory(static_cast<DWORD>(small.size() - 1), small.data()),
            small.size());
  EXPECT_EQ(small[0], u'#');
  EXPECT_EQ(w9x.GetCurrentDirectory(static_cast<DWORD>(small.size()), small.data()),
            small.size() - 1);
  EXPECT_EQ(Narrow(small.data()), place_.Dir());
}

TEST_F(W9xTable, FormatMessageAllocatesThroughLocalAlloc) {
  const WinSystemApi nt;
  const W9xSystemApi w9x;
  WCHAR expected[256];
  const DWORD n = nt.FormatMessage(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0,
                                   expected, 256, nullptr);
  ASSERT_GT(n, 0u);
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is the address of this pointer, hence
  // the cast, and the size of 0 sets no minimum. The block then belongs to the caller, who frees
  // it with LocalFree.
  WCHAR* block = nullptr;
  EXPECT_EQ(w9x.FormatMessage(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                              nullptr, ERROR_ACCESS_DENIED, 0, reinterpret_cast<LPWSTR>(&block),
                              0, nullptr),
            n);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::u16string(block), std::u16string(expected));
  LocalFree(block);
  WCHAR small[4];
  EXPECT_EQ(w9x.FormatMessage(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, small,
                              4, nullptr),
            0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

// Opens its key with the wide function itself, so that a mistake in the 9x table cannot hide in
// the preparation. Tests write through one side and read through the other.
class W9xRegistry : public W9xTable {
 protected:
  void SetUp() override {
    W9xTable::SetUp();
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Kesthub", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key_, nullptr),
              static_cast<LONG>(ERROR_SUCCESS));
  }
  void TearDown() override {
    RegCloseKey(key_);
    W9xTable::TearDown();
  }
  // Reads what is really stored, past the 9x table. EXPECT is used since ASSERT can only stand in
  // a function returning void. The value must fit into the 256 bytes, because the vector is built
  // from the size answered.
  std::vector<BYTE> ReadWide(const char16_t* name, DWORD* type = nullptr) {
    BYTE data[256];
    DWORD size = sizeof data;
    DWORD stored = 0;
    EXPECT_EQ(RegQueryValueExW(key_, name, nullptr, &stored, data, &size),
              static_cast<LONG>(ERROR_SUCCESS));
    if (type != nullptr) *type = stored;
    return std::vector<BYTE>(data, data + size);
  }

  HKEY key_ = nullptr;
  const W9xSystemApi w9x_;
};

// Sizes have to follow the caller's characters, not the converted bytes. The text without a NUL
// must stay 6 bytes, with none added; é, € and NUL take 2 + 3 + 1 = 6 bytes in UTF-8 but must be
// stored as 3 characters.
TEST_F(W9xRegistry, StringDataIsStoredExactlyAsTheWideCallerWroteIt) {
  struct Case {
    const char* name;
    DWORD type;
    std::u16string text;  // the characters written, NULs included
  };
  const Case cases[] = {
      {"sz without NUL", REG_SZ, u"abc"},
      {"sz with NUL", REG_SZ, std::u16string(u"abc\0", 4)},
      {"sz beyond ASCII", REG_SZ, std::u16string(u"\u00e9\u20ac\0", 3)},
      {"expand sz", REG_EXPAND_SZ, std::u16string(u"%HOME%\\x\0", 9)},
      {"multi sz", REG_MULTI_SZ, std::u16string(u"one\0t\u00e9o\0\0", 9)},
  };
  for (const auto& c : cases) {
    const DWORD size = static_cast<DWORD>(c.text.size() * 2);
    ASSERT_EQ(w9x_.RegSetValueEx(key_, u"V", 0, c.type, reinterpret_cast<const BYTE*>(c.text.data()),
                                 size),
              static_cast<LONG>(ERROR_SUCCESS))
        << c.name;
    DWORD type = 0;
    const std::vector<BYTE> stored = ReadWide(u"V", &type);
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(Hex(stored.data(), stored.size()), Hex(c.text.data(), size)) << c.name;
    // And back through the 9x table.
    BYTE data[256];
    DWORD dataSize = sizeof data;
    // Halves the 256 bytes to 128 for the ANSI read, still ample for each row; afterwards it holds
    // the stored type, which is why it is set again in each round.
    DWORD preset = REG_SZ;
    ASSERT_EQ(w9x_.RegQueryValueEx(key_, u"V", nullptr, &preset, data, &dataSize),
              static_cast<LONG>(ERROR_SUCCESS))
        << c.name;
    EXPECT_EQ(preset, c.type) << c.name;
    EXPECT_EQ(Hex(data, dataSize), Hex(c.text.data(), size)) << c.name;
  }
}

TEST_F(W9xRegistry, OtherDataPassesUnchanged) {
  // The first four bytes would pass for the UTF-16 text "ab". Converting them by mistake would
  // shorten or change the data, and the odd length would not survive counting in characters.
  const BYTE binary[] = {0x61, 0x00, 0x62, 0x00, 0xFF};
  ASSERT_EQ(w9x_.RegSetValueEx(key_, u"B", 0, REG_BINARY, binary, sizeof binary),
            static_cast<LONG>(ERROR_SUCCESS));
  const std::vector<BYTE> stored = ReadWide(u"B");
  EXPECT_EQ(Hex(stored.data(), stored.size()), "61006200ff");
}

TEST_F(W9xRegistry, QuerySizesHalveAndDouble) {
  const char16_t text[] = u"abcd";  // 10 bytes with the NUL
  ASSERT_EQ(RegSetValueExW(key_, u"S", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text),
            static_cast<LONG>(ERROR_SUCCESS));
  DWORD type = REG_SZ;
  DWORD size = 0;
  ASSERT_EQ(w9x_.RegQueryValueEx(key_, u"S", nullptr, &type, nullptr, &size),
            static_cast<LONG>(ERROR_SUCCESS));
  EXPECT_EQ(size, 10u);  // 5 ANSI bytes, doubled
  BYTE data[16];
  // Halved, 9 becomes 4, one less than the 5 ANSI bytes stored; the size needed comes back
  // doubled, as 10. With 10 the half is 5 and the read succeeds.
  size = 9;
  type = REG_SZ;
  EXPECT_EQ(w9x_.RegQueryValueEx(key_, u"S", nullptr, &type, data, &size),
            static_cast<LONG>(ERROR_MORE_DATA));
  EXPECT_EQ(size, 10u);
  size = 10;
  type = REG_SZ;
  ASSERT_EQ(w9x_.RegQueryValueEx(key_, u"S", nullptr, &type, data, &size),
            static_cast<LONG>(ERROR_SUCCESS));
  EXPECT_EQ(Hex(data, size), Hex(text, sizeof text));
  // A caller that presets a string type reading binary data hands the ANSI
  // function half its room: four bytes do not come back in four.
  const DWORD number = 7;
  ASSERT_EQ(RegSetValueExW(key_, u"N", 0, REG_BINARY, reinterpret_cast<const BYTE*>(&number), 4),
            static_cast<LONG>(ERROR_SUCCESS));
  size = 4;
  type = REG_SZ;
  EXPECT_EQ(w9x_.RegQueryValueEx(key_, u"N", nullptr, &type, data, &size),
            static_cast<LONG>(ERROR_MORE_DATA));
  size = 4;
  // Without a string type preset, all four bytes of room reach the ANSI function and the same
  // value now fits.
  type = REG_BINARY;
  EXPECT_EQ(w9x_.RegQueryValueEx(key_, u"N", nullptr, &type, data, &size),
            static_cast<LONG>(ERROR_SUCCESS));
  EXPECT_EQ(Hex(data, size), "07000000");
}

// Both enumerations look at index 0, so the key must hold no other sub-key or value that would
// come first.
TEST_F(W9xRegistry, NamesBeyondAsciiEnumerateAsTheWideOnes) {
  HKEY child = nullptr;
  ASSERT_EQ(w9x_.RegCreateKeyEx(key_, u"cl\u00e9\u20ac", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                &child, nullptr),
            static_cast<LONG>(ERROR_SUCCESS));
  RegCloseKey(child);
  const DWORD one = 1;
  ASSERT_EQ(w9x_.RegSetValueEx(key_, u"\u00e9t\u00e9", 0, REG_DWORD,
                               reinterpret_cast<const BYTE*>(&one), 4),
            static_cast<LONG>(ERROR_SUCCESS));
  WCHAR name[8];
  DWORD length = 5;  // exactly the 4 characters and the NUL, fewer than the UTF-8 bytes
  ASSERT_EQ(w9x_.RegEnumKeyEx(key_, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
            static_cast<LONG>(ERROR_SUCCESS));
  EXPECT_EQ(std::u16string(name, length), u"cl\u00e9\u20ac");
  // Room for the 4 characters but not for the NUL, so the call has to fail although the name alone
  // would fit.
  length = 4;
  EXPECT_EQ(w9x_.RegEnumKeyEx(key_, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
            static_cast<LONG>(ERROR_MORE_DATA));
  length = 8;
  DWORD type = 0, size = 0;
  ASSERT_EQ(w9x_.RegEnumValue(key_, 0, name, &length, nullptr, &type, nullptr, &size),
            static_cast<LONG>(ERROR_SUCCESS));
  EXPECT_EQ(std::u16string(name, length), u"\u00e9t\u00e9");
  EXPECT_EQ(type, REG_DWORD);
  // Only string data has its size doubled; a number keeps its 4 bytes.
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(w9x_.RegDeleteKey(key_, u"cl\u00e9\u20ac"), static_cast<LONG>(ERROR_SUCCESS));
}

TEST_F(W9xTable, FilesAndEnvironmentBeyondAscii) {
  const WinSystemApi nt;
  const W9xSystemApi w9x;
  const std::u16string name = Wide(place_.Dir()) + u"/\u00e9t\u00e9 \u20ac";
  HANDLE file = w9x.CreateFile(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  // Zeroed so that a field neither call fills compares equal in the memcmp below. That comparison
  // stops before cFileName, since characters after a name's NUL need not match.
  WIN32_FIND_DATAW a{}, b{};
  HANDLE one = nt.FindFirstFile(name.c_str(), &a);
  HANDLE two = w9x.FindFirstFile(name.c_str(), &b);
  ASSERT_NE(one, INVALID_HANDLE_VALUE);
  ASSERT_NE(two, INVALID_HANDLE_VALUE);
  EXPECT_EQ(std::u16string(b.cFileName), std::u16string(a.cFileName));
  EXPECT_EQ(std::memcmp(&a, &b, offsetof(WIN32_FIND_DATAW, cFileName)), 0);
  FindClose(one);
  FindClose(two);
  ASSERT_TRUE(w9x.SetEnvironmentVariable(u"KESTHUB_T", u"\u00e9\u20ac"));
  WCHAR wide[16], converted[16];
  EXPECT_EQ(w9x.ExpandEnvironmentStrings(u"<%KESTHUB_T%>", converted, 16),
            nt.ExpandEnvironmentStrings(u"<%KESTHUB_T%>", wide, 16));
  EXPECT_EQ(std::u16string(converted), u"<\u00e9\u20ac>");
  // Counts are characters: é€ is 2 plus the NUL, so 3 suffice although its UTF-8 form takes 5
  // bytes. With room for only 2, the answer is the 3 needed.
  EXPECT_EQ(w9x.GetEnvironmentVariable(u"KESTHUB_T", converted, 3), 2u);
  EXPECT_EQ(std::u16string(converted), u"\u00e9\u20ac");
  EXPECT_EQ(w9x.GetEnvironmentVariable(u"KESTHUB_T", converted, 2), 3u);
  w9x.SetEnvironmentVariable(u"KESTHUB_T", nullptr);
}

TEST_F(W9xTable, ProcessesStartThroughTheAnsiForms) {
  const W9xSystemApi w9x;
  // Held in a string of its own because CreateProcess takes a writable command line; a literal
  // could not be passed.
  std::u16string command = u"sh -c \"exit 3\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  ASSERT_TRUE(w9x.CreateProcess(u"/bin/sh", command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                Wide(place_.Dir()).c_str(), &startup, &started));
  // The exit code is final only after the process has ended, so the wait comes first.
  EXPECT_EQ(WaitForSingleObject(started.hProcess, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(started.hProcess, &code));
  EXPECT_EQ(code, 3u);
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);

  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // Asks for the process handle, which must find its way from the converted structure back into
  // the caller's; the caller then closes it.
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpFile = u"/bin/sh";
  info.lpParameters = u"-c \"exit 5\"";
  ASSERT_TRUE(w9x.ShellExecuteEx(&info));
  ASSERT_NE(info.hProcess, nullptr);
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(code, 5u);
  CloseHandle(info.hProcess);
  // Cleared so that the last check shows the failed start stored no handle, instead of finding the
  // closed one from before.
  info.hProcess = nullptr;
  info.lpFile = u"/nonexistent/file.txt";
  EXPECT_FALSE(w9x.ShellExecuteEx(&info));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(info.hProcess, nullptr);
}

TEST_F(W9xTable, WriteConsoleCountsTheCallersCharacters) {
  const W9xSystemApi w9x;
  const std::string path = place_.Dir() + "/out";
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // Two characters that become four bytes, 3 for € and 1 for the digit, so a byte count answered
  // as characters would be noticed.
  const std::u16string text = u"\u20ac1";
  DWORD written = 0;
  ASSERT_TRUE(w9x.WriteConsole(file, text.data(), 2, &written, nullptr));
  EXPECT_EQ(written, 2u);
  // The file was opened without sharing, so it is closed before the stream reads it.
  CloseHandle(file);
  std::ifstream in(path, std::ios::binary);
  // The literal is in two pieces because a hex escape takes every hex digit that follows: joined,
  // the 1 would become part of \xAC.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "\xE2\x82\xAC" "1");
}

}  // namespace
