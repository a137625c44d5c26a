/*
 * Checks the text helpers by direct calls: lengths, the bounds of a widening copy, unit conversion
 * both ways, heap copies and comparison. The ExportedDup case instead opens the built shared
 * library and calls its two exported copies through pointers bound in SetUp. Each block goes back
 * by the route that made it, delete[] for the heap copies and KestrumFree for the exported ones.
 */
#include "core/text_copy.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/built_library_test_support.h"
#include "siblings/memhost/memhost.h"

namespace {

TEST(TextCopy, LengthsOfNullAreZero) {
  EXPECT_EQ(WideLength(nullptr), 0);
  EXPECT_EQ(NarrowLength(nullptr), 0);
  EXPECT_EQ(WideLength(u"abc"), 3);
  EXPECT_EQ(NarrowLength("abcd"), 4);
}

TEST(TextCopy, WidenCopyBounds) {
  struct Case {
    const char* name;
    int32_t capacity;
    int32_t count;
    std::u16string expected;  // what lies before the NUL
    bool writesNul;
  };
  const Case cases[] = {
      {"capacity 1 writes only the NUL", 1, 5, u"", true},
      {"count 0 writes only the NUL", 8, 0, u"", true},
      {"capacity 0 writes nothing", 0, 5, u"", false},
      {"negative capacity writes nothing", -3, 5, u"", false},
      {"capacity limits to capacity - 1", 3, 5, u"ab", true},
      {"count limits", 8, 2, u"ab", true},
      {"stops at the source's NUL", 8, 20, u"abcde", true},
      {"negative count copies to the NUL", 8, -1, u"abcde", true},
  };
  for (const Case& c : cases) {
    char16_t out[8];
    // The filler tells an untouched unit from a written one.
    std::fill(std::begin(out), std::end(out), u'#');
    int32_t n = WidenCopy(out, c.capacity, "abcde", c.count);
    EXPECT_EQ(n, static_cast<int32_t>(c.expected.size())) << c.name;
    EXPECT_EQ(std::u16string(out, c.expected.size()), c.expected) << c.name;
    // Capacity 3 copies "ab", so index 2 must hold the NUL; capacity 0 copies nothing, so index 0
    // must still be '#'.
    EXPECT_EQ(out[c.expected.size()], c.writesNul ? u'\0' : u'#') << c.name;
  }
}

TEST(TextCopy, HighBytesWidenToLatin1AndNarrowBack) {
  // Both bytes are negative where char is signed, so a copy that extended the sign would give
  // 0xff80 and 0xffff.
  char narrow[3] = {'\x80', '\xff', 0};
  char16_t wide[3];
  ASSERT_EQ(WidenCopy(wide, 3, narrow, 2), 2);
  EXPECT_EQ(wide[0], 0x0080);
  EXPECT_EQ(wide[1], 0x00ff);
  const char16_t units[] = {0x20ac, 0x0041, 0};
  char back[3];
  ASSERT_EQ(NarrowCopy(back, 3, units, 2), 2);
  EXPECT_EQ(static_cast<unsigned char>(back[0]), 0xac) << "keeps the low byte";
  EXPECT_EQ(back[1], 'A');
  EXPECT_EQ(back[2], 0);
}

TEST(TextCopy, HeapCopies) {
  EXPECT_EQ(WidenDup(nullptr), nullptr);
  EXPECT_EQ(NarrowDup(nullptr), nullptr);
  char16_t* w = WidenDup("h\xe9");
  EXPECT_EQ(std::u16string(w), u"h\u00e9");
  delete[] w;
  char* n = NarrowDup(u"h\u00e9");
  EXPECT_STREQ(n, "h\xe9");
  delete[] n;
}

TEST(TextCopy, StringEquals) {
  EXPECT_TRUE(StringEquals("abc", "abc", false));
  EXPECT_FALSE(StringEquals("abc", "ABC", false));
  EXPECT_TRUE(StringEquals("abc", "ABC", true));
  // The lengths, 3 and 4, already differ, so ignoring case changes nothing.
  EXPECT_FALSE(StringEquals("abc", "abcd", true));
  EXPECT_TRUE(StringEquals(nullptr, "", false));
}

// The exported copies, reached as a foreign module reaches them: through the
// shared library's dynamic symbols.
class ExportedDup : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here, like a failed assertion below, keeps the test body from running, so it never
    // calls a pointer that is still null.
    if (!CoreTest::BuiltLibrary::Named()) GTEST_SKIP() << "KESTHUB_BUILD_DIR is not set";
    ASSERT_TRUE(library_.Open()) << library_.Error();
    library_.Bind(wideDup_, "KestrumWideDup");
    library_.Bind(narrowDup_, "KestrumNarrowDup");
  }

  using WideDup = char16_t* (*)(const char16_t*);
  using NarrowDupFn = char* (*)(const char*);
  CoreTest::BuiltLibrary library_;
  WideDup wideDup_ = nullptr;
  NarrowDupFn narrowDup_ = nullptr;
};

TEST_F(ExportedDup, EmptyTextIsANulBlockAndNullStaysNull) {
  EXPECT_EQ(wideDup_(nullptr), nullptr);
  EXPECT_EQ(narrowDup_(nullptr), nullptr);
  // An empty text still gets a block of its own, holding just the NUL, which keeps it distinct
  // from the null answer for a null text.
  char16_t* empty = wideDup_(u"");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty[0], 0);
  KestrumFree(empty);
  char16_t* text = wideDup_(u"ab\u20ac");
  EXPECT_EQ(std::u16string(text), u"ab\u20ac");
  KestrumFree(text);
  char* narrow = narrowDup_("xyz");
  EXPECT_STREQ(narrow, "xyz");
  KestrumFree(narrow);
}

}  // namespace
