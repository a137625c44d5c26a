/*
 * Checks the parsing of declarations, the lookup of names and the error for a value without one.
 * The parsing cases compare whole entry lists, because a wrong value in one entry also shifts the
 * unnumbered ones after it. The error tests need a message text in its slot, which their fixture
 * puts there and takes away again.
 */
#include "platform/enum_name_table.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/error.h"
#include "core/message_table.h"

namespace Processor {
namespace {

TEST(EnumNameTable, DeclarationsGiveNamesAndValues) {
  struct Case {
    const char* name;
    std::vector<const char*> declarations;
    std::vector<std::pair<std::string, int32_t>> expected;
  };
  // In the spaces and tabs case, "A = 3" sets the counter to 4, which "B\t" takes; "C\t=\t10"
  // moves it on to 11 for "D".
  const Case cases[] = {
      {"a plain run counts from 0", {"P", "Q=5", "R"}, {{"P", 0}, {"Q", 5}, {"R", 6}}},
      {"one numbered entry", {"X=9"}, {{"X", 9}}},
      {"spaces and tabs end the name",
       {"A = 3", "B\t", "C\t=\t10", "D"},
       {{"A", 3}, {"B", 4}, {"C", 10}, {"D", 11}}},
      {"the number starts at the first digit: no sign", {"M = -2", "N"}, {{"M", 2}, {"N", 3}}},
      {"text before the digits is skipped", {"K = 0x10"}, {{"K", 0}}},
      {"a value may go back and repeat", {"A", "B", "C = 0"}, {{"A", 0}, {"B", 1}, {"C", 0}}},
      {"a number past 32 bits counts as none", {"A = 7", "B = 99999999999"}, {{"A", 7}, {"B", 8}}},
  };
  for (const Case& c : cases) {
    EnumNameTable table("E", c.declarations.data(), c.declarations.size());
    ASSERT_EQ(table.Entries().size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(table.Entries()[i].name, c.expected[i].first) << c.name << ", entry " << i;
      EXPECT_EQ(table.Entries()[i].value, c.expected[i].second) << c.name << ", entry " << i;
    }
  }
}

TEST(EnumNameTable, TheFirstEntryOfAValueNamesIt) {
  // "C = 0" repeats the value of "A", and the search from the front stops at "A".
  EnumNameTable table("E", {"A", "B", "C = 0"});
  EXPECT_STREQ(GetEnumName(table, 0), "A");
  EXPECT_STREQ(GetEnumName(table, 1), "B");
}

TEST(EnumNameTable, TheTypeTableNamesTheVariantTags) {
  const EnumNameTable& types = VariantTypeNames();
  EXPECT_EQ(types.EnumName(), "Type");
  // The count guards the positions tested below, since a tag's value is its place in the list.
  ASSERT_EQ(types.Entries().size(), 14u);
  EXPECT_STREQ(GetEnumName(types, 0), "TDate");
  EXPECT_STREQ(GetEnumName(types, 4), "TString");
  EXPECT_STREQ(GetEnumName(types, 7), "TInterface");
  EXPECT_STREQ(GetEnumName(types, 13), "TEmpty");
}

class UnknownEnumValue : public ::testing::Test {
 protected:
  void SetUp() override {
    SetMessageText(kMessageEnumValueUnknown,
                   u"Failed to convert value \"{0}\" of enumerator \"{1}\" to string value.");
  }
  // The slot outlives the test, so it is emptied for the tests that run after it.
  void TearDown() override { SetMessageText(kMessageEnumValueUnknown, nullptr); }
};

TEST_F(UnknownEnumValue, RaisesError0x10073WithBothFields) {
  struct Case {
    int32_t value;
    const char* text;
  };
  // 14 is one past the last tag, "TEmpty" at 13, and -1 lies below the first; the sign must show
  // up in the text.
  const Case cases[] = {{14, "14"}, {-1, "-1"}};
  for (const Case& c : cases) {
    try {
      GetEnumName(VariantTypeNames(), c.value);
      ADD_FAILURE() << "no exception for " << c.value;
    } catch (const Common::Error& e) {
      // Stops here if there is no record, since the checks below go through its pointer.
      ASSERT_TRUE(e.Record()) << c.value;
      EXPECT_EQ(e.Code(), kErrorEnumValueUnknown);
      EXPECT_EQ(e.get()->LineTag(), kEnumValueUnknownLineTag);
      EXPECT_EQ(e.get()->Text(),
                Processor::String((std::u16string(u"Failed to convert value \"") +
                                   std::u16string(c.text, c.text + std::strlen(c.text)) +
                                   u"\" of enumerator \"Type\" to string value.")
                                      .c_str()));
      EXPECT_STREQ(e.get()->NarrowField("ErrorValue"), c.text);
      EXPECT_STREQ(e.get()->NarrowField("EnumTypeName"), "Type");
      // The names come in the order in which the record's bytes list them.
      EXPECT_STREQ(e.get()->FieldNames(), "ErrorValue,EnumTypeName");
    }
  }
}

}  // namespace
}  // namespace Processor
