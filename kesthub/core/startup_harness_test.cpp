// The library's load and unload as a host sees them: a child process
// (startup_child) loads the built library, or the reporting copy of it, and
// tells through a file what ran.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "win32/error.h"
#include "win32/registry.h"
#include "win32/test_folder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct ChildResult {
  int status = -1;
  std::vector<std::string> report;
  std::string errors;
};

std::vector<std::string> Lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t CountOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// Every case works in a folder of its own and with a registry store of its
// own there, so the user's settings play no part.
class StartupHarness : public ::testing::Test {
 protected:
  ChildResult Run(const char* mode, const fs::path& library) {
    const fs::path report = dir_ / (std::string(mode) + "-" + std::to_string(++runs_) + ".txt");
    const fs::path errors = dir_ / (std::string(mode) + "-" + std::to_string(runs_) + ".err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    const std::string libraryText = library.string();
    const std::string reportText = report.string();
    char* argv[] = {const_cast<char*>(KESTHUB_STARTUP_CHILD), const_cast<char*>(mode),
                    const_cast<char*>(libraryText.c_str()), const_cast<char*>(reportText.c_str()),
                    nullptr};
    pid_t child = 0;
    ChildResult result;
    const int spawned =
        posix_spawn(&child, KESTHUB_STARTUP_CHILD, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0);
    if (spawned != 0) return result;
    EXPECT_EQ(waitpid(child, &result.status, 0), child);
    result.report = Lines(report);
    result.errors = ReadAll(errors);
    return result;
  }

  // A copy of the built library whose appended archive resgen replaced with
  // one made from `messages`.
  fs::path LibraryWithMessages(const std::string& name, const std::string& messages) {
    const fs::path folder = dir_ / name;
    fs::create_directories(folder);
    const fs::path library = folder / "libkesthub.so";
    fs::copy_file(KESTHUB_LIBRARY_FILE, library);
    const fs::path source = folder / "messages.txt";
    std::ofstream(source) << messages;
    const std::string command = std::string(KESTHUB_RESGEN) + " --messages '" + source.string() +
                                "' --strings '" KESTHUB_STRINGS_SOURCE "' --append '" +
                                library.string() + "' >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return library;
  }

  void SetResourceDllValue(const std::string& path) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tolvend\\CommonComponents", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              static_cast<LONG>(ERROR_SUCCESS));
    const std::u16string value(path.begin(), path.end());
    ASSERT_EQ(RegSetValueExW(key, u"resource.dll", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(char16_t))),
              static_cast<LONG>(ERROR_SUCCESS));
    RegCloseKey(key);
  }

  Win32Testing::TemporaryRegistry place_{"kesthub-startup"};
  const fs::path dir_{place_.Dir()};
  int runs_ = 0;
};

TEST_F(StartupHarness, LoadingStartsNoThreadAndUnloadingUnloads) {
  const ChildResult r = Run("load", KESTHUB_LIBRARY_FILE);
  ASSERT_TRUE(WIFEXITED(r.status)) << r.errors;
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.errors;
  EXPECT_EQ(r.report, (std::vector<std::string>{"threads before 1 after 1", "closed"}))
      << r.errors;
}

TEST_F(StartupHarness, UnloadDrainsDetachesOnceAndDeletesEveryMetaClass) {
  const ChildResult r = Run("unload", KESTHUB_PROBE_FILE);
  ASSERT_TRUE(WIFEXITED(r.status)) << r.errors;
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.errors;
  // What the start-up left, then the unload steps newest first.
  const std::vector<std::string> expected = {
      "threads before 1 after 1",
      "message 424: Enumerator is invalid.",
      "plugins_key: Software\\Tolvend\\Kestrum\\Plugins",
      "collector attached: yes",
      // The probe's owner and the interface registry's holder, which the
      // default object table brings in through the object registry.
      "owners listed: 2",
      // The remote plug-in hosts' registry, made last, goes first.
      "unload: remote plug-in hosts",
      "unload: clean-up list",
      "owner released",
      "unload: default object table",
      // What the storages and aliases left registered (none here) goes.
      "unload: object registry",
      "unload: full detach",
      "detach: collector",
      "metaclass teardown 2",
      "metaclass teardown 1",
      "detach: metaclasses",
      "unload: message table",
      // The sibling-library step reads its key's name through the loader,
      // before the message table: the loader is made, and so freed, earlier.
      "unload: resource loader",
      "unload: resource data files",
      "unload: system API table",
      "unload: plain detach",
      "plain detach: no collector",
      "closed",
  };
  EXPECT_EQ(r.report, expected) << r.errors;
  EXPECT_EQ(CountOf(r.report, "owner released"), 1u);
  EXPECT_EQ(CountOf(r.report, "detach: collector"), 1u);
}

TEST_F(StartupHarness, ProcessExitTearsNothingDown) {
  const ChildResult r = Run("exit", KESTHUB_PROBE_FILE);
  ASSERT_TRUE(WIFEXITED(r.status)) << r.errors;
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.errors;
  ASSERT_FALSE(r.report.empty());
  EXPECT_EQ(r.report.back(), "exiting") << "nothing may run after exit() began";
  for (const std::string& line : r.report) {
    EXPECT_EQ(line.find("unload"), std::string::npos) << line;
    EXPECT_EQ(line.find("detach"), std::string::npos) << line;
    EXPECT_NE(line, "owner released");
  }
}

TEST_F(StartupHarness, AMessageTableOfAnotherCountEndsTheProcess) {
  struct Case {
    const char* name;
    const char* messages;
    bool starts;
  };
  const Case cases[] = {
      {"983", "count 983\n424 Enumerator is invalid.\n", false},
      {"985", "count 985\n424 Enumerator is invalid.\n", false},
      {"984", "count 984\n424 Enumerator is invalid.\n", true},
  };
  // The copies have no resource library beside them; the registry names it.
  SetResourceDllValue(KESTHUB_RESOURCE_LIBRARY);
  for (const Case& c : cases) {
    const fs::path library = LibraryWithMessages(c.name, c.messages);
    const ChildResult r = Run("load", library);
    if (c.starts) {
      ASSERT_TRUE(WIFEXITED(r.status)) << c.name << ": " << r.errors;
      EXPECT_EQ(WEXITSTATUS(r.status), 0) << c.name << ": " << r.errors;
      EXPECT_EQ(r.errors, "") << c.name;
      continue;
    }
    ASSERT_TRUE(WIFSIGNALED(r.status)) << c.name << ": " << r.errors;
    EXPECT_EQ(WTERMSIG(r.status), SIGABRT) << c.name;
    EXPECT_TRUE(r.report.empty()) << c.name << ": dlopen must not return";
    EXPECT_NE(r.errors.find("cannot load the message table \"kesthub.msg\""), std::string::npos)
        << c.name << ": " << r.errors;
    EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), '\n'), 1) << c.name << ": " << r.errors;
  }
}

TEST_F(StartupHarness, WithoutTheResourceLibraryTheLoadEnds) {
  // The copy has no libresource.so beside it and the registry names none;
  // the current directory and the system's search path are never asked.
  const fs::path library = LibraryWithMessages("alone", ReadAll(KESTHUB_MESSAGES_SOURCE));
  fs::copy_file(KESTHUB_RESOURCE_LIBRARY, dir_ / "libresource.so");
  const std::string cwd = fs::current_path().string();
  fs::current_path(dir_);
  const ChildResult r = Run("load", library);
  fs::current_path(cwd);
  ASSERT_TRUE(WIFSIGNALED(r.status)) << r.errors;
  EXPECT_EQ(WTERMSIG(r.status), SIGABRT);

  // Beside the library it is found.
  fs::copy_file(KESTHUB_RESOURCE_LIBRARY, library.parent_path() / "libresource.so");
  const ChildResult found = Run("load", library);
  ASSERT_TRUE(WIFEXITED(found.status)) << found.errors;
  EXPECT_EQ(WEXITSTATUS(found.status), 0) << found.errors;
}

}  // namespace
