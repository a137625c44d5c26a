// Sequence text encoding: turns the source text of a condition into program
// text through the condition parser library (libcmdscan.so, four entry
// points), and passes text that is already a program through unchanged.
// The "String" constructor of "Kestrum.Sequence" and prepared sequences use
// it.
#pragma once

#include <cstdint>

#include "core/error_record.h"
#include "core/processor_string.h"

namespace Kestrum {

// The rejection code when the parser gives no text and reports no error.
constexpr uint32_t kErrorSequenceSyntax = 0x470010;
// A first unit at or above this marks program text (0x410, 0x430); the
// source language never starts a text so.
constexpr char16_t kFirstProgramUnit = 0x200;
// The head of a command-buffer entry: u16 size (the head included), u16
// kind, u16 unused.
constexpr uint16_t kCommandEntryHead = 6;
constexpr uint16_t kCommandEntryError = 1;

// The parser library's entry points; tests give fakes. Buffers it returns
// come from KestrumAlloc and are freed here with KestrumFree.
struct SequenceParserLibrary {
  void* (*create)();
  char16_t* (*encode)(void* handle, const char16_t* text);
  void* (*commandBuffer)(void* handle);
  int32_t (*destroy)(void* handle);
};

// libcmdscan.so (bound at the first call in the shared library).
const SequenceParserLibrary& CmdscanLibrary() noexcept;

// The program text of `text`: a copy when it is program text already, else
// the parser's result. A rejection raises the last error the parser put in
// its command buffer (traced at level 4), or 0x470010 when it put none.
// Every way out ends the parser instance. Any thread with at least 128 KiB
// of stack: the parser takes about 56 KiB at its nesting limit.
Processor::String EncodeSequenceText(const Processor::String& text,
                                     const SequenceParserLibrary& library = CmdscanLibrary());

// Walks a command buffer of `count` entries, each stepped by its own size;
// an entry smaller than its head ends the walk. The last kind-1 entry's
// error, null for none. The buffer comes from the parser library: only
// its own fields bound the walk.
ErrorRecordRef LastCommandError(const uint8_t* buffer);

}  // namespace Kestrum
