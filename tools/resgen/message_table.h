// The message table member "kesthub.msg": its source (messages.txt) and its
// byte form, {u32 count, u32 text size, u32 offset per entry, text block},
// little-endian. Built by resgen; read at start-up by the library.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace Resgen {

// Most entries a table may declare.
constexpr uint32_t kMaxMessageCount = 65536;

struct MessageEntry {
  bool narrow = false;  // stored as NUL-terminated 8-bit text, not UTF-16
  std::string text;     // as written in the source (UTF-8; ASCII when narrow)
};

// The parsed source: the declared count and the entries it names; every
// other slot gets the text "Message <n>.".
struct MessageSource {
  uint32_t count = 0;
  std::map<uint32_t, MessageEntry> entries;
};

// Source form, one item a line ("#" comments and blank lines skipped):
//   count <n>                  first, the number of slots
//   <number> <text>            a UTF-16 entry: the text runs to the line end
//   <number> [narrow] <text>   an 8-bit entry
// Texts are literal: no escapes. Throws SourceError with `file` and the line.
MessageSource ParseMessageSource(std::string_view content, const std::string& file);

// The member's bytes: every UTF-16 text in number order, then every 8-bit
// text in number order, each text stored once however many entries use it.
// Exactly 8 + 4 * count + text size bytes.
std::vector<uint8_t> BuildMessageTable(const MessageSource& source);

}  // namespace Resgen
