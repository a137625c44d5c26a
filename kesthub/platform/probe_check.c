/* The library as a host loads it: loads a probe copy of the library (its
 * start-up runs at load), calls the probe's entry point and exits 0 when it
 * answers 0. Arguments: LIBRARY ENTRY LABEL (the label names a failed step). */
#include <dlfcn.h>
#include <stdio.h>

typedef int (*ProbeFn)(void);

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s LIBRARY ENTRY LABEL\n", argv[0]);
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  ProbeFn probe = (ProbeFn)dlsym(library, argv[2]);
  if (probe == NULL) {
    fprintf(stderr, "%s: no entry %s\n", argv[1], argv[2]);
    return 2;
  }
  const int failed = probe();
  if (failed != 0) fprintf(stderr, "%s: step %d failed\n", argv[3], failed);
  return failed == 0 ? 0 : 1;
}
