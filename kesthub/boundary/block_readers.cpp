/*
 * Walks tagged blocks and copies references, counts and texts out of their elements. FindObjectRef
 * and ReadReferenceRequest go through VisitBlockElements, which throws a carried error when it
 * meets one. RequireSoundBlock walks the same way but lets such elements pass.
 */
#include "boundary/block_readers.h"

void RequireSoundBlock(TaggedBlockReader reader) {
  if (reader.Fault() != BlockFault::kNone) ThrowMalformedBlock(reader.Fault());
  TaggedElementView e;
  while (reader.Next(e)) {
  }
  if (reader.Fault() != BlockFault::kNone) ThrowMalformedBlock(reader.Fault());
}

void VisitBlockElements(TaggedBlockReader reader, ElementVisitor visit, void* context) {
  if (reader.Fault() != BlockFault::kNone) ThrowMalformedBlock(reader.Fault());
  TaggedElementView e;
  while (reader.Next(e)) {
    if (e.tag == KESTRUM_TAG_ERROR) ThrowCarriedError(e);
    visit(e, context);
  }
  // Next returns false both at the end and on a fault, so only this check tells them apart; visit
  // has already run for the elements before the fault.
  if (reader.Fault() != BlockFault::kNone) ThrowMalformedBlock(reader.Fault());
}

void ReadReferenceRequest(TaggedBlockReader block, KestrumObjectRef& ref, uint32_t& count) {
  VisitBlockElements(block, [&](const TaggedElementView& e) {
    if (e.tag == KESTRUM_TAG_OBJECT_REF) {
      ref = {e.PayloadU32(0), e.PayloadU32(4)};
    } else if (e.tag == KESTRUM_TAG_OBJECT_ID) {
      ref = {e.PayloadU32(0), 0};
    } else if (e.tag == KESTRUM_TAG_REFERENCE_COUNT) {
      count = e.PayloadU32(0);
    }
  });
}

bool FindObjectRef(TaggedBlockReader block, KestrumObjectRef& ref) {
  bool found = false;
  VisitBlockElements(block, [&](const TaggedElementView& e) {
    if (e.tag != KESTRUM_TAG_OBJECT_REF) return;
    ref = {e.PayloadU32(0), e.PayloadU32(4)};
    found = true;
  });
  return found;
}

Processor::String WideTextOf(const TaggedElementView& element) {
  const uint8_t* p = element.Payload();
  const uint32_t n = element.PayloadSize();
  Processor::String text;
  // A 5-byte payload gives two units; the odd last byte is never read.
  for (uint32_t i = 0; i + 1 < n; i += 2) {
    const auto unit = static_cast<char16_t>(p[i] | (p[i + 1] << 8));
    if (unit == 0) break;
    text.append(unit);
  }
  return text;
}
