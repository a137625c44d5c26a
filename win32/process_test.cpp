/*
 * Starts real child processes through CreateProcessW and checks what comes back: exit codes,
 * handles, arguments, environment and error codes. The children are mostly the WIN32_TEST_CHILD
 * program, whose first argument tells it what to do; for some commands it writes what it saw to a
 * file in the fixture's temporary folder. A test must wait on the process handle before it reads
 * such a file. The Linux calls kill and waitpid look at the same children from outside, to show
 * that ended ones were reaped.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "win32/error.h"
#include "win32/process.h"
#include "win32/sync.h"
#include "win32/thread.h"
#include "win32/test_folder.h"

namespace {

// The paths and lines of these tests are ASCII.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// A temporary folder for the children's output, removed with its files.
class Process : public ::testing::Test {
 protected:
  std::string File(const std::string& name) { return place_.Path(name); }

  // Reads in binary because the argument files hold NUL bytes. A file that cannot be opened gives
  // an empty string, which then fails the caller's comparison.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Starts the child program with `arguments` after its quoted path.
  static bool StartChild(const std::string& arguments, PROCESS_INFORMATION& info,
                         LPVOID environment = nullptr, DWORD flags = 0,
                         const WCHAR* directory = nullptr) {
    // The quotes keep a program path with spaces in one piece. The line is a local string because
    // CreateProcessW takes a writable buffer.
    std::u16string line = Wide(std::string("\"") + WIN32_TEST_CHILD + "\" " + arguments);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    return CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, flags, environment,
                          directory, &startup, &info) != FALSE;
  }

  static DWORD RunChild(const std::string& arguments) {
    PROCESS_INFORMATION info{};
    // 0xDEAD marks a child that did not start or gave no code. It lies above 255, the highest
    // status a Linux process can exit with, so no real exit code equals it.
    if (!StartChild(arguments, info)) return 0xDEADu;
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0xDEADu;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    return code;
  }

  Win32Testing::TemporaryFolder place_{"kesthub-win32"};
  // Must stay below place_: members are initialised in the order of declaration, and this one
  // reads the folder's path.
  const std::string dir_ = place_.Dir();
};

// 255 is the largest exit status Linux passes on. The last case has a spare argument, which must
// not change the code.
TEST_F(Process, ExitCodes) {
  struct Case {
    const char* arguments;
    DWORD code;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"exit 2 5", 2}};
  for (const auto& c : cases) EXPECT_EQ(RunChild(c.arguments), c.code) << c.arguments;
}

TEST_F(Process, StillActiveThenTheSignal) {
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(StartChild("wait", info));
  EXPECT_EQ(GetProcessId(info.hProcess), info.dwProcessId);
  EXPECT_EQ(GetThreadId(info.hThread), info.dwProcessId);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  // A timeout of zero only polls, so a child still running answers WAIT_TIMEOUT at once.
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 0), WAIT_TIMEOUT);
  ASSERT_EQ(kill(static_cast<pid_t>(info.dwProcessId), SIGTERM), 0);
  // The wait goes through hThread and the code is then read through both handles, since both must
  // answer for the process. SIGTERM is 15, so the code expected is 0x80 + 15 = 143.
  EXPECT_EQ(WaitForSingleObject(info.hThread, INFINITE), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(code, 0x80u + SIGTERM);
  ASSERT_TRUE(GetExitCodeThread(info.hThread, &code));
  EXPECT_EQ(code, 0x80u + SIGTERM);
  // Signalled means reaped: no zombie is left behind.
  EXPECT_EQ(waitpid(static_cast<pid_t>(info.dwProcessId), nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
}

TEST_F(Process, WaitAnyAnswersTheExitingChildsIndex) {
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(StartChild("exit 4", info));
  HANDLE list[] = {event, info.hProcess};
  // The event is never set, so only the child at index 1 can end the wait. FALSE asks for any one
  // of the handles, not all.
  EXPECT_EQ(WaitForMultipleObjects(2, list, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
  CloseHandle(event);
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
}

// Backslashes count as escapes only in front of a quote. In a\\\"b the first two make one
// backslash and the third makes the quote literal, giving a\"b; in a\\"b c" the pair makes one
// backslash and the quote opens a quoted part, giving a\b c. Inside quotes a doubled quote stands
// for one. The last case shows that characters special to a shell pass through as plain text.
TEST_F(Process, ArgumentsAreSplitByTheWindowsRules) {
  struct Case {
    const char* line;
    std::vector<std::string> arguments;
  } cases[] = {
      {R"(a b  c)", {"a", "b", "c"}},
      {"a\tb", {"a", "b"}},
      {R"("a b" c)", {"a b", "c"}},
      {R"(a"b c"d)", {"ab cd"}},
      {R"("")", {""}},
      {R"(a\b c\\d)", {R"(a\b)", R"(c\\d)"}},
      {R"(a\"b)", {R"(a"b)"}},
      {R"(a\\"b c")", {R"(a\b c)"}},
      {R"(a\\\"b)", {R"(a\"b)"}},
      {R"("a b\\")", {R"(a b\)"}},
      {R"(trailing\)", {R"(trailing\)"}},
      {R"("a""b")", {R"(a"b)"}},
      {R"(it's $HOME; `x` | y > z)", {"it's", "$HOME;", "`x`", "|", "y", ">", "z"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case writes to a file of its own, so it cannot pass on the output of the one before.
    const std::string out = File("argv" + std::to_string(n++));
    ASSERT_EQ(RunChild("argv " + out + " " + c.line), 0u) << c.line;
    std::vector<std::string> seen;
    std::string text = Read(out);
    // Each argument in the file ends with a NUL. Cutting at every NUL keeps empty arguments: the
    // bytes a, NUL, NUL give "a" and "".
    for (size_t start = 0; start < text.size();) {
      const size_t end = text.find('\0', start);
      seen.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    // The first three entries are the program, "argv" and the output path; the case's own
    // arguments start at index 3. This must be an ASSERT, as begin() + 3 would otherwise run past
    // the end.
    ASSERT_GE(seen.size(), 3u) << c.line;
    EXPECT_EQ(seen[0], WIN32_TEST_CHILD) << c.line;
    EXPECT_EQ(std::vector<std::string>(seen.begin() + 3, seen.end()), c.arguments) << c.line;
  }
}

TEST_F(Process, ArgumentsReachTheChildInUtf8) {
  const std::string out = File("argv-utf8");
  // The second argument lies outside the 16-bit range, so it is a surrogate pair in the line and
  // must come out as a single four-byte UTF-8 sequence.
  std::u16string line = Wide(std::string("\"") + WIN32_TEST_CHILD + "\" argv " + out + " ") +
                        u"caf\u00e9 \U0001F600";
  STARTUPINFOW startup{};
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &info));
  WaitForSingleObject(info.hProcess, INFINITE);
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
  const std::string text = Read(out);
  // The length is explicit because the literal contains NULs. Its 11 bytes are a NUL, the five
  // bytes of the first argument, a NUL and the four bytes of the second, so a match also proves
  // that the two arrived as separate arguments.
  EXPECT_NE(text.find(std::string("\0caf\xc3\xa9\0\xf0\x9f\x98\x80\0", 11)), std::string::npos);
}

TEST_F(Process, ApplicationNameIsTheProgramAndTheLineItsArguments) {
  const std::string out = File("argv");
  std::u16string program = Wide(WIN32_TEST_CHILD);
  std::u16string line = Wide("\"any name\" argv " + out + " x");
  STARTUPINFOW startup{};
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &startup, &info));
  WaitForSingleObject(info.hProcess, INFINITE);
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
  // The quoted first word arrives as argv[0] although another path chose the program. The
  // literal's 14 bytes are "any name" (8), a NUL, "argv" (4) and a NUL.
  EXPECT_EQ(Read(out), std::string("any name\0argv\0", 14) + out + std::string("\0x\0", 3));
}

TEST_F(Process, ProgramIsSearchedOnPath) {
  EXPECT_EQ(RunChild("exit 0"), 0u);
  // These names have no folder, so only a search of PATH can find them. In "false x" the name must
  // end at the space.
  for (auto [line, code] : {std::pair{u"true", 0u}, std::pair{u"false x", 1u}}) {
    // A copy, since the command line must be writable and a literal is not.
    std::u16string text(line);
    STARTUPINFOW startup{};
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(nullptr, text.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &info));
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD exitCode = 0xDEAD;
    GetExitCodeProcess(info.hProcess, &exitCode);
    EXPECT_EQ(exitCode, code);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
  }
}

// Runs `checks` in a child process (its own PATH, folder and user) and
// answers the child's exit code: 0 when every check held.
template <typename Checks>
int InChild(Checks checks) {
  const pid_t pid = fork();
  // _exit ends the copy at once, without running the test program's exit handlers or writing its
  // buffered output a second time.
  if (pid == 0) _exit(checks());
  int status = 0;
  // -1 covers a failed fork and a child ended by a signal. It cannot be confused with an exit
  // status, which is 0 to 255.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(Process, BareNamesAreSearchedOnlyInPathFoldersTheCallerCanSearch) {
  const std::string locked = dir_ + "/locked";
  const std::string bin = dir_ + "/bin";
  // Mode 0 gives nobody the right to search this folder.
  ASSERT_EQ(mkdir(locked.c_str(), 0), 0);
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  // Opens the folder to other users, because the child may give up root below and must still reach
  // the tools inside.
  chmod(dir_.c_str(), 0755);
  const std::string found = bin + "/kesthub-found-tool";
  const std::string here = dir_ + "/kesthub-here-tool";
  for (const std::string& tool : {found, here}) {
    std::ofstream(tool) << "#!/bin/sh\nexit 0\n";
    chmod(tool.c_str(), 0755);
  }
  // Each check returns a number of its own, so the exit code names the first one that failed.
  // Folder, user and PATH change only in the forked child.
  const int failed = InChild([&] {
    // A folder with no search right stops even root only once root is gone.
    if (geteuid() == 0 && setuid(65534) != 0) return 99;
    if (chdir(dir_.c_str()) != 0) return 98;
    // The empty entry and "." both traditionally stand for the current folder, which holds the
    // "here" tool that must stay unfound. The locked folder comes first, so the search has to go
    // on past it to reach bin.
    const std::string path = locked + "::.:" + bin;
    setenv("PATH", path.c_str(), 1);
    char buffer[PATH_MAX];
    if (FindProgramA("kesthub-no-such-tool", buffer, sizeof buffer) != ERROR_FILE_NOT_FOUND) {
      return 1;
    }
    std::u16string line = u"kesthub-no-such-tool";
    STARTUPINFOW startup{};
    PROCESS_INFORMATION info{};
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                       &startup, &info) ||
        GetLastError() != ERROR_FILE_NOT_FOUND) {
      return 2;
    }
    if (FindProgramA("kesthub-here-tool", buffer, sizeof buffer) != ERROR_FILE_NOT_FOUND) {
      return 3;  // the current folder is never searched
    }
    if (FindProgramA("kesthub-found-tool", buffer, sizeof buffer) != ERROR_SUCCESS ||
        found != buffer) {
      return 4;
    }
    // Four characters cannot hold the path, so the tool is found but not delivered.
    if (FindProgramA("kesthub-found-tool", buffer, 4) != ERROR_INSUFFICIENT_BUFFER) return 5;
    // The name given is relative, yet the answer must start with the test folder's full path.
    if (FindProgramA("./kesthub-here-tool", buffer, sizeof buffer) != ERROR_SUCCESS ||
        std::string(buffer).rfind(dir_ + "/", 0) != 0) {
      return 6;  // a name with a folder is taken as it stands
    }
    return 0;
  });
  // Files go first, since rmdir removes only empty folders.
  unlink(found.c_str());
  unlink(here.c_str());
  rmdir(bin.c_str());
  rmdir(locked.c_str());
  EXPECT_EQ(failed, 0) << "the child's first failed check";
}

TEST_F(Process, CurrentDirectoryAndEnvironment) {
  const std::string pwd = File("pwd");
  const std::u16string directory = Wide(dir_);
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(StartChild("pwd " + pwd, info, nullptr, 0, directory.c_str()));
  WaitForSingleObject(info.hProcess, INFINITE);
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
  EXPECT_EQ(Read(pwd), dir_);

  struct Case {
    const char* name;
    DWORD flags;
    bool wide;
  } cases[] = {{"UTF-16 block", CREATE_UNICODE_ENVIRONMENT, true}, {"narrow block", 0, false}};
  for (const auto& c : cases) {
    const std::string out = File(std::string("env-") + (c.wide ? "w" : "a"));
    // The written NUL and the one the compiler adds to a literal together form the double NUL that
    // ends an environment block. OTHER=1 comes first so that the value has to be found beyond the
    // first entry.
    const char narrow[] = "OTHER=1\0KESTHUB_CHILD_VALUE=caf\xc3\xa9 au lait\0";
    const char16_t wide[] = u"OTHER=1\0KESTHUB_CHILD_VALUE=caf\u00e9 au lait\0";
    // The flag alone tells CreateProcessW how wide the block is. Either way the child must see the
    // same UTF-8 value.
    ASSERT_TRUE(StartChild("env " + out + " KESTHUB_CHILD_VALUE", info,
                           c.wide ? static_cast<LPVOID>(const_cast<char16_t*>(wide))
                                  : static_cast<LPVOID>(const_cast<char*>(narrow)),
                           c.flags))
        << c.name;
    WaitForSingleObject(info.hProcess, INFINITE);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    EXPECT_EQ(Read(out), "caf\xc3\xa9 au lait") << c.name;
  }
}

// A program that cannot start fails with its Win32 code, hands out no
// handle and leaves no child behind.
TEST_F(Process, FailureToStart) {
  const std::string plain = File("not-executable");
  std::ofstream(plain) << "data";
  chmod(plain.c_str(), 0644);
  const std::string garbage = File("bad-format");
  std::ofstream(garbage) << "\x01\x02\x03 not a program";
  chmod(garbage.c_str(), 0755);
  // The cases separate neighbouring codes. A missing parent folder gives ERROR_PATH_NOT_FOUND, a
  // missing last part ERROR_FILE_NOT_FOUND. A file without the execute right and a folder are
  // denied, while an executable file of no known format is ERROR_BAD_FORMAT. In the last case the
  // program is good and only the starting folder is missing.
  struct Case {
    std::string line;
    const WCHAR* directory;
    DWORD error;
  } cases[] = {
      {"/nonexistent/kesthub-program", nullptr, ERROR_PATH_NOT_FOUND},
      {dir_ + "/missing-program", nullptr, ERROR_FILE_NOT_FOUND},
      {"kesthub-no-such-program-on-path", nullptr, ERROR_FILE_NOT_FOUND},
      {plain, nullptr, ERROR_ACCESS_DENIED},
      {dir_, nullptr, ERROR_ACCESS_DENIED},
      {garbage, nullptr, ERROR_BAD_FORMAT},
      {std::string(WIN32_TEST_CHILD) + " exit 0", u"/nonexistent-directory", ERROR_DIRECTORY},
  };
  for (const auto& c : cases) {
    std::u16string line = Wide(c.line);
    STARTUPINFOW startup{};
    PROCESS_INFORMATION info{};
    // Cleared so that a code left by the previous case cannot satisfy this one.
    SetLastError(0);
    EXPECT_FALSE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                c.directory, &startup, &info))
        << c.line;
    EXPECT_EQ(GetLastError(), c.error) << c.line;
    EXPECT_EQ(info.hProcess, nullptr) << c.line;
    EXPECT_EQ(info.hThread, nullptr) << c.line;
    errno = 0;
    // Asks about any child at all: 0 would mean one still running, a positive number one just
    // reaped here. The check therefore also needs earlier tests to have left no child.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << c.line << ": a child was left";
    EXPECT_EQ(errno, ECHILD) << c.line;
  }
}

TEST_F(Process, ChildWhoseHandlesAreClosedIsStillReaped) {
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(StartChild("exit 0", info));
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
  // The id is a plain number and stays readable after both handles are closed.
  const pid_t pid = static_cast<pid_t>(info.dwProcessId);
  // A zombie still answers kill(pid, 0); a reaped child does not. The watcher
  // reaps promptly; the bound only keeps a broken build from hanging.
  for (int i = 0; i < 10000 && kill(pid, 0) == 0; ++i) Sleep(1);
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(Process, BadArgumentsAndHandles) {
  STARTUPINFOW startup{};
  PROCESS_INFORMATION info{};
  EXPECT_FALSE(CreateProcessW(nullptr, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              &startup, &info));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Spaces alone name no program, so this counts as a bad parameter and not as a file that was not
  // found.
  std::u16string blank = u"   ";
  EXPECT_FALSE(CreateProcessW(nullptr, blank.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              &startup, &info));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  DWORD code = 0;
  EXPECT_FALSE(GetExitCodeProcess(nullptr, &code));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // An open handle of the wrong kind must be refused just like one that is not open.
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(GetProcessId(event), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(event);
  EXPECT_EQ(GetProcessId(GetCurrentProcess()), GetCurrentProcessId());
  EXPECT_TRUE(GetExitCodeProcess(GetCurrentProcess(), &code));
  EXPECT_EQ(code, STILL_ACTIVE);
}

}  // namespace
