/*
 * Converts values between the boundary record, the Variant and the elements of a tagged block. The
 * plain pair VariantFromValueRecord and VariantToValueRecord switches on the kind or tag and
 * copies texts and bytes, so neither side depends on the other's memory afterwards. The wire pair
 * handles object ids and interfaces first, through the object table, and leaves all else to the
 * plain pair. AddVariant skips the record and writes straight into a block, registering interfaces
 * just as VariantToWire does. Errors cross in their serialized byte form.
 */
#include "boundary/value_record_variant.h"

#include <cstring>
#include <string>
#include <vector>

#include "boundary/error_block.h"
#include "boundary/object_ids.h"
#include "core/error.h"

using Processor::Variant;

namespace {

// The bytes of a binary or error-data record, checked: a foreign module's
// record may carry any count.
const uint8_t* CheckedBytes(const KestrumValueRecord& record) {
  const uint32_t count = record.value.bytes.count;
  // The limit is tested before anything is read through the pointer; a count of 0xffffffff must
  // not reach the copy.
  if (count > kMaxValueRecordBytes) {
    ThrowError(kErrorCorruptedPacket,
               u"A value record announces more bytes than a value can hold.");
  }
  // A null pointer with count 0 passes: that is how an empty binary record looks.
  if (count != 0 && record.value.bytes.data == nullptr) {
    ThrowError(kErrorCorruptedPacket, u"A value record announces bytes but holds none.");
  }
  return static_cast<const uint8_t*>(record.value.bytes.data);
}

}  // namespace

Variant VariantFromValueRecord(const KestrumValueRecord& record) {
  switch (record.kind) {
    case KestrumValueLong:
      return Variant(record.value.asLong);
    case KestrumValueULong:
      return Variant(record.value.asULong);
    case KestrumValueDate:
      // Date and double share the same field; only the kind tells them apart.
      return Variant::FromDate(record.value.asDouble);
    case KestrumValueDouble:
      return Variant(record.value.asDouble);
    case KestrumValueLong64:
      return Variant(record.value.asLong64);
    case KestrumValueULong64:
      return Variant(record.value.asULong64);
    case KestrumValueBool:
      return Variant(record.value.asBool != 0);
    case KestrumValueWideText:
      return Variant(static_cast<const char16_t*>(record.value.text));  // null: the empty text
    case KestrumValueIdentifier:
      // A std::string must not be built from a null pointer, so null becomes the empty identifier
      // here.
      return Variant(record.value.identifier != nullptr ? std::string(record.value.identifier)
                                                        : std::string());
    case KestrumValueBinary: {
      // Must come before the copy, which relies on the announced count.
      const uint8_t* bytes = CheckedBytes(record);
      return Variant(Processor::BinaryBuffer::Copy(bytes, record.value.bytes.count));
    }
    case KestrumValueErrorData: {
      const uint8_t* bytes = CheckedBytes(record);
      return Variant(ErrorRecord::Deserialize(bytes, record.value.bytes.count));
    }
    default:
      return Variant();
  }
}

ValueRecord VariantToValueRecord(const Variant& variant) {
  ValueRecord record;
  switch (variant.Tag()) {
    case Processor::TString: {
      // The length is passed along, so the copy does not depend on a search for the NUL.
      const Processor::String& text = variant.StringRef();
      return ValueRecord::MakeString(text.getBuffer(), static_cast<size_t>(text.length()));
    }
    case Processor::TIdentifier: {
      const std::string& text = variant.IdentifierRef();
      return ValueRecord::MakeIdentifier(text.data(), text.size());
    }
    case Processor::TBinary: {
      const Processor::BinaryRef buffer = variant.GetBinary();
      // A TBinary may hold no buffer at all; it gives the same record as a buffer of 0 bytes.
      if (!buffer) return ValueRecord::MakeBinary(nullptr, 0);
      return ValueRecord::MakeBinary(buffer->Data(), buffer->Size());
    }
    case Processor::TError: {
      // The vector lives only to the end of this block; MakeErrorData copies it into memory that
      // the record owns.
      const std::vector<uint8_t> bytes = ErrorRecord::Serialize(variant.GetError().get());
      return ValueRecord::MakeErrorData(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    // The assignment goes to the base part. ValueRecord adds no fields, so this replaces the whole
    // record, kind included.
    default:
      // Scalars, and kind 8 with every word zero for the rest.
      static_cast<KestrumValueRecord&>(record) = Variant::ScalarValueRecord(variant);
      return record;
  }
}

Variant VariantFromWire(const KestrumValueRecord& record) {
  // Kind 5 has to be caught here, because the plain conversion would turn it into TEmpty.
  if (record.kind == KestrumValueObjectId) return ResolveVariantObjectId(record.value.objectId);
  return VariantFromValueRecord(record);
}

ValueRecord VariantToWire(const Variant& variant) {
  if (variant.Tag() != Processor::TInterface) return VariantToValueRecord(variant);
  const KestrumObjectRef id = RegisterVariantObjectId(variant);
  // An id word of 0 means that the interface got no id, so an empty record goes out instead of an
  // id that names nothing.
  if (id.id == 0) return ValueRecord::MakeEmpty();
  return ValueRecord::MakeObjectId(id);
}

// Each path appends exactly one element: a case either writes its own and returns, or breaks out
// to the flag at the end.
void AddVariant(TaggedBlockWriter& writer, uint32_t baseTag, const Variant& value) {
  switch (value.Tag()) {
    case Processor::TDate:
      writer.AddDate(baseTag, value.GetDate());
      return;
    case Processor::TDouble:
      writer.AddDouble(baseTag, value.ToDouble());
      return;
    case Processor::TLong:
      writer.AddLong(baseTag, value.ToLong());
      return;
    case Processor::TULong:
      writer.AddULong(baseTag, value.ToULong());
      return;
    case Processor::TLong64:
      writer.AddLong64(baseTag, value.ToLong64());
      return;
    case Processor::TULong64:
      writer.AddULong64(baseTag, value.ToULong64());
      return;
    case Processor::TBool:
      writer.AddBool(baseTag, value.GetBool());
      return;
    case Processor::TString: {
      const Processor::String& text = value.StringRef();
      writer.AddWideText(baseTag, text.getBuffer(), static_cast<size_t>(text.length()));
      return;
    }
    case Processor::TIdentifier: {
      const std::string& text = value.IdentifierRef();
      writer.AddNarrowText(baseTag, text.data(), text.size());
      return;
    }
    case Processor::TBinary: {
      const Processor::BinaryRef buffer = value.GetBinary();
      // Without a buffer the element is still written as binary, with no payload, so the tag is
      // kept.
      writer.AddBinary(baseTag, buffer ? buffer->Data() : nullptr, buffer ? buffer->Size() : 0);
      return;
    }
    case Processor::TError: {
      const std::vector<uint8_t> bytes = ErrorRecord::Serialize(value.GetError().get());
      writer.AddErrorData(baseTag, bytes.data(), bytes.size());
      return;
    }
    case Processor::TInterface: {
      const KestrumObjectRef id = RegisterVariantObjectId(value);
      // Only an interface with an id returns from here; one without leaves the switch and is sent
      // as an empty value.
      if (id.id != 0) {
        writer.AddObjectId(baseTag, id.id, id.high);
        return;
      }
      break;
    }
    default:
      break;
  }
  // Reached by empty values, TVariant and interfaces without an id.
  writer.AddFlag(baseTag);
}
