/*
 * Writes the one result of a call into the caller's reply slot, with one function for each result
 * type. Each hands its value to a boundary writer and then turns a slot left empty into an
 * out-of-memory error. A null slot pointer makes them return at once, with nothing written or
 * raised. WipeText stands apart and overwrites a text's units before emptying it.
 */
#include "interfaces/fast_members.h"

#include "boundary/fast_reply.h"
#include "core/error.h"
#include "interfaces/reflection_record.h"

namespace Processor::Fast {
namespace {

// The boundary's writers leave the slot empty when they cannot allocate.
void RequireReply(KestrumTaggedBlock** reply) {
  if (*reply == nullptr) throw Common::Error(OutOfMemoryError());
}

}  // namespace

void WipeText(String& text) noexcept {
  if (text.isEmpty()) return;
  const int32_t length = text.length();
  // Volatile keeps the compiler from dropping the stores as dead, since the text is emptied right
  // after them.
  volatile char16_t* units = text.getBuffer(length);
  if (units != nullptr) {
    for (int32_t i = 0; i < length; i++) units[i] = 0;
  }
  text.releaseBuffer(0);
}

void WriteBoolResult(bool value, KestrumTaggedBlock** reply) {
  if (reply == nullptr) return;
  WriteFastBoolReply(value, reply);
  RequireReply(reply);
}

void WriteULongResult(uint32_t value, KestrumTaggedBlock** reply) {
  if (reply == nullptr) return;
  WriteFastNumberReply(value, reply);
  RequireReply(reply);
}

void WriteWord64Result(uint64_t value, KestrumTaggedBlock** reply) {
  if (reply == nullptr) return;
  WriteFastWord64Reply(value, reply);
  RequireReply(reply);
}

void WriteTextResult(const String& text, KestrumTaggedBlock** reply) {
  if (reply == nullptr) return;
  WriteFastStringReply(text, reply);
  RequireReply(reply);
}

void WriteIdentifierResult(const std::string& text, KestrumTaggedBlock** reply) {
  if (reply == nullptr) return;
  WriteFastNarrowTextReply(text, reply);
  RequireReply(reply);
}

void WriteValueResult(const Variant& value, KestrumTaggedBlock** reply) {
  if (reply == nullptr) return;
  WriteFastVariantReply(value, reply);
  RequireReply(reply);
}

void WriteObjectResult(const InterfaceRef& result, KestrumTaggedBlock** reply) {
  if (reply == nullptr) return;
  KestrumObjectRef id{0, 0};
  // Registered only once a slot is known to exist; an empty result keeps {0, 0}.
  if (!result.Empty() && result.Object() != nullptr) id = RegisterObjectId(result);
  WriteFastObjectReply(id, reply);
  if (*reply == nullptr) {
    // Without a reply nobody would receive the id, so it is taken back before the throw. This is
    // why RequireReply is not used here.
    DestroyObjectId(id);
    throw Common::Error(OutOfMemoryError());
  }
}

void RefuseWriteOnly() { ThrowWriteOnlyProperty(); }

}  // namespace Processor::Fast
