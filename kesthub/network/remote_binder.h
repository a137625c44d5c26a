// The remote binders: a binder service on another computer that hands out
// a bound id and resolves a server's name to an object id, over which the
// name-resolving binder opens remote connections.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/critical_section.h"
#include "core/ref_object.h"
#include "network/connection.h"
#include "network/record_channel.h"

namespace Processor::Network {

// Binder-channel records.
constexpr uint16_t kRecordBind = 3005;
constexpr uint16_t kRecordRelease = 3007;
constexpr uint16_t kRecordResolveName = 3008;

// Errors of the TCP path: 0x80000 | n.
constexpr uint32_t kErrorServerUnavailable = 0x80000 | 2002;
constexpr uint32_t kErrorBindRefused = 0x80000 | 2003;
constexpr uint32_t kErrorAgentRefused = 0x80000 | 2004;
constexpr uint32_t kErrorNoConnector = 0x80000 | 2005;
constexpr uint32_t kErrorProtocolRefused = 0x80000 | 2008;
constexpr uint32_t kErrorOutOfMemory = 0x80000 | 2010;

// Raises a TCP-path error, traced at level 1 first.
[[noreturn]] void ThrowTcpError(uint32_t code, const std::u16string& text);

// A binder talking to one binder service over its own record channel,
// opened by the constructor. Reference-counted; every request under the
// lock, from any thread. The connector belongs to the host, which keeps it
// alive as long as the binder.
class RemoteBinder : public Binder {
 public:
  // Null connector: 0x80000 | 2005; no channel: 0x80000 | 2008. The
  // caller's provider (the default one when null) authenticates every
  // channel the binder opens.
  RemoteBinder(Connector* connector, const ProtocolDescriptor& protocol, ClientAuthProvider* provider);
  ~RemoteBinder() override;

  InterfaceRef GetInterface(uint32_t id) override { return OwnCast<Binder>(this, id); }
  MetaClass* GetMetaClass() const override { return MetaClassOf<Binder>(); }

  // The bound id, asked once; 0 when refused or without a channel.
  uint32_t Bind();
  // Tells the service the bound id is let go, over a channel of its own.
  void Release() override;
  // The object id of the server name; 0 when the reply was malformed. A
  // name the service does not know raises the service's error, else
  // 0x80000 | 2002.
  uint32_t ResolveName(const std::u16string& name, uint8_t wait);

 protected:
  Connector* const connector_;
  ClientAuthProvider* const provider_;

 private:
  const ProtocolDescriptor protocol_;
  CriticalSection lock_;
  std::unique_ptr<RecordChannel> channel_;  // under the lock
  RecordBuffer buffer_;                     // under the lock
  uint32_t boundId_ = 0;                    // under the lock
};

// Resolves a server name on the service of (20, 1, 1) and opens a remote
// connection to its object per Connect.
class KestrumObjectBinder final : public RemoteBinder {
 public:
  KestrumObjectBinder(Connector* connector, std::string serverName, ClientAuthProvider* provider);
  // A new connection, or null when the server refused it.
  ResultRef<Connection> Connect(uint8_t wait) override;

 private:
  const std::string serverName_;
};

// The binder for a computer: the agent channel when its agent speaks
// (19, 2, 2), else the name-resolving binder for the server, bound. The
// caller's provider authenticates every channel (the default one when
// null). Raises 0x80000 | 2004 when the agent channel cannot be opened,
// 2003 when the binder service refuses to bind, or the binder's own errors.
ResultRef<Binder> SelectBinder(Connector* connector, ClientAuthProvider* provider,
                               const std::string& serverName);

}  // namespace Processor::Network
