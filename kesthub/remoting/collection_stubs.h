// The enumerator result writer of the collection stubs (the other result
// forms are the invokers', interfaces/fast_members.h), and the stub
// tables' home: the collection interfaces' kStubTable
// (collections/collection_interfaces.h) are defined in
// collection_stubs.cpp.
#pragma once

#include <cstdint>

#include "core/processor_string.h"
#include "enumerators/enumerator_interfaces.h"
#include "kesthub/tagged_block.h"

namespace Processor::Protocol {

constexpr uint32_t kFastReplyCode = 44011;

// An enumerator result (21 bytes for null, else 29 with its id at +21),
// registered in the serving table as "Kestrum.EnumeratorMarshaller" when
// it answers that, else as "Kestrum.Enumerator": the form the provider's
// and the pairs' enumerators go out in. A null reply slot registers
// nothing.
void WriteFastEnumeratorReply(const Processor::ResultRef<Kestrum::Enumerator>& result,
                              KestrumTaggedBlock** reply);

}  // namespace Processor::Protocol
