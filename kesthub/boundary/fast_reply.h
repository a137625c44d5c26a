// The writers of fast-invoke replies (44011) for the three result forms the
// stubs share: a text, an object, a Variant; and FastInvokeGetter, the stub
// of every property whose value is a Variant. They stand beside
// MakeFastReply (error_block.h) for the stubs and the object protocol.
//
// Layouts (little-endian, after the head {44011, total size, 0}): byte 12
// is the size of the fixed result at offset 20, byte 15 the number of
// 8-byte object ids after it.
//   text:    [12] 4, [20] u32 length in UTF-16 units, [24] the units.
//   narrow:  [12] 4, [20] u32 length in bytes, [24] the bytes.
//   number:  [12] 4, [20] the u32; 24 bytes.
//   bool:    [12] 1, [20] 1 or 0; 21 bytes.
//   object:  [12] 1, [15] 1 with an id, [20] 1 for null, [21] the id;
//            29 bytes with an object, 21 without.
//   Variant: [12] 16, [15] 1 for an object, [20] the ValueRecord (kind,
//            then the value at 28), [36] the id or the bytes of a text,
//            binary or error value.
// A null reply slot builds nothing; a result too large for a block raises
// the out-of-memory error and leaves the slot as it was.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/processor_string.h"
#include "core/ref_object.h"
#include "core/variant.h"
#include "kesthub/tagged_block.h"

constexpr uint32_t kFastReplyResultAt = 20;
constexpr uint32_t kFastStringReplyHead = 24;
constexpr uint32_t kFastObjectReplyNull = 21;
constexpr uint32_t kFastObjectReplySize = 29;
constexpr uint32_t kFastVariantReplyHead = 36;
constexpr uint32_t kFastNumberReplySize = 24;
constexpr uint32_t kFastWord64ReplySize = 28;
constexpr uint32_t kFastBoolReplySize = 21;

void WriteFastStringReply(const Processor::String& text, KestrumTaggedBlock** reply);
void WriteFastNarrowTextReply(std::string_view text, KestrumTaggedBlock** reply);
void WriteFastNumberReply(uint32_t value, KestrumTaggedBlock** reply);
// [12] 8, [20] the u64; 28 bytes.
void WriteFastWord64Reply(uint64_t value, KestrumTaggedBlock** reply);
void WriteFastBoolReply(bool value, KestrumTaggedBlock** reply);
// `id` is the result's registration in the object table; {0, 0} for a
// null result.
void WriteFastObjectReply(KestrumObjectRef id, KestrumTaggedBlock** reply);
// A TInterface value is registered in the object table for the reply.
void WriteFastVariantReply(const Processor::Variant& value, KestrumTaggedBlock** reply);

// A property getter that gives a Variant, for FastInvokeGetter.
using VariantGetter = Processor::Variant (*)(Processor::RefObject* object);
// Calls the getter and writes its value as a Variant reply. The request
// carries no argument and is not read. Errors of the getter pass on.
void FastInvokeGetter(Processor::RefObject* object, VariantGetter getter, const void* request,
                      uint32_t size, KestrumTaggedBlock** reply);
