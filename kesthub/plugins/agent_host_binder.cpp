// The host binder the library's start-up installs behind the remote road's
// seam: the network's transport choice (the agent channel when the
// computer's agent speaks it, else the name-resolving binder), one binder
// per ask, its connection joined to the object bus as a connection client.
#include <climits>

#include "core/error.h"
#include "core/library_startup.h"
#include "core/startup_steps.h"
#include "network/connector.h"
#include "network/remote_binder.h"
#include "plugins/plugin_host_registry.h"
#include "plugins/remote_host.h"
#include "remoting/serve_connection.h"

namespace Processor {
namespace {

// The network's face of the computer's connector. Lives on the stack of one
// ask, longer than the binder made over it: the binders and the remote
// connections use the connector only while they open their channels.
// Errors of a computer in another process stay here: the network code
// reads a refusal as false or -1.
class ConnectorFace final : public Network::Connector {
 public:
  explicit ConnectorFace(ComputerConnector& connector) : connector_(connector) {}

  bool IsProtocolSupported(uint32_t id, uint32_t major, uint32_t minor) override {
    try {
      return connector_.IsProtocolSupported(id, major, minor);
    } catch (const Common::Error&) {
      return false;
    }
  }
  int Connect(uint32_t id, uint32_t major, uint32_t minor,
              Network::ClientAuthProvider* provider) override {
    int64_t handle = -1;
    try {
      handle = connector_.Connect(id, major, minor, provider);
    } catch (const Common::Error&) {
      return -1;
    }
    return handle >= 0 && handle <= INT_MAX ? static_cast<int>(handle) : -1;
  }

 private:
  ComputerConnector& connector_;
};

}  // namespace

ResultRef<PeerConnection> ConnectThroughAgent(ComputerConnector& connector, const std::string& name) {
  ConnectorFace face(connector);
  ResultRef<Network::Binder> binder;
  try {
    binder = Network::SelectBinder(&face, connector.AuthProvider(), name);
  } catch (const Common::Error&) {
    // The transport errors are traced where they are raised; for the
    // caller no binder fits.
    return {};
  }
  if (!binder) return {};
  const ResultRef<Network::Connection> connection = binder->Connect(1);
  if (!connection) return {};
  return ResultRef<PeerConnection>(ConnectClient(connection.get()).get());
}

bool StartupHostBinder() {
  SetHostBinderConnect(&ConnectThroughAgent);
  // Run before the collector is detached (steps run last first).
  return RegisterUnloadStep("remote plug-in hosts", &PluginHostRegistry::DropAtUnload);
}

}  // namespace Processor
