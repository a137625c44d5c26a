/*
 * Turns each failed check of an outside block into an exception, so a caller that gets control
 * back can go on without testing a result.
 */
#include "remoting/block_check.h"

#include "boundary/block_readers.h"
#include "boundary/error_block.h"

namespace Processor::Protocol {

void ThrowCorrupted() { ThrowMalformedBlock(BlockFault::kNone); }

CheckedBlock CheckElements(TaggedBlockReader reader) {
  RequireSoundBlock(reader);
  return CheckedBlock(reader);
}

const uint8_t* RequireFixedLayout(TaggedBlockReader reader, uint32_t size) {
  // A null block is refused too, even when size is 0.
  if (reader.Fault() != BlockFault::kNone || reader.IsNull() || reader.Size() < size) {
    ThrowCorrupted();
  }
  return reader.Data();
}

void RequireWithin(uint32_t offset, uint32_t length, uint32_t size) {
  if (!FitsWithin(offset, length, size)) ThrowCorrupted();
}

}  // namespace Processor::Protocol
