// The reply writers the collection stubs add to those of bus/fast_reply.h,
// and the stub tables' home: the collection interfaces' kStubTable
// (collections/collection_interfaces.h) are defined in
// collection_stubs.cpp.
#pragma once

#include <cstdint>

#include "kesthub/tagged_block.h"

namespace Processor::Protocol {

constexpr uint32_t kFastReplyCode = 44011;

// {44011, 21, 0, form 1, ..., +20 the byte 0 or 1}.
void WriteFastBoolReply(bool value, KestrumTaggedBlock** reply);
// {44011, 24, 0, form 4, ..., +20 the u32}.
void WriteFastULongReply(uint32_t value, KestrumTaggedBlock** reply);

}  // namespace Processor::Protocol
