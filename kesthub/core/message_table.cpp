/*
 * Bounds-checked access to one static array of text pointers: both readers turn a number out of
 * range or an unfilled slot into an empty literal, and a write out of range is dropped.
 */
#include "core/message_table.h"

namespace {

// Zero-initialised static storage: readable before any constructor runs.
const void* slots[kMessageTableSize];

}  // namespace

const void** MessageTableSlots() { return slots; }

const char16_t* MessageText(uint32_t number) {
  if (number >= kMessageTableSize || slots[number] == nullptr) return u"";
  return static_cast<const char16_t*>(slots[number]);
}

const char* MessageNarrowText(uint32_t number) {
  if (number >= kMessageTableSize || slots[number] == nullptr) return "";
  return static_cast<const char*>(slots[number]);
}

void SetMessageText(uint32_t number, const void* text) {
  if (number < kMessageTableSize) slots[number] = text;
}
