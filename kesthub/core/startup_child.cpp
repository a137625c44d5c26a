// A host program for startup_test: loads a library as a foreign module does
// (dlopen), and reports what it saw to a file, one line each.
//
//   startup_child <mode> <library> <report>
//   load:    dlopen; report the threads before and after; dlclose
//   unload:  dlopen; StartupProbeInstall(report); dlclose; report "closed"
//   exit:    dlopen; StartupProbeInstall(report); report "exiting"; exit(0)
#include <dirent.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

FILE* report = nullptr;

int Threads() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int n = 0;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ++n;
  }
  closedir(tasks);
  return n;
}

void Line(const char* text) {
  std::fprintf(report, "%s\n", text);
  std::fflush(report);
}

using Install = int (*)(const char*);

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const char* mode = argv[1];
  report = std::fopen(argv[3], "a");
  if (report == nullptr) return 3;

  const int before = Threads();
  void* library = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(report, "dlopen failed: %s\n", dlerror());
    return 4;
  }
  char line[128];
  std::snprintf(line, sizeof line, "threads before %d after %d", before, Threads());
  Line(line);

  if (std::strcmp(mode, "load") == 0) {
    dlclose(library);
    void* again = dlopen(argv[2], RTLD_NOW | RTLD_NOLOAD);
    Line(again == nullptr ? "closed" : "closed, still loaded");
    return 0;
  }
  auto install = reinterpret_cast<Install>(dlsym(library, "StartupProbeInstall"));
  if (install == nullptr || install(argv[3]) == 0) {
    Line("no probe");
    return 5;
  }
  if (std::strcmp(mode, "unload") == 0) {
    dlclose(library);
    void* again = dlopen(argv[2], RTLD_NOW | RTLD_NOLOAD);
    Line(again == nullptr ? "closed" : "closed, still loaded");
    return 0;
  }
  if (std::strcmp(mode, "exit") == 0) {
    Line("exiting");
    std::exit(0);
  }
  return 2;
}
