// Loading and unloading the built library in a loop, as a host that uses it
// for a while and lets it go: a child process (unload_child) leaves an
// object storage and a handle alias registered and connects and unloads
// the greeter plug-in in every round. The library must leave the process
// each time, and after the first rounds (the C library's own caches fill)
// the heap and the mappings stay where they are.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "win32/test_folder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Round {
  int number = 0;
  std::string state;
  size_t heap = 0;
  size_t maps = 0;
};

std::vector<Round> RunRounds(const fs::path& dir, const char* plugin, int rounds) {
  const fs::path report = dir / "rounds.txt";
  const std::string count = std::to_string(rounds);
  const std::string reportText = report.string();
  char* argv[] = {const_cast<char*>(KESTHUB_UNLOAD_CHILD), const_cast<char*>(KESTHUB_LIBRARY_FILE),
                  const_cast<char*>(plugin), const_cast<char*>(count.c_str()),
                  const_cast<char*>(reportText.c_str()), nullptr};
  // Without the C library's per-thread cache of freed blocks, which counts
  // as heap in use while it fills over the first rounds, the heap figure is
  // the blocks the process holds.
  std::vector<std::string> variables = {"GLIBC_TUNABLES=glibc.malloc.tcache_count=0"};
  for (char** at = environ; *at != nullptr; ++at) {
    if (std::string(*at).rfind("GLIBC_TUNABLES=", 0) != 0) variables.emplace_back(*at);
  }
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  pid_t child = 0;
  EXPECT_EQ(posix_spawn(&child, KESTHUB_UNLOAD_CHILD, nullptr, nullptr, argv, envp.data()), 0);
  int status = -1;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  std::vector<Round> read;
  std::ifstream in(report);
  for (std::string line; std::getline(in, line);) {
    Round round;
    char state[16] = {};
    if (std::sscanf(line.c_str(), "round %d %15s heap %zu maps %zu", &round.number, state,
                    &round.heap, &round.maps) == 4) {
      round.state = state;
      read.push_back(round);
    }
  }
  return read;
}

// What the C library itself keeps after the first rounds of dlopen and
// dlclose (its loader's caches), well below one object of ours.
constexpr size_t kLoaderSlack = 1024;

TEST(Unload, TwentyRoundsOfUseLeaveTheHeapAndTheMappingsFlat) {
  Win32Testing::TemporaryRegistry place{"kesthub-unload"};
  struct Case {
    const char* what;
    const char* plugin;
  } const cases[] = {
      {"a storage and a handle alias", "-"},
      {"and a plug-in connected, detached and unloaded", KESTHUB_GREETER_FILE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    constexpr int kRounds = 20;
    const std::vector<Round> rounds = RunRounds(place.Dir(), c.plugin, kRounds);
    ASSERT_EQ(rounds.size(), static_cast<size_t>(kRounds));
    for (const Round& round : rounds) EXPECT_EQ(round.state, "closed") << "round " << round.number;
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator maps and keeps memory of its own, and its
    // heap is not the C library's: only the unloading is shown.
    continue;
#endif
    const Round& second = rounds[1];
    const Round& tenth = rounds[9];
    const Round& last = rounds.back();
    EXPECT_EQ(last.maps, second.maps);
    EXPECT_LE(last.heap, second.heap + kLoaderSlack)
        << "heap " << second.heap << " after round 2, " << last.heap << " after round 20";
    EXPECT_EQ(last.heap, tenth.heap) << "the last ten rounds leave nothing";
  }
}

}  // namespace
