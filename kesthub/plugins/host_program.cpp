// The host face of include/kesthub/host.h: the command line the launcher
// writes, and the serving loop of a host program over a local-RPC
// endpoint. Runs on the host program's main thread; the responder runs on
// the endpoint's queue threads. Nothing throws out of the exports.
#include "kesthub/host.h"

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "boundary/object_ids.h"
#include "core/error.h"
#include "interfaces/interface_ref.h"
#include "platform/named_objects.h"
#include "remoting/local_endpoint_server.h"

namespace Processor {
namespace {

constexpr char kPermanent[] = "/permanent";
constexpr char kEndpoint[] = "/endpoint:";
constexpr size_t kEndpointLength = sizeof kEndpoint - 1;
// How often the serving loop looks at its clients, and how long a host
// waits for its first client before it ends.
constexpr long kWatchMilliseconds = 50;
constexpr long kFirstClientLimitMilliseconds = 120000;

// A name becomes part of a socket path and of named objects: printable
// ASCII without separators, no leading dot, bounded.
bool IsHostName(const char* name) {
  if (name == nullptr || name[0] == '\0' || name[0] == '.') return false;
  size_t length = 0;
  for (const char* c = name; *c != '\0'; ++c) {
    if (++length > KESTRUM_HOST_NAME_LIMIT) return false;
    const unsigned char byte = static_cast<unsigned char>(*c);
    if (byte <= 0x20 || byte >= 0x7f || byte == '/' || byte == '\\') return false;
  }
  return true;
}

std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// The served object, made at the first ConnectObject of the plug-in's name
// and kept for every later client until the host ends.
class ServedObject {
 public:
  ServedObject(std::string plugin, KestrumHostObjectMaker make, void* context)
      : plugin_(std::move(plugin)), make_(make), context_(context) {}

  InterfaceRef Answer(const char* name) {
    if (name == nullptr || plugin_ != name) return {};
    std::lock_guard hold(lock_);
    asked_ = true;
    if (!made_) {
      made_ = true;
      const uint64_t id = make_(plugin_.c_str(), context_);
      KestrumObjectRef ref{static_cast<uint32_t>(id), static_cast<uint32_t>(id >> 32)};
      try {
        // Resolving takes over the reference the id carries.
        if (ref.id != 0) object_ = ResolveObjectId(ref);
      } catch (const Common::Error& error) {
        std::fprintf(stderr, "kesthub host %s: the object 0x%llx cannot be served (error 0x%x)\n",
                     plugin_.c_str(), static_cast<unsigned long long>(id), error.Code());
      }
      if (!object_) std::fprintf(stderr, "kesthub host %s: no object to serve\n", plugin_.c_str());
    }
    return object_;
  }
  bool Asked() {
    std::lock_guard hold(lock_);
    return asked_;
  }
  // Before the endpoint's threads are gone the object stays; after, the
  // host lets it go on its own thread.
  void Drop() {
    InterfaceRef object;
    {
      std::lock_guard hold(lock_);
      object = std::move(object_);
    }
  }

 private:
  const std::string plugin_;
  const KestrumHostObjectMaker make_;
  void* const context_;
  std::mutex lock_;
  bool made_ = false;   // under the lock
  bool asked_ = false;  // under the lock
  InterfaceRef object_;  // under the lock
};

// Lets the launcher that made the semaphore of the plug-in's name go on.
// A host started by hand finds none.
void SignalReadiness(const std::string& plugin) {
  try {
    std::unique_ptr<NamedSemaphore> ready = NamedSemaphore::OpenIfExists(Widen(plugin));
    if (ready) ready->Release();
  } catch (const Common::Error&) {
    // Another user's object of the name: the launcher falls back on its
    // limit, nothing here can mend it.
    std::fprintf(stderr, "kesthub host %s: the readiness semaphore cannot be opened\n",
                 plugin.c_str());
  }
}

int Serve(const KestrumHostCommandLine& line, const std::string& plugin, KestrumHostObjectMaker make,
          void* context) {
  // Blocked before the endpoint's threads start, so that they inherit the
  // mask and only the loop below takes the ending signals.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &ending, &previous);

  auto served = std::make_shared<ServedObject>(plugin, make, context);
  std::unique_ptr<LocalEndpointServer> server = LocalEndpointServer::Listen(
      line.endpoint, [served](const char* name, uint32_t) { return served->Answer(name); });
  if (!server) {
    std::fprintf(stderr, "kesthub host %s: the endpoint %s cannot be served\n", plugin.c_str(),
                 line.endpoint);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return KESTRUM_HOST_FAILED;
  }
  SignalReadiness(plugin);

  long waited = 0;
  const timespec watch{0, kWatchMilliseconds * 1000000L};
  for (;;) {
    siginfo_t info;
    if (sigtimedwait(&ending, &info, &watch) >= 0) break;
    if (line.permanent != 0) continue;
    if (served->Asked()) {
      if (server->ConnectionCount() == 0) break;
    } else if (server->ConnectionCount() == 0 && (waited += kWatchMilliseconds) >= kFirstClientLimitMilliseconds) {
      std::fprintf(stderr, "kesthub host %s: no client came\n", plugin.c_str());
      break;
    }
  }
  server->Close();
  server.reset();
  served->Drop();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return KESTRUM_HOST_DONE;
}

struct PluginAtPath {
  const char16_t* path;
};

uint64_t LoadPluginObject(const char* plugin, void* context) {
  const auto* at = static_cast<const PluginAtPath*>(context);
  uint64_t object = 0;
  KestrumTaggedBlock* error = nullptr;
  if (!KestrumGetPluginObjectByPath(plugin, at->path, 0, 0, &object, &error)) {
    std::fprintf(stderr, "kesthub host %s: the plug-in did not load\n", plugin);
    KestrumFree(error);
    return 0;
  }
  return object;
}

}  // namespace
}  // namespace Processor

KESTHUB_API int KestrumHostParseCommandLine(int argc, char* const* argv,
                                            KestrumHostCommandLine* line) {
  if (line == nullptr) return KESTRUM_HOST_USAGE;
  *line = KestrumHostCommandLine{0, nullptr, nullptr};
  if (argv == nullptr || argc < 2) return KESTRUM_HOST_USAGE;
  KestrumHostCommandLine read{0, nullptr, nullptr};
  int at = 1;
  if (argv[at] != nullptr && std::strcmp(argv[at], Processor::kPermanent) == 0) {
    read.permanent = 1;
    ++at;
  }
  if (at >= argc || argv[at] == nullptr ||
      std::strncmp(argv[at], Processor::kEndpoint, Processor::kEndpointLength) != 0 ||
      !Processor::IsHostName(argv[at] + Processor::kEndpointLength)) {
    return KESTRUM_HOST_USAGE;
  }
  read.endpoint = argv[at] + Processor::kEndpointLength;
  ++at;
  if (at < argc) {
    if (!Processor::IsHostName(argv[at])) return KESTRUM_HOST_USAGE;
    read.plugin = argv[at];
    ++at;
  }
  if (at != argc) return KESTRUM_HOST_USAGE;
  *line = read;
  return KESTRUM_HOST_DONE;
}

KESTHUB_API int KestrumHostServe(const KestrumHostCommandLine* line, const char* plugin,
                                 KestrumHostObjectMaker make, void* context) {
  if (line == nullptr || make == nullptr || !Processor::IsHostName(line->endpoint)) {
    return KESTRUM_HOST_USAGE;
  }
  const char* name = plugin != nullptr ? plugin : line->plugin;
  if (!Processor::IsHostName(name)) {
    std::fprintf(stderr, "kesthub host: no plug-in name to serve\n");
    return KESTRUM_HOST_USAGE;
  }
  try {
    return Processor::Serve(*line, name, make, context);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kesthub host %s: %s\n", name, error.what());
  } catch (...) {
    std::fprintf(stderr, "kesthub host %s: the host failed\n", name);
  }
  return KESTRUM_HOST_FAILED;
}

KESTHUB_API int KestrumHostServePlugin(const KestrumHostCommandLine* line, const char* plugin,
                                       const char16_t* path) {
  if (path == nullptr || path[0] == u'\0') return KESTRUM_HOST_USAGE;
  Processor::PluginAtPath at{path};
  return KestrumHostServe(line, plugin, &Processor::LoadPluginObject, &at);
}
