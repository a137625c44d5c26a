/*
 * Provides the handlers that unset table entries fall back to, and converts a handler table to and
 * from its serialised elements. Reading maps each element's tag to an entry index and stores the
 * address there; writing goes through the indices in a fixed order and emits tag and address. Both
 * treat the table as an array of 4-byte addresses, so the struct's field order, the tag list and
 * the entry indices have to agree.
 */
#include "bus/handler_table.h"

#include <cstring>

#include "boundary/block_readers.h"
#include "boundary/error_block.h"
#include "core/error.h"

// Position is the entry index. The tags have gaps, so an index cannot be computed from a tag:
// entry 8 is 0x512000b, entry 9 is 0x51a000b.
const uint32_t kHandlerEntryTags[kHandlerTableEntries] = {
    0x50a000b, 0x50b000b, 0x50c000b, 0x50d000b, 0x50e000b, 0x50f000b, 0x510000b,
    0x511000b, 0x512000b, 0x51a000b, 0x51e000b, 0x51f000b, 0x521000b,
};

// Each index from 0 to 12 must appear exactly once, or an entry would be lost or written twice.
const int kHandlerSerialisedOrder[kHandlerTableEntries] = {0, 1, 2, 3, 11, 4, 12,
                                                           5, 6, 7, 8,  9, 10};

namespace {

// Builds the record without raising it, because the handlers that use it are noexcept and a throw
// would end the process.
ErrorRecordRef NotRegisteredError() noexcept {
  return MakeModuleError(kStorageHandleTagA, kObjectRegistryTagB,
                         kErrorStorageHandleNotRegistered, u"Storage handle is not registered.",
                         nullptr, "");
}

}  // namespace

void DefaultRequestHandler(const KestrumTaggedBlock* request,
                           KestrumTaggedBlock** replyOut) noexcept {
  ErrorRecordRef error = NotRegisteredError();
  ReportRequestError(request, error.get(), replyOut);
}

// This entry receives neither a request nor a place for a reply, so the error can only be traced.
void DefaultDetachHandler() noexcept {
  ErrorRecordRef error = NotRegisteredError();
  ReportError(KESTRUM_REPLY_ERROR, error.get(), nullptr);
}

bool DefaultReferenceHandler(const KestrumTaggedBlock* request,
                             KestrumTaggedBlock** replyOut) noexcept {
  ErrorRecordRef error = NotRegisteredError();
  ReportRequestError(request, error.get(), replyOut);
  return false;
}

// Must assign every field: DefaultHandlerTable relies on it to fill a table it has just declared.
void FillDefaultHandlers(HandlerTable& table) noexcept {
  table.connect = &DefaultRequestHandler;
  table.queryClassInfo = &DefaultRequestHandler;
  table.queryMembers = &DefaultRequestHandler;
  table.queryInterface = &DefaultRequestHandler;
  table.forwardRelease = &DefaultRequestHandler;
  table.queryMemberByName = &DefaultRequestHandler;
  table.queryMemberInfo = &DefaultRequestHandler;
  table.queryMethodParameters = &DefaultRequestHandler;
  table.invoke = &DefaultRequestHandler;
  table.queryStream = &DefaultRequestHandler;
  table.detach = &DefaultDetachHandler;
  table.addReference = &DefaultReferenceHandler;
  table.releaseReference = &DefaultReferenceHandler;
}

HandlerTable DefaultHandlerTable() noexcept {
  HandlerTable table;
  FillDefaultHandlers(table);
  return table;
}

uint32_t HandlerEntryAddress(const HandlerTable& table, int entry) noexcept {
  if (entry < 0 || entry >= kHandlerTableEntries) return 0;
  uint32_t address;
  // Entry i lies at byte 4 * i, for example entry 12 at byte 48, which holds only with 4-byte
  // function pointers and fields in index order.
  std::memcpy(&address, reinterpret_cast<const uint8_t*>(&table) + 4 * entry, 4);
  return address;
}

void SetHandlerEntryAddress(HandlerTable& table, int entry, uint32_t address) noexcept {
  if (entry < 0 || entry >= kHandlerTableEntries) return;
  std::memcpy(reinterpret_cast<uint8_t*>(&table) + 4 * entry, &address, 4);
}

void ReadHandlerTableField(const TaggedElementView& element, HandlerTable& table) {
  // Entries stored from earlier elements stay in the table when this throws.
  if (element.tag == KESTRUM_TAG_ERROR) ThrowCarriedError(element);
  const int entry = HandlerTableEntryForTag(element.tag);
  if (entry < 0) return;
  // The walk checked the payload against the function wire type: 4 bytes.
  SetHandlerEntryAddress(table, entry, element.PayloadU32());
}

void ReadHandlerTable(TaggedBlockReader block, HandlerTable& table) {
  // If a tag occurs twice, the later element wins.
  VisitBlockElements(block, [&](const TaggedElementView& e) { ReadHandlerTableField(e, table); });
}

void SerializeHandlerTable(const HandlerTable& table, TaggedBlockWriter& writer) {
  for (int entry : kHandlerSerialisedOrder) {
    writer.AddFunctionPointer(kHandlerEntryTags[entry], HandlerEntryAddress(table, entry));
  }
}
