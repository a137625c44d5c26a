// The member list of "Kestrum.StreamErrorAccessor": its two getters, which
// give the accessor's kStubTable (stream_error_accessor.cpp) and its
// client proxy's requests (proxies/).
#pragma once

#include "interfaces/fast_members.h"
#include "streams/stream_adapter.h"

namespace Kestrum {

struct StreamErrorAccessorMembers {
  using LastOutputError = Processor::Fast::Member<StreamErrorAccessor::kLastOutputErrorId,
                                                  &StreamErrorAccessor::LastOutputError,
                                                  Processor::Fast::Value>;
  using LastInputError = Processor::Fast::Member<StreamErrorAccessor::kLastInputErrorId,
                                                 &StreamErrorAccessor::LastInputError,
                                                 Processor::Fast::Value>;
  using List = Processor::Fast::MemberList<LastOutputError, LastInputError>;
};

}  // namespace Kestrum
