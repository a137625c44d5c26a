// The readers of the FastReply (44011) that answers a fast invoke: one per
// result form, shared by every typed proxy and by the network subsystem's
// small proxies. Each takes the reply a member call received (null when
// the member sent none) and leaves it to its owner, who frees it.
//
// The rule they share: a null reply is the empty result (false, 0, an
// empty text, TEmpty, the empty pair); a reply of another code raises the
// error it carries, else 0x120019 "Received packet is not of the FastReply
// type."; a reply shorter than its form needs, or an id or text part that
// runs past the reply's size word, is 0x120018 "Corrupted packet has been
// received.". Offsets and lengths are compared in 64 bits, so no length
// near 2^32 wraps around. Any thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/processor_string.h"
#include "core/variant.h"
#include "interfaces/interface_ref.h"

namespace Processor::Remoting {

// The shortest reply of each form.
constexpr uint32_t kFastReplyHeadSize = 20;   // no result
constexpr uint32_t kReplyBoolSize = 21;       // a byte at +20
constexpr uint32_t kReplyWordSize = 24;       // a u32 at +20; also a text's length
constexpr uint32_t kReplyWord64Size = 28;     // a u64 at +20
constexpr uint32_t kReplyObjectSize = 29;     // +20 = 0, then the id at +21
constexpr uint32_t kReplyValueSize = 36;      // a 16-byte value record at +20

// The size word of a fast reply of at least `need` bytes; 0 for a null
// reply. Raises as the readers do for everything else.
uint32_t CheckFastReply(const void* reply, uint32_t need);

bool ReadBoolFromReply(const void* reply);
uint32_t ReadULongFromReply(const void* reply);
int32_t ReadLongFromReply(const void* reply);
uint64_t ReadULong64FromReply(const void* reply);
// The UTF-16 text: the unit count at +20, the units at 24 + 8 x (byte +15).
String ReadFastReplyText(const void* reply);
// The narrow text: the byte count at +20, the bytes at 24 + 8 x (byte +15).
std::string ReadIdentifierFromReply(const void* reply);
// The object: +20 = 0 and its id at +21 (29 bytes at least), resolved to an
// object of this side; any other mark at +20 is no object.
InterfaceRef ReadInterfaceFromReply(const void* reply);
// The value: its record at +20, object ids from +36, variable data after
// them (texts, bytes, error chains), each checked against the size.
Variant ReadVariantFromReply(const void* reply);

}  // namespace Processor::Remoting
