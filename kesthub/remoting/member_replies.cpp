#include "remoting/member_replies.h"

#include <cstring>

#include "bus/value_record.h"
#include "bus/value_record_variant.h"
#include "remoting/object_protocol.h"

namespace Processor::Remoting {

using namespace Protocol;

CheckedBlock CheckReply(const KestrumTaggedBlock* reply, RemoteTarget* target) {
  try {
    return CheckElements(reply);
  } catch (...) {
    if (target != nullptr) {
      TaggedBlockReader prefix(reply);
      TaggedElementView e;
      while (prefix.Next(e)) {
        if (e.tag != kTagMemberObject) continue;
        const uint32_t id = e.PayloadU32(0);
        if ((id & KESTRUM_OBJECT_ID_COUNTED) == 0) continue;
        ReleaseMemberObject(*target, id & KESTRUM_OBJECT_ID_KEY_MASK, 1);
      }
    }
    throw;
  }
}

std::string_view ElementText(const TaggedElementView& element) noexcept {
  const char* text = reinterpret_cast<const char*>(element.Payload());
  return std::string_view(text, strnlen(text, element.PayloadSize()));
}

Variant ElementValue(const TaggedElementView& element) {
  ValueRecord record = ValueRecordFromElement(element);
  try {
    Variant value = VariantFromWire(record);
    ValueRecord::Release(record);
    return value;
  } catch (...) {
    ValueRecord::Release(record);
    throw;
  }
}

}  // namespace Processor::Remoting
