// What the object bus needs of a connection to another process: the object
// form of a handler table (ObjectHandler), through which the connection
// sends requests to the peer and through which a peer handler answers the
// requests the peer sends, and the connection's client object. The remote
// object protocol implements PeerConnection over real connections
// (remoting/serve_connection.h); in-process tests use the loopback of
// loopback_connection.h.
#pragma once

#include <cstdint>

#include "interfaces/interface_ids.h"
#include "interfaces/interface_ref.h"
#include "kesthub/handler_table.h"
#include "kesthub/tagged_block.h"

// The operations of the object form, in slot order.
enum class PeerOperation : uint32_t {
  kQueryClassInfo = 0,
  kQueryMembers = 1,
  kQueryInterface = 2,
  kReleaseAlternate = 3,  // answered as kReleaseReference, then false
  kAddReference = 4,
  kQueryMemberByName = 5,
  kQueryMemberInfo = 6,
  kQueryMethodParameters = 7,
  kInvoke = 8,
  kQueryStream = 9,
  kDisconnected = 10,  // the connection has ended; no request
  kReserved11 = 11,
  kReserved12 = 12,
  kReleaseReference = 13,
};
constexpr uint32_t kPeerOperations = 14;

// Requests by operation: the request block (null for kDisconnected) and
// the reply out-pointer; the reply is KestrumAlloc memory the caller frees.
// The bool is the answer of the reference operations (4, 11, 13), false for
// the others. Implementations may raise Common::Error; callers turn it into
// an error reply. Any thread.
class ObjectHandler : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = Processor::kRequestHandlerId;
  virtual bool Call(PeerOperation operation, const KestrumTaggedBlock* request,
                    KestrumTaggedBlock** replyOut) = 0;
};

// The client object of one connection: its ObjectHandler face sends to the
// peer (ids already translated for it). Owned by its references (the peer
// handler and the connection's worker); any thread.
class PeerConnection : public virtual ObjectHandler {
 public:
  // Runs the connection's request loop on the calling thread until the
  // connection ends.
  virtual void RunRequestLoop() = 0;
  // Ends the connection; later sends fail.
  virtual void Close() = 0;
  // Whether a handler for the peer's requests may be registered.
  virtual bool CanTakeHandler() = 0;
  // Registers (counted) the face that answers the peer's requests; null
  // lets the previous one go.
  virtual void SetRequestHandler(ObjectHandler* handler) = 0;
  // The peer's object of that name, {remote id, interface id}; raises
  // Common::Error when the peer has none.
  virtual KestrumObjectRef GetNamedObject(const char* name, uint32_t mode) = 0;
};
