/*
 * Turns condition source text into program text, or raises the parser's reason for refusing it. A
 * text whose first unit marks it as a program goes straight back; other text goes to a parser
 * instance made for that one call. When no text comes out, the command buffer of the same instance
 * is walked for its last error, so the instance must outlive both calls. The library is reached
 * through a table of function pointers, which lets a caller put another in its place.
 */
#include "expressions/sequence_text.h"

#include <cstring>

#include "core/error.h"
#include "core/trace.h"
#include "siblings/memhost/memhost.h"

// The parser library's entry points (siblings/cmdscan/cmdscan.h, declared
// here without its export attribute: the shared library binds them through
// stubs of its own, cmdscan_stubs.cpp, and must not export them).
extern "C" {
void* SequenceParserCreate(void);
char16_t* SequenceParserGetEncodedByText(void* handle, const char16_t* text);
void* SequenceParserGetCommandBuffer(void* handle);
int32_t SequenceParserDelete(void* handle);
}

namespace Kestrum {

namespace {

constexpr uint64_t kNoParserErrorLineTag = 0x2d6b1f0c9a4e7357ull;

// Built byte by byte, low byte first, so entries may start at odd addresses: 06 00 reads as 6.
uint16_t ReadU16(const uint8_t* at) noexcept {
  return static_cast<uint16_t>(at[0] | (at[1] << 8));
}
// Each byte is widened before its shift; a byte of 0x80 or more moved up by 24 would not fit a
// signed int.
uint32_t ReadU32(const uint8_t* at) noexcept {
  return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
         (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

// One parser instance for one encoding; deleted however the call leaves.
class ParserInstance {
 public:
  explicit ParserInstance(const SequenceParserLibrary& library)
      : library_(library), handle_(library.create()) {}
  ~ParserInstance() { library_.destroy(handle_); }
  ParserInstance(const ParserInstance&) = delete;
  ParserInstance& operator=(const ParserInstance&) = delete;

  void* Handle() const noexcept { return handle_; }

 private:
  const SequenceParserLibrary& library_;
  void* handle_;
};

// Frees a buffer the library returned.
struct LibraryBlock {
  void* block;
  ~LibraryBlock() {
    if (block != nullptr) KestrumFree(block);
  }
};

const SequenceParserLibrary kCmdscan = {
    &SequenceParserCreate,
    &SequenceParserGetEncodedByText,
    &SequenceParserGetCommandBuffer,
    &SequenceParserDelete,
};

}  // namespace

const SequenceParserLibrary& CmdscanLibrary() noexcept { return kCmdscan; }

ErrorRecordRef LastCommandError(const uint8_t* buffer) {
  ErrorRecordRef last;
  if (buffer == nullptr) return last;
  // A u32 entry count leads the buffer, so the first entry starts at offset 4. With sizes 10 and 6
  // the entries lie at 4 and 14.
  const uint32_t count = ReadU32(buffer);
  const uint8_t* entry = buffer + 4;
  for (uint32_t i = 0; i < count; i++) {
    const uint16_t size = ReadU16(entry);
    // Without this stop a size of 0 would never advance the walk, and a size below 6 would make
    // the payload length negative. An error found earlier is still returned.
    if (size < kCommandEntryHead) break;
    if (ReadU16(entry + 2) == kCommandEntryError) {
      // The payload is what follows the 6-byte head, 4 bytes for a size of 10. A later error entry
      // replaces an earlier one.
      last = ErrorRecord::Deserialize(entry + kCommandEntryHead, size - kCommandEntryHead);
    }
    entry += size;
  }
  return last;
}

Processor::String EncodeSequenceText(const Processor::String& text,
                                     const SequenceParserLibrary& library) {
  // Empty text has no first unit to test and goes to the parser. A text starting with 'v' (0x76)
  // is parsed, one starting with 0x410 is returned as it is.
  if (!text.isEmpty() && text.charAt(0) >= kFirstProgramUnit) return text;
  // Declared before the two blocks, so on return or throw they are freed first and the parser is
  // deleted last.
  ParserInstance parser(library);
  // The parser sees the text up to its first NUL.
  Processor::String terminated(text);
  LibraryBlock encoded{library.encode(parser.Handle(), terminated.getTerminatedBuffer())};
  const char16_t* units = static_cast<const char16_t*>(encoded.block);
  // Empty output counts as a refusal, just like null.
  if (units != nullptr && units[0] != 0) return Processor::String(units);
  LibraryBlock commands{library.commandBuffer(parser.Handle())};
  ErrorRecordRef error = LastCommandError(static_cast<const uint8_t*>(commands.block));
  if (!error) error = MakeErrorWithText(LineTagA(kNoParserErrorLineTag),
                                        LineTagB(kNoParserErrorLineTag), kErrorSequenceSyntax,
                                        u"The condition text was refused.");
  ::TraceMessage(::kTraceError, error);
  throw Common::Error(std::move(error));
}

}  // namespace Kestrum
