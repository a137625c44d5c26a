#include "remoting/server_connection_handler.h"

#include <cstring>

#include "boundary/error_block.h"
#include "boundary/tagged_block.h"
#include "boundary/tagged_block_writer.h"
#include "core/error.h"
#include "core/trace.h"
#include "interfaces/interface_cast.h"
#include "remoting/object_protocol.h"
#include "remoting/object_table_handler.h"
#include "siblings/memhost/memhost.h"

namespace Processor {

using Network::Connection;
using Network::ReplyQueue;
using Network::RequestHandlerImpl;
using Network::TolvendPacket;

namespace {

constexpr uint64_t kGoneLineTag = ServerConnectionLineTag(0x0e7c0001);
constexpr uint64_t kNoCallbackLineTag = ServerConnectionLineTag(0x0e7c0002);
constexpr uint64_t kUnsupportedLineTag = ServerConnectionLineTag(0x0e7c0003);
constexpr uint64_t kSizeLineTag = ServerConnectionLineTag(0x0e7c0004);
constexpr uint64_t kForeignLineTag = ServerConnectionLineTag(0x0e7c0005);
constexpr uint64_t kConnectLineTag = ServerConnectionLineTag(0x0e7c0006);

constexpr uint32_t kCloseNotice = 43015;
constexpr uint32_t kFastInvoke = 43010;
constexpr uint32_t kFastInvokeFlags = 28;  // byte of the direct-dispatch ask
constexpr uint32_t kTagOpenMode = Network::kTagOpenMode;

[[noreturn]] void ThrowGone() {
  throw Common::Error(kGoneLineTag, Network::kErrorNetworkTerminated, Network::kTextNetworkTerminated);
}

bool IsReplyCode(uint32_t code) {
  return code == Network::kEmptyReplyCode || code == Network::kCloseNoticeCode ||
         (code >= Network::kFirstReplyCode && code <= Network::kLastReplyCode);
}

// The codes that go to the queue; 43001 only with a ConnectObject answer.
bool IsQueued(uint32_t code, bool connects) {
  if (code == 43001) return connects;
  return (code >= 43002 && code <= 43013) || code == kCloseNotice || code == 43016;
}

void SendBlock(Connection* connection, uint8_t* block, uint32_t id) noexcept {
  StoreU32(block + 8, id);
  try {
    TolvendPacket packet(LoadU32(block), LoadU32(block + 4), block, block + Network::kPacketHeadSize);
    connection->Send(packet);
  } catch (...) {
    // The connection is going; the requester's wait ends with its close.
  }
}

void SendEmptyReply(Connection* connection, uint32_t id) noexcept {
  uint8_t empty[kBlockHeaderSize];
  TaggedBlock::Header(empty, Network::kEmptyReplyCode, kBlockHeaderSize);
  SendBlock(connection, empty, id);
}

}  // namespace

void SendErrorReply(Connection* connection, uint32_t id, const ErrorRecord* error) noexcept {
  if (connection == nullptr) return;
  KestrumTaggedBlock* reply = MakeErrorBlock(Network::kErrorReplyCode, error);
  SendBlock(connection, reinterpret_cast<uint8_t*>(reply), id);
  KestrumFree(reply);
}

ServerConnectionHandler::ServerConnectionHandler(ObjectHandler* target, ReplyQueue* queue,
                                                 ConnectObjectHandler* connect)
    : target_(this, target), peer_(this), queue_(this, queue), connect_(this, connect) {}

ServerConnectionHandler::~ServerConnectionHandler() { Close(); }

InterfaceRef ServerConnectionHandler::GetInterface(uint32_t id) {
  return OwnCast<ObjectHandler>(this, id);
}

MetaClass* ServerConnectionHandler::GetMetaClass() const { return MetaClassOf<ObjectHandler>(); }

ResultRef<ObjectHandler> ServerConnectionHandler::GetTarget() const {
  ResultRef<ObjectHandler> target = target_.Resolve();
  if (!target) ThrowGone();
  return target;
}

ResultRef<RequestHandlerImpl> ServerConnectionHandler::GetPeer() const {
  ResultRef<RequestHandlerImpl> peer = peer_.Resolve();
  if (peer) return peer;
  if (PeerAttached()) ThrowGone();
  throw Common::Error(kNoCallbackLineTag, Network::kErrorCallbackUnsupported,
                      Network::kTextCallbackUnsupported);
}

void ServerConnectionHandler::StateChanged(Connection*, uint32_t state) {
  if (state == Network::kStateClosed) Close();
}

void ServerConnectionHandler::PacketReceived(Connection* connection, TolvendPacket& packet) {
  // On the delivery thread: nothing may leave, and nothing here waits.
  try {
    const uint32_t code = packet.code();
    if (IsReplyCode(code) || code < 43001) return;
    const uint8_t* bytes = packet.Bytes();
    // Without a whole header there is no id to answer under.
    if (bytes == nullptr || packet.size() < kBlockHeaderSize) return;
    const uint32_t id = LoadU32(bytes + 8);
    if (LoadU32(bytes + 4) != packet.size()) {
      // A request that disagrees with its own length is not run: its
      // elements would be read against the wrong end.
      Common::Error error(kSizeLineTag, kErrorCorruptedPacket, u"Corrupted packet has been received.");
      SendErrorReply(connection, id, error.get());
      return;
    }
    if (!IsQueued(code, static_cast<bool>(connect_.Resolve()))) {
      Common::Error error(kUnsupportedLineTag, Network::kErrorUnsupportedPacket,
                          Network::kTextUnsupportedPacket);
      SendErrorReply(connection, id, error.get());
      return;
    }
    ResultRef<ReplyQueue> queue = queue_.Resolve();
    if (!queue) {
      Common::Error error(kGoneLineTag, Network::kErrorNetworkTerminated, Network::kTextNetworkTerminated);
      SendErrorReply(connection, id, error.get());
      return;
    }
    try {
      queue->DeliverRequest(bytes, packet.size(), connection, this);
    } catch (const Common::Error& error) {
      // No thread took the request up: it is answered here, at once.
      SendErrorReply(connection, id, error.get());
    }
  } catch (const Common::Error& error) {
    TraceMessage(kTraceDebug, error.Record());
  } catch (...) {
  }
}

void ServerConnectionHandler::ProcessRequest(Connection* connection, const KestrumTaggedBlock* request) {
  if (request == nullptr || connection == nullptr) return;
  // The peer's descriptors may not carry this process's code addresses.
  OutsideRequestScope outside;
  if (request->code == kFastInvoke && request->size > kFastInvokeFlags) {
    // The block is the queue's own copy. A handle for direct dispatch names
    // an entry of this process's table, which the peer cannot call.
    auto* flags = reinterpret_cast<uint8_t*>(const_cast<KestrumTaggedBlock*>(request)) + kFastInvokeFlags;
    *flags &= static_cast<uint8_t>(~1u);
  }
  const uint32_t id = request->reserved;
  if (request->code == kCloseNotice) {
    // Answered before the close, which ends the connection under it.
    SendEmptyReply(connection, id);
    Close();
    return;
  }
  KestrumTaggedBlock* reply = nullptr;
  try {
    Dispatch(request, &reply, connection);
  } catch (const Common::Error& error) {
    TraceMessage(kTraceDebug, error.Record());
    KestrumFree(reply);
    reply = MakeErrorBlock(Network::kErrorReplyCode, error.get());
  } catch (...) {
    // Not of the family: the requester still gets an answer.
    KestrumFree(reply);
    Common::Error error(kForeignLineTag, kErrorCorruptedPacket, u"The request failed inside its server.");
    reply = MakeErrorBlock(Network::kErrorReplyCode, error.get());
  }
  if (reply != nullptr) {
    SendBlock(connection, reinterpret_cast<uint8_t*>(reply), id);
    KestrumFree(reply);
  } else {
    SendEmptyReply(connection, id);
  }
}

void ServerConnectionHandler::Dispatch(const KestrumTaggedBlock* request,
                                       KestrumTaggedBlock** replyOut, Connection* connection) {
  switch (request->code) {
    case 43001:
      Connect(request, replyOut);
      return;
    case 43002:
    case 43013:
      GetTarget()->Call(PeerOperation::kQueryClassInfo, request, replyOut);
      return;
    case 43003:
      GetTarget()->Call(PeerOperation::kQueryMembers, request, replyOut);
      return;
    case 43004:
      GetTarget()->Call(PeerOperation::kQueryInterface, request, replyOut);
      return;
    case 43005:
      GetTarget()->Call(PeerOperation::kQueryMemberByName, request, replyOut);
      return;
    case 43006:
      GetTarget()->Call(PeerOperation::kQueryMemberInfo, request, replyOut);
      return;
    case 43007:
      GetTarget()->Call(PeerOperation::kQueryMethodParameters, request, replyOut);
      return;
    case 43008:
      AttachPeer(connection, request);
      return;
    case 43009:
    case 43010:
      GetTarget()->Call(PeerOperation::kInvoke, request, replyOut);
      return;
    case 43011:
      // A release after the close has nothing left to release.
      if (ResultRef<ObjectHandler> target = target_.Resolve()) {
        target->Call(PeerOperation::kReleaseReference, request, replyOut);
      }
      return;
    case 43012:
      GetTarget()->Call(PeerOperation::kQueryStream, request, replyOut);
      return;
    case 43016:
      GetTarget()->Call(PeerOperation::kAddReference, request, replyOut);
      return;
    default:
      return;
  }
}

void ServerConnectionHandler::Connect(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) {
  ResultRef<ConnectObjectHandler> connect = connect_.Resolve();
  if (!connect) {
    throw Common::Error(kUnsupportedLineTag, Network::kErrorUnsupportedPacket, Network::kTextUnsupportedPacket);
  }
  TaggedBlockReader reader(request, request->size);
  const char* name = nullptr;
  uint32_t mode = 0;
  TaggedElementView element;
  while (reader.Next(element)) {
    if (element.tag == KESTRUM_TAG_OBJECT_NAME) {
      // Narrow text with its zero inside the element.
      const uint32_t n = element.PayloadSize();
      if (n == 0 || element.Payload()[n - 1] != 0) ThrowMalformedBlock(BlockFault::kPayloadTooShort);
      name = reinterpret_cast<const char*>(element.Payload());
    } else if (element.tag == kTagOpenMode && element.PayloadSize() >= 4) {
      mode = element.PayloadU32();
    }
  }
  if (reader.Fault() != BlockFault::kNone) ThrowMalformedBlock(reader.Fault());
  if (name == nullptr) {
    throw Common::Error(kConnectLineTag, kErrorObjectNotFound, u"Object not found");
  }
  const KestrumObjectRef ref = connect->ConnectObject(name, mode);
  TaggedBlockWriter reply(Network::kErrorReplyCode);
  reply.AddObjectRef(ref);
  Network::AppendSupportedCodes(reply);
  auto* block = static_cast<KestrumTaggedBlock*>(KestrumAlloc(reply.Size()));
  if (block == nullptr) ThrowGone();
  std::memcpy(block, reply.Data(), reply.Size());
  *replyOut = block;
}

void ServerConnectionHandler::AttachPeer(Connection* connection, const KestrumTaggedBlock* request) {
  if (closed_.load(std::memory_order_acquire)) ThrowGone();
  ResultRef<ReplyQueue> queue = queue_.Resolve();
  if (!queue || connection == nullptr || connection->GetState() == Network::kStateClosed) return;
  // The announcement plays the part of a reply to Open: its code elements
  // say which requests the peer takes.
  ResultRef<RequestHandlerImpl> channel =
      ResultRef<RequestHandlerImpl>::Adopt(new RequestHandlerImpl(connection, request, queue.get()));
  ResultRef<RequestHandlerImpl> previous = peer_.Resolve();
  peer_.Assign(channel.get());
  peerAttached_.store(true, std::memory_order_release);
  // The channel it replaces leaves the connection; the connection stays.
  if (previous) previous->Detach();
  // A close that ran meanwhile found no channel to end: end this one.
  if (closed_.load(std::memory_order_acquire)) {
    peer_.Reset();
    channel->Detach();
  }
}

bool ServerConnectionHandler::Call(PeerOperation operation, const KestrumTaggedBlock* request,
                                   KestrumTaggedBlock** replyOut) {
  switch (operation) {
    case PeerOperation::kReleaseAlternate:
      Call(PeerOperation::kReleaseReference, request, replyOut);
      return false;
    case PeerOperation::kDisconnected:
      Close();
      return false;
    case PeerOperation::kReserved11:
    case PeerOperation::kReserved12:
      return false;
    case PeerOperation::kReleaseReference:
      if (PeerAttached()) {
        if (ResultRef<RequestHandlerImpl> peer = peer_.Resolve()) {
          return peer->Call(operation, request, replyOut);
        }
      }
      return false;
    default:
      return GetPeer()->Call(operation, request, replyOut);
  }
}

void ServerConnectionHandler::Close() noexcept {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  ResultRef<RequestHandlerImpl> peer = peer_.Resolve();
  ResultRef<ObjectHandler> target = target_.Resolve();
  peer_.Reset();
  target_.Reset();
  try {
    if (peer) peer->Close();
    // For the peer handler this is Disconnect: its table answers
    // "connection terminated" from now on and its connection ends. An
    // object table's own Close would clear what other peers still use.
    if (target) target->Call(PeerOperation::kDisconnected, nullptr, nullptr);
  } catch (const Common::Error& error) {
    TraceMessage(kTraceDebug, error.Record());
  } catch (...) {
  }
}

ResultRef<Network::ConnectionHandler> MakeServerConnectionHandler(ObjectHandler* target, ReplyQueue* queue) {
  return ResultRef<Network::ConnectionHandler>::Adopt(new ServerConnectionHandler(target, queue));
}

void InstallServerConnectionHandler() noexcept {
  Network::SetServerHandlerFactory(&MakeServerConnectionHandler);
}

}  // namespace Processor
