#include "bus/connection_providers.h"

#include "bus/plugin_seams.h"
#include "core/error.h"
#include "interfaces/interface_cast.h"

using Processor::InterfaceRef;
using Processor::ResultRef;

namespace {

constinit PluginHostLauncher g_launcher = nullptr;
constinit InProcessModuleMaker g_moduleMaker = nullptr;

[[noreturn]] void ThrowMissing() {
  ThrowError(kErrorPluginServiceMissing, u"The plug-in manager is not available to the object bus.");
}

struct Closure {
  ResultRef<OneShotWorker> worker;
  OneShotWorker::Function function;
  void* argument;
};

// The worker's function: the connection's request loop until it ends.
void RunRequestLoop(void* connection) {
  static_cast<PeerConnection*>(connection)->RunRequestLoop();
}

}  // namespace

void SetPluginHostLauncher(PluginHostLauncher launcher) noexcept {
  __atomic_store_n(&g_launcher, launcher, __ATOMIC_RELEASE);
}

void SetInProcessModuleMaker(InProcessModuleMaker maker) noexcept {
  __atomic_store_n(&g_moduleMaker, maker, __ATOMIC_RELEASE);
}

// --- OneShotWorker --------------------------------------------------------------

OneShotWorker::~OneShotWorker() {
  // The thread holds the worker until its function returns, so by now it
  // is done with it; the start block it shares goes with the last holder.
  delete thread_;
}

uint32_t OneShotWorker::Entry(void* raw) {
  Closure* closure = static_cast<Closure*>(raw);
  // A thread entry lets nothing out.
  try {
    closure->function(closure->argument);
  } catch (...) {
  }
  delete closure;  // releases the worker
  return 0;
}

bool OneShotWorker::Start(Function function, void* argument) {
  std::lock_guard guard(lock_);
  if (started_ || function == nullptr) return false;
  auto* closure = new Closure{ResultRef<OneShotWorker>(this), function, argument};
  auto* thread = new Processor::Thread(&Entry, closure);
  if (!thread->Started()) {
    delete thread;
    delete closure;
    return false;
  }
  thread_ = thread;
  started_ = true;
  return true;
}

// --- ConnectionProvider -----------------------------------------------------------

ConnectionProvider::~ConnectionProvider() {
  // The module's last user has gone: once nothing it handed out is held
  // either, the peer learns it (a host of one client ends with it) and the
  // worker's request loop returns.
  if (handler_) handler_->CloseWhenUnused();
}

InterfaceRef ConnectionProvider::GetInterface(uint32_t id) {
  return Processor::AnswerOneOf<ObjectProvider>(this, id);
}

Processor::MetaClass* ConnectionProvider::GetMetaClass() const {
  return Processor::MetaClassOf<ObjectProvider>();
}

ResultRef<PeerHandler> ConnectionProvider::CreatePeerHandler(PeerConnection* connection) {
  if (connection == nullptr) ThrowNullReference();
  return PeerHandler::Create(connection, mode_ == 2 ? 2 : 1);
}

ResultRef<PeerHandler> ConnectionProvider::Handler() {
  std::lock_guard guard(lock_);
  return handler_;
}

KestrumObjectRef ConnectionProvider::GetObject(const char* name) {
  std::lock_guard guard(lock_);
  // One connection, one worker and one handler per peer, for every name
  // asked of it, until the connection ends.
  if (!handler_ || handler_->Disconnected()) {
    ResultRef<PeerConnection> connection = OpenConnection();
    if (!connection) ThrowNullReference();
    auto worker = ResultRef<OneShotWorker>::Adopt(new OneShotWorker);
    // The worker's thread keeps the connection until its loop returns.
    connection->AddRef();
    if (!worker->Start(
            [](void* c) {
              auto held = ResultRef<PeerConnection>::Adopt(static_cast<PeerConnection*>(c));
              RunRequestLoop(held.get());
            },
            connection.get())) {
      connection->Release();
      ThrowError(kErrorPluginServiceMissing, u"The connection's worker thread did not start.");
    }
    ResultRef<PeerHandler> handler = CreatePeerHandler(connection.get());
    handler->SetUp();
    connection_ = std::move(connection);
    handler_ = std::move(handler);
  }
  const KestrumObjectRef remote = connection_->GetNamedObject(name, PeerModeForProvider(mode_));
  return {handler_->Table().Export(remote.id, handler_.get()), remote.high};
}

// --- The two providers --------------------------------------------------------------

PluginHostProvider::PluginHostProvider(const Processor::String& path, bool separateProcess,
                                       bool attachToProcess, std::string name)
    : ConnectionProvider(1),
      path_(path),
      separateProcess_(separateProcess),
      attachToProcess_(attachToProcess),
      name_(std::move(name)) {}

ResultRef<PeerConnection> PluginHostProvider::OpenConnection() {
  const PluginHostLauncher launcher = __atomic_load_n(&g_launcher, __ATOMIC_ACQUIRE);
  if (launcher == nullptr) ThrowMissing();
  return launcher(path_, separateProcess_, attachToProcess_, name_);
}

HostConnectionProvider::HostConnectionProvider(PeerConnection* source, uint32_t mode)
    : ConnectionProvider(mode), source_(this, source) {}

ResultRef<PeerConnection> HostConnectionProvider::OpenConnection() { return source_.Deref(); }

ResultRef<ObjectProvider> CreateConnectionHandlerObject(const Processor::String& path,
                                                       bool separateProcess,
                                                       bool attachToProcess,
                                                       const std::string& name) {
  if (!separateProcess && !attachToProcess) {
    const InProcessModuleMaker maker = __atomic_load_n(&g_moduleMaker, __ATOMIC_ACQUIRE);
    if (maker == nullptr) ThrowMissing();
    return maker(path);
  }
  return ResultRef<ObjectProvider>::Adopt(
      new PluginHostProvider(path, separateProcess, attachToProcess, name));
}

ResultRef<ObjectProvider> CreatePeerHandlerObject(PeerConnection* source) {
  if (source == nullptr) ThrowNullReference();
  return ResultRef<ObjectProvider>::Adopt(new HostConnectionProvider(source));
}
