#include "network/remote_connect.h"
#include "network/traffic_counters.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "core/current_thread.h"
#include "core/error.h"
#include "core/trace.h"

namespace Processor::Network {

namespace {

constexpr uint64_t kNoCallbackReaderLineTag = 0x4a9e3b02df85eebcull;
// How much a packet record's block may grow past the bytes already read.
constexpr uint32_t kPacketRecordStep = 64u << 10;

void FreeCopy(const void* bytes) { delete[] static_cast<const uint8_t*>(bytes); }

uint32_t CallbackEntry(void* argument) {
  ResultRef<RemoteConnectHandler> handler =
      ResultRef<RemoteConnectHandler>::Adopt(static_cast<RemoteConnectHandler*>(argument));
  try {
    handler->CallbackLoop();
  } catch (...) {
    // A thread entry lets nothing out; the connection was closed or is gone.
  }
  return 0;
}

}  // namespace

RemoteConnectHandler::RemoteConnectHandler(Connector* connector, const ProtocolDescriptor& callback,
                                           ClientAuthProvider* provider, RemoteConnect* connection,
                                           uint32_t cookieWaitMs)
    : connection_(this, connection) {
  const int handle = ConnectRecordSocket(connector, callback, provider);
  if (handle < 0) return;
  channel_ = std::make_unique<NetConnect>(handle);
  RecordBuffer buffer;
  // The server's cookie; a failure (or silence past the wait) leaves it
  // (0, 0). Later callbacks may be far apart: no limit on them.
  channel_->SetReceiveLimit(cookieWaitMs);
  ProcessRecord(buffer);
  channel_->SetReceiveLimit(0);
}

RemoteConnectHandler::~RemoteConnectHandler() = default;

void RemoteConnectHandler::GetCookie(uint32_t& first, uint32_t& second) const noexcept {
  if (!channel_) {
    first = second = 0;
    return;
  }
  first = channel_->cookie[0].load();
  second = channel_->cookie[1].load();
}

void RemoteConnectHandler::StateChanged(Connection*, uint32_t state) {
  ResultRef<RemoteConnect> connection = connection_.Resolve();
  if (connection) connection->SetState(state);
}

void RemoteConnectHandler::PacketReceived(Connection*, TolvendPacket& packet) {
  ResultRef<RemoteConnect> connection = connection_.Resolve();
  if (connection) connection->PostReceived(packet);
}

bool RemoteConnectHandler::ProcessRecord(RecordBuffer& buffer) {
  uint16_t code = 0;
  if (!RecordChannel::ReadRecord(channel_.get(), code, buffer)) return false;
  auto refuse = [&buffer](uint32_t status) {
    buffer.status = status;
    return false;
  };
  switch (code) {
    case kCallbackCookie:
      if (buffer.size != 8) return refuse(kRecordWrongSize);
      channel_->cookie[0] = buffer.Word(0);
      channel_->cookie[1] = buffer.Word(4);
      break;
    case kCallbackState:
      if (buffer.size != 4) return refuse(kRecordWrongSize);
      StateChanged(nullptr, buffer.Word(0));
      break;
    case kCallbackPacket: {
      if (buffer.size != 4) return refuse(kRecordWrongSize);
      // n and the packet's size word are the server's: neither may make us
      // allocate past the bus's limit or read past the bytes received.
      const uint32_t n = buffer.Word(0);
      if (n < kPacketHeadSize || n > kMaxRecordLength) return refuse(kRecordWrongSize);
      // The block grows with the bytes that arrive, never ahead of them by
      // more than a step: an announced n alone allocates little.
      std::vector<uint8_t> block;
      uint32_t done = 0;
      while (done < n) {
        const uint32_t step = std::min(n - done, std::max(done, kPacketRecordStep));
        try {
          block.resize(static_cast<size_t>(done) + step);
        } catch (const std::bad_alloc&) {
          return refuse(kRecordWrongSize);  // a block this process cannot hold
        }
        if (channel_->ReadPart(block.data() + done, step) != step) return refuse(kRecordDataShort);
        done += step;
      }
      uint32_t size = 0;
      std::memcpy(&size, block.data() + 4, 4);
      if (size < kPacketHeadSize || size > n) return refuse(kRecordWrongSize);
      TolvendPacket packet = TolvendPacket::Over(block.data(), size);
      PacketReceived(nullptr, packet);
      break;
    }
    default:
      return refuse(kRecordUnexpectedCode);
  }
  if (!channel_->WriteRecord(code, nullptr, 0, nullptr, 0)) return refuse(kRecordWriteFailed);
  return true;
}

void RemoteConnectHandler::CallbackLoop() {
  if (channel_) {
    RecordBuffer buffer;
    while (ProcessRecord(buffer)) {
    }
  }
  ResultRef<RemoteConnect> connection = connection_.Resolve();
  if (connection) connection->CallbacksEnded();
}

void RemoteConnectHandler::ShutdownChannel() noexcept {
  if (channel_ && channel_->Handle() >= 0) ::shutdown(channel_->Handle(), SHUT_RDWR);
}

RemoteConnect::RemoteConnect() : handler_(this) {}

RemoteConnect::~RemoteConnect() {
  EndCallbacks();
  {
    CriticalSectionGuard hold(channelLock_);
    main_.reset();
  }
  handler_.Reset();
}

bool RemoteConnect::Exchange(uint16_t code, const void* header, uint16_t headerLength, const void* data,
                             uint32_t dataLength, uint16_t replyLength, uint32_t* replyWord,
                             uint8_t* replyByte) {
  CriticalSectionGuard hold(channelLock_);
  if (!RecordChannel::Exchange(main_.get(), buffer_, code, header, headerLength, data, dataLength,
                               replyLength)) {
    return false;
  }
  if (replyWord != nullptr) *replyWord = buffer_.Word(0);
  if (replyByte != nullptr) *replyByte = buffer_.data[0];
  return true;
}

uint32_t RemoteConnect::LastStatus() {
  CriticalSectionGuard hold(channelLock_);
  return buffer_.status;
}

bool RemoteConnect::Send(TolvendPacket& packet) {
  // Every packet of 8 bytes or more goes whole: its head is its code.
  const uint32_t n = packet.size() >= kPacketHeadSize ? packet.size() : 0;
  const uint8_t* bytes = n != 0 ? packet.Bytes() : nullptr;
  uint8_t sent = 0;
  const bool done = Exchange(kRecordSend, &n, 4, bytes, n, 1, nullptr, &sent) && sent != 0;
  if (done) CountPacketSent(n);
  return done;
}

void RemoteConnect::Run() {
  Exchange(kRecordRun, nullptr, 0, nullptr, 0, 0, nullptr, nullptr);
  ConnectionBase::Run();
}

void RemoteConnect::Stop() {
  Exchange(kRecordStop, nullptr, 0, nullptr, 0, 0, nullptr, nullptr);
  EndCallbacks();
  ConnectionBase::Stop();
}

uint32_t RemoteConnect::GetId() {
  uint32_t id = 0;
  return Exchange(kRecordGetId, nullptr, 0, nullptr, 0, 4, &id, nullptr) ? id : 0;
}

uint32_t RemoteConnect::GetLastError() {
  uint32_t error = kConnectionFailed;
  return Exchange(kRecordGetLastError, nullptr, 0, nullptr, 0, 4, &error, nullptr) ? error
                                                                                   : kConnectionFailed;
}

void RemoteConnect::SetState(uint32_t state) {
  if (state != GetState()) ConnectionBase::SetState(state);
  if (state == kStateClosed) ConnectionBase::Stop();
}

void RemoteConnect::CallbacksEnded() {
  // After a Connect in progress has applied the server's state, so that a
  // channel that ended early is not reopened by the 1011 reply.
  CriticalSectionGuard hold(connectLock_);
  SetState(kStateClosed);
}

void RemoteConnect::PostReceived(TolvendPacket& packet) {
  const uint32_t size = packet.size();
  if (size < kPacketHeadSize) return;
  // A reply goes straight to its waiter from the callback reader.
  if (const uint8_t* bytes = packet.Bytes(); bytes != nullptr && TakeReply(bytes, size)) return;
  auto* copy = new uint8_t[size];
  std::memcpy(copy, packet.Bytes(), size);
  // The posted call frees the copy once delivered; a refused post at once.
  PostRawData(copy, size, &FreeCopy);
}

void RemoteConnect::EndCallbacks() {
  std::unique_ptr<Thread> thread;
  {
    CriticalSectionGuard hold(connectLock_);
    thread = std::move(callbackThread_);
  }
  if (!thread) return;
  Exchange(kRecordEndCallbacks, nullptr, 0, nullptr, 0, 0, nullptr, nullptr);
  // On the callback thread itself (a handler let the last reference go)
  // the loop ends by itself once this returns.
  if (thread->ThreadId() == CurrentThreadId()) return;
  if (thread->Wait(callbackEndWait_.load())) return;
  // The server did not end the channel: end it here, which ends the read.
  ResultRef<RemoteConnectHandler> handler = handler_.Resolve();
  if (handler) handler->ShutdownChannel();
  thread->Wait();
}

bool RemoteConnect::Connect(Connector* connector, const ProtocolDescriptor& main, uint32_t objectId,
                            const ProtocolDescriptor& callback, ClientAuthProvider* provider) {
  CriticalSectionGuard hold(connectLock_);
  {
    CriticalSectionGuard channel(channelLock_);
    if (main_) return true;
  }
  std::unique_ptr<RecordChannel> opened = OpenRecordChannel(connector, main, provider);
  if (!opened) return false;
  const uint32_t wait = connectWait_.load();
  opened->SetReceiveLimit(wait);
  {
    CriticalSectionGuard channel(channelLock_);
    main_ = std::move(opened);
  }
  uint8_t refused = 1;
  if (!Exchange(kRecordConnect, &objectId, 4, nullptr, 0, 1, nullptr, &refused) || refused != 0) {
    CriticalSectionGuard channel(channelLock_);
    main_.reset();
    return false;
  }
  ResultRef<RemoteConnectHandler> handler = ResultRef<RemoteConnectHandler>::Adopt(
      new RemoteConnectHandler(connector, callback, provider, this, wait));
  handler_.Assign(handler.get());
  // Without a callback channel there is nothing to read: a thread would
  // only close the connection the requests still serve.
  if (handler->HasChannel()) {
    handler->AddRef();  // the thread's; its entry adopts it
    auto thread = std::make_unique<Thread>(&CallbackEntry, handler.get());
    if (!thread->Started()) {
      // The server's packets would stay unread and every request would
      // wait without end: the connection closes at once instead.
      handler->Release();
      TraceMessage(kTraceError, Common::Error(kNoCallbackReaderLineTag, 0x120016,
                                              u"The reader thread of a connection could not start; it is closed.")
                                    .Record());
      handler->ShutdownChannel();
      SetState(kStateClosed);
      return false;
    }
    callbackThread_ = std::move(thread);
  }
  uint32_t cookie[2];
  handler->GetCookie(cookie[0], cookie[1]);
  Exchange(kRecordCookie, cookie, 8, nullptr, 0, 0, nullptr, nullptr);
  uint32_t state = kStateClosed;
  if (!Exchange(kRecordGetState, nullptr, 0, nullptr, 0, 4, &state, nullptr)) state = kStateClosed;
  {
    // Replies to later requests are not bounded: the server may take its time.
    CriticalSectionGuard channel(channelLock_);
    if (main_) main_->SetReceiveLimit(0);
  }
  SetState(state);
  return true;
}

}  // namespace Processor::Network
