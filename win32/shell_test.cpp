#include "win32/shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "win32/error.h"
#include "win32/process.h"
#include "win32/sync.h"
#include "win32/code_page.h"
#include "win32/test_folder.h"
#include "win32/test_text.h"

namespace {

using Win32Testing::Wide;


// A folder with a stand-in "xdg-open" that writes its arguments, one a line,
// to $KESTHUB_SHELL_TEST_OUT; PATH points at the folder during a test.
class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = getenv("PATH");
    // Copied into a string at once, as the later setenv of PATH may invalidate the pointer; null
    // would not be a valid source for the string.
    path_ = path != nullptr ? path : "";
    out_ = dir_ + "/arguments";
    setenv("KESTHUB_SHELL_TEST_OUT", out_.c_str(), 1);
    MakeRecorder(dir_ + "/bin/xdg-open");
    MakeRecorder(dir_ + "/program");
    // Both files are created without execute permission, which makes them documents rather than
    // programs. Their names hold what a careless command line would break on: a space, quotes and
    // a leading dash.
    std::ofstream(dir_ + "/my \"doc\".txt") << "text";
    std::ofstream(dir_ + "/-dash.txt") << "text";
  }
  void TearDown() override {
    setenv("PATH", path_.c_str(), 1);
    unsetenv("KESTHUB_SHELL_TEST_OUT");
  }
  void MakeRecorder(const std::string& file) {
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    // The quoted "$@" keeps an argument with spaces on one line. The redirection truncates the
    // file, so a record holds the latest run only. The stream is a temporary, closed at the end of
    // this statement, since a file still open for writing cannot be executed.
    std::ofstream(file) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$KESTHUB_SHELL_TEST_OUT\"\n";
    ASSERT_EQ(chmod(file.c_str(), 0755), 0);
  }
  void UseOpener(bool present) {
    setenv("PATH", ((present ? dir_ + "/bin:" : dir_ + "/empty:") + "/usr/bin:/bin").c_str(), 1);
  }
  // Runs the request with a process handle, waits for it, and answers what
  // the program was given.
  std::string RunAndRecord(SHELLEXECUTEINFOW& info) {
    info.cbSize = sizeof info;
    // Added to the caller's flags; without it there would be no handle to wait on below.
    info.fMask |= SEE_MASK_NOCLOSEPROCESS;
    // The error becomes part of the compared text, so a failed start shows its number in the test
    // output, such as "failed 2" for a missing file.
    if (!ShellExecuteExW(&info)) return "failed " + std::to_string(GetLastError());
    EXPECT_GT(reinterpret_cast<INT_PTR>(info.hInstApp), 32);
    EXPECT_NE(info.hProcess, nullptr);
    // The record is complete only once the program has ended, so this wait must come before the
    // file is read. The limit of ten seconds keeps a hung child from blocking the run.
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 10000), WAIT_OBJECT_0);
    // Starts at a value other than the expected 0, so a call that stored nothing would be noticed.
    DWORD code = 99;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(CloseHandle(info.hProcess));
    std::ifstream in(out_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Must be declared before dir_, which is initialised from it. Its destructor removes the folder,
  // after TearDown has run.
  Win32Testing::TemporaryFolder place_{"kesthub-shell"};
  const std::string dir_ = place_.Dir();
  std::string path_, out_;
};

TEST_F(Shell, DocumentsGoToTheOpenerAsOneArgument) {
  UseOpener(true);
  struct Case {
    const char* name;
    const char16_t* verb;
    std::string file;
    std::string arguments;
  };
  // Each expected text has a single newline, at its end: a path split at its space would give two
  // lines.
  const Case cases[] = {
      {"quotes and spaces", u"open", dir_ + "/my \"doc\".txt", dir_ + "/my \"doc\".txt\n"},
      {"no verb", nullptr, dir_ + "/-dash.txt", dir_ + "/-dash.txt\n"},
      {"address", u"OPEN", "https://example.invalid/a?b=c d", "https://example.invalid/a?b=c d\n"},
  };
  for (const auto& c : cases) {
    SHELLEXECUTEINFOW info{};
    const std::u16string file = Wide(c.file);
    info.lpVerb = c.verb;
    info.lpFile = file.c_str();
    // Would show up as extra lines in the record if it were passed on.
    info.lpParameters = u"ignored for documents";
    EXPECT_EQ(RunAndRecord(info), c.arguments) << c.name;
  }
  // A relative name starting with '-' is not taken for an option.
  SHELLEXECUTEINFOW info{};
  info.lpFile = u"-dash.txt";
  info.lpDirectory = nullptr;
  // The name is relative, so the file is found only from inside the test folder.
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  EXPECT_EQ(RunAndRecord(info), "./-dash.txt\n");
  // Leaves the folder before the fixture deletes it, so the process does not keep a removed
  // current folder.
  ASSERT_EQ(chdir("/"), 0);
}

TEST_F(Shell, ProgramsGetTheirParametersByTheWindowsRules) {
  SHELLEXECUTEINFOW info{};
  const std::u16string program = Wide(dir_ + "/program");
  info.lpFile = program.c_str();
  // Without the C++ escapes this reads one "two three" fo\"ur. The plain quotes group two words
  // into one argument and vanish, while the backslash makes the last quote a literal character,
  // which gives three arguments.
  info.lpParameters = u"one \"two three\" fo\\\"ur";
  EXPECT_EQ(RunAndRecord(info), "one\ntwo three\nfo\"ur\n");
  // A bare name of a program in the current folder runs that one.
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  // A fresh zeroed structure, so no handle or answer of the first run can pass for one of this
  // run.
  SHELLEXECUTEINFOW bare{};
  bare.lpFile = u"program";
  bare.lpParameters = u"here";
  EXPECT_EQ(RunAndRecord(bare), "here\n");
  ASSERT_EQ(chdir("/"), 0);
  // The narrow form, waited for so that the program is done before the
  // folder goes.
  const std::string narrowProgram = dir_ + "/program";
  SHELLEXECUTEINFOA narrow{};
  narrow.cbSize = sizeof narrow;
  narrow.fMask = SEE_MASK_NOCLOSEPROCESS;
  narrow.lpFile = narrowProgram.c_str();
  narrow.lpParameters = "x";
  ASSERT_TRUE(ShellExecuteExA(&narrow));
  EXPECT_GT(reinterpret_cast<INT_PTR>(narrow.hInstApp), 32);
  EXPECT_EQ(WaitForSingleObject(narrow.hProcess, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(narrow.hProcess));
  std::ifstream in(out_);
  // The earlier record was "here", so this text also proves that the narrow call ran the program
  // anew.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "x\n");
}

TEST_F(Shell, FailuresAreClean) {
  struct Case {
    const char* name;
    bool opener;
    const char16_t* verb;
    std::string file;
    DWORD error;
    INT_PTR value;
  };
  // The document exists in the second and third rows, so only the absent opener or the verb can be
  // the cause there.
  const Case cases[] = {
      {"missing file", true, u"open", dir_ + "/none.txt", ERROR_FILE_NOT_FOUND, SE_ERR_FNF},
      {"no opener", false, u"open", dir_ + "/-dash.txt", ERROR_NO_ASSOCIATION, SE_ERR_NOASSOC},
      {"unknown verb", true, u"print", dir_ + "/-dash.txt", ERROR_NO_ASSOCIATION, SE_ERR_NOASSOC},
      {"unknown program name", true, nullptr, "kesthub-no-such-program", ERROR_FILE_NOT_FOUND,
       SE_ERR_FNF},
  };
  for (const auto& c : cases) {
    UseOpener(c.opener);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // Asks for a handle, so that the null hProcess checked below comes from the failure and not
    // from a missing flag.
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    const std::u16string file = Wide(c.file);
    info.lpVerb = c.verb;
    info.lpFile = file.c_str();
    EXPECT_FALSE(ShellExecuteExW(&info)) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
    EXPECT_EQ(reinterpret_cast<INT_PTR>(info.hInstApp), c.value) << c.name;
    EXPECT_EQ(info.hProcess, nullptr) << c.name;
    // The short forms answer what the Ex form put in hInstApp.
    EXPECT_EQ(reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, c.verb, file.c_str(), nullptr,
                                                      nullptr, SW_SHOWNORMAL)),
              c.value)
        << c.name;
    // Keeps the narrow text alive while narrowVerb points into it. A null verb stays null instead
    // of turning into an empty string, so both forms get the same request.
    const std::string verb = c.verb != nullptr ? Win32Testing::Narrow(c.verb) : "";
    const char* narrowVerb = c.verb != nullptr ? verb.c_str() : nullptr;
    EXPECT_EQ(reinterpret_cast<INT_PTR>(ShellExecuteA(nullptr, narrowVerb, c.file.c_str(), nullptr,
                                                      nullptr, SW_SHOWNORMAL)),
              c.value)
        << c.name;
  }
  SHELLEXECUTEINFOW wrongSize{};
  // 56 is the offset of hProcess in the 60-byte structure, so a caller with this size has no room
  // for the handle.
  wrongSize.cbSize = 56;
  EXPECT_FALSE(ShellExecuteExW(&wrongSize));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
