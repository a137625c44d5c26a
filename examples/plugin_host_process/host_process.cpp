// A plug-in host program as the launcher starts one: the command line is
// "/permanent /endpoint:NAME" (a host other clients attach to) or
// "/endpoint:NAME" (a host of one client). It serves its plug-in at the
// endpoint over local RPC once the remote object protocol is in this
// library; until then it only announces itself: it releases the readiness
// semaphore named by its plug-in, which its descriptor (protocol 19)
// promises, and waits until it is ended.
//
// Its plug-in's name comes from KESTHUB_HOSTED_PLUGIN (default
// "HostedGreeter"). For tests, KESTHUB_HOST_LOG names a file it appends
// "<pid> <endpoint> permanent|single" to before it signals, and
// KESTHUB_HOST_SILENT makes it never signal. For the launcher's benchmark,
// KESTHUB_HOST_READY_FD names an inherited pipe it writes one byte to
// where it would signal.
//
// Exit codes: 2 a command line it does not understand, 1 no semaphore.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "win32/sync.h"

int main(int argc, char** argv) {
  bool permanent = false;
  std::string endpoint;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "/permanent") == 0) {
      permanent = true;
    } else if (std::strncmp(argv[i], "/endpoint:", 10) == 0 && argv[i][10] != '\0') {
      endpoint = argv[i] + 10;
    } else {
      std::fprintf(stderr, "host_process: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (endpoint.empty()) {
    std::fprintf(stderr, "usage: host_process [/permanent] /endpoint:NAME\n");
    return 2;
  }
  const char* plugin = std::getenv("KESTHUB_HOSTED_PLUGIN");
  if (plugin == nullptr || *plugin == '\0') plugin = "HostedGreeter";

  if (const char* log = std::getenv("KESTHUB_HOST_LOG")) {
    if (FILE* file = std::fopen(log, "a")) {
      std::fprintf(file, "%ld %s %s\n", static_cast<long>(getpid()), endpoint.c_str(),
                   permanent ? "permanent" : "single");
      std::fclose(file);
    }
  }
  if (const char* fd = std::getenv("KESTHUB_HOST_READY_FD")) {
    const char byte = 1;
    if (write(std::atoi(fd), &byte, 1) != 1) return 1;
  }
  if (std::getenv("KESTHUB_HOST_SILENT") == nullptr) {
    // The launcher made the semaphore before starting this host.
    const std::string name = std::string("Global\\") + plugin;
    HANDLE ready = OpenSemaphoreA(0x100002, FALSE, name.c_str());
    if (ready == nullptr) {
      std::fprintf(stderr, "host_process: no readiness semaphore %s\n", name.c_str());
      return 1;
    }
    ReleaseSemaphore(ready, 1, nullptr);
    CloseHandle(ready);
  }
  // Serves until it is ended.
  for (;;) pause();
}
