// The launcher's test host (test support, not installed), built on the
// library's internals so the tests can watch it: a plug-in host program as
// the launcher starts one: the command line is
// "/permanent /endpoint:NAME" (a host other clients attach to) or
// "/endpoint:NAME" (a host of one client). It serves its plug-in's object
// under the plug-in's name at the endpoint over local RPC, then releases
// the readiness semaphore named by its plug-in, which its descriptor
// (protocol 19) promises, and serves until it is ended. Every client that
// asks for the plug-in by name gets the same object: the example counter
// (Example.Counter: Value, Add, Reset), so that a client can see its calls
// arrive.
//
// Its plug-in's name comes from KESTHUB_HOSTED_PLUGIN (default
// "HostedGreeter"). For tests, KESTHUB_HOST_LOG names a file it appends
// "<pid> <endpoint> permanent|single" to before it signals, and
// KESTHUB_HOST_SILENT makes it never signal. For the launcher's benchmark,
// KESTHUB_HOST_READY_FD names an inherited pipe it writes one byte to
// where it would signal.
//
// Exit codes: 2 a command line it does not understand, 1 no semaphore or
// an endpoint it cannot serve.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../remote_object/counter.h"
#include "core/startup_steps.h"
#include "platform/host_message_table.h"
#include "remoting/local_endpoint_server.h"
#include "remoting/serve_connection.h"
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

  // Blocked before any thread starts, so that every thread inherits it and
  // only the final wait takes the ending signals.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  if (!Processor::StartupHostMessageTable() || !Processor::StartupObjectProtocol() ||
      !Processor::StartupDefaultObjectTable()) {
    return 1;
  }
  // The plug-in's object, for its name only.
  auto counter = Processor::ResultRef<Example::CounterObject>::Adopt(new Example::CounterObject);
  const std::string served = plugin;
  Processor::ConnectResponder responder = [counter, served](const char* name, uint32_t) {
    if (name == nullptr || served != name) return Processor::InterfaceRef();
    return Processor::MakeInterfaceRef<Example::Counter>(counter.get());
  };
  // Listening before the signal: a launcher that was told the host is
  // ready binds without waiting.
  std::unique_ptr<Processor::LocalEndpointServer> server =
      Processor::LocalEndpointServer::Listen(endpoint, responder);
  if (!server) {
    std::fprintf(stderr, "host_process: the endpoint %s cannot be served\n", endpoint.c_str());
    return 1;
  }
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
  // Serves until it is ended; an ending asked for by a signal closes the
  // endpoint, so its socket does not outlive the host.
  int signalled = 0;
  sigwait(&ending, &signalled);
  server->Close();
  return 0;
}
