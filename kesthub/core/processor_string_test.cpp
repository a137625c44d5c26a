/*
 * Pins down what the library relies on in String: widening without a code page, null as empty
 * text, exact comparison and NUL termination on request.
 */
#include "core/processor_string.h"

#include <gtest/gtest.h>

namespace {

using Processor::String;

TEST(ProcessorString, NarrowTextWidensByteByByte) {
  // Room for the 128 bytes 0x80 to 0xFF and the closing NUL.
  char bytes[0x81];
  for (int i = 0; i < 0x80; ++i) bytes[i] = static_cast<char>(0x80 + i);
  bytes[0x80] = 0;
  String s(bytes);
  ASSERT_EQ(s.length(), 0x80);
  for (int i = 0; i < 0x80; ++i) EXPECT_EQ(s[i], 0x80 + i) << "byte " << 0x80 + i;
}

TEST(ProcessorString, NullTextsAreEmpty) {
  EXPECT_TRUE(String(static_cast<const char*>(nullptr)).isEmpty());
  EXPECT_TRUE(String(static_cast<const char16_t*>(nullptr)).isEmpty());
  // Empty and bogus differ in ICU: null must give a usable empty string.
  EXPECT_FALSE(String(static_cast<const char*>(nullptr)).isBogus());
}

TEST(ProcessorString, EqualityIsUnitByUnit) {
  EXPECT_EQ(String(u"abc"), String("abc"));
  EXPECT_NE(String(u"abc"), String(u"ABC"));
  EXPECT_NE(String(u"ab"), String(u"abc"));
  EXPECT_EQ(String::FromWideString(u"x\u00e9"), String("x\xe9"));
}

TEST(ProcessorString, TerminatedBufferEndsInNul) {
  // Length 2 leaves out the 'c', so p[2] below must be the added terminator.
  String s(u"abc", 2);
  const char16_t* p = s.getTerminatedBuffer();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], u'a');
  EXPECT_EQ(p[2], 0);
  String bogus;
  bogus.setToBogus();
  EXPECT_EQ(bogus.getTerminatedBuffer(), nullptr);
}

}  // namespace
