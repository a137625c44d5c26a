// How each end of a connection joins it to its object bus. The client
// object (ConnectionClient) is the request channel to the peer as the
// object bus's PeerConnection; a peer handler over it translates ids and
// counts what the peer holds, and its face is the target of the serving
// side's handler. ServeConnection sets up the accepting end with an answer
// to ConnectObject; the connection providers take a ConnectionClient as
// the connection they join. With them, the TCP port a host program serves
// from (agent-channel frames on loopback); its local-RPC endpoint is in
// local_endpoint_server.h, outside the library.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus/peer_connection.h"
#include "bus/peer_handler.h"
#include "core/member_ref.h"
#include "network/agent_channel.h"
#include "network/connection.h"
#include "network/request_channel.h"
#include "platform/sync_handle.h"
#include "remoting/server_connection_handler.h"

namespace Processor {

// The client object of one connection. Owned by its references (the peer
// handler, the provider's worker); any thread. It holds the connection and
// its channel; the serving side's handler it makes for the face given to
// SetRequestHandler lives in the connection's handler list.
class ConnectionClient final : public PeerConnection {
 public:
  // Null for a null or closed connection. The accepting end of a host
  // program counts its request ids in the other space.
  static ResultRef<ConnectionClient> Create(Network::Connection* connection,
                                            Network::ConnectionSide side = Network::ConnectionSide::kConnecting);
  ~ConnectionClient() override;

  InterfaceRef GetInterface(uint32_t id) override { return OwnCast<ObjectHandler>(this, id); }
  bool Call(PeerOperation operation, const KestrumTaggedBlock* request,
            KestrumTaggedBlock** replyOut) override;
  // The connection's delivery loop (its Run), then waits until the
  // connection has ended or the client was closed.
  void RunRequestLoop() override;
  // Sends the closing notice once and stops the connection.
  void Close() override;
  bool CanTakeHandler() override;
  // Makes the serving side's handler over `handler` (null lets it go); the
  // connecting end announces, without waiting, which requests it takes.
  void SetRequestHandler(ObjectHandler* handler) override;
  // ConnectObject (43001); an answer without a reference is 0x120012.
  KestrumObjectRef GetNamedObject(const char* name, uint32_t mode) override;

  // Before SetRequestHandler: who answers the peer's ConnectObject.
  void SetConnectObjectHandler(ConnectObjectHandler* connect);
  ResultRef<Network::RequestHandlerImpl> Channel() const noexcept { return channel_.Resolve(); }
  ResultRef<ServerConnectionHandler> Server() const noexcept { return server_.Resolve(); }
  ResultRef<Network::Connection> GetConnection() const noexcept { return connection_.Resolve(); }

 private:
  class StateWatch;
  ConnectionClient(Network::Connection* connection, Network::RequestHandlerImpl* channel);

  MemberRefPtr<Network::Connection> connection_;
  MemberRefPtr<Network::RequestHandlerImpl> channel_;
  MemberRefPtr<ServerConnectionHandler> server_;
  MemberRefPtr<ConnectObjectHandler> connect_;
  Event ended_{true, false};
  Network::ConnectionSide side_ = Network::ConnectionSide::kConnecting;
};

// What a host serves by name: the object for a ConnectObject's name and
// mode, or the empty reference for a name it does not know. Called on
// queue threads, several at once.
using ConnectResponder = std::function<InterfaceRef(const char* name, uint32_t mode)>;

// Joins the accepting end of `connection` to this process's object bus
// before the connection delivers: a client object on the accepting side, a
// peer handler over it whose face serves the peer, and the responder for
// ConnectObject, whose objects are registered in the default object table
// and counted as the peer's. Everything lets go when the connection ends
// (its close disconnects the peer handler, which gives back what the peer
// held). Answers the peer handler; null for a closed connection.
ResultRef<PeerHandler> ServeConnection(Network::Connection* connection, ConnectResponder responder);

// The connecting end: a client object over `connection` for a
// PeerHandler (ConnectionProvider's worker runs its request loop). Null
// for a null or closed connection.
ResultRef<ConnectionClient> ConnectClient(Network::Connection* connection);

// A TCP port on 127.0.0.1 served by this process: each accepted socket
// carries agent-channel frames of one logical connection, served by
// ServeConnection. Owned by the host program.
class TcpPortServer {
 public:
  // Port 0 picks one (Port() tells); null when nothing can listen.
  static std::unique_ptr<TcpPortServer> Listen(uint16_t port, ConnectResponder responder);
  ~TcpPortServer();
  uint16_t Port() const noexcept { return port_; }
  void Close() noexcept;

 private:
  TcpPortServer(int listener, uint16_t port, ConnectResponder responder);
  void Accept();

  int listener_;
  uint16_t port_;
  ConnectResponder responder_;
  std::mutex lock_;
  std::vector<ResultRef<Network::AgentBinder>> binders_;  // under the lock
  std::thread acceptor_;
};

// The connecting ends of the two transports: a connection to a local-RPC
// endpoint (its client object's request loop delivers), or one over a TCP
// socket to 127.0.0.1:port (delivering on its binder's reader). Null when
// there is nobody to connect to.
ResultRef<Network::Connection> ConnectLocalEndpoint(const std::string& endpoint);
ResultRef<Network::Connection> ConnectTcpPort(uint16_t port);

}  // namespace Processor
