/*
 * Turns request blocks into packets on a connection and brings the replies back to the waiting
 * callers. SendRequest checks a block, takes an entry from the reply queue, sends a copy carrying
 * the entry's id and waits on the entry, while ReplyHandler, added to the connection by the
 * constructor, feeds incoming replies to that same queue. Open and Serve build their blocks and
 * send them the same way, exchanging supported codes with the peer. Close and Detach both empty
 * the connection link under the channel's lock, after which new sends report a terminated network.
 */
#include "network/request_channel.h"

#include "network/connection_base.h"

#include <cstring>
#include <memory>

#include "boundary/error_block.h"
#include "boundary/tagged_block.h"
#include "core/error.h"
#include "network/connection_base.h"
#include "siblings/memhost/memhost.h"

namespace Processor::Network {

namespace {

// Line tags of the channel's errors.
constexpr uint32_t kChannelTagA = 0x6b2e9d42;
constexpr uint64_t kUnsupportedTag = (uint64_t{0x0a720001} << 32) | kChannelTagA;
constexpr uint64_t kGoneTag = (uint64_t{0x0a720002} << 32) | kChannelTagA;
constexpr uint64_t kSendFailedTag = (uint64_t{0x0a720003} << 32) | kChannelTagA;
constexpr uint64_t kMalformedTag = (uint64_t{0x0a720004} << 32) | kChannelTagA;
constexpr uint64_t kNoServerTag = (uint64_t{0x0a720005} << 32) | kChannelTagA;

// This side's codes, in the order the peer reads them.
constexpr uint32_t kOwnCodes[] = {43008, 43001, 43002, 43003, 43004, 43005, 43006, 43007,
                                  43009, 43010, 43016, 43011, 43012, 43013, 43015};
// Those a peer that names none is taken to accept: 43001..43011 and 43013.
constexpr bool DefaultSupported(uint32_t code) {
  return (code >= 43001 && code <= 43011) || code == 43013;
}
// Requests up to this size are copied on the stack.
constexpr uint32_t kInlineRequestSize = 256;

// Shared by the whole process and accessed with atomic builtins only: the exchange in
// SetServerHandlerFactory pairs with the acquiring load in Serve.
ServerHandlerFactory serverHandlerFactory = nullptr;

void Report(uint64_t tag, uint32_t code, const char16_t* text, const KestrumTaggedBlock* request,
            KestrumTaggedBlock** replyOut) noexcept {
  ErrorRecordRef error = MakeErrorWithText(tag, code, text);
  ReportRequestError(request, error.get(), replyOut);
}

struct BlockFree {
  void operator()(KestrumTaggedBlock* block) const noexcept { KestrumFree(block); }
};
using OwnedBlock = std::unique_ptr<KestrumTaggedBlock, BlockFree>;

// The result points into the writer's own bytes, so the writer must outlive its use.
const KestrumTaggedBlock* AsBlock(const TaggedBlockWriter& writer) {
  return reinterpret_cast<const KestrumTaggedBlock*>(writer.Data());
}

}  // namespace

SupportedCodes ReadSupportedCodes(const void* block, size_t available) noexcept {
  SupportedCodes codes{};
  bool named = false;
  TaggedBlockReader reader(block, available);
  TaggedElementView element;
  while (reader.Next(element)) {
    if (element.tag != kTagSupportedCode) continue;
    // Set before the range check, so a block that names only codes outside the protocol, say
    // 43050, yields no accepted code rather than the default set.
    named = true;
    const uint32_t code = element.PayloadU32();
    // The range check keeps the index inside the array: 43008 sets flag 7, and 43017 sets the last
    // one, 16.
    if (code >= kFirstRequestCode && code <= kLastRequestCode) codes[code - kFirstRequestCode] = true;
  }
  if (named) return codes;
  for (uint32_t code = kFirstRequestCode; code <= kLastRequestCode; ++code) {
    codes[code - kFirstRequestCode] = DefaultSupported(code);
  }
  return codes;
}

OpenReply ReadOpenReply(const void* reply, size_t available) {
  OpenReply read;
  TaggedBlockReader reader(reply, available);
  if (reader.IsNull() && reader.Fault() != BlockFault::kNone) ThrowMalformedBlock(reader.Fault());
  TaggedElementView element;
  while (reader.Next(element)) {
    switch (element.tag) {
      case KESTRUM_TAG_OBJECT_REF:
        // The two halves of the reference sit at payload offsets 0 and 4. If the element occurs
        // more than once, the last one wins.
        read.ref = {element.PayloadU32(0), element.PayloadU32(4)};
        break;
      case kTagSupportedCode: {
        // The first code element clears every flag; codes outside the
        // protocol are ignored.
        read.namesCodes = true;
        const uint32_t code = element.PayloadU32();
        if (code >= kFirstRequestCode && code <= kLastRequestCode) read.codes[code - kFirstRequestCode] = true;
        break;
      }
      case KESTRUM_TAG_ERROR:
        // Raises the peer's error, so whatever was read before this element is dropped with the
        // exception.
        ThrowCarriedError(element);
      default:
        break;
    }
  }
  // Next also ends the loop on a fault, so the fault is checked after the walk. Unlike
  // ReadSupportedCodes, a reply broken part way is refused as a whole.
  if (reader.Fault() != BlockFault::kNone) ThrowMalformedBlock(reader.Fault());
  return read;
}

void AppendSupportedCodes(TaggedBlockWriter& writer) {
  for (uint32_t code : kOwnCodes) writer.AddU32(kTagSupportedCode, code);
}

ServerHandlerFactory SetServerHandlerFactory(ServerHandlerFactory factory) noexcept {
  return __atomic_exchange_n(&serverHandlerFactory, factory, __ATOMIC_ACQ_REL);
}

// --- RequestHandlerImpl ---

RequestHandlerImpl::RequestHandlerImpl(Connection* connection, const KestrumTaggedBlock* reply,
                                       ReplyQueue* queue)
    : connection_(this, connection), queue_(this, queue), server_(this) {
  // Without a connection there is no reply handler, and replies_ stays null, which Detach checks
  // for.
  if (connection != nullptr) {
    ResultRef<ReplyHandler> handler = ResultRef<ReplyHandler>::Adopt(new ReplyHandler(this, queue));
    connection->AddHandler(handler.get());
    replies_ = handler.get();
    // Replies skip the delivery thread while nothing else would see them.
    if (auto* base = dynamic_cast<ConnectionBase*>(connection)) {
      // The route is set only for the handler that claimed the queue; a further handler on the
      // same queue is marked as not looking at replies, since its PacketReceived drops them.
      if (handler->Routes()) {
        base->SetReplyRoute(handler.get(), queue);
      } else {
        base->MarkReplyBlind(handler.get());
      }
    }
  }
  if (reply == nullptr) {
    for (auto& flag : supported_) flag.store(true, std::memory_order_relaxed);
    return;
  }
  const SupportedCodes codes = ReadSupportedCodes(reply, reply->size);
  for (uint32_t i = 0; i < kRequestCodeCount; ++i) supported_[i].store(codes[i], std::memory_order_relaxed);
}

RequestHandlerImpl::~RequestHandlerImpl() = default;

void RequestHandlerImpl::SetSupported(uint32_t code, bool value) noexcept {
  if (code < kFirstRequestCode || code > kLastRequestCode) return;
  supported_[code - kFirstRequestCode].store(value, std::memory_order_relaxed);
}

// Codes outside 43001..43017 are refused here, which also keeps the index in bounds.
bool RequestHandlerImpl::Supports(uint32_t code) const noexcept {
  if (code < kFirstRequestCode || code > kLastRequestCode) return false;
  return supported_[code - kFirstRequestCode].load(std::memory_order_relaxed);
}

// The answer does not tell whether a request succeeded: errors travel in *replyOut. Where nothing
// is sent, as for an unsupported add-reference, *replyOut is left untouched.
bool RequestHandlerImpl::Call(PeerOperation operation, const KestrumTaggedBlock* request,
                              KestrumTaggedBlock** replyOut) {
  switch (operation) {
    case PeerOperation::kAddReference:
      if (!Supports(kAddReferenceCode)) return false;
      SendRequest(request, replyOut);
      return true;
    case PeerOperation::kDisconnected:
      Close();
      return false;
    case PeerOperation::kReserved11:
      return Supports(kAnnounceCommandsCode);
    case PeerOperation::kReserved12:
      return false;
    default:
      // 3 (the alternate release) sends as the others and answers false.
      SendRequest(request, replyOut);
      return false;
  }
}

void RequestHandlerImpl::SendRequest(const KestrumTaggedBlock* request,
                                     KestrumTaggedBlock** replyOut) noexcept {
  // Cleared first, so the caller does not read a stale pointer when the send ends without a reply.
  if (replyOut != nullptr) *replyOut = nullptr;
  // The lower bound guarantees a full header, which the code read and the id written below rely
  // on; the upper bound limits the copy.
  if (request == nullptr || request->size < kBlockHeaderSize || request->size > kMaxBlockSize) {
    Report(kMalformedTag, kErrorCorruptedPacket, u"Corrupted packet has been received.", request, replyOut);
    return;
  }
  if (!Supports(request->code)) {
    Report(kUnsupportedTag, kErrorUnsupportedPacket, kTextUnsupportedPacket, request, replyOut);
    return;
  }
  // These references are held until the function returns, so the queue and connection outlive the
  // wait even if another thread closes the channel meanwhile.
  ResultRef<ReplyQueue> queue = queue_.Resolve();
  ResultRef<Connection> connection = connection_.Resolve();
  if (!queue || !connection) {
    Report(kGoneTag, kErrorNetworkTerminated, kTextNetworkTerminated, request, replyOut);
    return;
  }
  try {
    // The entry must exist before the packet goes out, as the answer may arrive before this thread
    // reaches Wait.
    ReplyQueue::EntryPtr entry = queue->NewEntry();
    // The id travels in a copy: the caller's block may be shared by other
    // threads sending it at the same moment.
    const uint32_t size = request->size;
    alignas(8) uint8_t local[kInlineRequestSize];
    std::unique_ptr<uint8_t[]> heap;
    uint8_t* copy = local;
    // A request of 256 bytes still fits the stack buffer; one of 257 goes to the heap.
    if (size > kInlineRequestSize) {
      heap = std::make_unique<uint8_t[]>(size);
      copy = heap.get();
    }
    std::memcpy(copy, request, size);
    // The id is the third 32-bit word of the block header, at byte 8.
    StoreU32(copy + 8, entry->Id());
    TolvendPacket packet(request->code, size, copy, copy + kPacketHeadSize);
    if (!connection->Send(packet)) {
      Report(kSendFailedTag, kErrorNetworkTerminated, kTextNetworkTerminated, request, replyOut);
      return;
    }
    // Without a reply out the request is sent and forgotten; a later
    // answer finds no entry.
    if (replyOut != nullptr) entry->Wait(replyOut, dynamic_cast<ReplyReader*>(connection.get()));
  } catch (const Common::Error& error) {
    ReportRequestError(request, error, replyOut);
  } catch (...) {
    // The function is noexcept, so an exception leaving it would end the process; one of unknown
    // type is reported without an error record.
    ReportRequestError(request, nullptr, replyOut);
  }
}

void RequestHandlerImpl::Close() noexcept {
  ResultRef<Connection> connection;
  {
    // Taking the link and clearing it under one lock lets a single caller win: a second or
    // concurrent Close finds no connection and returns. Sending and stopping happen after the lock
    // is released.
    Guard hold(*this);
    connection = connection_.Resolve();
    connection_.Reset();
  }
  if (!connection) return;
  uint8_t notice[kBlockHeaderSize];
  TaggedBlock::Header(notice, kCloseNoticeCode, kBlockHeaderSize);
  TolvendPacket packet(kCloseNoticeCode, kBlockHeaderSize, notice, notice + kPacketHeadSize);
  // The result is not checked, because the connection is stopped either way.
  connection->Send(packet);
  connection->Stop();
}

void RequestHandlerImpl::Detach() noexcept {
  ResultRef<Connection> connection;
  ConnectionHandler* replies = nullptr;
  {
    Guard hold(*this);
    connection = connection_.Resolve();
    connection_.Reset();
    // Taken together with the link under the lock, so only one Detach removes the handler.
    replies = replies_;
    replies_ = nullptr;
  }
  if (connection && replies != nullptr) connection->RemoveHandler(replies);
}

void RequestHandlerImpl::Serve(ObjectHandler* target) {
  const ServerHandlerFactory factory = __atomic_load_n(&serverHandlerFactory, __ATOMIC_ACQUIRE);
  if (factory == nullptr) {
    throw Common::Error(kNoServerTag, kErrorCallbackUnsupported, kTextCallbackUnsupported);
  }
  ResultRef<ReplyQueue> queue = queue_.Resolve();
  ResultRef<Connection> connection = connection_.Resolve();
  if (!queue || !connection) throw Common::Error(kGoneTag, kErrorNetworkTerminated, kTextNetworkTerminated);
  ResultRef<ConnectionHandler> handler = factory(target, queue.get());
  if (!handler) throw Common::Error(kNoServerTag, kErrorCallbackUnsupported, kTextCallbackUnsupported);
  server_.Assign(handler.get());
  // Added before the announcement, so requests the peer makes in response to it already find their
  // handler.
  connection->AddHandler(handler.get());
  // The serving side takes requests only.
  MarkReplyBlind(connection.get(), handler.get());
  TaggedBlockWriter announce(kAnnounceCommandsCode);
  AppendSupportedCodes(announce);
  KestrumTaggedBlock* reply = nullptr;
  // A failed send also comes back as an error reply, so a refused code or lost connection is
  // raised below like an error from the peer.
  SendRequest(AsBlock(announce), &reply);
  // Owned before the check, so the reply is freed even when its error is raised.
  OwnedBlock owned(reply);
  ThrowIfErrorReply(owned.get());
}

KestrumObjectRef RequestHandlerImpl::Open(const char* name, uint32_t mode) {
  TaggedBlockWriter request(kOpenRequestCode);
  request.AddObjectName(name);
  request.AddU32(kTagOpenMode, mode);
  AppendSupportedCodes(request);
  KestrumTaggedBlock* reply = nullptr;
  SendRequest(AsBlock(request), &reply);
  OwnedBlock owned(reply);
  // An empty reply arrives as null and means no object.
  if (!owned) return KestrumObjectRef{0, 0};
  const OpenReply read = ReadOpenReply(owned.get(), owned->size);
  // A reply that names no codes leaves the present flags as they are; the default set is not
  // applied here. The flags are stored one by one, so a concurrent Supports may see old and new
  // ones mixed.
  if (read.namesCodes) {
    for (uint32_t i = 0; i < kRequestCodeCount; ++i) supported_[i].store(read.codes[i], std::memory_order_relaxed);
  }
  return read.ref;
}

// --- ReplyHandler ---

RequestHandlerImpl::ReplyHandler::ReplyHandler(RequestHandlerImpl* channel, ReplyQueue* queue)
    : channel_(this, channel), queue_(this, queue), routes_(queue != nullptr && queue->ClaimReplyRoute()) {}

void RequestHandlerImpl::ReplyHandler::StateChanged(Connection*, uint32_t state) {
  if (state != kStateClosed) return;
  // The channel is closed before the waiters are failed, so a woken caller that retries finds no
  // connection. The channel may already be gone, and the queue is failed regardless.
  if (ResultRef<RequestHandlerImpl> channel = channel_.Resolve()) channel->Close();
  if (ResultRef<ReplyQueue> queue = queue_.Resolve()) queue->FailAll();
}

void RequestHandlerImpl::ReplyHandler::PacketReceived(Connection*, TolvendPacket& packet) {
  if (!routes_) return;
  const uint32_t code = packet.code();
  // Lets through the empty reply and 44002..44016; requests and other packets on the connection
  // are left to other handlers.
  if (code != kEmptyReplyCode && (code < kFirstReplyCode || code > kLastReplyCode)) return;
  ResultRef<ReplyQueue> queue = queue_.Resolve();
  if (!queue) return;
  const uint8_t* bytes = packet.Bytes();
  // A packet without bytes is delivered with size 0, so its stated size is not relied on.
  queue->DeliverReply(bytes, bytes != nullptr ? packet.size() : 0);
}

// --- CreateRequestChannel ---

ResultRef<RequestHandlerImpl> CreateRequestChannel(Connection* connection,
                                                   const KestrumTaggedBlock* reply,
                                                   ConnectionSide side) {
  if (connection == nullptr) return {};
  ResultRef<ReplyQueue> queue = ResultRef<ReplyQueue>::Adopt(new ReplyQueue(side));
  // On this early return the new queue is released with its only reference; otherwise the
  // channel's own link keeps it after the local one ends.
  if (connection->GetState() == kStateClosed) return {};
  return ResultRef<RequestHandlerImpl>::Adopt(new RequestHandlerImpl(connection, reply, queue.get()));
}

}  // namespace Processor::Network
