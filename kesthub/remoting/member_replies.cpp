/*
 * Checks replies from the server and turns their elements into text, values and parameter entries.
 * CheckReply has to come first, since the other functions take payloads as they find them.
 * ParameterReading is then fed one element after another and keeps the current parameter and its
 * last type between calls, so the order of the elements decides what is filled.
 */
#include "remoting/member_replies.h"

#include <cstring>

#include "boundary/value_record.h"
#include "boundary/value_record_variant.h"
#include "remoting/object_protocol.h"

namespace Processor::Remoting {

using namespace Protocol;

CheckedBlock CheckReply(const KestrumTaggedBlock* reply, RemoteTarget* target) {
  try {
    return CheckElements(reply);
  } catch (...) {
    if (target != nullptr) {
      // A second walk over the refused block, ending where Next fails, so that only elements
      // before the fault are acted on.
      TaggedBlockReader prefix(reply);
      TaggedElementView e;
      while (prefix.Next(e)) {
        if (e.tag != kTagMemberObject) continue;
        const uint32_t id = e.PayloadU32(0);
        // An id without the counted bit carries no reference, so there is nothing to give back for
        // it.
        if ((id & KESTRUM_OBJECT_ID_COUNTED) == 0) continue;
        ReleaseMemberObject(*target, id & KESTRUM_OBJECT_ID_KEY_MASK, 1);
      }
    }
    throw;
  }
}

std::string_view ElementText(const TaggedElementView& element) noexcept {
  const char* text = reinterpret_cast<const char*>(element.Payload());
  // The length is bounded by the payload size, and the view points into the reply, which must
  // outlive it.
  return std::string_view(text, strnlen(text, element.PayloadSize()));
}

Variant ElementValue(const TaggedElementView& element) {
  ValueRecord record = ValueRecordFromElement(element);
  try {
    Variant value = VariantFromWire(record);
    ValueRecord::Release(record);
    return value;
  } catch (...) {
    // The record is released on this path too, or a value that VariantFromWire refuses would leak
    // what the record holds.
    ValueRecord::Release(record);
    throw;
  }
}

bool IsMemberElement(uint32_t tag) noexcept {
  switch (tag) {
    case kTagMemberObject:
    case kTagMemberName:
    case kTagInterfaceId:
    case kTagMemberId:
    case kTagKindFlags:
    case kTagValueType: return true;
    default: return false;
  }
}

bool ParameterReading::Read(const TaggedElementView& e, MemberHolder* holder) {
  switch (e.tag) {
    case kTagParameterName:
      if (holder != nullptr) parameter_ = holder->AddParameter(ElementText(e));
      lastType_ = TEmpty;
      return true;
    case kTagParameterType:
      if (parameter_) {
        lastType_ = ValueKindToVariantType(e.PayloadU32());
        parameter_->SetType(lastType_, 0);
      }
      return true;
    case kTagOptional:
      if (parameter_) parameter_->SetOptional();
      return true;
    case kTagTypeInterfaceId:
      if (!parameter_) return false;
      // The interface id follows the type, so the type is set a second time, now with both parts.
      parameter_->SetType(lastType_, e.PayloadU32());
      lastType_ = TEmpty;
      return true;
    default:
      if (!IsValueElement(e.tag, kArgumentBase)) return false;
      if (parameter_) parameter_->SetDefault(ElementValue(e));
      return true;
  }
}

}  // namespace Processor::Remoting
