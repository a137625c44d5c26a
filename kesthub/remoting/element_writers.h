// The element writers of the object protocol's member and parameter
// entries and values, over TaggedBlockWriter: a member object, member and
// parameter names, and a value record under a base tag. Used by the serving
// handlers (member records, parameter defaults) and by the client's
// requests (arguments, property values).
#pragma once

#include <cstdint>
#include <string_view>

#include "boundary/tagged_block_writer.h"
#include "boundary/value_record.h"
#include "boundary/value_record_variant.h"

namespace Processor::Protocol {

// {16, 0x2090006, id, 0}.
void AddMemberObject(TaggedBlockWriter& writer, uint32_t id);
// {strlen + 9, 0x2020007, text and NUL}.
void AddMemberName(TaggedBlockWriter& writer, std::string_view name);
// {strlen + 9, 0x3020007, text and NUL}.
void AddParameterName(TaggedBlockWriter& writer, std::string_view name);
// The record as the element of its kind's wire type ORed into `base`:
// long and ulong both as 15 (signed 32-bit, the same bits), date 2, double
// 3, text 4, long64 5, object id 6, identifier 7, bool 8, empty 9 (a flag),
// binary 10, error data 12, ulong64 14; kinds 9, 11, 12 and above 15 write
// nothing. A null text or identifier goes as the empty text. Invoke
// results do not come through here: their ulong goes as 1 (AddVariant).
void AddValue(TaggedBlockWriter& writer, const KestrumValueRecord& record, uint32_t base);

}  // namespace Processor::Protocol
