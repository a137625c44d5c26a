// What the client's reply readers share: the check of a reply from the
// server (a malformed one gives back the member objects its readable part
// carries before it is refused, so the server keeps no reference nobody
// holds) and the element payloads they take.
#pragma once

#include <cstdint>
#include <string_view>

#include "bus/tagged_block.h"
#include "core/variant.h"
#include "remoting/block_check.h"
#include "remoting/member_requests.h"

namespace Processor::Remoting {

// The reply checked whole; 0x120018 for a malformed one, after each member
// object element before the fault is released (count 1) through `target`.
Protocol::CheckedBlock CheckReply(const KestrumTaggedBlock* reply, RemoteTarget* target);
// A text element's text (the walk checked its NUL).
std::string_view ElementText(const TaggedElementView& element) noexcept;
// A value element as a Variant; an object id is resolved on this side.
Variant ElementValue(const TaggedElementView& element);

}  // namespace Processor::Remoting
