// Loading the message table from its archive member ("kesthub.msg") into the
// slots of core/message_table.h. Called once by a start-up initialiser, which
// ends the process when it fails; tests call it with their own slots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// The member the start-up initialiser loads.
constexpr const char* kMessageTableMember = "kesthub.msg";

// Entries whose texts are 8-bit rather than UTF-16: code page names, a digit,
// a locale name, a web address and a list of font character sets. Readers of
// these slots use MessageNarrowText.
constexpr uint32_t kNarrowMessageNumbers[] = {214, 215, 216, 507, 844, 862, 983};

// The largest text block accepted (the shipped one is about 79 KB).
constexpr uint32_t kMaxMessageTextSize = 4u << 20;

// Reads the member through the resource-file hook: {u32 count, u32 text
// size, count u32 offsets into the text block, the text block}, all little-
// endian. On success each of the `count` slots points into `textBlock`, which
// the caller keeps for as long as the slots are read, and the answer is true.
// False, with the slots untouched, when the member cannot be opened, its
// count differs from `count`, it is short, its text block is larger than
// kMaxMessageTextSize, or an offset does not name a text that ends with its
// NUL inside the block (UTF-16 texts must also start at an even offset).
// Not thread-safe: start-up only, or slots no other thread reads.
bool LoadMessageTable(const char* memberName, const void** slots, uint32_t count,
                      std::unique_ptr<uint8_t[]>& textBlock);

// The same over the member's bytes held in memory (the copy that programs
// linking the library statically carry in their own image).
bool LoadMessageTableBytes(const uint8_t* bytes, size_t size, const void** slots, uint32_t count,
                           std::unique_ptr<uint8_t[]>& textBlock);
