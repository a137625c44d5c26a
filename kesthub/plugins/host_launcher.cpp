#include "plugins/host_launcher.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/error.h"
#include "core/format_text.h"
#include "core/message_table.h"
#include "core/trace.h"
#include "platform/named_objects.h"
#include "platform/run_program.h"
#include "plugins/module_descriptor.h"
#include "remoting/serve_connection.h"
#include "win32/sync.h"

namespace Processor {
namespace {

constexpr uint32_t kLauncherTagA = 0x47a1c0d3;
constexpr uint32_t kGuidTagB = 0x1f25e9b0;
constexpr uint32_t kNotStartedTagB = 0x1f25e9b1;
constexpr uint32_t kBindTagB = 0x1f25e9b2;
constexpr uint32_t kMessageBindFailed = 459;
constexpr uint32_t kMessageNoGuid = 460;
constexpr uint32_t kMessageNotStarted = 461;
// Hosts of a protocol above this signal their readiness.
constexpr uint32_t kSignallingProtocol = 17;

// How often a waiting bind asks again: a host that is still starting has
// no socket yet, and nothing tells a client when it appears.
constexpr DWORD kBindRetryMilliseconds = 20;

std::string Utf8(const String& text);

// The local RPC binder: a connection to the endpoint's socket (served by a
// process of this user, which the transport checks), joined to this
// process as the connecting end's client object. A connection that ended
// before it was joined counts as none.
ResultRef<PeerConnection> LocalRpcBinder(const std::u16string& endpoint, DWORD waitMilliseconds) {
  const std::string name = Utf8(String(endpoint.c_str()));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMilliseconds);
  for (;;) {
    try {
      if (ResultRef<Network::Connection> connection = ConnectLocalEndpoint(name)) {
        if (ResultRef<ConnectionClient> client = ConnectClient(connection.get())) {
          return ResultRef<PeerConnection>(client.get());
        }
      }
    } catch (const Common::Error&) {
      // A refused or unreadable endpoint is one that does not serve yet.
    }
    if (std::chrono::steady_clock::now() >= deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(kBindRetryMilliseconds));
  }
}

std::atomic<EndpointBinder> g_binder{&LocalRpcBinder};
std::atomic<DWORD> g_limit{kHostStartLimitMilliseconds};

std::string Utf8(const String& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

Common::Error ModuleError(uint32_t tagB, uint32_t code, uint32_t message, const String& suffix) {
  return Common::Error(
      MakeModuleError(kLauncherTagA, tagB, code, MessageText(message), nullptr, Utf8(suffix).c_str()));
}

[[noreturn]] void TraceAndThrow(Common::Error error) {
  TraceMessage(kTraceError, error.Record());
  throw error;
}

[[noreturn]] void ThrowBindFailed(const String& endpoint) {
  TraceAndThrow(ModuleError(kBindTagB, kErrorHostBindFailed, kMessageBindFailed, endpoint));
}

// Releases the semaphore once the limit runs out unless stopped first, so
// that the runner's wait for the host's readiness ends; `fired` then says
// the host never signalled in time.
class ReadinessWatch {
 public:
  ReadinessWatch(NamedSemaphore* semaphore, DWORD limit) {
    if (semaphore == nullptr) return;
    thread_ = std::thread([this, semaphore, limit]() noexcept {
      try {
        std::unique_lock<std::mutex> lock(lock_);
        if (!changed_.wait_for(lock, std::chrono::milliseconds(limit), [this] { return stopped_; })) {
          fired_ = true;
          semaphore->Release();
        }
      } catch (...) {
        // No wait could be had: the launch waits for the host as before.
      }
    });
  }
  ~ReadinessWatch() { Stop(); }
  // True when the limit ran out first.
  bool Stop() {
    if (thread_.joinable()) {
      {
        std::lock_guard<std::mutex> guard(lock_);
        stopped_ = true;
        changed_.notify_all();
      }
      thread_.join();
    }
    return fired_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool stopped_ = false;  // lock_
  bool fired_ = false;    // lock_ until joined
  std::thread thread_;
};

// The start guard held by this thread; released and closed on every way out.
class StartGuard {
 public:
  explicit StartGuard(std::unique_ptr<NamedMutex> mutex) : mutex_(std::move(mutex)) {}
  ~StartGuard() {
    if (held_) mutex_->Release();
  }
  bool Take(DWORD limit) {
    const DWORD result = mutex_->Wait(limit);
    // An abandoned guard is ours now; the half-done start it guarded is
    // repaired by draining the semaphore below.
    held_ = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
    return held_;
  }

 private:
  std::unique_ptr<NamedMutex> mutex_;
  bool held_ = false;
};

uint32_t ProtocolOf(const String& path) {
  uint32_t protocol = 0;
  try {
    if (!ReadModuleDescriptor(path, &protocol, nullptr, nullptr, nullptr)) return 0;
  } catch (const Common::Error&) {
    // A descriptor whose number is unreadable states no protocol.
    return 0;
  }
  return protocol;
}

}  // namespace

void SetEndpointBinder(EndpointBinder binder) noexcept {
  g_binder.store(binder != nullptr ? binder : &LocalRpcBinder);
}

ResultRef<PeerConnection> BindEndpoint(const std::u16string& endpoint, DWORD waitMilliseconds) {
  return g_binder.load()(endpoint, waitMilliseconds);
}

void SetHostStartLimit(DWORD milliseconds) noexcept {
  g_limit.store(milliseconds != 0 ? milliseconds : kHostStartLimitMilliseconds);
}

ResultRef<PeerConnection> LaunchHost(const String& path, bool runInSeparateProcess,
                                     bool attachToExistingProcess, const std::string& name) {
  const std::u16string plugin(name.begin(), name.end());
  const String pluginText(plugin.data(), static_cast<int32_t>(plugin.size()));
  if (attachToExistingProcess) {
    if (ResultRef<PeerConnection> served = BindEndpoint(plugin, 0)) return served;
  }
  if (!runInSeparateProcess) ThrowBindFailed(pluginText);

  String endpoint = pluginText;
  String commandLine;
  if (attachToExistingProcess) {
    commandLine = String(u"/permanent ");
  } else {
    endpoint = String();
    CreateGuidText(endpoint);
    if (!ParseGuidText(endpoint)) {
      throw ModuleError(kGuidTagB, kErrorHostGuid, kMessageNoGuid, endpoint);
    }
  }
  commandLine += String(u"/endpoint:");
  commandLine += endpoint;
  const std::u16string endpointName(endpoint.getBuffer(), static_cast<size_t>(endpoint.length()));
  const uint32_t protocol = ProtocolOf(path);
  const DWORD limit = g_limit.load();

  std::unique_ptr<NamedSemaphore> readiness;
  std::unique_ptr<StartGuard> guard;
  try {
    // Named objects are the user's own: another user's of these names is
    // refused here rather than waited on.
    if (protocol > kSignallingProtocol) {
      readiness = NamedSemaphore::Create(plugin, 0, true, nullptr);
    }
    guard = std::make_unique<StartGuard>(NamedMutex::Create(u"ClientProtector/" + plugin));
  } catch (const Common::Error&) {
    ThrowBindFailed(endpoint);
  }
  if (!guard->Take(limit)) ThrowBindFailed(endpoint);
  // A client that missed the first bind while another started the
  // permanent host finds it now instead of starting a second one.
  if (attachToExistingProcess) {
    if (ResultRef<PeerConnection> served = BindEndpoint(plugin, 0)) return served;
  }
  // A launcher that ended between a host's signal and its own wait left
  // counts behind; they would pass the wait before this host is ready.
  if (readiness) {
    while (readiness->Wait(0)) {
    }
  }

  DWORD exitCode = 0;
  int32_t result = kRunNotStarted;
  bool late = false;
  {
    ReadinessWatch watch(readiness.get(), limit);
    result = RunProgram(path, String(), commandLine, readiness ? readiness->Handle() : nullptr,
                        &exitCode, true);
    late = watch.Stop();
  }
  // A host that ended before signalling with code 0 never served.
  if (result == kRunNotStarted || (result == kRunEnded && exitCode == 0 && readiness)) {
    TraceAndThrow(ModuleError(kNotStartedTagB, kErrorHostNotStarted, kMessageNotStarted, path));
  }
  if (late) ThrowBindFailed(endpoint);
  ResultRef<PeerConnection> connection =
      BindEndpoint(endpointName, protocol > kSignallingProtocol ? 0 : limit);
  if (!connection) ThrowBindFailed(endpoint);
  return connection;
}

}  // namespace Processor
