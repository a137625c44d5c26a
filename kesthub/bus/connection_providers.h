// The providers that join a connection to another process with the local
// object bus: asked for a name, they connect to the peer (once; later names
// reuse the connection, its worker and its peer handler), and answer a
// local handle of the peer's object. One serves a plug-in running in a host
// process (found or started through the plug-in manager's launcher), one a
// connection the plug-in host registry already has. With them, the worker
// that runs a connection's request loop.
#pragma once

#include <cstdint>
#include <mutex>

#include "bus/object_provider.h"
#include "bus/peer_connection.h"
#include <string>

#include "bus/peer_handler.h"
#include "core/member_ref.h"
#include "core/processor_string.h"
#include "core/thread.h"

// The plug-in manager fills these at start-up; until then the calls that
// need them raise kErrorPluginServiceMissing (plugin_seams.h).
// A connection to the host process of the plug-in `name` at `path`,
// started or found as the two flags ask (the name names its endpoint).
using PluginHostLauncher = Processor::ResultRef<PeerConnection> (*)(const Processor::String& path,
                                                                   bool separateProcess,
                                                                   bool attachToProcess,
                                                                   const std::string& name);
void SetPluginHostLauncher(PluginHostLauncher launcher) noexcept;
// The provider of a plug-in loaded into this process.
using InProcessModuleMaker = Processor::ResultRef<ObjectProvider> (*)(const Processor::String& path);
void SetInProcessModuleMaker(InProcessModuleMaker maker) noexcept;

// Runs one function once, on a library thread of its own. Counted; the
// running function holds a reference, so the worker lives until it returns.
// Start may be called from any thread.
class OneShotWorker final : public virtual Processor::RefObject {
 public:
  using Function = void (*)(void* argument);
  ~OneShotWorker() override;
  // False, doing nothing, when already started or when no thread starts.
  bool Start(Function function, void* argument);

 private:
  static uint32_t Entry(void* closure);
  std::mutex lock_;
  Processor::Thread* thread_ = nullptr;
  bool started_ = false;
};

// The mode a provider asks the peer with: 2 and 3 swap, others stay.
constexpr uint32_t PeerModeForProvider(uint32_t mode) {
  return mode == 2 ? 3 : mode == 3 ? 2 : mode;
}

// The part both providers share: the connection made on the first
// GetObject and kept, with its worker and its handler, until it ends.
// Owned by its holders (bound object faces); any thread.
class ConnectionProvider : public virtual ObjectProvider {
 public:
  Processor::InterfaceRef GetInterface(uint32_t id) override;
  Processor::MetaClass* GetMetaClass() const override;
  // {local handle (bit 31 when new), interface id} of the peer's object.
  KestrumObjectRef GetObject(const char* name) override;
  // A new handler over the connection: PeerHandler for mode 1,
  // HostPeerHandler for mode 2.
  Processor::ResultRef<PeerHandler> CreatePeerHandler(PeerConnection* connection);

  uint32_t Mode() const noexcept { return mode_; }
  // The handler of the current connection, or null.
  Processor::ResultRef<PeerHandler> Handler();

 protected:
  explicit ConnectionProvider(uint32_t mode) noexcept : mode_(mode) {}
  ~ConnectionProvider() override;
  virtual Processor::ResultRef<PeerConnection> OpenConnection() = 0;

 private:
  const uint32_t mode_;
  std::mutex lock_;
  Processor::ResultRef<PeerConnection> connection_;
  Processor::ResultRef<PeerHandler> handler_;
};

class PluginHostProvider final : public ConnectionProvider {
 public:
  PluginHostProvider(const Processor::String& path, bool separateProcess, bool attachToProcess,
                     std::string name = {});
  const Processor::String& Path() const noexcept { return path_; }

 private:
  Processor::ResultRef<PeerConnection> OpenConnection() override;
  Processor::String path_;
  bool separateProcess_;
  bool attachToProcess_;
  std::string name_;
};

// A provider over a connection made elsewhere. Mode 2 is how the host
// registry's peers are seen; mode 1 is how a plug-in host's connection is
// (its objects report marshaller type 1, whose object enumerators are
// pumped and whose numbers come as a marshalled stream).
class HostConnectionProvider final : public ConnectionProvider {
 public:
  explicit HostConnectionProvider(PeerConnection* source, uint32_t mode = 2);

 private:
  Processor::ResultRef<PeerConnection> OpenConnection() override;
  Processor::MemberRefPtr<PeerConnection> source_;
};

// In-process module when both flags are 0, else a PluginHostProvider for
// the plug-in `name`.
Processor::ResultRef<ObjectProvider> CreateConnectionHandlerObject(const Processor::String& path,
                                                                  bool separateProcess,
                                                                  bool attachToProcess,
                                                                  const std::string& name = {});
// A HostConnectionProvider over the host registry's connection (null:
// the null-reference error).
Processor::ResultRef<ObjectProvider> CreatePeerHandlerObject(PeerConnection* source);
