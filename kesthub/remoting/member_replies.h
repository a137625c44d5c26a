// What the client's reply readers share: the check of a reply from the
// server (a malformed one gives back the member objects its readable part
// carries before it is refused, so the server keeps no reference nobody
// holds) and the element payloads they take.
#pragma once

#include <cstdint>
#include <string_view>

#include "boundary/tagged_block.h"
#include "core/variant.h"
#include "remoting/block_check.h"
#include "remoting/member_requests.h"
#include "remoting/remote_member_holder.h"
#include "remoting/remote_parameters.h"

namespace Processor::Remoting {

// The reply checked whole; 0x120018 for a malformed one, after each member
// object element before the fault is released (count 1) through `target`.
Protocol::CheckedBlock CheckReply(const KestrumTaggedBlock* reply, RemoteTarget* target);
// A text element's text (the walk checked its NUL).
std::string_view ElementText(const TaggedElementView& element) noexcept;
// A value element as a Variant; an object id is resolved on this side.
Variant ElementValue(const TaggedElementView& element);

// The elements of a member entry (they end the current parameter).
bool IsMemberElement(uint32_t tag) noexcept;

// The parameter entries both readers walk: a name starts the current
// parameter (of the current holder), its type, interface id, optional flag
// and default fill it, and a member element ends it (End). One walk.
class ParameterReading {
 public:
  void End() noexcept { parameter_ = {}; }
  // Takes a parameter element and answers true; false for any other
  // element, and for an interface id with no current parameter (the
  // member's own result interface id).
  bool Read(const TaggedElementView& element, MemberHolder* holder);

 private:
  ResultRef<ParameterEntry> parameter_;
  uint32_t lastType_ = TEmpty;
};

}  // namespace Processor::Remoting
