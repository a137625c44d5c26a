/* Calls the installed library through its public header: a copy of a text
 * in memory from KestrumAlloc, freed with KestrumFree, and the process GUID.
 * That it runs at all shows the library found its resources: without its
 * message table it ends the process at load. */
#include <kesthub/kesthub.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  char* copy = KestrumNarrowDup("installed");
  if (copy == NULL || strcmp(copy, "installed") != 0) return 1;
  KestrumFree(copy);
  void* block = KestrumAlloc(16);
  memset(block, 0, 16);
  KestrumFree(block);
  char16_t* guid = KestrumGetCurrentProcessGuid();
  size_t length = 0;
  while (guid != NULL && guid[length] != 0) ++length;
  KestrumFree(guid);
  if (length != 36) return 2;
  puts("kesthub installed: ok");
  return 0;
}
