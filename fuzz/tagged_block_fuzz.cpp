// libFuzzer harness for tagged blocks: whatever the bytes, every reader stays
// inside them and terminates, a refusal is an answer or a Common::Error with
// a record, and each element that the walk accepts converts to a value record
// and writes back to the same bytes; its record converts to a Variant that
// writes back as an element of its own.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "boundary/block_readers.h"
#include "boundary/error_block.h"
#include "boundary/tagged_block.h"
#include "boundary/tagged_block_writer.h"
#include "boundary/value_record.h"
#include "boundary/value_record_variant.h"
#include "siblings/memhost/memhost.h"

namespace {

struct Table {
  uint32_t entry[kHandlerTableEntries] = {};
};

void ReadHandlerTableField(const TaggedElementView& e, Table& table) {
  const int index = HandlerTableEntryForTag(e.tag);
  if (index >= 0) table.entry[index] = e.PayloadU32();
}

template <typename F>
void Guarded(F&& read) {
  try {
    read();
  } catch (const Common::Error& error) {
    if (error.get() == nullptr) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A private copy: FindObjectId writes into the block.
  std::unique_ptr<uint8_t[]> block(new uint8_t[size + 1]);
  if (size != 0) std::memcpy(block.get(), data, size);
  uint8_t* b = block.get();

  TaggedBlockReader reader(b, size);
  TaggedElementView e;
  while (reader.Next(e)) {
    if (e.offset + e.size > reader.Size()) __builtin_trap();
    ValueRecord r = ValueRecordFromElement(e);
    Guarded([&] {
      const Processor::Variant value = VariantFromWire(r);
      TaggedBlockWriter again(0);
      AddVariant(again, e.tag & 0xffff0000u, value);
      TaggedBlockReader back(again.Data(), again.Size());
      TaggedElementView one;
      if (!back.Next(one)) __builtin_trap();
    });
    ValueRecord::Release(r);
    // An accepted element copied as is gives back its own bytes.
    TaggedBlockWriter w(0);
    w.AddElement(e.tag, e.Payload(), e.PayloadSize());
    if (std::memcmp(w.Data() + kBlockHeaderSize, e.head, e.size) != 0) __builtin_trap();
  }

  TaggedBlock::FindObjectId(b, size).Mask();
  Guarded([&] { ThrowIfErrorReply(b, size); });
  {
    KestrumObjectRef ref{};
    uint32_t count = 1;
    Table table;
    Processor::String name;
    Guarded([&] { ReadReferenceRequest(TaggedBlockReader(b, size), ref, count); });
    Guarded([&] { FindObjectRef(TaggedBlockReader(b, size), ref); });
    Guarded([&] { ReadPluginConnectBlock(TaggedBlockReader(b, size), table, ref); });
    Guarded([&] { ReadStorageBlock(TaggedBlockReader(b, size), table, name); });
  }

  // The pointer-only readers rely on the size word, as at a module boundary:
  // give them only blocks whose word lies within the bytes present.
  if (size >= kBlockHeaderSize && LoadU32(b + 4) <= size) {
    KestrumObjectRef ref{};
    uint32_t count = 1;
    Table table;
    Processor::String name;
    Guarded([&] { ReadReferenceRequest(b, ref, count); });
    Guarded([&] { FindObjectRef(b, ref); });
    Guarded([&] { ReadPluginConnectBlock(b, table, ref); });
    Guarded([&] { ReadStorageBlock(b, table, name); });
    KestrumTaggedBlock* copy = TaggedBlock::Copy(b);
    KestrumFree(copy);
  }
  return 0;
}
