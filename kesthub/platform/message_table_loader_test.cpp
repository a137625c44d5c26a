/*
 * Serves a byte vector as the archive member through a test hook and loads it into the fixture's
 * slots. Table builds a well-formed member; the failure test mostly copies it, spoils one thing in
 * each copy and expects false with the slots still null. A test must set `member` before it calls
 * Load, because the hook reads it at that moment. Table takes the text size from its current text,
 * so edits to its fields keep that part of the header right, while a wrong text size is patched
 * into the finished bytes.
 */
#include "platform/message_table_loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/message_table.h"
#include "platform/resource_file_hook.h"

namespace {

// The member the test hook serves; the hook is process-wide, so each test
// installs it and the fixture removes it.
std::vector<uint8_t> member;

std::unique_ptr<ByteStream> OpenTestMember(const char* name) {
  if (std::strcmp(name, kMessageTableMember) != 0) return nullptr;
  return std::make_unique<MemoryStream>(member.data(), member.size());
}

// Low byte first: 0x00400001 becomes 01 00 40 00.
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Writes a table in the member's format: entry i is "Message i" in UTF-16,
// the 8-bit entries are "narrow i" after all the UTF-16 texts, as shipped.
struct Table {
  uint32_t count = kMessageTableSize;
  std::vector<uint32_t> offsets;
  std::vector<uint8_t> text;

  // Two passes put the UTF-16 texts first. Each of them takes an even number of bytes ("Message 0"
  // is 9 units and a NUL, 20 bytes), so they all start at even offsets, and the '#' leaves the
  // first 8-bit text at an odd one.
  Table() {
    auto narrow = [](uint32_t i) {
      return std::find(std::begin(kNarrowMessageNumbers), std::end(kNarrowMessageNumbers), i) !=
             std::end(kNarrowMessageNumbers);
    };
    offsets.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
      if (narrow(i)) continue;
      offsets[i] = static_cast<uint32_t>(text.size());
      for (char c : "Message " + std::to_string(i)) {
        text.push_back(static_cast<uint8_t>(c));
        text.push_back(0);
      }
      text.push_back(0);
      text.push_back(0);
    }
    // Shared by two entries, as the shipped table does.
    offsets[1] = offsets[0];
    text.push_back('#');  // 8-bit texts may start at an odd offset
    for (uint32_t i = 0; i < count; ++i) {
      if (!narrow(i)) continue;
      offsets[i] = static_cast<uint32_t>(text.size());
      for (char c : "narrow " + std::to_string(i)) text.push_back(static_cast<uint8_t>(c));
      text.push_back(0);
    }
  }

  // `headerCount` goes into the header alone; the offsets written are still those of the whole
  // table.
  std::vector<uint8_t> Bytes(uint32_t headerCount) const {
    std::vector<uint8_t> out;
    PutU32(out, headerCount);
    PutU32(out, static_cast<uint32_t>(text.size()));
    for (uint32_t o : offsets) PutU32(out, o);
    out.insert(out.end(), text.begin(), text.end());
    return out;
  }
  std::vector<uint8_t> Bytes() const { return Bytes(count); }
};

std::u16string Wide(const void* p) { return static_cast<const char16_t*>(p); }

class MessageTableLoader : public ::testing::Test {
 protected:
  void SetUp() override { SetOpenResourceFileHook(OpenTestMember); }
  void TearDown() override { SetOpenResourceFileHook(nullptr); }

  bool Load() {
    // Null slots before each load let SlotsUntouched tell whether a failed load wrote to them.
    std::fill(std::begin(slots), std::end(slots), nullptr);
    block.reset();
    return LoadMessageTable(kMessageTableMember, slots, kMessageTableSize, block);
  }
  bool SlotsUntouched() const {
    return std::all_of(std::begin(slots), std::end(slots), [](const void* s) { return !s; });
  }

  const void* slots[kMessageTableSize];
  std::unique_ptr<uint8_t[]> block;
};

TEST_F(MessageTableLoader, AGoodTableFillsEverySlot) {
  Table table;
  member = table.Bytes();
  ASSERT_TRUE(Load());
  ASSERT_TRUE(block);
  EXPECT_EQ(Wide(slots[0]), u"Message 0");
  EXPECT_EQ(Wide(slots[1]), u"Message 0");
  EXPECT_EQ(Wide(slots[171]), u"Message 171");
  EXPECT_STREQ(static_cast<const char*>(slots[983]), "narrow 983");
  EXPECT_STREQ(static_cast<const char*>(slots[214]), "narrow 214");
  for (const void* s : slots) {
    EXPECT_GE(static_cast<const uint8_t*>(s), block.get());
    EXPECT_LT(static_cast<const uint8_t*>(s), block.get() + table.text.size());
  }
}

TEST_F(MessageTableLoader, ABadMemberFailsAndLeavesTheSlotsAlone) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Table good;
  std::vector<Case> cases;
  cases.push_back({"count 983", good.Bytes(983)});
  cases.push_back({"count 985", good.Bytes(985)});
  {
    std::vector<uint8_t> b = good.Bytes();
    // The header still claims the full text size, so the last read runs short.
    b.pop_back();
    cases.push_back({"one byte short", b});
  }
  {
    std::vector<uint8_t> b = good.Bytes();
    b.resize(8);
    cases.push_back({"header only", b});
  }
  cases.push_back({"empty", {}});
  {
    Table t = good;
    // An offset must be below the text size, so the size itself is the first bad value.
    t.offsets[5] = static_cast<uint32_t>(t.text.size());
    cases.push_back({"offset at the end of the text", t.Bytes()});
    t.offsets[5] = 0xfffffff0;
    cases.push_back({"offset far past the text", t.Bytes()});
  }
  {
    Table t = good;
    t.offsets[983] = static_cast<uint32_t>(t.text.size()) + 1;
    cases.push_back({"8-bit offset past the text", t.Bytes()});
  }
  {
    Table t = good;
    t.text.pop_back();  // the last 8-bit text loses its NUL
    cases.push_back({"8-bit text without its NUL", t.Bytes()});
  }
  {
    // "Message 982" is 11 units, so its NUL is the two bytes at 22 and 23 of the entry.
    Table t = good;
    // The last UTF-16 entry now runs into the 8-bit texts, which hold no
    // aligned 16-bit NUL.
    t.text.erase(t.text.begin() + t.offsets[982] + 2 * 11,
                 t.text.begin() + t.offsets[982] + 2 * 12);
    // The 8-bit texts moved down by the two erased bytes; moving their offsets too keeps those
    // entries good, so that entry 982 alone is at fault.
    for (uint32_t n : kNarrowMessageNumbers) t.offsets[n] -= 2;
    cases.push_back({"UTF-16 text without its NUL", t.Bytes()});
  }
  {
    Table t = good;
    // The text would still end inside the block; the odd start alone is refused.
    t.offsets[7] += 1;
    cases.push_back({"UTF-16 text at an odd offset", t.Bytes()});
  }
  {
    std::vector<uint8_t> b = good.Bytes();
    const uint32_t huge = kMaxMessageTextSize + 1;
    std::memcpy(b.data() + 4, &huge, 4);
    cases.push_back({"text size over the limit", b});
  }
  {
    std::vector<uint8_t> b = good.Bytes();
    const uint32_t claimed = kMaxMessageTextSize;
    // The limit itself, 4194304, passes the size check, so this case fails while the text is read.
    std::memcpy(b.data() + 4, &claimed, 4);
    cases.push_back({"text size larger than the member", b});
  }
  for (const Case& c : cases) {
    member = c.bytes;
    EXPECT_FALSE(Load()) << c.name;
    EXPECT_TRUE(SlotsUntouched()) << c.name;
  }
}

TEST_F(MessageTableLoader, NoHookOrNoMemberFails) {
  member = Table().Bytes();
  const void* own[kMessageTableSize] = {};
  std::unique_ptr<uint8_t[]> text;
  // The test hook answers null for this name.
  EXPECT_FALSE(LoadMessageTable("other.msg", own, kMessageTableSize, text));
  SetOpenResourceFileHook(nullptr);
  EXPECT_FALSE(LoadMessageTable(kMessageTableMember, own, kMessageTableSize, text));
}

}  // namespace
