/*
 * Turns a text list of numbered messages into the binary table that programs look messages up in.
 * ParseMessageSource checks the list line by line and throws SourceError at the first fault, so
 * BuildMessageTable starts from numbers below the count and texts that are not empty. The table
 * holds the count, the size of the text block, one offset per number and then the block, with
 * numbers stored low byte first. Offsets are relative to the block, and equal texts of the same
 * width share one copy.
 */
#include "tools/resgen/message_table.h"

#include <charconv>

#include "tools/resgen/source_text.h"

namespace Resgen {
namespace {

void PutU32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

bool ParseNumber(std::string_view text, uint32_t& value) {
  // Nine digits reach at most 999999999, which fits in 32 bits. The end check refuses trailing
  // characters such as those in "12x".
  if (text.empty() || text.size() > 9) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

MessageSource ParseMessageSource(std::string_view content, const std::string& file) {
  MessageSource source;
  bool counted = false;
  constexpr std::string_view kNarrow = "[narrow] ";
  for (const SourceLine& line : MeaningfulLines(content)) {
    const std::string where = file + ":" + std::to_string(line.number);
    std::string_view text = line.text;
    size_t space = text.find(' ');
    if (space == std::string_view::npos) throw SourceError(where + ": expected \"<number> <text>\"");
    std::string_view head = text.substr(0, space);
    std::string_view rest = text.substr(space + 1);
    if (head == "count") {
      if (counted) throw SourceError(where + ": a second count");
      if (!ParseNumber(rest, source.count) || source.count == 0 ||
          source.count > kMaxMessageCount) {
        throw SourceError(where + ": the count must be a number from 1 to " +
                          std::to_string(kMaxMessageCount));
      }
      counted = true;
      continue;
    }
    // The range check on message numbers needs the count, so no message may come before it.
    if (!counted) throw SourceError(where + ": the count must come first");
    uint32_t number = 0;
    if (!ParseNumber(head, number)) throw SourceError(where + ": not a message number");
    if (number >= source.count) throw SourceError(where + ": message number beyond the count");
    MessageEntry entry;
    if (rest.substr(0, kNarrow.size()) == kNarrow) {
      entry.narrow = true;
      rest.remove_prefix(kNarrow.size());
      CheckAscii(rest, where);
    } else {
      // Called here for its check alone, so that a fault names the file and line; the text stays
      // as written and is converted when the table is built.
      CheckedUtf16(rest, where);
    }
    if (rest.empty()) throw SourceError(where + ": empty text");
    entry.text = std::string(rest);
    // emplace leaves an existing entry alone and reports it, which is how a repeated number is
    // found.
    if (!source.entries.emplace(number, std::move(entry)).second) {
      throw SourceError(where + ": message " + std::to_string(number) + " given twice");
    }
  }
  if (!counted) throw SourceError(file + ": no count");
  return source;
}

std::vector<uint8_t> BuildMessageTable(const MessageSource& source) {
  std::vector<uint8_t> block;
  std::vector<uint32_t> offsets(source.count);
  std::map<std::u16string, uint32_t> wideAt;
  std::map<std::string, uint32_t> narrowAt;

  // A number without an entry gets a generated UTF-16 text, such as "Message 5.", so every offset
  // in the table points at something.
  auto textOf = [&](uint32_t number) -> MessageEntry {
    auto found = source.entries.find(number);
    if (found != source.entries.end()) return found->second;
    return MessageEntry{false, "Message " + std::to_string(number) + "."};
  };

  for (uint32_t number = 0; number < source.count; ++number) {
    MessageEntry entry = textOf(number);
    if (entry.narrow) continue;
    std::u16string text = CheckedUtf16(entry.text, "message " + std::to_string(number));
    // The block size is taken before the text is appended, so it is the offset where a new text
    // will start. For a repeated text the slot keeps the earlier offset. With "Hi" as message 0,
    // the text and its terminator fill bytes 0 to 5, and a different message 1 starts at 6.
    auto [slot, fresh] = wideAt.emplace(text, static_cast<uint32_t>(block.size()));
    if (fresh) {
      for (char16_t unit : text) {
        block.push_back(static_cast<uint8_t>(unit));
        block.push_back(static_cast<uint8_t>(unit >> 8));
      }
      block.push_back(0);
      block.push_back(0);
    }
    offsets[number] = slot->second;
  }
  // The 8-bit texts come after all the UTF-16 ones, packed without alignment.
  for (uint32_t number = 0; number < source.count; ++number) {
    MessageEntry entry = textOf(number);
    if (!entry.narrow) continue;
    auto [slot, fresh] = narrowAt.emplace(entry.text, static_cast<uint32_t>(block.size()));
    if (fresh) {
      block.insert(block.end(), entry.text.begin(), entry.text.end());
      block.push_back(0);
    }
    offsets[number] = slot->second;
  }

  std::vector<uint8_t> table(8 + 4 * static_cast<size_t>(source.count));
  PutU32(table, 0, source.count);
  PutU32(table, 4, static_cast<uint32_t>(block.size()));
  for (uint32_t number = 0; number < source.count; ++number) {
    PutU32(table, 8 + 4 * static_cast<size_t>(number), offsets[number]);
  }
  table.insert(table.end(), block.begin(), block.end());
  return table;
}

}  // namespace Resgen
