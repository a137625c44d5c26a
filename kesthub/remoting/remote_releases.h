// Giving remote references back. A final release happens where waiting is
// not safe: in a destructor, in a collector clean-up, on a connection's
// delivery thread (whose reply the wait would need), under a lock the
// reply needs. So releases are posted: one worker thread per process sends
// them in the order they were posted, each through entry 12 of its table
// (then KestrumUnregisterObject when the entry answers true); errors go to
// the trace at level 1, never to the releaser. FlushRemoteReleases waits
// until every posted release went out (tests, unload).
#pragma once

#include <cstdint>

#include "core/ref_object.h"
#include "kesthub/handler_table.h"
#include "kesthub/tagged_block.h"

namespace Processor::Remoting {

// What a release names: a member-info object {16, 0x2090006, id, 0} or an
// object {16, 0x1080006, id, interface id}.
enum class ReleaseTarget : uint8_t { kMemberObject, kObject };

// ReleaseReference {43011, 28, 0, element} for count 1, else
// {43011, 40, 0, element, {12, 0x90e0001, count}}, sent now on the calling
// thread. Never raises.
void SendReleaseReference(const KestrumHandlerTable* table, KestrumObjectRef id, uint32_t count,
                          ReleaseTarget target) noexcept;

// Posts the release; the worker sends it. The table's 13 entries are
// copied now; `keepAlive` (optional) is held until the release went out,
// for a table whose entries need their owner. A count of 0 posts nothing.
// When no worker can run (none could start, or the library is unloading)
// the release is sent at once. Any thread; never raises.
void PostRemoteRelease(const KestrumHandlerTable* table, KestrumObjectRef id, uint32_t count,
                       ReleaseTarget target, ResultRef<RefObject> keepAlive = {}) noexcept;

// The member holders' and member proxies' release of `count` references on
// a member-info object, posted.
void RemoteReleaseReference(const KestrumHandlerTable* table, uint32_t memberObject,
                            uint32_t count) noexcept;

// Waits until every release posted before (and those they posted in turn)
// went out. On the worker itself it returns at once. Any thread.
void FlushRemoteReleases() noexcept;

}  // namespace Processor::Remoting
