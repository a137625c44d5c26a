/* The flat-API checks from a C program: loads the library and the foreign
 * module by path, makes an exported object through the probe's entry point
 * and runs the module's checks. Exit 0 when they pass. */
#include <dlfcn.h>
#include <stdio.h>

#include "kesthub/kesthub.h"

typedef uint32_t (*ExportFn)(uint32_t);
typedef int (*RunFn)(void*, const char*, uint32_t, uint32_t, char*, size_t);

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s LIBRARY LIBRARY_FILE_NAME MODULE\n", argv[0]);
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  void* module = dlopen(argv[3], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL || module == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  ExportFn make = (ExportFn)dlsym(library, "BusProbeExportObject");
  RunFn run = (RunFn)dlsym(module, "BusFlatModuleRun");
  if (make == NULL || run == NULL) return 2;
  const uint32_t owner = make(5);
  char failure[256] = "";
  /* An id the registry never hands out itself: above every id drawn here. */
  const int passed = owner != 0 && run(library, argv[2], owner, 0x1ffffff0u, failure, sizeof failure);
  if (!passed) fprintf(stderr, "flat API: %s\n", owner == 0 ? "no object" : failure);
  return passed ? 0 : 1;
}
