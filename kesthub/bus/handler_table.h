// The handler table inside the library: entries by index, the three default
// handlers that answer "not registered", the serialised form (one function
// element per entry) and the release through a table. Used by the object
// registry, the request adapters, the stubs and storages that hand tables
// out, and the readers of connect and storage blocks.
#pragma once

#include <concepts>
#include <cstdint>

#include "boundary/tagged_block.h"
#include "boundary/tagged_block_writer.h"
#include "kesthub/handler_table.h"

using HandlerTable = KestrumHandlerTable;
using RequestHandler = KestrumRequestHandler;
using ReferenceHandler = KestrumReferenceHandler;
using DetachHandler = KestrumDetachHandler;

// Entry indices.
enum HandlerEntry : int {
  kEntryConnect = 0,
  kEntryQueryClassInfo = 1,
  kEntryQueryMembers = 2,
  kEntryQueryInterface = 3,
  kEntryForwardRelease = 4,
  kEntryQueryMemberByName = 5,
  kEntryQueryMemberInfo = 6,
  kEntryQueryMethodParameters = 7,
  kEntryInvoke = 8,
  kEntryQueryStream = 9,
  kEntryDetach = 10,
  kEntryAddReference = 11,
  kEntryReleaseReference = 12,
};

// The serialised tag of each entry, by index.
extern const uint32_t kHandlerEntryTags[kHandlerTableEntries];
// The order in which SerializeHandlerTable writes the entries.
extern const int kHandlerSerialisedOrder[kHandlerTableEntries];
// 13 elements of 12 bytes.
constexpr uint32_t kSerialisedHandlerTableBytes = kHandlerTableEntries * 12;

// The defaults of unset entries. Each answers error 0x120024 "Storage handle
// is not registered." instead of raising it: entries 0 to 9 and 11, 12 as an
// error reply with the reply code of the request (44002 for a null request),
// entry 10 to the trace at level 1; the reference default answers false.
// Distinct functions, so that code can tell a set entry 11 or 12 from an
// unset one (IsReferenceEntrySet).
void DefaultRequestHandler(const KestrumTaggedBlock* request,
                           KestrumTaggedBlock** replyOut) noexcept;
void DefaultDetachHandler() noexcept;
bool DefaultReferenceHandler(const KestrumTaggedBlock* request,
                             KestrumTaggedBlock** replyOut) noexcept;

// Every entry at its default.
void FillDefaultHandlers(HandlerTable& table) noexcept;
HandlerTable DefaultHandlerTable() noexcept;
// False for null and for the reference default.
inline bool IsReferenceEntrySet(ReferenceHandler entry) noexcept {
  return entry != nullptr && entry != &DefaultReferenceHandler;
}

// An entry's address by index (0..12), as it travels.
uint32_t HandlerEntryAddress(const HandlerTable& table, int entry) noexcept;
void SetHandlerEntryAddress(HandlerTable& table, int entry, uint32_t address) noexcept;

// Stores the payload of an element tagged 0x50a000b ... 0x521000b into its
// entry; an error element (0x407000a) raises the error it carries; every
// other tag is ignored. The element has been checked by the walk.
void ReadHandlerTableField(const TaggedElementView& element, HandlerTable& table);
// ReadHandlerTableField for every element of the block, in order (0x120018
// for a malformed block). Entries whose element is absent keep what they held.
void ReadHandlerTable(TaggedBlockReader block, HandlerTable& table);
inline void ReadHandlerTable(const void* block, HandlerTable& table) {
  ReadHandlerTable(TaggedBlockReader(block), table);
}
// Appends the 13 elements {12, tag, entry} in the order 0, 1, 2, 3, 11, 4,
// 12, 5, 6, 7, 8, 9, 10.
void SerializeHandlerTable(const HandlerTable& table, TaggedBlockWriter& writer);
// The same over a table that starts with the defaults and that `fill` (an
// object's table-filling operation) completes.
template <typename Fill>
  requires std::invocable<Fill, HandlerTable&>
void SerializeHandlerTable(Fill&& fill, TaggedBlockWriter& writer) {
  HandlerTable table = DefaultHandlerTable();
  fill(table);
  SerializeHandlerTable(table, writer);
}

// Sends a ReleaseReference request for `id` through `table`: entry 12 when
// it is set (true from it unregisters id, an unregistration error becoming
// the reply), else entry 4, which answers false here. A null table raises
// 0x120014 "Callback is unsupported in the plug-in".
bool ReleaseThroughHandlerTable(const HandlerTable* table, uint32_t id,
                                const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut);

constexpr uint32_t kErrorCallbackUnsupported = 0x120014;
