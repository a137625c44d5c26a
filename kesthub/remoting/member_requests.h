// How the client's member layer reaches a remote object: its 64-bit id,
// one request through an entry of its handler table, and the release of
// member objects, at once or posted (from destructors, which send
// nothing themselves). Used by the class info, the holders and the member
// proxies.
#pragma once

#include <cstdint>

#include "bus/handler_table.h"
#include "kesthub/kesthub.h"
#include "boundary/tagged_block_writer.h"
#include "core/variant.h"
#include "interfaces/interface_ref.h"
#include "remoting/remote_target.h"


namespace Processor::Remoting {

// A reply block of KestrumAlloc memory, freed when the holder goes.
class OwnedReply {
 public:
  OwnedReply() = default;
  ~OwnedReply() { KestrumFree(block_); }
  OwnedReply(OwnedReply&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  OwnedReply(const OwnedReply&) = delete;
  OwnedReply& operator=(const OwnedReply&) = delete;
  OwnedReply& operator=(OwnedReply&&) = delete;
  KestrumTaggedBlock** Out() noexcept { return &block_; }
  const KestrumTaggedBlock* get() const noexcept { return block_; }

 private:
  KestrumTaggedBlock* block_ = nullptr;
};

// The target's 64-bit id.
KestrumObjectRef TargetObjectId(RemoteTarget& target);
// Sends `request` through handler-table entry `entry` (1 to 9) of the
// target and answers the reply (null when there is none). A missing table
// or entry raises the null-reference error.
OwnedReply SendMemberRequest(RemoteTarget& target, int entry, TaggedBlockWriter& request);
// Sends an Invoke request through entry 8 and answers the result the reply
// carries (RemoteInvoke: TEmpty for none; an object id resolved on this
// side); a carried error is raised.
Variant InvokeMember(RemoteTarget& target, TaggedBlockWriter& request);
// Gives `count` references on member object `key` back now. Never raises:
// failures go to the trace.
void ReleaseMemberObject(RemoteTarget& target, uint32_t key, uint32_t count) noexcept;
// The same, posted (RemoteReleaseReference): what destructors use, so that
// no request is sent while a destructor runs.
void PostMemberRelease(RemoteTarget& target, uint32_t key, uint32_t count) noexcept;
// Waits until the releases posted so far went out (FlushRemoteReleases).
void FlushMemberReleases() noexcept;

}  // namespace Processor::Remoting
