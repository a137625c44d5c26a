/*
 * Finds a server on another computer and opens connections to it. SelectBinder prefers the agent
 * channel and otherwise builds a KestrumObjectBinder, which must bind before it is handed out. Its
 * Connect asks the service for the object id of the server name and then has a RemoteConnect open
 * that object. Bind and ResolveName share one channel and one reply buffer, so both hold the lock
 * for the whole exchange and until the reply is read.
 */
#include "network/remote_binder.h"

#include <cstring>
#include <new>

#include "core/error.h"
#include "core/error_record.h"
#include "core/trace.h"
#include "core/message_table.h"
#include "network/agent_channel.h"
#include "network/remote_connect.h"

namespace Processor::Network {

namespace {

// The file half of the TCP path's line tags.
constexpr uint64_t kTcpTagFile = 0xdf85eebcull << 32;

std::u16string Widen(const std::string& text) {
  std::u16string wide;
  wide.reserve(text.size());
  // The cast to unsigned char keeps bytes above 0x7f from being sign-extended where char is
  // signed: 0xe9 becomes U+00E9, not U+FFE9.
  for (char c : text) wide.push_back(static_cast<unsigned char>(c));
  return wide;
}

std::u16string Number(uint32_t value) { return Widen(std::to_string(value)); }

}  // namespace

void ThrowTcpError(uint32_t code, const std::u16string& text) {
  // The mask drops the 0x80000 part: code 0x807d5 puts 0x07d5 in the low half of the tag.
  ErrorRecordRef record = MakeModuleError(kTcpTagFile | (code & 0xffff), code, text.c_str());
  // Must come before the throw, which moves the record away.
  TraceMessage(1, record);
  throw Common::Error(std::move(record));
}

RemoteBinder::RemoteBinder(Connector* connector, const ProtocolDescriptor& protocol,
                           ClientAuthProvider* provider)
    : connector_(connector), provider_(provider), protocol_(protocol) {
  // A throw from here or below leaves no binder behind, so a constructed one has had its channel
  // opened.
  if (connector == nullptr) ThrowTcpError(kErrorNoConnector, u"");
  channel_ = OpenRecordChannel(connector, protocol, provider);
  if (!channel_) {
    ThrowTcpError(kErrorProtocolRefused, u"Protocol '" + Number(protocol.id) + u"' (Vers." +
                                             Number(protocol.major) + u"/" + Number(protocol.minor) +
                                             u") not supported by remote side.");
  }
}

RemoteBinder::~RemoteBinder() = default;

uint32_t RemoteBinder::Bind() {
  CriticalSectionGuard hold(lock_);
  // Zero stands for not bound yet, so a refused bind is asked again on the next call, while a
  // granted id is kept.
  if (boundId_ == 0 && channel_ &&
      RecordChannel::Exchange(channel_.get(), buffer_, kRecordBind, nullptr, 0, nullptr, 0, 4)) {
    boundId_ = buffer_.Word(0);
  }
  return boundId_;
}

void RemoteBinder::Release() {
  uint32_t bound = 0;
  {
    // Held only to copy the id, so the exchange below does not keep other callers waiting on the
    // lock.
    CriticalSectionGuard hold(lock_);
    bound = boundId_;
  }
  std::unique_ptr<RecordChannel> channel = OpenRecordChannel(connector_, protocol_, provider_);
  // Letting go is best effort: neither a missing channel nor a failed exchange is reported.
  if (!channel) return;
  RecordBuffer buffer;
  RecordChannel::Exchange(channel.get(), buffer, kRecordRelease, &bound, 4, nullptr, 0, 0);
}

uint32_t RemoteBinder::ResolveName(const std::u16string& name, uint8_t wait) {
  CriticalSectionGuard hold(lock_);
  // Counts bytes including the terminator, so "alpha" gives 2 * (5 + 1) = 12. The 64-bit product
  // is tested before it is narrowed to the 32-bit header field.
  const uint64_t length = 2ull * (name.size() + 1);
  if (length > kMaxRecordLength) ThrowTcpError(kErrorOutOfMemory, u"");
  uint8_t header[5];
  const uint32_t l = static_cast<uint32_t>(length);
  std::memcpy(header, &l, 4);
  header[4] = wait;
  if (!RecordChannel::Exchange(channel_.get(), buffer_, kRecordResolveName, header, 5, name.c_str(), l, -1)) {
    return 0;
  }
  // The reply is an id, a length e and then e bytes of serialized error, so both words must be
  // present before they are read.
  if (buffer_.size < 8) return 0;
  const uint32_t id = buffer_.Word(0);
  const uint32_t e = buffer_.Word(4);
  // Summed in 64 bits: e is the service's.
  if (static_cast<uint64_t>(e) + 8 != buffer_.size) return 0;
  if (id == 0) {
    if (e > 0) {
      // The service's own error takes precedence; if it cannot be decoded, the general text below
      // is raised. The guard frees the lock on either throw.
      ErrorRecordRef error = ErrorRecord::Deserialize(buffer_.data.get() + 8, e);
      if (error) throw Common::Error(std::move(error));
    }
    std::u16string text = u"Server '" + name + u"' no available.";
    ThrowTcpError(kErrorServerUnavailable, text);
  }
  return id;
}

KestrumObjectBinder::KestrumObjectBinder(Connector* connector, std::string serverName,
                                         ClientAuthProvider* provider)
    : RemoteBinder(connector, kProtocolBinder, provider), serverName_(std::move(serverName)) {}

ResultRef<Connection> KestrumObjectBinder::Connect(uint8_t wait) {
  const uint32_t id = ResolveName(Widen(serverName_), wait);
  ResultRef<RemoteConnect> connection;
  try {
    // Running out of memory is turned into a TCP-path error, so callers see one kind of exception
    // for it.
    connection = ResultRef<RemoteConnect>::Adopt(new RemoteConnect());
  } catch (const std::bad_alloc&) {
    ThrowTcpError(kErrorOutOfMemory, u"");
  }
  if (!connection->Connect(connector_, kProtocolMainChannel, id, kProtocolCallbackChannel, provider_)) {
    return ResultRef<Connection>();
  }
  return ResultRef<Connection>(connection.get());
}

ResultRef<Binder> SelectBinder(Connector* connector, ClientAuthProvider* provider,
                               const std::string& serverName) {
  const ProtocolDescriptor& agent = kProtocolAgent;
  // A null connector skips the agent and reaches the binder's constructor, which raises
  // kErrorNoConnector.
  if (connector != nullptr && connector->IsProtocolSupported(agent.id, agent.major, agent.minor)) {
    ResultRef<AgentBinder> binder = OpenAgentChannel(connector, provider, agent);
    // An agent that claims support but cannot be opened is an error; there is no fallback to the
    // binder service.
    if (!binder) {
      // A program without the message table still says what happened.
      const char16_t* text = MessageText(275);
      ThrowTcpError(kErrorAgentRefused, *text != u'\0' ? text : u"Network connection refused.");
    }
    return ResultRef<Binder>(binder.get());
  }
  ResultRef<KestrumObjectBinder> binder;
  try {
    binder = ResultRef<KestrumObjectBinder>::Adopt(new KestrumObjectBinder(connector, serverName, provider));
  } catch (const std::bad_alloc&) {
    ThrowTcpError(kErrorOutOfMemory, u"");
  }
  if (binder->Bind() == 0) ThrowTcpError(kErrorBindRefused, u"");
  return ResultRef<Binder>(binder.get());
}

}  // namespace Processor::Network
