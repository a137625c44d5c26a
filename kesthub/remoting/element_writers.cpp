/*
 * Turns a name, an object id or a typed value record into one tagged element on the caller's
 * TaggedBlockWriter. The name and member functions put a fixed tag on their element, while
 * AddValue picks the writer call from the record's kind and takes the base of the tag from its
 * caller. Nothing is kept between calls, so elements go out in the order of the calls.
 */
#include "remoting/element_writers.h"

#include "remoting/block_check.h"
#include "remoting/object_protocol.h"

namespace Processor::Protocol {

void AddMemberObject(TaggedBlockWriter& writer, uint32_t id) {
  writer.AddObjectId(kTagMemberObject, id, 0);
}

void AddMemberName(TaggedBlockWriter& writer, std::string_view name) {
  writer.AddNarrowText(kTagMemberName, name.data(), name.size());
}

void AddParameterName(TaggedBlockWriter& writer, std::string_view name) {
  writer.AddNarrowText(kTagParameterName, name.data(), name.size());
}

void AddValue(TaggedBlockWriter& writer, const KestrumValueRecord& record, uint32_t base) {
  const auto& v = record.value;
  switch (record.kind) {
    case KestrumValueLong:
    case KestrumValueULong:
      // An unsigned value goes as the same 32 bits, so 0xffffffff is written as -1.
      writer.AddLong(base, v.asLong);
      return;
    case KestrumValueDate:
      writer.AddDate(base, v.asDouble);
      return;
    case KestrumValueDouble:
      writer.AddDouble(base, v.asDouble);
      return;
    case KestrumValueWideText:
      // The text calls get the wire type ORed in here; the other kinds hand over the bare base.
      writer.AddWideText(base | KestrumWireWideText, v.text != nullptr ? v.text : u"");
      return;
    case KestrumValueLong64:
      writer.AddLong64(base, v.asLong64);
      return;
    case KestrumValueObjectId:
      writer.AddObjectId(base, v.objectId.id, v.objectId.high);
      return;
    case KestrumValueIdentifier:
      writer.AddNarrowText(base | KestrumWireNarrowText, v.identifier);
      return;
    case KestrumValueBool:
      writer.AddBool(base, v.asBool != 0);
      return;
    case KestrumValueEmpty:
      writer.AddFlag(base);
      return;
    case KestrumValueBinary:
    case KestrumValueErrorData: {
      // A record from another module may announce bytes it does not have.
      if (v.bytes.count != 0 && v.bytes.data == nullptr) ThrowCorrupted();
      // Both checks run before the writer sees the bytes; a count of 0 with a null pointer passes
      // them.
      if (v.bytes.count > kMaxValueRecordBytes) ThrowCorrupted();
      if (record.kind == KestrumValueBinary) {
        writer.AddBinary(base, v.bytes.data, v.bytes.count);
      } else {
        writer.AddErrorData(base, v.bytes.data, v.bytes.count);
      }
      return;
    }
    case KestrumValueULong64:
      writer.AddULong64(base, v.asULong64);
      return;
    // An unlisted kind leaves the block as it was, and the caller gets no error.
    default:
      return;
  }
}

}  // namespace Processor::Protocol
