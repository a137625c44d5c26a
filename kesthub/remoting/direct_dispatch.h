// Direct dispatch handles: what a FastReply's last word carries when a
// proxy in this process asked to call the served object without packets.
// A handle is an index into this process's table of direct dispatchers and
// a generation, never an address and never 0; a proxy gives it back to
// CallDirectDispatch, which calls only live handles of the table, so no
// word from a reply is ever called. One slot per exported entry, linked
// weakly: a handle goes stale once its entry dies, and its slot is reused
// under a new generation. The table is process-wide; any thread.
#pragma once

#include <cstdint>

#include "bus/extensible_object.h"
#include "boundary/tagged_block.h"

namespace Processor {

// The handle of `entry` (whose object answers the member dispatcher), the
// same for every call while the entry lives; 0 when the table is full.
uint32_t DirectDispatchHandleFor(ExtensibleObject* entry) noexcept;

// Runs `memberId` of the handle's entry as a fast invoke would (the
// served object's member dispatcher, the stub writing *reply). False when
// the handle is stale or unknown, or the member is not there.
bool CallDirectDispatch(uint32_t handle, uint32_t memberId, const void* request, uint32_t size,
                        KestrumTaggedBlock** reply) noexcept;

// What a call through a handle came to, for the proxies, which send the
// request the ordinary way when the handle went stale and report a member
// the served object lacks.
enum class DirectDispatchOutcome {
  kServed,    // the stub ran; *reply holds what it wrote
  kNoMember,  // the entry lives, its object has no such member (or no dispatcher)
  kStale,     // the table does not know the handle, or its entry is gone
};
// As CallDirectDispatch; errors other than those of the member's own reply
// (which the stub writes into *reply) pass on.
DirectDispatchOutcome DispatchThroughHandle(uint32_t handle, uint32_t memberId,
                                            const void* request, uint32_t size,
                                            KestrumTaggedBlock** reply);
// Whether `handle` names a live entry of this process's table now.
bool IsLiveDirectDispatchHandle(uint32_t handle) noexcept;

// The table's capacity (slots whose entries all live).
constexpr uint32_t kDirectDispatchSlots = 0xffff;

}  // namespace Processor
