// The request channel: how a process reaches the objects of its peer. It
// sends the object protocol's request blocks over a connection under fresh
// request ids, waits for their replies through the connection's reply
// queue, negotiates which request codes the peer accepts, lets the peer
// call this process's objects over the same connection, and announces its
// close. Remote object proxies and the object bus send through it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "bus/peer_connection.h"
#include "boundary/tagged_block_writer.h"
#include "core/critical_section.h"
#include "core/member_ref.h"
#include "network/connection.h"
#include "network/reply_queue.h"

namespace Processor::Network {

// The request codes a channel may send, and their count.
constexpr uint32_t kFirstRequestCode = 43001;
constexpr uint32_t kLastRequestCode = 43017;
constexpr uint32_t kRequestCodeCount = kLastRequestCode - kFirstRequestCode + 1;
constexpr uint32_t kOpenRequestCode = 43001;
constexpr uint32_t kAnnounceCommandsCode = 43008;
constexpr uint32_t kAddReferenceCode = 43016;
// The closing notice {42999, 12, 0}; the receivers of this library ignore it.
constexpr uint32_t kCloseNoticeCode = 42999;
// The replies the channel routes to its queue: EmptyReply and 44002..44016.
constexpr uint32_t kFirstReplyCode = 44002;
constexpr uint32_t kLastReplyCode = 44016;
// Elements of the negotiation.
constexpr uint32_t kTagSupportedCode = 0x71b0001;  // u32 request code
constexpr uint32_t kTagOpenMode = 0x7040001;       // u32 mode of Open
// Raised by Serve while no serving side is built in.
constexpr uint32_t kErrorCallbackUnsupported = 0x120014;  // message 924
constexpr char16_t kTextCallbackUnsupported[] = u"Callback is unsupported in the plug-in";

// Appends this side's supported-code elements {12, 0x71b0001, code}: 43008,
// 43001..43007, 43009, 43010, 43016, 43011, 43012, 43013, 43015.
void AppendSupportedCodes(TaggedBlockWriter& writer);

// The request codes a peer accepts, by code - 43001.
using SupportedCodes = std::array<bool, kRequestCodeCount>;

// The codes a peer's 43001 reply or 43008 request names: its supported-code
// elements within 43001..43017; a block that names none stands for
// 43001..43011 and 43013. A block broken part way counts with the elements
// before the fault. `available` bytes are present. Never throws.
SupportedCodes ReadSupportedCodes(const void* block, size_t available) noexcept;

// What a reply to Open carries: the object reference (zero for none) and,
// when it names any, the codes the peer accepts.
struct OpenReply {
  KestrumObjectRef ref{0, 0};
  bool namesCodes = false;
  SupportedCodes codes{};
};
// Reads a reply to Open whose `available` bytes are present. Raises the
// error an error element carries (which ends the walk), and 0x120018 for a
// malformed reply.
OpenReply ReadOpenReply(const void* reply, size_t available);

// Makes the serving side's connection handler for a target and the
// connection's queue; the handler passes the peer's requests to the queue's
// DeliverRequest. The remote object protocol registers it; until it has,
// Serve raises 0x120014.
using ServerHandlerFactory = ResultRef<ConnectionHandler> (*)(ObjectHandler* target, ReplyQueue* queue);
// Answers the previous factory. Any thread.
ServerHandlerFactory SetServerHandlerFactory(ServerHandlerFactory factory) noexcept;

// A channel to the peer of one connection, as the object-handler face of
// the peer's objects. Reference-counted; any thread, any number of requests
// outstanding at once (each waits on its own queue entry).
class RequestHandlerImpl final : public ObjectHandler, public ProtectedObject {
 public:
  class ReplyHandler;

  // Links the connection (weakly) and the queue, adds a reply handler to
  // the connection, and takes the peer's supported codes from `reply` (the
  // peer's answer to 43001, or the peer's 43008): no block lets every code
  // through; a block without supported-code elements lets 43001..43011 and
  // 43013 through.
  RequestHandlerImpl(Connection* connection, const KestrumTaggedBlock* reply, ReplyQueue* queue);
  ~RequestHandlerImpl() override;

  InterfaceRef GetInterface(uint32_t id) override { return OwnCast<ObjectHandler>(this, id); }
  // Slots 0..13 of the object form; slot 12, which takes a target rather
  // than a block, is Serve and answers false here.
  bool Call(PeerOperation operation, const KestrumTaggedBlock* request,
            KestrumTaggedBlock** replyOut) override;

  // Sends a copy of `request` under a fresh id (the caller's block is
  // never written) and, with a reply out, waits for the answer and stores
  // it there (null for EmptyReply). Errors become an error reply in
  // *replyOut, or a trace line at level 1 without one: 0x12001f for a code
  // the peer does not accept, 0x120016 when the connection is gone or the
  // send failed. Never throws.
  void SendRequest(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) noexcept;
  // Takes the connection out of the channel and, once, sends the closing
  // notice over it and stops it. Never throws.
  void Close() noexcept;
  // Takes the channel off its connection without ending the connection:
  // its reply handler leaves the connection's list and later sends fail
  // with 0x120016. For a channel that a newer one replaces. Never throws.
  void Detach() noexcept;
  // Lets the peer call `target` over this connection: adds the serving
  // side's handler and announces this side's codes (43008). Raises the
  // error of the peer's reply.
  void Serve(ObjectHandler* target);
  // Asks the peer for its named object (43001) and takes the codes it
  // accepts from the reply; the reference is zero when the reply names
  // none. Raises the reply's error.
  KestrumObjectRef Open(const char* name, uint32_t mode);

  // Whether the peer accepts a request code.
  bool Supports(uint32_t code) const noexcept;
  ResultRef<ReplyQueue> Queue() const noexcept { return queue_.Resolve(); }

 private:
  void SetSupported(uint32_t code, bool value) noexcept;

  MemberRefPtr<Connection, kMemberWeak> connection_;
  MemberRefPtr<ReplyQueue> queue_;
  MemberRefPtr<ConnectionHandler> server_;
  // Lives in the connection's handler list until Detach takes it out.
  ConnectionHandler* replies_ = nullptr;
  std::atomic<bool> supported_[kRequestCodeCount] = {};
};

// Routes the replies that arrive on a connection into its queue, and on the
// connection's close closes its channel and fails the queue's waiters.
// Owned by the connection's handler list; called on the delivery thread.
class RequestHandlerImpl::ReplyHandler final : public ConnectionHandler {
 public:
  ReplyHandler(RequestHandlerImpl* channel, ReplyQueue* queue);
  InterfaceRef GetInterface(uint32_t id) override { return OwnCast<ConnectionHandler>(this, id); }
  MetaClass* GetMetaClass() const override { return MetaClassOf<ConnectionHandler>(); }
  void StateChanged(Connection* connection, uint32_t state) override;
  void PacketReceived(Connection* connection, TolvendPacket& packet) override;
  // This handler routes the queue's replies (the first of its queue).
  bool Routes() const noexcept { return routes_; }

 private:
  MemberRefPtr<RequestHandlerImpl, kMemberWeak> channel_;
  MemberRefPtr<ReplyQueue> queue_;
  // Only the first handler of a queue routes: channels that share a queue
  // (the serving side's channel back to the peer) would deliver each reply
  // twice, and the second copy could reach an outer waiter of the chain.
  const bool routes_;
};

// A channel over a new queue for the given side of the connection; null
// for a null or closed (state 3) connection.
ResultRef<RequestHandlerImpl> CreateRequestChannel(Connection* connection,
                                                   const KestrumTaggedBlock* reply = nullptr,
                                                   ConnectionSide side = ConnectionSide::kConnecting);

}  // namespace Processor::Network
