/*
 * Runs the message source parser and the table builder together: source text goes through
 * ParseMessageSource, and all but the refusal test pass the result on to BuildMessageTable. The
 * layout is checked first as exact bytes, then through single offsets, then by the size rule on
 * the library's real source. The refusal test needs no table; it compares the place that stands at
 * the head of each error text.
 */
#include "tools/resgen/message_table.h"

#include <gtest/gtest.h>

#include "tools/resgen/source_text.h"
#include "tools/resgen/test_support.h"

namespace Resgen {
namespace {

TEST(MessageTableTest, GoldenBytesOfASmallTable) {
  MessageSource source = ParseMessageSource("count 3\n0 A\n1 [narrow] b\n", "t");
  EXPECT_EQ(Hex(BuildMessageTable(source)),
            "03000000"  // count
            "1c000000"  // text size 28
            "00000000"  // 0: "A"
            "1a000000"  // 1: the 8-bit "b", after the UTF-16 texts
            "04000000"  // 2: the neutral text
            "41000000"
            "4d00650073007300610067006500200032002e000000"  // "Message 2."
            "6200");
}

TEST(MessageTableTest, NarrowTextsFollowAllUtf16TextsAtAnyOffset) {
  MessageSource source = ParseMessageSource(
      "# comment\r\ncount 5\r\n\r\n0 [narrow] ab\n1 Same\n2 [narrow] c\n3 Same\n4 [narrow] ab\n",
      "t");
  std::vector<uint8_t> table = BuildMessageTable(source);
  // The text block starts behind the 8-byte header and five offsets, at byte 28. Stored offsets
  // count from there and not from the start of the table.
  const size_t block = 8 + 4 * 5;
  // "Same" once (10 bytes at 0), then "ab" at 10 and "c" at 13, an odd offset.
  EXPECT_EQ(LoadU32(table, 4), 15u);
  EXPECT_EQ(LoadU32(table, 8 + 4 * 1), 0u);
  EXPECT_EQ(LoadU32(table, 8 + 4 * 3), 0u);
  EXPECT_EQ(LoadU32(table, 8 + 4 * 0), 10u);
  EXPECT_EQ(LoadU32(table, 8 + 4 * 4), 10u);
  EXPECT_EQ(LoadU32(table, 8 + 4 * 2), 13u);
  // The 15 bytes are 10 for "Same", 3 for the shared "ab" and 2 for "c", terminators included; no
  // padding is added.
  EXPECT_EQ(table.size(), block + 15);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&table[block + 13])), "c");
}

TEST(MessageTableTest, TheLibrarySourceHoldsTheSizeIdentity) {
  std::vector<uint8_t> raw = ReadFileBytes(KESTHUB_MESSAGES_SOURCE);
  // ReadFileBytes gives an empty vector for a file it cannot open, so a wrong path stops here and
  // not as a parse error.
  ASSERT_FALSE(raw.empty());
  MessageSource source =
      ParseMessageSource(std::string(raw.begin(), raw.end()), KESTHUB_MESSAGES_SOURCE);
  ASSERT_EQ(source.count, 984u);
  std::vector<uint8_t> table = BuildMessageTable(source);
  EXPECT_EQ(table.size(), 8u + 4u * 984u + LoadU32(table, 4));
  for (uint32_t narrow : {214u, 215u, 216u, 507u, 844u, 862u, 983u}) {
    // Checked before the lookup because operator[] on the map would insert a missing entry.
    ASSERT_TRUE(source.entries.count(narrow)) << narrow;
    EXPECT_TRUE(source.entries[narrow].narrow) << narrow;
  }
  size_t narrowEntries = 0;
  for (auto& [number, entry] : source.entries) narrowEntries += entry.narrow;
  // With the seven numbers above, this total shows that no other entry is narrow.
  EXPECT_EQ(narrowEntries, 7u);
}

TEST(MessageTableTest, MalformedSourcesAreRefusedWithTheirLine) {
  struct Case {
    const char* name;
    const char* source;
    // The place the error must start with; an empty source has no line to name, so there it is the
    // file alone.
    const char* where;
  } cases[] = {
      {"no count", "1 A\n", "t:1"},
      {"count missing", "", "t"},
      {"count zero", "count 0\n", "t:1"},
      {"count too large", "count 70000\n", "t:1"},
      {"second count", "count 2\ncount 3\n", "t:2"},
      {"number beyond count", "count 2\n\n2 A\n", "t:3"},
      {"number not decimal", "count 2\n0x1 A\n", "t:2"},
      {"no text", "count 2\n1\n", "t:2"},
      {"empty text", "count 2\n1 \n", "t:2"},
      {"given twice", "count 2\n1 A\n1 B\n", "t:3"},
      {"invalid UTF-8", "count 2\n1 \xc3(\n", "t:2"},
      {"beyond U+FFFF", "count 2\n1 \xf0\x9f\x98\x80\n", "t:2"},
      {"control character", "count 2\n1 A\tB\n", "t:2"},
      {"narrow not ASCII", "count 2\n1 [narrow] \xc3\xa9\n", "t:2"},
  };
  for (auto& c : cases) {
    try {
      ParseMessageSource(c.source, "t");
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const SourceError& error) {
      // rfind from position 0 can match only at the very start. The added colon keeps "t:1" from
      // matching "t:12".
      EXPECT_EQ(std::string(error.what()).rfind(std::string(c.where) + ":", 0), 0u)
          << c.name << ": " << error.what();
    }
  }
}

}  // namespace
}  // namespace Resgen
