/*
 * Offers the methods of "Kestrum.Context" and "Kestrum.ContextChunk" by two routes that end in the
 * same virtual calls. Reflection handlers take their arguments as Variants and are reached through
 * the interface records; fast-invoke stubs parse a binary request, write a reply block and are
 * reached through the stub tables. Both routes turn away a null chunk, because RegisterChunk is
 * promised one that is not empty. The builtin rows publish the records, and a separate predicate
 * knows the ids reserved for system use.
 */
#include "contexts/public_context.h"

#include <cstring>

#include "boundary/error_block.h"
#include "boundary/fast_reply.h"
#include "boundary/object_ids.h"
#include "core/error.h"
#include "interfaces/interface_ids.h"
#include "interfaces/interface_variant.h"
#include "interfaces/record_handlers.h"
#include "interfaces/reflection_record.h"
#include "interfaces/subinterface_cache.h"

namespace Processor {

namespace {

using Kestrum::Context;
using Kestrum::ContextChunk;

// --- Reflection handlers --------------------------------------------------------

// A required interface argument: a null one is the null-reference error.
InterfaceRef RequiredInterface(const Variant& argument) {
  // An empty Variant ends here as well: it yields the empty pair, which becomes error 0x10001.
  InterfaceRef chunk = VariantInterface(argument);
  if (chunk.Empty()) ThrowNullReference();
  return chunk;
}

// Plain-object results: the root metaclass, the receiver casts.
Variant* PlainResult(Variant* result, const ResultRef<RefObject>& object) {
  *result = MakeInterfaceVariant(MakeInterfaceRef<RefObject>(object.get()));
  // For a null object this is an empty Variant (TEmpty), so the caller sees no interface rather
  // than a null one.
  return result;
}

// `object` arrives as void*, so the caller must have cast it to Context first; a pointer to
// another base of the same object may have a different address. The result is written last and
// stays as it was when the call raises an error.
Variant* RegisterChunkHandler(Variant* result, void* object, const Variant* arguments) {
  const uint32_t id = arguments[0].ToULong();
  HandlerTarget<Context>(object)->RegisterChunk(id, RequiredInterface(arguments[1]));
  *result = Variant();
  return result;
}

Variant* HoldChunkHandler(Variant* result, void* object, const Variant* arguments) {
  return ValueResult(result, HandlerTarget<Context>(object)->HoldChunk(arguments[0].ToULong()));
}

Variant* FindChunkHandler(Variant* result, void* object, const Variant* arguments) {
  return PlainResult(result, HandlerTarget<Context>(object)->FindChunk(arguments[0].ToULong()));
}

Variant* ReviveChunkHandler(Variant* result, void* object, const Variant*) {
  return PlainResult(result, HandlerTarget<ContextChunk>(object)->ReviveChunk());
}

constexpr ParameterRecord kIdParameter[] = {{"id", TULong, 0, 0, nullptr}};
constexpr ParameterRecord kRegisterParameters[] = {{"id", TULong, 0, 0, nullptr},
                                                   {"chunk", TInterface, 0, 0, nullptr}};

// Sorted by name.
constexpr MethodRecord kContextMethods[] = {
    {"FindChunk", Context::kFindChunkId, TInterface, 0, &FindChunkHandler, kIdParameter, 1},
    {"HoldChunk", Context::kHoldChunkId, TBool, 0, &HoldChunkHandler, kIdParameter, 1},
    {"RegisterChunk", Context::kRegisterChunkId, TEmpty, 0, &RegisterChunkHandler,
     kRegisterParameters, 2},
};
constexpr MethodRecord kContextChunkMethods[] = {
    {"ReviveChunk", ContextChunk::kReviveChunkId, TInterface, 0, &ReviveChunkHandler, nullptr, 0},
};

// --- Fast-invoke stubs ----------------------------------------------------------

// The request layouts: {u32 id} (36 bytes), {u32 id, u8 null flag} and one
// object id (45 bytes), or nothing (32 bytes).
constexpr uint32_t kArgumentsAt = 32;
constexpr uint32_t kIdRequestSize = kArgumentsAt + 4;
// The u32 id takes bytes 32 to 35 and the null flag byte 36, so the object id starts at 37, on no
// 8-byte boundary.
constexpr uint32_t kRegisterFixedSize = 5;
constexpr uint32_t kRegisterRequestSize = kArgumentsAt + kRegisterFixedSize + 8;

[[noreturn]] void ThrowCorruptedRequest() {
  ::ThrowError(kErrorCorruptedPacket, u"Corrupted packet has been received.");
}

// `size` is the length the dispatcher passes, not the one in the header. 35 bytes are refused;
// more than 36 are accepted and the rest is left to the caller.
uint32_t ReadId(const void* request, uint32_t size) {
  if (request == nullptr || size < kIdRequestSize) ThrowCorruptedRequest();
  uint32_t id;
  // Copied bytewise because nothing promises that the request is aligned for a u32.
  std::memcpy(&id, static_cast<const uint8_t*>(request) + kArgumentsAt, sizeof id);
  return id;
}

// The writers leave the slot empty when they cannot allocate.
void RequireReply(KestrumTaggedBlock** reply) {
  // A null `reply` means that no answer is wanted, which is no failure; an empty slot after a
  // writer ran is one.
  if (reply != nullptr && *reply == nullptr) ThrowError(0xfff2, u"Not enough memory.");
}

// The result is registered in the serving table only for a reply that
// carries it.
void WritePlainObjectReply(const ResultRef<RefObject>& object, KestrumTaggedBlock** reply) {
  if (reply == nullptr) return;
  KestrumObjectRef id{0, 0};
  // A null object keeps {0, 0}, and the reply then stands for no object.
  if (object) id = RegisterObjectId(MakeInterfaceRef<RefObject>(object.get()));
  try {
    WriteFastObjectReply(id, reply);
    RequireReply(reply);
  } catch (...) {
    // Without a reply the peer never learns the id and could not give it up, so the entry must go
    // before the error travels on.
    DestroyObjectId(id);
    throw;
  }
}

Context* ServedContext(RefObject* object) {
  // Looked up at run time: an object that lacks this face gets the same null-reference error as a
  // null one.
  auto* face = object != nullptr ? dynamic_cast<Context*>(object) : nullptr;
  if (face == nullptr) ThrowNullReference();
  return face;
}

ContextChunk* ServedChunk(RefObject* object) {
  auto* face = object != nullptr ? dynamic_cast<ContextChunk*>(object) : nullptr;
  if (face == nullptr) ThrowNullReference();
  return face;
}

// Leaves the reply slot untouched, as the method has no result.
void RegisterChunkStub(RefObject* object, const void* request, uint32_t size,
                       KestrumTaggedBlock**) {
  const uint32_t id = ReadId(request, size);
  // ReadId has already refused a null request and one shorter than 36 bytes, so the header may be
  // read from here on.
  const auto* bytes = static_cast<const uint8_t*>(request);
  // The id area must hold the chunk's id: one id, after the 5 fixed bytes.
  if (size < kRegisterRequestSize || bytes[27] < 1) ThrowCorruptedRequest();
  // Eight zero bytes give the empty pair, so a null chunk is reported as a null reference and not
  // as a corrupted packet.
  const InterfaceRef chunk = ReadObjectReference(bytes + kArgumentsAt + kRegisterFixedSize);
  if (chunk.Empty()) ThrowNullReference();
  ServedContext(object)->RegisterChunk(id, chunk);
}

// The chunk is held even when no reply is wanted; only the answer is dropped.
void HoldChunkStub(RefObject* object, const void* request, uint32_t size,
                   KestrumTaggedBlock** reply) {
  const bool held = ServedContext(object)->HoldChunk(ReadId(request, size));
  if (reply == nullptr) return;
  WriteFastBoolReply(held, reply);
  RequireReply(reply);
}

void FindChunkStub(RefObject* object, const void* request, uint32_t size,
                   KestrumTaggedBlock** reply) {
  // The counted result lives until the end of this statement, so the chunk cannot go while its
  // reply is being written.
  WritePlainObjectReply(ServedContext(object)->FindChunk(ReadId(request, size)), reply);
}

// Takes no arguments, so neither the request nor its size is looked at.
void ReviveChunkStub(RefObject* object, const void*, uint32_t, KestrumTaggedBlock** reply) {
  WritePlainObjectReply(ServedChunk(object)->ReviveChunk(), reply);
}

}  // namespace

// A constexpr object would be local to its file; the extern declaration in the header is what lets
// the tests link to it. The count must follow the method array.
constexpr InterfaceRecord kContextRecord = {nullptr, 0, kContextMethods, 3, nullptr, 0,
                                            Context::kInterfaceName};
constexpr InterfaceRecord kContextChunkRecord = {nullptr, 0, kContextChunkMethods, 1, nullptr, 0,
                                                 ContextChunk::kInterfaceName};
static_assert(RecordIsWellFormed(kContextRecord));
static_assert(RecordIsWellFormed(kContextChunkRecord));

// Unlisted ids answer false, so an id that gains a fixed meaning for every object has to be added
// by hand.
bool IsSystemChunkId(uint32_t id) noexcept {
  switch (id) {
    case kRootInterfaceId:
    case kMemberDispatcherId:
    case kInterfaceLookupId:
    case kInterfaceDescriptionId:
    case kSurrogateId:
    case ContextChunkLink::kInterfaceId:
    case ChunkContainer::kInterfaceId:
    case Context::kInterfaceId:
    case 0xa0a03526:  // the extensible face of an export entry
    case 0x9f0b4589:  // RawInputStream
    case 0x9f0b46ef:  // RawOutputStream
      return true;
    default:
      return false;
  }
}

namespace {

constexpr BuiltinRow kContextRows[] = {
    RecordInterfaceRow<ContextChunk::kInterfaceId, kContextChunkRecord>(),
    RecordInterfaceRow<Context::kInterfaceId, kContextRecord>(),
};

}  // namespace

// The rows are static, so the span stays valid for the whole run and the caller owns nothing.
std::span<const BuiltinRow> ContextBuiltinRows() noexcept { return kContextRows; }

}  // namespace Processor

namespace Kestrum {

// Sorted by member id, as the dispatcher searches them.
const Processor::StubEntry Context::kStubTable[3] = {
    {kRegisterChunkId, &Processor::RegisterChunkStub},
    {kFindChunkId, &Processor::FindChunkStub},
    {kHoldChunkId, &Processor::HoldChunkStub},
};
// The stubs are local to this file, so both tables have to be defined in it. A new method needs a
// row here, a record entry and a larger array size in the header.
const Processor::StubEntry ContextChunk::kStubTable[1] = {
    {kReviveChunkId, &Processor::ReviveChunkStub},
};

}  // namespace Kestrum
