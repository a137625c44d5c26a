/*
 * Checks the version objects through the texts they return: a table of inputs for the parsing, a
 * byte above 0x7F for the widening, and the fixed default.
 */
#include "global/file_version.h"

#include <gtest/gtest.h>

namespace Kestrum {
namespace {

using Processor::ResultRef;
using Processor::String;

TEST(FileVersion, TextsFromAVersionText) {
  struct Case {
    const char* text;
    const char16_t* major;
    const char16_t* minor;
    const char16_t* build;
  };
  const Case cases[] = {
      {"1.2.3", u"1", u"2", u"3"},
      {"10.0", u"10", u"0", u"0"},
      {"", u"0", u"0", u"0"},
      {"4.5.6.7", u"4", u"5", u"6"},
      {"1 .2", u"1", u"0", u"0"},   // a space before the dot ends the reading
      {"1. 2.3", u"1", u"2", u"3"},  // white space before a number is taken
      {"v1.2", u"0", u"0", u"0"},
      {"+7.-1", u"7", u"4294967295", u"0"},  // printed as its unsigned value
      {"99999999999.1", u"2147483647", u"1", u"0"},
  };
  for (const Case& c : cases) {
    // Names the input in a failure message, since the expectations below do not stop the loop.
    SCOPED_TRACE(c.text);
    const ResultRef<FileVersion> version = CreateFileVersion(c.text);
    EXPECT_EQ(version->Major(), String(c.major));
    EXPECT_EQ(version->Minor(), String(c.minor));
    EXPECT_EQ(version->Build(), String(c.build));
    // US_INV converts only ICU's invariant characters, which is enough for the digits, signs,
    // dots, spaces and letter in this table.
    EXPECT_EQ(version->DisplayName(), String(c.text, -1, US_INV));
  }
}

TEST(FileVersion, TheDisplayNameWidensEveryByte) {
  // The temporary string is gone after this statement, so the name read below must be the object's
  // own copy.
  const ResultRef<FileVersion> version = CreateFileVersion(std::string("1\xe9", 2));
  const String name = version->DisplayName();
  ASSERT_EQ(name.length(), 2);
  EXPECT_EQ(name.charAt(1), 0xe9);
}

TEST(FileVersion, TheDefaultVersion) {
  const ResultRef<FileVersion> version = CreateDefaultFileVersion();
  EXPECT_EQ(version->DisplayName(), String(u"0.0.0"));
  EXPECT_EQ(version->Major(), String(u"0"));
  EXPECT_EQ(version->Minor(), String(u"0"));
  EXPECT_EQ(version->Build(), String(u"0"));
}

}  // namespace
}  // namespace Kestrum
