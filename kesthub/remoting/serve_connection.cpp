/*
 * Joins either end of a connection to the object bus and carries such connections over loopback
 * TCP. ServeConnection and ConnectClient both build on ConnectionClient::Create, which pairs a
 * request channel with a watch on the connection's state. Outgoing calls go through the channel;
 * incoming requests reach the handler that SetRequestHandler adds to the connection. The end of
 * the connection and a local Close set the same event, which lets the request loop return. For
 * TCP, an acceptor thread wraps an accepted socket in a binder, serves its connection and then
 * starts the reader.
 */
#include "remoting/serve_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bus/object_table.h"
#include "boundary/tagged_block_writer.h"
#include "core/error.h"
#include "core/error_record.h"
#include "core/trace.h"
#include "interfaces/interface_cast.h"
#include "network/agent_channel.h"
#include "network/connection_lrpc.h"
#include "siblings/memhost/memhost.h"

namespace Processor {

using Network::Connection;
using Network::ConnectionSide;
using Network::RequestHandlerImpl;

namespace {

// The tags tell apart the places an error comes from. This one marks both a name our responder
// does not know and a peer's answer without an object.
constexpr uint64_t kNoObjectLineTag = ServerConnectionLineTag(0x0e7c0101);
// Shared by the three throws for a peer or channel that no longer resolves or has disconnected.
constexpr uint64_t kGoneLineTag = ServerConnectionLineTag(0x0e7c0102);
constexpr uint64_t kNoTableLineTag = ServerConnectionLineTag(0x0e7c0103);

// A null name is reported as the empty string, so callers may pass on what they were given.
[[noreturn]] void ThrowObjectNotFoundByName(uint64_t lineTag, const char* name) {
  throw Common::Error(MakeModuleError(LineTagA(lineTag), LineTagB(lineTag), kErrorObjectNotFound,
                                      u"Object not found", nullptr, name != nullptr ? name : ""));
}

// Answers the peer's ConnectObject from the host's responder: the object
// goes into the default object table and its reference is recorded as the
// peer's, so that the peer reaches it and its close gives it back.
class ResponderConnect final : public ConnectObjectHandler {
 public:
  ResponderConnect(ConnectResponder responder, PeerHandler* peer)
      : responder_(std::move(responder)), peer_(this, peer) {}

  // Everything that can refuse the request comes before Register. A throw after it would leave a
  // registration counted that no peer is recorded as holding, and so nobody would give back.
  KestrumObjectRef ConnectObject(const char* name, uint32_t mode) override {
    InterfaceRef object = responder_ ? responder_(name, mode) : InterfaceRef();
    if (!object) ThrowObjectNotFoundByName(kNoObjectLineTag, name);
    // The resolved reference keeps the peer handler alive until the import below is done.
    ResultRef<PeerHandler> peer = peer_.Resolve();
    if (!peer || peer->Disconnected()) {
      throw Common::Error(kGoneLineTag, Network::kErrorNetworkTerminated, Network::kTextNetworkTerminated);
    }
    ResultRef<ObjectTable> table = ObjectTable::Default();
    if (!table) throw Common::Error(kNoTableLineTag, kErrorObjectNotFound, u"Object not found");
    // The object word carries more than the key, so it is masked before the peer's table
    // translates it into the id the peer will use.
    const ObjectTableId id = table->Register(object);
    // The one registration Register counted is the peer's from here on.
    return {peer->Table().ImportId(id.objectWord & kObjectKeyMask), id.interfaceId};
  }

 private:
  ConnectResponder responder_;
  // Weak, because the peer handler holds the client and the client holds this object; a strong
  // reference would close the circle and none of them would be freed.
  MemberRefPtr<PeerHandler, kMemberWeak> peer_;
};

}  // namespace

// Tells the client that its connection ended, so that its request loop
// returns. Owned by the connection's handler list.
class ConnectionClient::StateWatch final : public Network::ConnectionHandler {
 public:
  explicit StateWatch(ConnectionClient* client) : client_(this, client) {}
  InterfaceRef GetInterface(uint32_t id) override { return OwnCast<ConnectionHandler>(this, id); }
  MetaClass* GetMetaClass() const override { return MetaClassOf<ConnectionHandler>(); }
  void StateChanged(Connection*, uint32_t state) override {
    if (state != Network::kStateClosed) return;
    if (ResultRef<ConnectionClient> client = client_.Resolve()) client->ended_.Set();
  }
  void PacketReceived(Connection*, Network::TolvendPacket&) override {}

 private:
  // Weak for the same reason: the client holds the connection, whose handler list owns this watch.
  MemberRefPtr<ConnectionClient, kMemberWeak> client_;
};

ConnectionClient::ConnectionClient(Connection* connection, RequestHandlerImpl* channel)
    : connection_(this, connection), channel_(this, channel), server_(this), connect_(this) {}

ConnectionClient::~ConnectionClient() = default;

ResultRef<ConnectionClient> ConnectionClient::Create(Connection* connection, ConnectionSide side) {
  InstallServerConnectionHandler();
  ResultRef<RequestHandlerImpl> channel = Network::CreateRequestChannel(connection, nullptr, side);
  if (!channel) return {};
  auto client = ResultRef<ConnectionClient>::Adopt(new ConnectionClient(connection, channel.get()));
  client->side_ = side;
  auto watch = ResultRef<StateWatch>::Adopt(new StateWatch(client.get()));
  connection->AddHandler(watch.get());
  Network::MarkReplyBlind(connection, watch.get());  // states only
  // Tested after the watch is added, so a close is not missed: one that came before AddHandler
  // shows in the state here, a later one reaches StateChanged. Without this, RunRequestLoop could
  // wait on an event nobody sets.
  if (connection->GetState() == Network::kStateClosed) client->ended_.Set();
  return client;
}

bool ConnectionClient::Call(PeerOperation operation, const KestrumTaggedBlock* request,
                            KestrumTaggedBlock** replyOut) {
  ResultRef<RequestHandlerImpl> channel = channel_.Resolve();
  if (!channel) throw Common::Error(kGoneLineTag, Network::kErrorNetworkTerminated, Network::kTextNetworkTerminated);
  return channel->Call(operation, request, replyOut);
}

// Returns at once when the connection is gone. Otherwise the local reference keeps it alive
// through Run and the wait.
void ConnectionClient::RunRequestLoop() {
  ResultRef<Connection> connection = connection_.Resolve();
  if (!connection) return;
  connection->Run();
  // A transport that delivers on a thread of its own returns from Run at
  // once; the loop lasts as long as the connection.
  if (connection->GetState() != Network::kStateClosed) ended_.WaitFor(INFINITE);
}

// The event is set even when the channel no longer resolves, so a thread waiting in RunRequestLoop
// is released in either case.
void ConnectionClient::Close() {
  if (ResultRef<RequestHandlerImpl> channel = channel_.Resolve()) channel->Close();
  ended_.Set();
}

bool ConnectionClient::CanTakeHandler() {
  ResultRef<Connection> connection = connection_.Resolve();
  return connection && connection->GetState() != Network::kStateClosed;
}

// SetRequestHandler reads this once, when it builds the serving handler; assigning it later does
// not change a handler already made.
void ConnectionClient::SetConnectObjectHandler(ConnectObjectHandler* connect) { connect_.Assign(connect); }

// Replaces the serving handler: the old one is let go first, then a new one is built on the
// channel's own reply queue. With a null handler, or when the connection or channel is gone, the
// work stops after the letting go.
void ConnectionClient::SetRequestHandler(ObjectHandler* handler) {
  ResultRef<Connection> connection = connection_.Resolve();
  ResultRef<ServerConnectionHandler> previous = server_.Resolve();
  server_.Reset();
  if (previous) {
    // Taken off the connection before it is closed, so that new packets are not handed to a
    // closing handler. The local reference keeps it alive after server_ was reset.
    if (connection) connection->RemoveHandler(previous.get());
    previous->Close();
  }
  ResultRef<RequestHandlerImpl> channel = channel_.Resolve();
  if (handler == nullptr || !connection || !channel) return;
  ResultRef<Network::ReplyQueue> queue = channel->Queue();
  ResultRef<ConnectObjectHandler> connect = connect_.Resolve();
  auto server = ResultRef<ServerConnectionHandler>::Adopt(
      new ServerConnectionHandler(handler, queue.get(), connect.get()));
  server_.Assign(server.get());
  connection->AddHandler(server.get());
  Network::MarkReplyBlind(connection.get(), server.get());  // requests only
  // The connecting end announces; sent and forgotten. The accepting end
  // is set up before its transport may send anything (a local endpoint's
  // first frame is its key).
  if (side_ != ConnectionSide::kConnecting) return;
  TaggedBlockWriter announce(Network::kAnnounceCommandsCode);
  Network::AppendSupportedCodes(announce);
  // The null reply pointer makes this a request without an answer to wait for.
  channel->SendRequest(reinterpret_cast<const KestrumTaggedBlock*>(announce.Data()), nullptr);
}

KestrumObjectRef ConnectionClient::GetNamedObject(const char* name, uint32_t mode) {
  ResultRef<RequestHandlerImpl> channel = channel_.Resolve();
  if (!channel) throw Common::Error(kGoneLineTag, Network::kErrorNetworkTerminated, Network::kTextNetworkTerminated);
  const KestrumObjectRef ref = channel->Open(name, mode);
  // Just the key bits decide: an id whose other bits are set but whose key is 0 still counts as no
  // object.
  if ((ref.id & kObjectKeyMask) == 0) ThrowObjectNotFoundByName(kNoObjectLineTag, name);
  return ref;
}

// The order matters: the peer handler needs the client, the connect handler needs the peer
// handler, and the client must know the connect handler before SetUp puts the serving side in
// place.
ResultRef<PeerHandler> ServeConnection(Connection* connection, ConnectResponder responder) {
  ResultRef<ConnectionClient> client = ConnectionClient::Create(connection, ConnectionSide::kAccepting);
  if (!client) return {};
  ResultRef<PeerHandler> handler = PeerHandler::Create(client.get(), 1);
  auto connect = ResultRef<ResponderConnect>::Adopt(new ResponderConnect(std::move(responder), handler.get()));
  client->SetConnectObjectHandler(connect.get());
  handler->SetUp();
  return handler;
}

ResultRef<ConnectionClient> ConnectClient(Connection* connection) {
  return ConnectionClient::Create(connection, ConnectionSide::kConnecting);
}

// --- TCP ---

namespace {

// Answers the listening descriptor, or -1 with the socket closed and `bound` untouched. For port 0
// the system picks a free port, say 41234; getsockname writes it into `address`, and `bound`
// becomes 41234.
int ListenLoopback(uint16_t port, uint16_t& bound) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return -1;
  const int yes = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener);
    return -1;
  }
  bound = ntohs(address.sin_port);
  return listener;
}

}  // namespace

std::unique_ptr<TcpPortServer> TcpPortServer::Listen(uint16_t port, ConnectResponder responder) {
  uint16_t bound = 0;
  const int listener = ListenLoopback(port, bound);
  if (listener < 0) return nullptr;
  return std::unique_ptr<TcpPortServer>(new TcpPortServer(listener, bound, std::move(responder)));
}

TcpPortServer::TcpPortServer(int listener, uint16_t port, ConnectResponder responder)
    : listener_(listener), port_(port), responder_(std::move(responder)) {
  // Started in the body, when the lock and the binder list that Accept uses are already
  // constructed.
  acceptor_ = std::thread([this] { Accept(); });
}

TcpPortServer::~TcpPortServer() { Close(); }

void TcpPortServer::Accept() {
  for (;;) {
    const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) {
      // An interrupted wait or a client that gave up before being accepted is no reason to stop.
      // Other errors end the thread, and that is how the shutdown in Close gets it to return.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // An error while setting up one socket is traced, and the loop goes on to the next client.
    try {
      auto binder = ResultRef<Network::AgentBinder>::Adopt(new Network::AgentBinder(socket));
      // The client's first logical connection has the first id; this end's
      // matches it, and is served before the reader delivers anything.
      ResultRef<Connection> connection = binder->Connect(0);
      if (!connection || !ServeConnection(connection.get(), responder_)) continue;
      binder->StartReader();
      // Guards the list against Close. The sweep runs when a new client arrives, so a finished
      // binder may stay listed until then or until Close.
      std::lock_guard hold(lock_);
      // Channels whose reader has ended are let go; their connections
      // have closed.
      std::erase_if(binders_, [](const ResultRef<Network::AgentBinder>& held) {
        // Declared before the guard, so the channel outlives the unlocking of its own sendLock,
        // under which `failed` is read.
        std::shared_ptr<Network::AgentChannel> channel = held->SharedChannel();
        CriticalSectionGuard guard(channel->sendLock);
        return channel->failed;
      });
      binders_.push_back(binder);
    } catch (const Common::Error& error) {
      TraceMessage(kTraceDebug, error.Record());
    }
  }
}

void TcpPortServer::Close() noexcept {
  // Shutdown wakes the acceptor out of accept4, and the join follows before the descriptor is
  // closed; closing first could let its number be reused while the thread still accepts on it. The
  // -1 makes a second call, such as the destructor's, skip this part.
  if (listener_ >= 0) {
    ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listener_);
    listener_ = -1;
  }
  // The binders are swapped out under the lock but released at the end of the function, after it
  // is dropped. The acceptor has been joined by then, so none is added afterwards.
  std::vector<ResultRef<Network::AgentBinder>> binders;
  {
    std::lock_guard hold(lock_);
    binders.swap(binders_);
  }
}

ResultRef<Connection> ConnectTcpPort(uint16_t port) {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(socket);
    return {};
  }
  // Up to here a failure closes the socket directly; from here on the binder has it.
  auto binder = ResultRef<Network::AgentBinder>::Adopt(new Network::AgentBinder(socket));
  // The first logical connection, matching the one the accepting end opens with its own
  // Connect(0).
  ResultRef<Connection> connection = binder->Connect(0);
  // Without its reader the connection is closed already.
  if (!connection || !binder->StartReader()) return {};
  return connection;
}

ResultRef<Connection> ConnectLocalEndpoint(const std::string& endpoint) {
  return Network::ConnectNamedEndpoint(endpoint, false);
}

}  // namespace Processor
