/*
 * Runs real child processes to check how paths are classified, started, waited for and traced. The
 * fixture gives a test its own temporary folder, into which it writes small shell scripts; the
 * results come back as exit codes or as files the scripts leave there. A cancel event decides
 * whether RunProgram waits, so the tests that need an exit code pass one that stays unsignalled.
 * The last test starts a path that does not exist and collects the trace through a listener.
 */
#include "platform/run_program.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/message_table.h"
#include "core/trace.h"
#include "win32/error.h"
#include "win32/sync.h"
#include "win32/test_folder.h"

namespace {

using Processor::ProgramKind;
using Processor::RunProgram;
using Processor::String;

String FromUtf8(const std::string& text) { return String::fromUTF8(text); }

class RunProgramTest : public ::testing::Test {
 protected:
  // Writes an executable file and returns its full path. The temporary stream closes at the end of
  // its statement, so the text is written out before the script can be started.
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << body;
    chmod(path.c_str(), 0700);
    return path;
  }
  // A file that cannot be opened reads as an empty string, which then fails the comparison in the
  // test.
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Must stay declared before dir_, which is initialized from it: members are initialized in order
  // of declaration.
  Win32Testing::TemporaryFolder place_{"kesthub-run"};
  const std::string dir_ = place_.Dir();
};

TEST_F(RunProgramTest, KindFollowsThePathsEnd) {
  const std::string program = Script("tool", "#!/bin/sh\n");
  // "x.exex" and "x.exe2" show that the extension must end the path. The file "tool" has no
  // extension and counts through its execute permission, while a folder must not count although
  // its execute bit is set too.
  struct Case {
    std::string path;
    ProgramKind kind;
  } cases[] = {
      {"C.EXE", ProgramKind::kExecutable},
      {"\"with space.exe\"", ProgramKind::kExecutable},
      {"x.exex", ProgramKind::kDocument},
      {"x.exe2", ProgramKind::kDocument},
      {"run.BAT", ProgramKind::kScript},
      {"run.cmd", ProgramKind::kScript},
      {"run.sh", ProgramKind::kScript},
      {"x.bath", ProgramKind::kDocument},
      {"notes.txt", ProgramKind::kDocument},
      {program, ProgramKind::kExecutable},
      {dir_, ProgramKind::kDocument},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Processor::ClassifyProgramPath(FromUtf8(c.path)), c.kind) << c.path;
  }
}

TEST_F(RunProgramTest, ABareNameIsJudgedByThePathSearchThatStartsIt) {
  Script("kesthub-here-tool", "#!/bin/sh\nexit 0\n");
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  // A program only the current folder holds would never start.
  const ProgramKind here = Processor::ClassifyProgramPath(FromUtf8("kesthub-here-tool"));
  const ProgramKind onPath = Processor::ClassifyProgramPath(FromUtf8("sh"));
  const ProgramKind named = Processor::ClassifyProgramPath(FromUtf8("./kesthub-here-tool"));
  // The current folder belongs to the whole process, so it is put back before the results are
  // checked.
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_EQ(here, ProgramKind::kDocument);
  EXPECT_EQ(onPath, ProgramKind::kExecutable);
  EXPECT_EQ(named, ProgramKind::kExecutable);
}

TEST_F(RunProgramTest, ScriptEndsWithItsExitCode) {
  const std::string script = Script("exit.sh", "exit 7\n");
  // Never signalled, so the wait inside RunProgram can end only with the process.
  HANDLE cancel = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD code = 0;
  EXPECT_EQ(RunProgram(FromUtf8(script), String(), String(), cancel, &code, true),
            Processor::kRunEnded);
  EXPECT_EQ(code, 7u);
  CloseHandle(cancel);
}

TEST_F(RunProgramTest, ScriptWhoseNameStartsWithADashIsNotAnOption) {
  // Relative to the working directory, as the script's own argument to
  // /bin/sh: "-x.sh" must not be read as the interpreter's options.
  Script("-x.sh", "exit 7\n");
  HANDLE cancel = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD code = 0;
  EXPECT_EQ(RunProgram(FromUtf8("-x.sh"), FromUtf8(dir_), String(), cancel, &code, true),
            Processor::kRunEnded);
  EXPECT_EQ(code, 7u);
  CloseHandle(cancel);
}

TEST_F(RunProgramTest, ArgumentsArriveAsPlainText) {
  // Writes one argument per line to "out" in the working directory, so the file shows exactly
  // where the arguments were split.
  const std::string script = Script("args.sh", "for a in \"$@\"; do echo \"$a\"; done > out\n");
  HANDLE cancel = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD code = 99;
  // Blanks split only outside double quotes, which gives six arguments; "$(touch" and "pwned)" are
  // two of them. Single quotes and backquotes are ordinary characters here.
  const String arguments = FromUtf8("\"a b\" \"; rm -rf x\" $(touch pwned) `id` 'q'");
  EXPECT_EQ(RunProgram(FromUtf8(script), FromUtf8(dir_), arguments, cancel, &code, false),
            Processor::kRunEnded);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(Read("out"), "a b\n; rm -rf x\n$(touch\npwned)\n`id`\n'q'\n");
  // The file would exist if a shell had evaluated the substitution.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/pwned"));
  CloseHandle(cancel);
}

TEST_F(RunProgramTest, WithoutCancelEventItDoesNotWait) {
  const std::string script = Script("quick.sh", "exit 3\n");
  // Starts at 99 so that the expected 0 must have been stored by RunProgram; the script's own code
  // would be 3.
  DWORD code = 99;
  EXPECT_EQ(RunProgram(FromUtf8(script), String(), String(), nullptr, &code, true),
            Processor::kRunNotWaited);
  EXPECT_EQ(code, 0u);
}

TEST_F(RunProgramTest, CancelEventEndsTheWaitNotTheProcess) {
  // The child waits for a file the test makes only after RunProgram returned.
  const std::string script =
      Script("wait.sh", "while [ ! -e go ]; do sleep 0.01; done\necho done > finished\n");
  HANDLE cancel = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // The event is manual-reset and stays signalled, so it does not matter whether it is set before
  // or during the wait.
  std::thread canceller([cancel] { SetEvent(cancel); });
  DWORD code = 99;
  EXPECT_EQ(RunProgram(FromUtf8(script), FromUtf8(dir_), String(), cancel, &code, true),
            Processor::kRunNotWaited);
  canceller.join();
  EXPECT_EQ(code, 1u);
  std::ofstream(dir_ + "/go") << "";
  // Gives the script up to 1000 sleeps of 10 ms, about ten seconds, to notice "go" and finish.
  for (int i = 0; i < 1000 && !std::filesystem::exists(dir_ + "/finished"); ++i) Sleep(10);
  EXPECT_EQ(Read("finished"), "done\n");
  CloseHandle(cancel);
}

struct TracedLine {
  int32_t level;
  uint32_t facility;
  uint32_t number;
  std::u16string text;
};
// Global because the listener's callback is a lambda without captures and reaches its results only
// this way.
std::vector<TracedLine> g_lines;

TEST_F(RunProgramTest, MissingProgramIsTracedOnceAtWarningLevel) {
  // Fixes the message text here, so that the expected line does not depend on what the table held
  // before.
  SetMessageText(283, u"Cannot execute \"{0}\" - {1}");
  TraceListener listener{};
  listener.text = [](void*, int32_t level, uint32_t facility, uint32_t number,
                     const Processor::String& text) {
    g_lines.push_back({level, facility, number,
                       std::u16string(reinterpret_cast<const char16_t*>(text.getBuffer()),
                                      static_cast<size_t>(text.length()))});
  };
  g_lines.clear();
  const uint32_t id = AddTraceListener(listener);
  DWORD code = 0;
  // The parent folder is missing as well, which is why the expected error is path-not-found and
  // not file-not-found.
  const std::string missing = dir_ + "/nothing/here.exe";
  EXPECT_EQ(RunProgram(FromUtf8(missing), String(), String(), nullptr, &code, true),
            Processor::kRunNotStarted);
  // Removed before the first ASSERT, which would leave the test early and keep the listener
  // registered.
  RemoveTraceListener(id);
  EXPECT_EQ(code, ERROR_PATH_NOT_FOUND);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].level, 3);
  EXPECT_EQ(g_lines[0].facility, 1u);
  EXPECT_EQ(g_lines[0].number, 101u);
  // Copying char by char into UTF-16 is right only for an ASCII path. The system's error text
  // after the dash is left out of the comparison.
  const std::u16string expectedStart =
      u"Cannot execute \"" + std::u16string(missing.begin(), missing.end()) + u"\" - ";
  EXPECT_EQ(g_lines[0].text.substr(0, expectedStart.size()), expectedStart);
}

}  // namespace
