/* A plug-in host program in a few lines. The plug-in manager starts a host
 * for a plug-in whose record asks for a process of its own (its Path names
 * the host program) with the command line
 *
 *   /permanent /endpoint:NAME    a host other clients may attach to
 *   /endpoint:NAME               a host of one client
 *
 * and binds to NAME over local RPC. A host parses that line, then serves
 * its plug-in's object under the plug-in's name at the endpoint:
 *
 *   int main(int argc, char** argv) {
 *     KestrumHostCommandLine line;
 *     if (KestrumHostParseCommandLine(argc, argv, &line) != KESTRUM_HOST_DONE)
 *       return KESTRUM_HOST_USAGE;
 *     return KestrumHostServePlugin(&line, "Greeter", u"/opt/greeter/libgreeter.so");
 *   }
 *
 * A host serves one plug-in: the name it is built for, or a word of its own
 * after the two the manager writes (line.plugin). Serving, it releases the
 * readiness semaphore of the plug-in's name (the manager made it when the
 * host program's descriptor states protocol 19 or above; a host started by
 * hand finds none and goes on), and it returns when its last client has
 * gone, unless it was started "/permanent", or when it is sent SIGTERM or
 * SIGINT. A host that no client reaches within two minutes of serving
 * returns too, so a launcher that died leaves no process behind.
 *
 * Link libkesthub.so (kesthub::kesthub, or pkg-config kesthub): the host
 * and the plug-in it loads then share the process's one object bus.
 * Append a module descriptor of protocol 19 to the host program
 * (kesthub_add_plugin_host in the package's CMake), so that the manager
 * waits for the semaphore instead of polling the endpoint. */
#pragma once

#include "kesthub/kesthub.h"

/* Results of the functions below, and good exit codes of a host. */
#define KESTRUM_HOST_DONE 0
#define KESTRUM_HOST_FAILED 1
#define KESTRUM_HOST_USAGE 2

/* The longest endpoint and plug-in name a host accepts, in bytes. */
#define KESTRUM_HOST_NAME_LIMIT 200

typedef struct KestrumHostCommandLine {
  /* Non-zero for "/permanent": the host stays when its clients have gone. */
  uint32_t permanent;
  /* The endpoint after "/endpoint:"; points into argv. */
  const char* endpoint;
  /* A third word, the plug-in to serve, or NULL; points into argv. */
  const char* plugin;
} KestrumHostCommandLine;
KESTHUB_STATIC_ASSERT(sizeof(KestrumHostCommandLine) == 12, "three words");
KESTHUB_STATIC_ASSERT(offsetof(KestrumHostCommandLine, endpoint) == 4, "endpoint");
KESTHUB_STATIC_ASSERT(offsetof(KestrumHostCommandLine, plugin) == 8, "plugin");

/* Reads argv[1..argc-1]: an optional "/permanent", then "/endpoint:NAME",
 * then at most one plug-in name. A name is 1 to KESTRUM_HOST_NAME_LIMIT
 * printable ASCII bytes other than '/', '\\' and space, not starting with
 * '.'. Answers KESTRUM_HOST_DONE and fills *line, or KESTRUM_HOST_USAGE
 * (with *line cleared) for anything else, a null argv or line included.
 * Never writes to standard error. */
KESTHUB_API int KestrumHostParseCommandLine(int argc, char* const* argv,
                                            KestrumHostCommandLine* line);

/* Makes the served object: the 64-bit object id of an object of the
 * process's object table whose reference the host then owns (what
 * KestrumGetPluginObject answers), or 0 when it cannot. Called once, on a
 * thread of the host, when the first client asks for the plug-in. */
typedef uint64_t (*KestrumHostObjectMaker)(const char* plugin, void* context);

/* Serves the object `make` answers under `plugin` at line->endpoint until
 * the host should end (see above). `plugin` may be NULL when the line
 * names it. Answers KESTRUM_HOST_DONE when it ended as it should,
 * KESTRUM_HOST_FAILED when the endpoint could not be served, and
 * KESTRUM_HOST_USAGE for a null line or maker or no plug-in name; failures
 * are written to standard error with the host's name. */
KESTHUB_API int KestrumHostServe(const KestrumHostCommandLine* line, const char* plugin,
                                 KestrumHostObjectMaker make, void* context);

/* KestrumHostServe with the object of the plug-in library at `path`,
 * loaded into this process (KestrumGetPluginObjectByPath, in process). */
KESTHUB_API int KestrumHostServePlugin(const KestrumHostCommandLine* line, const char* plugin,
                                       const char16_t* path);
