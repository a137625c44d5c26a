#include "core/error.h"

#include "core/message_table.h"

void ThrowError(uint32_t code, const char16_t* text) {
  throw Common::Error(
      MakeTokenError(kSharedRaiserTagA, kSharedRaiserTagB, code, text, nullptr, nullptr));
}

void ThrowErrorMessage(uint32_t code, uint32_t messageNumber) {
  ThrowError(code, MessageText(messageNumber));
}

void ThrowNullReference() {
  // The text is fixed rather than read from the table: a null reference can
  // be met before the table is filled.
  throw Processor::Error(kNullReferenceTagA, kNullReferenceTagB, kErrorNullReference,
                         "Attempt to use null reference.");
}

void ThrowStorageHandleNotRegistered() {
  throw Common::Error(MakeModuleError(kStorageHandleTagA, kObjectRegistryTagB,
                                      kErrorStorageHandleNotRegistered,
                                      u"Storage handle is not registered.", nullptr, ""));
}
