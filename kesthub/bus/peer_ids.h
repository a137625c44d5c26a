// What the object bus needs of a peer connection's object table: the
// translation of object ids between this process and the peer, and the
// counts of references that cross. The peer object table implements
// PeerIdTable; the registry and the request adapters call it through a
// PeerContext or a PeerBinding, which the stubs and servers of a connection
// build.
#pragma once

#include <cstdint>

#include "bus/handler_table.h"
#include "kesthub/tagged_block.h"

class PeerHandler;

// The id translation of one peer connection. Implementations lock what
// they touch; any thread. Errors are Common::Error.
class PeerIdTable {
 public:
  // A handle of this side for the peer's object remoteId (29 bits), the
  // entry counted once more when it exists.
  virtual uint32_t Export(uint32_t remoteId, PeerHandler* owner) = 0;
  // The id of this side that an id received from the peer stands for (bit
  // 31: unknown to the table; bit 30: it released the last peer reference).
  virtual uint32_t ImportId(uint32_t id) = 0;
  // Drops n peer references of handle; false when the peer's last ones went,
  // with the remote id and the local count to release on the peer's behalf.
  virtual bool ReleaseExported(uint32_t handle, uint32_t n, uint32_t& remoteId,
                               uint32_t& localRefs) = 0;
  // Counts one more peer reference of the id the request names; true.
  virtual bool AddExportedReference(const KestrumTaggedBlock* request) = 0;
  // The peer holds one more (RecordImported) or n fewer (ReleaseImported)
  // references on a local id; an id the peer holds none of is 0x120023.
  virtual void RecordImported(uint32_t id) = 0;
  virtual void ReleaseImported(uint32_t id, uint32_t n) = 0;
  // The references the peer holds on a local id (masked), 0 when none: the
  // gate of every local id a request from the peer names.
  virtual uint32_t ImportedCount(uint32_t id) = 0;
  // Takes n of the peer's references on a local id: false, changing
  // nothing, when the peer holds fewer.
  virtual bool TakeImported(uint32_t id, uint32_t n) = 0;
  // No exported entries left.
  virtual bool IsEmpty() = 0;

 protected:
  ~PeerIdTable() = default;
};

// The peer a request or reply id belongs to: its table and the handler
// that stands for it (the owner of new exported entries). Plain words; the
// stub or server that holds it keeps both alive.
struct PeerContext {
  PeerIdTable* table = nullptr;
  PeerHandler* peer = nullptr;
};

// What a peer proxy's adapters call: the table of the peer's object (its
// target) and the peer it belongs to.
struct PeerBinding {
  const HandlerTable* target = nullptr;
  PeerContext context;
};
