/* The remote road in the library as a host loads it: loads the
 * probe copy of the library (its start-up runs at load) and asks it.
 * Exit 0 when it works. */
#include <dlfcn.h>
#include <stdio.h>

typedef int (*ProbeFn)(void);

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s LIBRARY\n", argv[0]);
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  ProbeFn probe = (ProbeFn)dlsym(library, "PluginsProbeAskTheAgent");
  if (probe == NULL) return 2;
  const int failed = probe();
  if (failed != 0) fprintf(stderr, "remote host binder: step %d failed\n", failed);
  return failed == 0 ? 0 : 1;
}
