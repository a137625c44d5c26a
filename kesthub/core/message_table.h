// Storage of the message table: 984 process-wide slots, indexed by message
// number, each pointing to a NUL-terminated text (UTF-16, except a few slots
// that the platform's loader documents as 8-bit). The platform start-up fills
// the slots from the table appended to the library before any raising code
// runs; core only reads them. Core holds the storage so that error raisers
// need not reach up into the platform.
#pragma once

#include <cstdint>

constexpr uint32_t kMessageTableSize = 984;

// The slots, for the loader: written once at start-up, before any other
// thread of the library exists, and only read afterwards.
const void** MessageTableSlots();

// The UTF-16 text of a message; u"" for a number out of range or an empty
// slot. Any thread.
const char16_t* MessageText(uint32_t number);
// The same slot read as 8-bit text; "" when empty or out of range.
const char* MessageNarrowText(uint32_t number);

// Fills one slot (start-up and tests). The text must outlive its use.
void SetMessageText(uint32_t number, const void* text);
