#include "tools/resgen/string_table.h"

#include <gtest/gtest.h>

#include "tools/resgen/source_text.h"
#include "tools/resgen/test_support.h"

namespace Resgen {
namespace {

TEST(StringTableTest, GoldenBytesOfASmallTable) {
  std::vector<ResourceString> strings = ParseStringSource("a x\n# note\nb yz\n", "t");
  EXPECT_EQ(Hex(BuildStringTable(strings)),
            "42584d4c0101"              // "BXML", version 1, flag 1
            "0008" "7265736f75726365"   // id 0 defined as "resource"
            "00" "03" "00"              // no attributes, 3 texts, the first empty
            "0106" "737472696e67"       // id 1 defined as "string"
            "01" "0204" "6e616d65"      // one attribute, id 2 defined as "name"
            "0161" "01" "0178"          // name "a", one text "x"
            "00"                        // the root's text after it
            "01" "01" "02" "0162"       // ids reused: name "b"
            "01" "02797a" "00");        // text "yz", root text
}

TEST(StringTableTest, ValuesAreLiteralAndMayBeEmpty) {
  std::vector<ResourceString> strings =
      ParseStringSource("key Software\\Tolvend\\Kestrum\nempty\nspaced  two  spaces \n", "t");
  ASSERT_EQ(strings.size(), 3u);
  EXPECT_EQ(strings[0].value, "Software\\Tolvend\\Kestrum");
  EXPECT_EQ(strings[1].value, "");
  EXPECT_EQ(strings[2].value, " two  spaces ");
}

TEST(StringTableTest, MalformedSourcesAreRefused) {
  struct Case {
    const char* name;
    const char* source;
  } cases[] = {
      {"given twice", "a x\na y\n"},
      {"name with a slash", "a/b x\n"},
      {"no name", " x\n"},
      {"invalid UTF-8", "a \xff\n"},
  };
  for (auto& c : cases) {
    EXPECT_THROW(ParseStringSource(c.source, "t"), SourceError) << c.name;
  }
}

}  // namespace
}  // namespace Resgen
