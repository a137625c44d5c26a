// The road to plug-ins on another computer: the connector the network
// binders open connections with, the protocol questions asked of the
// computer first, and the seam behind which the host binder is made (the
// library's start-up installs ConnectThroughAgent; without it ConnectHost
// finds no binder).
#pragma once

#include <cstdint>
#include <string>

#include "bus/peer_connection.h"
#include "core/member_ref.h"
#include "global/global_interfaces.h"
#include "network/auth_handlers.h"
#include "network/computer_identifier.h"

namespace Processor {

// The connector over one computer and an optional logon. Forwards the
// computer's questions; Connect passes the logon only for the provider it
// made itself. Holds both objects and owns its provider. Owned by its
// binder; any thread, as the computer allows.
class ComputerConnector final : public virtual RefObject {
 public:
  // A logon that answers "Duvoviroz.ClientAuthProvider" gets the adapter
  // over it as this connector's provider; any other logon none.
  ComputerConnector(Kestrum::ComputerIdentifier* computer, Kestrum::Logon* logon);
  ~ComputerConnector() override;
  ComputerConnector(const ComputerConnector&) = delete;
  ComputerConnector& operator=(const ComputerConnector&) = delete;

  virtual bool IsAvailable() { return computer_->IsAvailable(); }
  virtual bool QueryOption(uint32_t) { return false; }
  virtual String Name() { return computer_->Name(); }
  virtual bool IsProtocolSupported(uint32_t protocol, uint32_t minVersion, uint32_t version) {
    return computer_->IsProtocolSupported(protocol, minVersion, version);
  }
  virtual uint32_t GetCommonVersion(uint32_t protocol, uint32_t minVersion, uint32_t version) {
    return computer_->GetCommonVersion(protocol, minVersion, version);
  }
  // `provider` is the authentication provider the binder authenticates
  // with; a provider logon goes along only when it is AuthProvider(), any
  // other logon always.
  virtual int64_t Connect(uint32_t protocol, uint32_t minVersion, uint32_t version,
                          const Network::ClientAuthProvider* provider);
  // The rest of the connector's face, which the binders never ask here.
  virtual void GetFirstText(String& out) { out = String(); }
  virtual void GetSecondText(String& out) { out = String(); }
  virtual void Notify(uint32_t, uint32_t) {}
  virtual uint32_t FirstCount() { return 0; }
  virtual uint32_t SecondCount() { return 0; }
  virtual uint32_t ThirdCount() { return 0; }

  // The adapter over the logon's client authentication, or null.
  Network::ClientAuthProvider* AuthProvider() const noexcept { return authProvider_; }

 private:
  ResultRef<Kestrum::ComputerIdentifier> computer_;
  ResultRef<Kestrum::Logon> logon_;
  Network::ClientAuthProvider* authProvider_ = nullptr;  // owned
};

// A connection to the agent's host of plug-in `name` through a binder over
// the connector, or null when there is no binder or it yields none.
using HostBinderConnect = ResultRef<PeerConnection> (*)(ComputerConnector& connector,
                                                       const std::string& name);
// Null restores the default, which has no binder. Start-up or tests.
void SetHostBinderConnect(HostBinderConnect connect) noexcept;

// The library's host binder: the network's transport choice over the
// connector (the agent channel when the computer speaks (19, 2, 2), else
// the name-resolving binder for `name`), asked once for a connection,
// which becomes the bus's connection client. Null when no binder fits
// (its error is traced where it is raised) or it yields no connection.
ResultRef<PeerConnection> ConnectThroughAgent(ComputerConnector& connector, const std::string& name);

// Asks the computer for the object protocol (19 version 2.2, else all of
// 20, 21 and 22 version 1.1: 0x1b0007 at the first refused), then connects
// through the host binder (none: 0x1b0004 "Unable to connect."). A null
// computer is the null-reference error.
ResultRef<PeerConnection> ConnectHost(const std::string& name,
                                      Kestrum::ComputerIdentifier* computer,
                                      Kestrum::Logon* logon);

constexpr uint32_t kErrorPluginProtocolNotSupported = 0x1b0007;

}  // namespace Processor
