/* A host of the greeter in a process of its own, from the public headers
 * and libkesthub.so alone, as a plug-in author writes one. Registered as
 * the record's Path with RunInSeparateProcess (see the README), it is what
 * the plug-in manager starts when a client asks for the plug-in by name:
 *
 *   greeter_host [/permanent] /endpoint:NAME
 *
 * It loads the greeter library that stands beside it into its own process
 * and serves the greeter's object under the plug-in name it was built for
 * (GREETER_HOST_PLUGIN, "Greeter" unless the build says otherwise) until
 * its client has gone. Exit codes: those of include/kesthub/host.h. */
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <uchar.h>
#include <unistd.h>

#include "kesthub/host.h"

#ifndef GREETER_HOST_PLUGIN
#define GREETER_HOST_PLUGIN "Greeter"
#endif

/* The greeter's file beside this program, as UTF-16, in `path`. */
static int GreeterPath(char16_t* path, size_t capacity) {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return 0;
  self[length] = '\0';
  char* slash = strrchr(self, '/');
  if (slash == NULL) return 0;
  static const char kFile[] = "libgreeter.so";
  if ((size_t)(slash + 1 - self) + sizeof kFile > sizeof self) return 0;
  memcpy(slash + 1, kFile, sizeof kFile);
  const size_t total = strlen(self);
  if (total + 1 > capacity) return 0;
  for (size_t i = 0; i <= total; ++i) path[i] = (unsigned char)self[i];
  return 1;
}

/* The greeter, loaded into this process; it answers to "Greeter" only,
 * whatever name this host serves it under. */
static uint64_t MakeGreeter(const char* plugin, void* context) {
  (void)plugin;
  uint64_t object = 0;
  KestrumTaggedBlock* error = NULL;
  if (!KestrumGetPluginObjectByPath("Greeter", (const char16_t*)context, 0, 0, &object, &error)) {
    KestrumFree(error);
    return 0;
  }
  return object;
}

int main(int argc, char** argv) {
  KestrumHostCommandLine line;
  if (KestrumHostParseCommandLine(argc, argv, &line) != KESTRUM_HOST_DONE) {
    fprintf(stderr, "usage: greeter_host [/permanent] /endpoint:NAME\n");
    return KESTRUM_HOST_USAGE;
  }
  static char16_t path[PATH_MAX];
  if (!GreeterPath(path, PATH_MAX)) {
    fprintf(stderr, "greeter_host: the greeter's path is too long\n");
    return KESTRUM_HOST_FAILED;
  }
  return KestrumHostServe(&line, GREETER_HOST_PLUGIN, &MakeGreeter, path);
}
