// The readers of request and parameter blocks that raise the errors the
// blocks carry: reference-counting requests, object references, plug-in
// connect blocks and storage blocks. Used by the request adapters and the
// exports. Each visits every element, so a later element of a tag wins over
// an earlier one; a malformed block raises 0x120018, an error element
// (0x407000a) the error it carries. A null block reads as empty. Each takes
// a block by pointer (bounded by its own size word, as at a module boundary)
// or a TaggedBlockReader made over bytes whose count is known (a packet).
#pragma once

#include <cstdint>
#include <type_traits>

#include "boundary/error_block.h"
#include "boundary/tagged_block.h"
#include "core/processor_string.h"

using ElementVisitor = void (*)(const TaggedElementView& element, void* context);

// Walks every element once without acting on any: a fault of the header or
// of any element raises 0x120018, a carried error is left to the reader.
void RequireSoundBlock(TaggedBlockReader block);

// Calls `visit` for each element other than an error element, in order.
void VisitBlockElements(TaggedBlockReader block, ElementVisitor visit, void* context);

template <typename F>
void VisitBlockElements(TaggedBlockReader block, F&& visit) {
  using Visit = std::remove_reference_t<F>;
  VisitBlockElements(
      block,
      [](const TaggedElementView& element, void* context) {
        (*static_cast<Visit*>(context))(element);
      },
      const_cast<void*>(static_cast<const void*>(&visit)));
}

// 0x1080006 sets both words of `ref`, 0x2090006 sets {its id, 0}, 0x90e0001
// sets `count`; the caller presets count to 1.
void ReadReferenceRequest(TaggedBlockReader block, KestrumObjectRef& ref, uint32_t& count);
inline void ReadReferenceRequest(const void* block, KestrumObjectRef& ref, uint32_t& count) {
  ReadReferenceRequest(TaggedBlockReader(block), ref, count);
}
// True when an element 0x1080006 was seen; the last one is copied to `ref`.
bool FindObjectRef(TaggedBlockReader block, KestrumObjectRef& ref);
inline bool FindObjectRef(const void* block, KestrumObjectRef& ref) {
  return FindObjectRef(TaggedBlockReader(block), ref);
}

// The UTF-16 text of an element, up to its NUL (the payload may be unaligned).
Processor::String WideTextOf(const TaggedElementView& element);

// The handler-table readers. `Table` is the handler table type, for which
// ReadHandlerTableField(const TaggedElementView&, Table&) stores the entry of
// a 0x50a000b ... 0x521000b element (HandlerTableEntryForTag) and ignores the
// rest; entries whose element is absent keep what they held.
template <typename Table>
void ReadPluginConnectBlock(TaggedBlockReader block, Table& table, KestrumObjectRef& ref) {
  VisitBlockElements(block, [&](const TaggedElementView& e) {
    if (e.tag == KESTRUM_TAG_OBJECT_REF) {
      ref = {e.PayloadU32(0), e.PayloadU32(4)};
      return;
    }
    ReadHandlerTableField(e, table);
  });
}
template <typename Table>
void ReadPluginConnectBlock(const void* block, Table& table, KestrumObjectRef& ref) {
  ReadPluginConnectBlock(TaggedBlockReader(block), table, ref);
}

// 0x7020004 gives the storage's name; every other element goes to the table.
template <typename Table>
void ReadStorageBlock(TaggedBlockReader block, Table& table, Processor::String& name) {
  VisitBlockElements(block, [&](const TaggedElementView& e) {
    if (e.tag == KESTRUM_TAG_STORAGE_NAME) {
      name = WideTextOf(e);
      return;
    }
    ReadHandlerTableField(e, table);
  });
}
template <typename Table>
void ReadStorageBlock(const void* block, Table& table, Processor::String& name) {
  ReadStorageBlock(TaggedBlockReader(block), table, name);
}
