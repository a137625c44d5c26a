// The copy of the message table that programs linking the library
// statically carry: it loads into the slots as the shared library's own
// does, and what it loads from is checked as any member read from a file.
#include "platform/host_message_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/message_table.h"
#include "platform/message_table_loader.h"

// The two symbols mark the ends of the linked member; their distance is its size.
extern "C" const uint8_t kesthub_host_messages_begin[];
extern "C" const uint8_t kesthub_host_messages_end[];

namespace {

// Copies the text, so that comparisons are by content and not by pointer.
std::u16string Text(uint32_t number) { return MessageText(number); }

TEST(HostMessageTable, FillsTheSlotsAndErrorsCarryTheirTexts) {
  // Holds only while nothing in this process has loaded the table yet.
  ASSERT_EQ(Text(171), u"");
  ASSERT_TRUE(Processor::StartupHostMessageTable());
  EXPECT_EQ(Text(171), u"Cannot load dynamic library.");
  EXPECT_EQ(Text(275), u"Network connection refused.");
  // rfind from position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(std::string(MessageNarrowText(983)).rfind("ANSI,DEFAULT,", 0), 0u) << "an 8-bit entry";
  try {
    ThrowErrorMessage(1, 171);
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& e) {
    std::string text;
    e.get()->Text().toUTF8String(text);
    EXPECT_EQ(text, "Cannot load dynamic library.");
  }
  ASSERT_TRUE(Processor::StartupHostMessageTable()) << "a second load replaces the first";
  EXPECT_EQ(Text(171), u"Cannot load dynamic library.");
}

TEST(HostMessageTable, ACutOrFlippedCopyIsRefusedOrReadInBounds) {
  const std::string member(reinterpret_cast<const char*>(kesthub_host_messages_begin),
                           static_cast<size_t>(kesthub_host_messages_end - kesthub_host_messages_begin));
  // Makes sure that each length tried below really cuts the member short.
  ASSERT_GT(member.size(), 8 + 4 * kMessageTableSize);
  // All null at first, so a refused load that wrote the first slot would show.
  const void* slots[kMessageTableSize] = {};
  std::unique_ptr<uint8_t[]> block;
  const auto* bytes = reinterpret_cast<const uint8_t*>(member.data());
  for (size_t keep : {size_t{0}, size_t{7}, size_t{8}, size_t{100}, 8 + 4 * size_t{kMessageTableSize},
                      member.size() / 2, member.size() - 1}) {
    EXPECT_FALSE(LoadMessageTableBytes(bytes, keep, slots, kMessageTableSize, block)) << keep;
    EXPECT_EQ(slots[0], nullptr) << "the slots stay untouched";
  }
  std::string flipped = member;
  for (size_t at = 0; at < flipped.size(); at += 97) {
    // Flips a single bit. The byte is put back at the end of the round, so each load sees one
    // damaged place.
    flipped[at] = static_cast<char>(flipped[at] ^ 0x40);
    // Fresh slots each round, so that pointers from an earlier load cannot pass for new ones.
    const void* scratch[kMessageTableSize] = {};
    std::unique_ptr<uint8_t[]> text;
    // Either outcome is allowed, as a flip may change no more than a letter of a text. A load that
    // succeeds must have filled every slot.
    if (LoadMessageTableBytes(reinterpret_cast<const uint8_t*>(flipped.data()), flipped.size(),
                              scratch, kMessageTableSize, text)) {
      for (const void* slot : scratch) {
        EXPECT_TRUE(slot != nullptr) << at;
      }
    }
    flipped[at] = member[at];
  }
  // The whole member still loads into the same slots, so the refusals above came from the cuts.
  EXPECT_TRUE(LoadMessageTableBytes(bytes, member.size(), slots, kMessageTableSize, block));
}

}  // namespace
