/*
 * Builds small binary XML documents by hand and checks what the table parser accepts and refuses.
 * One table is written out in both format versions, and several malformed cases are that table
 * with a byte changed or added. Further tests try each shorter length and each single-bit flip of
 * it.
 */
#include "siblings/resource/resource_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Resource {
namespace {

using Bytes = std::vector<uint8_t>;

void Put(Bytes& out, std::initializer_list<uint8_t> bytes) { out.insert(out.end(), bytes); }
// The length goes out as one byte, which is a complete number in this format only below 128.
void PutText(Bytes& out, const std::string& text) {
  out.push_back(static_cast<uint8_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

// Version 1: root `resource` (id 0) with the strings a = "x" and b = "yz"
// (`string` id 1, `name` id 2), the names defined on first use.
Bytes Version1Table() {
  Bytes doc = {'B', 'X', 'M', 'L', 1, 1};
  // No attributes, then a text count of 3: an empty text, the first child, an empty text, the
  // second child, an empty text.
  Put(doc, {0x00}); PutText(doc, "resource"); Put(doc, {0x00, 0x03, 0x00});
  Put(doc, {0x01}); PutText(doc, "string"); Put(doc, {0x01});
  Put(doc, {0x02}); PutText(doc, "name"); PutText(doc, "a");
  Put(doc, {0x01}); PutText(doc, "x");
  Put(doc, {0x00});
  // Ids 1 and 2 are known by now, so no names follow them.
  Put(doc, {0x01, 0x01, 0x02}); PutText(doc, "b"); Put(doc, {0x01}); PutText(doc, "yz");
  Put(doc, {0x00});
  return doc;
}

// The same table in version 2, where id 0 ends lists.
Bytes Version2Table() {
  Bytes doc = {'B', 'X', 'M', 'L', 2, 1};
  // The first 0x00 ends the attribute list, the next is the empty text before the first child.
  Put(doc, {0x05}); PutText(doc, "resource"); Put(doc, {0x00, 0x00});
  Put(doc, {0x06}); PutText(doc, "string");
  Put(doc, {0x07}); PutText(doc, "name"); PutText(doc, "a"); Put(doc, {0x00});
  PutText(doc, "x"); Put(doc, {0x00});
  Put(doc, {0x00});
  Put(doc, {0x06, 0x07}); PutText(doc, "b"); Put(doc, {0x00}); PutText(doc, "yz"); Put(doc, {0x00});
  // The root's last text, empty; the 0x00 after it ends the root's child list.
  Put(doc, {0x00});
  Put(doc, {0x00});
  return doc;
}

TEST(ResourceTableTest, ReadsBothVersions) {
  struct Case {
    const char* name;
    Bytes doc;
  } cases[] = {{"version 1", Version1Table()}, {"version 2", Version2Table()}};
  for (auto& c : cases) {
    ResourceStrings strings;
    ResourceError error;
    ASSERT_TRUE(ParseResourceTable(c.doc.data(), c.doc.size(), strings, error))
        << c.name << ": " << error.text;
    EXPECT_EQ(strings.size(), 2u) << c.name;
    EXPECT_EQ(strings["a"], u"x") << c.name;
    EXPECT_EQ(strings["b"], u"yz") << c.name;
  }
}

TEST(ResourceTableTest, DecodesUtf8AndKeepsTheFirstOfTwoNames) {
  Bytes doc = {'B', 'X', 'M', 'L', 1, 1};
  Put(doc, {0x00}); PutText(doc, "resource"); Put(doc, {0x00, 0x03, 0x00});
  Put(doc, {0x01}); PutText(doc, "string"); Put(doc, {0x01, 0x02}); PutText(doc, "name");
  // Five bytes that decode to two UTF-16 units, U+00E9 and U+20AC.
  PutText(doc, "k"); Put(doc, {0x01}); PutText(doc, "\xc3\xa9\xe2\x82\xac");
  Put(doc, {0x00});
  Put(doc, {0x01, 0x01, 0x02}); PutText(doc, "k"); Put(doc, {0x01}); PutText(doc, "second");
  Put(doc, {0x00});
  ResourceStrings strings;
  ResourceError error;
  ASSERT_TRUE(ParseResourceTable(doc.data(), doc.size(), strings, error)) << error.text;
  EXPECT_EQ(strings["k"], u"\u00e9\u20ac");
}

TEST(ResourceTableTest, RefusesMalformedDocuments) {
  auto with = [](Bytes doc, size_t at, uint8_t value) {
    doc[at] = value;
    return doc;
  };
  Bytes v1 = Version1Table();
  Bytes trailing = v1;
  trailing.push_back(0);
  Bytes badUtf8 = v1;
  badUtf8[v1.size() - 1 - 1 - 1] = 0xff;  // the "y" of "yz"
  // The fifth byte still has its continuation bit set, which is refused before the sixth is read.
  Bytes longNumber = {'B', 'X', 'M', 'L', 1, 1, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  Bytes hugeCount = {'B', 'X', 'M', 'L', 1, 1, 0x00};
  PutText(hugeCount, "resource");
  // The count is 0xFFFFFFFF with one byte left, so it is refused before the loop over texts
  // starts.
  Put(hugeCount, {0x00, 0xff, 0xff, 0xff, 0xff, 0x0f, 0x00});
  // Offsets used below in the version 1 table: 4 is the version, 8 the `r` of `resource`, 17 the
  // root's text count.
  struct Case {
    const char* name;
    Bytes doc;
  } cases[] = {
      {"empty", {}},
      {"text XML", {'<', 'r', '/', '>', 0, 0}},
      {"version 3", with(v1, 4, 3)},
      {"root not resource", with(v1, 8, 'R')},
      {"bytes after the root", trailing},
      {"invalid UTF-8", badUtf8},
      {"number over 32 bits", longNumber},
      {"text count past the end", hugeCount},
      {"text count 0", with(v1, 17, 0)},
  };
  for (auto& c : cases) {
    ResourceStrings strings;
    ResourceError error;
    EXPECT_FALSE(ParseResourceTable(c.doc.data(), c.doc.size(), strings, error)) << c.name;
    EXPECT_EQ(error.code, kErrorOpen) << c.name;
    EXPECT_TRUE(strings.empty()) << c.name;
  }
}

TEST(ResourceTableTest, EveryTruncationFails) {
  for (const Bytes& doc : {Version1Table(), Version2Table()}) {
    // Stops one short of the full size. Even the last byte is needed: it is the root's closing
    // text in version 1 and the end of its child list in version 2.
    for (size_t size = 0; size < doc.size(); ++size) {
      ResourceStrings strings;
      ResourceError error;
      EXPECT_FALSE(ParseResourceTable(doc.data(), size, strings, error)) << "size " << size;
    }
  }
}

TEST(ResourceTableTest, BitFlipsNeverReadOutside) {
  // Run under the address sanitizer, this shows that no flipped byte makes
  // the parser read past the document.
  for (const Bytes& doc : {Version1Table(), Version2Table()}) {
    for (size_t at = 0; at < doc.size(); ++at) {
      for (int bit = 0; bit < 8; ++bit) {
        Bytes flipped(doc);
        flipped[at] ^= static_cast<uint8_t>(1 << bit);
        ResourceStrings strings;
        ResourceError error;
        // The answer is ignored, since some flips leave a valid document, such as one in the
        // unread byte 5.
        ParseResourceTable(flipped.data(), flipped.size(), strings, error);
      }
    }
  }
}

TEST(ResourceTableTest, DeepNestingIsRefused) {
  Bytes doc = {'B', 'X', 'M', 'L', 2, 1};
  Put(doc, {0x01}); PutText(doc, "resource"); Put(doc, {0x00, 0x00});
  // Id 1 is already defined, so three bytes open a level: id, end of attributes, empty text.
  for (size_t i = 0; i < kMaxTableDepth + 4; ++i) Put(doc, {0x01, 0x00, 0x00});
  for (size_t i = 0; i < kMaxTableDepth + 5; ++i) Put(doc, {0x00, 0x00});
  ResourceStrings strings;
  ResourceError error;
  EXPECT_FALSE(ParseResourceTable(doc.data(), doc.size(), strings, error));
  // Other checks also answer false, so the message has to show that the depth limit was the cause.
  EXPECT_NE(error.text.find("nested"), std::string::npos) << error.text;
}

}  // namespace
}  // namespace Resource
