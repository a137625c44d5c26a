/*
 * Builds the blocks that report an error to the other side, and turns error elements in received
 * blocks back into exceptions. Outgoing errors run from ReportRequestError through ReportError to
 * MakeErrorBlock, which allocates with KestrumAlloc; ownership passes out with the pointer.
 * Incoming replies go through ThrowIfErrorReply, which walks the elements and ends in
 * ThrowCarriedError or ThrowMalformedBlock when something is wrong. MakeFastReply handles a reply
 * with a fixed layout in place of elements.
 */
#include "boundary/error_block.h"

#include <cstring>
#include <vector>

#include "core/trace.h"
#include "siblings/memhost/memhost.h"

namespace {

// Level of the trace line that stands for a dropped error block; the default
// threshold (2) keeps it out of the output.
constexpr uint32_t kErrorTraceLevel = 1;
constexpr uint32_t kErrorBlockOverhead = kBlockHeaderSize + kElementHeadSize;

}  // namespace

// The reply code is no fixed distance from the request: 43001 gives 44002, but 43010 gives 44010
// and 43012 gives 44014. Codes not listed get 44002.
uint32_t ReplyCodeForRequest(uint32_t requestCode) noexcept {
  switch (requestCode) {
    case 43001: return 44002;
    case 43002: return 44003;
    case 43013: return 44003;
    case 43003: return 44004;
    case 43004: return 44005;
    case 43005: return 44006;
    case 43006: return 44007;
    case 43007: return 44008;
    case 43008: return 44009;
    case 43009: return 44010;
    case 43010: return 44010;
    case 43011: return 44012;
    case 43012: return 44014;
    case 43016: return 44016;
    default: return KESTRUM_REPLY_ERROR;
  }
}

KestrumTaggedBlock* MakeErrorBlock(uint32_t status, const ErrorRecord* error) noexcept {
  std::vector<uint8_t> bytes = ErrorRecord::Serialize(error);
  // An unwritable chain leaves the element without a payload; the receiver
  // still sees an error reply.
  if (bytes.size() > kMaxBlockSize - kErrorBlockOverhead) bytes.clear();
  // The check above keeps the total within kMaxBlockSize. Ten serialised bytes give an element of
  // 18 and a block of 30.
  const auto n = static_cast<uint32_t>(bytes.size());
  auto* block = static_cast<uint8_t*>(KestrumAlloc(n + kErrorBlockOverhead));
  TaggedBlock::Header(block, status, n + kErrorBlockOverhead);
  StoreU32(block + kBlockHeaderSize, n + kElementHeadSize);
  StoreU32(block + kBlockHeaderSize + 4, KESTRUM_TAG_ERROR);
  if (n != 0) std::memcpy(block + kErrorBlockOverhead, bytes.data(), n);
  return reinterpret_cast<KestrumTaggedBlock*>(block);
}

void ReportError(uint32_t status, const ErrorRecord* error, KestrumTaggedBlock** out) noexcept {
  if (out == nullptr) {
    // With nowhere to put the block, the error goes to the trace, whose
    // default threshold drops this level.
    try {
      // This function is noexcept, so an exception from the trace would end the process if it got
      // out.
      TraceMessage(kErrorTraceLevel, ErrorRecordRef::Share(const_cast<ErrorRecord*>(error)));
    } catch (...) {
    }
    return;
  }
  *out = MakeErrorBlock(status, error);
}

void ReportRequestError(const void* request, const ErrorRecord* error,
                        KestrumTaggedBlock** out) noexcept {
  // The request's first word is read as its code, so a non-null request needs at least 4 readable
  // bytes.
  const uint32_t status =
      request == nullptr ? KESTRUM_REPLY_ERROR : ReplyCodeForRequest(LoadU32(request));
  ReportError(status, error, out);
}

ErrorRecordRef ErrorFromElement(const TaggedElementView& element) noexcept {
  return ErrorRecord::Deserialize(element.Payload(), element.PayloadSize());
}

void ThrowCarriedError(const TaggedElementView& element) {
  ErrorRecordRef record = ErrorFromElement(element);
  if (!record) ThrowError(kErrorCorruptedPacket, u"The error carried by the reply cannot be read.");
  throw Common::Error(std::move(record));
}

void ThrowMalformedBlock(BlockFault /*fault*/) {
  ThrowError(kErrorCorruptedPacket, u"Corrupted packet has been received.");
}

namespace {

void ThrowIfError(TaggedBlockReader reader) {
  if (reader.Fault() != BlockFault::kNone) ThrowMalformedBlock(reader.Fault());
  if (reader.IsNull() || reader.Size() == kBlockHeaderSize) return;
  // A fast reply has no elements to walk: the word 16 that MakeFastReply puts at offset 12 would
  // be taken for an element size.
  if (reader.Code() == KESTRUM_REPLY_FAST) return;
  TaggedElementView e;
  while (reader.Next(e)) {
    if (e.tag == KESTRUM_TAG_ERROR) ThrowCarriedError(e);
  }
  if (reader.Fault() != BlockFault::kNone) ThrowMalformedBlock(reader.Fault());
}

}  // namespace

void ThrowIfErrorReply(const void* reply) { ThrowIfError(TaggedBlockReader(reply)); }

void ThrowIfErrorReply(const void* reply, size_t available) {
  ThrowIfError(TaggedBlockReader(reply, available));
}

void AddErrorElement(TaggedBlockWriter& writer, const ErrorRecord* error) {
  std::vector<uint8_t> bytes = ErrorRecord::Serialize(error);
  writer.AddElement(KESTRUM_TAG_ERROR, bytes.data(), bytes.size());
}

void AppendErrorElement(TaggedBlockWriter& packet, const ErrorRecord* error) {
  // Drops whatever elements the packet already had, so the error is the only one left.
  packet.Truncate(kBlockHeaderSize);
  AddErrorElement(packet, error);
}

void AppendString(TaggedBlockWriter& packet, const char* text) {
  packet.AddNarrowText(KESTRUM_TAG_INTERFACE_NAME, text);
}

void MakeFastReply(uint32_t word, KestrumTaggedBlock** reply) noexcept {
  constexpr uint32_t kFlagsOffset = 16;
  constexpr uint32_t kHasWord = 2;
  if (reply == nullptr) return;
  if (*reply == nullptr) {
    auto* block = static_cast<uint8_t*>(KestrumAlloc(KESTRUM_FAST_REPLY_SIZE));
    std::memset(block, 0, KESTRUM_FAST_REPLY_SIZE);
    TaggedBlock::Header(block, KESTRUM_REPLY_FAST, KESTRUM_FAST_REPLY_SIZE);
    StoreU32(block + 12, 16);  // the result form
    StoreU32(block + kFlagsOffset, kHasWord);
    StoreU32(block + 20, KestrumValueEmpty);
    StoreU32(block + 36, word);
    *reply = reinterpret_cast<KestrumTaggedBlock*>(block);
    return;
  }
  TaggedBlockReader old(*reply);
  if (old.IsNull() || old.Code() != KESTRUM_REPLY_FAST) return;
  const uint32_t size = old.Size();
  // The flags at bytes 16 to 19 must exist, and size + 4 must stay within the limit.
  if (size < kFlagsOffset + 4 || size > kMaxBlockSize - 4) return;
  const uint32_t flags = LoadU32(old.Data() + kFlagsOffset);
  // The flag says a word is already there; the first one is kept.
  if ((flags & kHasWord) != 0) return;
  auto* block = static_cast<uint8_t*>(KestrumAlloc(size + 4));
  std::memcpy(block, old.Data(), size);
  // The word goes at the old end: a 36-byte reply grows to 40 with it at offset 36, where the
  // newly built form above has it too.
  StoreU32(block + size, word);
  StoreU32(block + kFlagsOffset, flags | kHasWord);
  // The size word follows the length, so readers of the reply see the word.
  StoreU32(block + 4, size + 4);
  // The reader `old` points into this block, so it is freed only after the copy.
  KestrumFree(*reply);
  *reply = reinterpret_cast<KestrumTaggedBlock*>(block);
}
