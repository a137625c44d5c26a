// How errors leave the library through exported functions and handler-table
// entries: the error element and error block, the reply code that answers
// each request code, the hand-off to an error out-parameter or the trace, the
// reading of an error out of a reply, and the finishing of fast replies.
// Used by the exports, the request adapters and the object protocol.
#pragma once

#include <cstdint>

#include "boundary/tagged_block.h"
#include "boundary/tagged_block_writer.h"
#include "core/error.h"

// Codes of the errors raised over bad blocks: the object protocol's own
// "corrupted packet" code, with a text that says what could not be read.
constexpr uint32_t kErrorCorruptedPacket = 0x120018;

// The reply code that answers a request code: 43001 -> 44002, 43002 and
// 43013 -> 44003, ... 43016 -> 44016; every other code 44002.
uint32_t ReplyCodeForRequest(uint32_t requestCode) noexcept;

// A new KestrumAlloc block {status, n + 20, 0} + {n + 8, 0x407000a, byte form
// of the chain}. No error gives the one-byte form 0x01; a chain whose byte
// form could not be made gives an element of 8 bytes. Never null.
KestrumTaggedBlock* MakeErrorBlock(uint32_t status, const ErrorRecord* error) noexcept;

// With a null `out`, hands the error to the trace at level 1; else stores
// MakeErrorBlock(status, error) in *out, which the receiver frees with
// KestrumFree. Never throws.
void ReportError(uint32_t status, const ErrorRecord* error, KestrumTaggedBlock** out) noexcept;
inline void ReportError(uint32_t status, const Common::Error& error,
                        KestrumTaggedBlock** out) noexcept {
  ReportError(status, error.get(), out);
}
// The same, the status being the reply code of the request's code (44002 for
// a null request).
void ReportRequestError(const void* request, const ErrorRecord* error,
                        KestrumTaggedBlock** out) noexcept;
inline void ReportRequestError(const void* request, const Common::Error& error,
                               KestrumTaggedBlock** out) noexcept {
  ReportRequestError(request, error.get(), out);
}

// Raises the error a reply carries. Returns for a null reply, a reply of 12
// bytes, a fast reply (44011, whose fixed layout has no elements) and a
// reply without an error element. Raises the carried error as Common::Error;
// 0x120018 for a malformed reply or an error element whose chain cannot be
// read, so that no exception ever holds a null record.
void ThrowIfErrorReply(const void* reply);
void ThrowIfErrorReply(const void* reply, size_t available);

// The chain carried by an error element; null when the bytes yield none.
ErrorRecordRef ErrorFromElement(const TaggedElementView& element) noexcept;
// Raises the error of an error element (0x120018 when it cannot be read).
[[noreturn]] void ThrowCarriedError(const TaggedElementView& element);
// Raises 0x120018 "Corrupted packet has been received." for a refused block.
[[noreturn]] void ThrowMalformedBlock(BlockFault fault);

// Appends {n + 8, 0x407000a, byte form} to a block under construction.
void AddErrorElement(TaggedBlockWriter& writer, const ErrorRecord* error);
// Turns a growing reply into an error reply: keeps the header's first and
// third words, cuts the block back to its header and appends one error
// element.
void AppendErrorElement(TaggedBlockWriter& packet, const ErrorRecord* error);
// Appends {strlen + 9, 0x1020007, text and NUL}.
void AppendString(TaggedBlockWriter& packet, const char* text);

// Finishes the reply of a fast invoke with its trailing word. A null `reply`
// does nothing; an empty slot receives a new 40-byte reply {44011, 40, 0, 16,
// 2, empty value record, word}; a 44011 reply whose flags word (offset 16)
// lacks bit 1 is replaced by a copy 4 bytes longer, the word at its old end,
// bit 1 set and its total size raised by 4; any other block stays. Never
// throws.
void MakeFastReply(uint32_t word, KestrumTaggedBlock** reply) noexcept;
