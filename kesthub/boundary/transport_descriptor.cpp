/*
 * Translates between a TransportDescriptor and its elements in a tagged block. Writing starts with
 * the kind and then adds the fields that the endpoint's form uses, mostly leaving out zeroes and
 * empty names. Reading walks the elements and stores each known one straight into the caller's
 * descriptor, so what was left out keeps its earlier value. A block from outside this process is
 * refused as soon as it names an in-process endpoint or an entry function.
 */
#include "boundary/transport_descriptor.h"

#include "boundary/block_readers.h"
#include "boundary/error_block.h"

// Only the form bit comes back, with no input or output bit. For host and port or in-process,
// AddTransportDescriptor writes just the kind until a direction is added.
uint32_t TransportKindForMode(uint32_t mode) noexcept {
  switch (mode) {
    case 0: return kTransportInProcess;
    case 1: return kTransportHostPort;
    case 2: return kTransportNamed;
    case 3: return kTransportNamedAlt;
    default: return kTransportNone;
  }
}

namespace {

void AddIfNotZero(TaggedBlockWriter& writer, uint32_t tag, uint32_t value) {
  if (value != 0) writer.AddU32(tag, value);
}

[[noreturn]] void RefuseCodeAddress() {
  ThrowError(kErrorCorruptedPacket,
                        u"A transport descriptor from outside this process names entry functions.");
}

}  // namespace

void AddTransportDescriptor(TaggedBlockWriter& writer, const TransportDescriptor& d) {
  if (d.kind == 0) return;
  writer.AddU32(KESTRUM_TAG_DESCRIPTOR_KIND, d.kind);
  // The forms are tested in a fixed order and the first match wins: a kind with bit 0x1 set is
  // written alone, whatever other bits it has.
  if ((d.kind & kTransportNone) != 0) return;
  if ((d.kind & kTransportNamedMask) != 0) {
    writer.AddTextIfNotEmpty(d.name.c_str());
    AddIfNotZero(writer, KESTRUM_TAG_DESCRIPTOR_WORD1, d.value1);
    // A listener's one-time token: the connecting side presents it, so the
    // stream goes only to the peer it was described to.
    AddIfNotZero(writer, KESTRUM_TAG_DESCRIPTOR_WORD2, d.value2);
    AddIfNotZero(writer, KESTRUM_TAG_DESCRIPTOR_WORD3, d.value3);
    AddIfNotZero(writer, KESTRUM_TAG_DESCRIPTOR_WORD4, d.value4);
    AddIfNotZero(writer, KESTRUM_TAG_DESCRIPTOR_WORD5, d.value5);
    return;
  }
  if ((d.kind & kTransportHostPort) != 0) {
    if ((d.kind & (kTransportInput | kTransportOutput)) != 0) {
      writer.AddTextIfNotEmpty(d.name.c_str());
      // This has a tag of its own, unlike the named form's first word, but both are read back into
      // value1.
      AddIfNotZero(writer, KESTRUM_TAG_DESCRIPTOR_LOCAL_WORD1, d.value1);
    }
    if ((d.kind & kTransportInput) != 0) {
      // The order is part of the written form: value3 goes before value2, and value5 before value4
      // below.
      AddIfNotZero(writer, KESTRUM_TAG_DESCRIPTOR_WORD3, d.value3);
      AddIfNotZero(writer, KESTRUM_TAG_DESCRIPTOR_WORD2, d.value2);
    }
    if ((d.kind & kTransportOutput) != 0) {
      AddIfNotZero(writer, KESTRUM_TAG_DESCRIPTOR_WORD5, d.value5);
      AddIfNotZero(writer, KESTRUM_TAG_DESCRIPTOR_WORD4, d.value4);
    }
    return;
  }
  if ((d.kind & kTransportInProcess) != 0) {
    if ((d.kind & kTransportInput) != 0) {
      writer.AddFunctionPointer(KESTRUM_TAG_DESCRIPTOR_READ_ENTRY, d.value1);
    }
    if ((d.kind & kTransportOutput) != 0) {
      writer.AddFunctionPointer(KESTRUM_TAG_DESCRIPTOR_WRITE_ENTRY, d.value2);
    }
  }
}

bool ReadTransportDescriptor(TaggedBlockReader block, TransportDescriptor& d,
                             KestrumObjectRef* ref, DescriptorSource source) {
  const bool outside = source == DescriptorSource::kOutside;
  bool sawReference = false;
  VisitBlockElements(block, [&](const TaggedElementView& e) {
    switch (e.tag) {
      case KESTRUM_TAG_DESCRIPTOR_KIND:
        d.kind = e.PayloadU32();
        // The kind is already stored when this raises, so after an error the descriptor may be
        // half filled and must not be used.
        if (outside && (d.kind & kTransportInProcess) != 0) RefuseCodeAddress();
        return;
      case KESTRUM_TAG_DESCRIPTOR_NAME:
        d.name.assign(reinterpret_cast<const char*>(e.Payload()));
        return;
      case KESTRUM_TAG_DESCRIPTOR_READ_ENTRY:
        // Checked apart from the kind, since an entry element can come under another kind, before
        // the kind element or without one.
        if (outside) RefuseCodeAddress();
        d.value1 = e.PayloadU32();
        return;
      case KESTRUM_TAG_DESCRIPTOR_WRITE_ENTRY:
        if (outside) RefuseCodeAddress();
        d.value2 = e.PayloadU32();
        return;
      case KESTRUM_TAG_DESCRIPTOR_LOCAL_WORD1:
      case KESTRUM_TAG_DESCRIPTOR_WORD1: d.value1 = e.PayloadU32(); return;
      case KESTRUM_TAG_DESCRIPTOR_WORD2: d.value2 = e.PayloadU32(); return;
      case KESTRUM_TAG_DESCRIPTOR_WORD3: d.value3 = e.PayloadU32(); return;
      case KESTRUM_TAG_DESCRIPTOR_WORD4: d.value4 = e.PayloadU32(); return;
      case KESTRUM_TAG_DESCRIPTOR_WORD5: d.value5 = e.PayloadU32(); return;
      case KESTRUM_TAG_OBJECT_REF:
        // With a null ref the element is skipped and the function answers false, even though the
        // block carries a reference.
        if (ref != nullptr) {
          *ref = {e.PayloadU32(0), e.PayloadU32(4)};
          sawReference = true;
        }
        return;
      // Other tags are passed over, so a descriptor can share its block with further fields of a
      // request or reply.
      default: return;
    }
  });
  return sawReference;
}
