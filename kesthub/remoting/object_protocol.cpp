/*
 * Keeps the set of command codes a peer accepts as one bit per code and moves that set in and out
 * of tagged blocks. A reader starts from All or WithoutList, and a list found in a block then
 * replaces that set.
 */
#include "remoting/object_protocol.h"

#include "boundary/error_block.h"
#include "remoting/block_check.h"

namespace Processor::Protocol {

CommandFlags CommandFlags::All() noexcept {
  CommandFlags flags;
  // Seventeen codes give (1 << 17) - 1 = 0x1ffff.
  flags.bits_ = (1u << kFlaggedCodes) - 1;
  return flags;
}

CommandFlags CommandFlags::WithoutList() noexcept {
  CommandFlags flags;
  // Bits 0 to 10, then bit 12 for 43013, which makes 0x17ff.
  for (uint32_t code = kConnectObject; code <= kReleaseReference; ++code) flags.Set(code);
  flags.Set(kBindDescription);
  return flags;
}

bool CommandFlags::Accepts(uint32_t code) const noexcept {
  // Without this test 43000 would wrap to a huge shift count.
  if (code < kFirstFlaggedCode || code > kLastFlaggedCode) return false;
  return (bits_ >> (code - kFirstFlaggedCode) & 1u) != 0;
}

void CommandFlags::Set(uint32_t code) noexcept {
  if (code < kFirstFlaggedCode || code > kLastFlaggedCode) return;
  bits_ |= 1u << (code - kFirstFlaggedCode);
}

void AddSupportedCommands(TaggedBlockWriter& writer) {
  for (const uint32_t code : kSupportedCommands) writer.AddU32(kTagSupportedCommand, code);
}

void ReadSupportedCommands(TaggedBlockReader block, CommandFlags& flags) {
  const CheckedBlock checked = CheckElements(block);
  bool seen = false;
  // Collected apart from flags, so an error raised midway leaves the caller's set unchanged.
  CommandFlags read = CommandFlags::None();
  checked.Walk([&](const TaggedElementView& e) {
    if (e.tag == kTagError) ThrowCarriedError(e);
    if (e.tag != kTagSupportedCommand) return;
    seen = true;
    read.Set(e.PayloadU32());
  });
  if (seen) flags = read;
}

}  // namespace Processor::Protocol
