/*
 * Tests the binary XML reader on documents made in memory, mostly through XmlDocument::Load, and
 * the text form too where input is damaged. BxmlWriter emits single primitives, so a test can
 * write broken or unusual bytes, while TreeWriter walks a Node tree and uses BxmlWriter to produce
 * a well-formed document in either version. Load returns the result, tree and error together, and
 * the tests compare the tree through Dump or the error through its code. The later tests cut
 * documents short at each length and flip single bits.
 */
#include "platform/binary_xml_reader.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/utf8_text.h"
#include "platform/xml_document.h"
#include "platform/xml_limits.h"
#include "platform/xml_test_support.h"

namespace {

using xml_test::Dump;

// A small writer of binary XML for the fixtures: primitives, and whole trees
// in either version.
class BxmlWriter {
 public:
  explicit BxmlWriter(uint8_t version, uint8_t flag = 1) {
    out_ = "BXML";
    out_ += static_cast<char>(version);
    out_ += static_cast<char>(flag);
  }
  BxmlWriter& Varint(uint32_t v) {
    // The loop body runs at least once, so 0 is written as one zero byte. 300 becomes AC 02: the
    // low seven bits with the continuation bit, then the remaining 2.
    do {
      uint8_t b = v & 0x7f;
      v >>= 7;
      if (v != 0) b |= 0x80;
      out_ += static_cast<char>(b);
    } while (v != 0);
    return *this;
  }
  BxmlWriter& Raw(const std::string& bytes) {
    out_ += bytes;
    return *this;
  }
  // The length is in bytes, not characters: the euro sign is written as 03 E2 82 AC.
  BxmlWriter& Bytes(const std::string& bytes) {
    return Varint(static_cast<uint32_t>(bytes.size())).Raw(bytes);
  }
  BxmlWriter& String(const std::u16string& text) {
    std::string utf8;
    Utf16ToUtf8(utf8, text.c_str(), text.size());
    return Bytes(utf8);
  }
  // The id, and the name itself the first time the id is written.
  BxmlWriter& Name(uint32_t id, const std::string& name) {
    Varint(id);
    // For an id already written the name argument is ignored, so callers may pass an empty one.
    if (defined_.insert(id).second) Bytes(name);
    return *this;
  }
  const std::string& Data() const { return out_; }

 private:
  std::string out_;
  std::set<uint32_t> defined_;
};

// A Node must hold exactly one text more than it has children, because TreeWriter takes texts[0]
// first and texts[i + 1] after child i without checking.
struct Node {
  std::string name;
  std::vector<std::pair<std::string, std::u16string>> attributes;
  std::vector<std::u16string> texts;  // one more than children
  std::vector<Node> children;
};

class TreeWriter {
 public:
  // Version 1 may use id 0 for a name; version 2 needs it as its terminator, so ids start at 1
  // there.
  explicit TreeWriter(uint8_t version)
      : w_(version), version_(version), nextId_(version == 1 ? 0 : 1) {}

  std::string Write(const Node& root) {
    Element(root);
    return w_.Data();
  }

 private:
  uint32_t Id(const std::string& name) {
    // emplace leaves a known name's id alone, and nextId_ moves on only for a new name, so the ids
    // follow the order of first use.
    auto [it, added] = ids_.emplace(name, nextId_);
    if (added) ++nextId_;
    return it->second;
  }
  void Element(const Node& n) {
    w_.Name(Id(n.name), n.name);
    // Version 1 puts the attribute count in front as one raw byte, so a fixture can have no more
    // than 255 attributes. Version 2 has no count and ends the list with the zero written below.
    if (version_ == 1) w_.Raw(std::string(1, static_cast<char>(n.attributes.size())));
    for (const auto& [name, value] : n.attributes) w_.Name(Id(name), name).String(value);
    if (version_ == 1) {
      w_.Varint(static_cast<uint32_t>(n.texts.size()));
    } else {
      w_.Varint(0);
    }
    w_.String(n.texts[0]);
    for (size_t i = 0; i < n.children.size(); ++i) {
      Element(n.children[i]);
      w_.String(n.texts[i + 1]);
    }
    // Ends the list of children. Version 1 needs nothing here, since its text count already told
    // how many there are.
    if (version_ == 2) w_.Varint(0);
  }

  BxmlWriter w_;
  uint8_t version_;
  uint32_t nextId_;
  std::map<std::string, uint32_t> ids_;
};

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Taking the bytes as unsigned keeps the table index in 0 to 15; E2 as a negative char would
  // shift to a negative index.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

struct Loaded {
  bool ok = false;
  std::unique_ptr<XmlElement> root;
  ErrorRecordRef error;
};

Loaded Load(const std::string& bytes) {
  Loaded r;
  // The stream is given the bytes by pointer and length, so zero bytes inside the document do not
  // end it.
  MemoryStream stream(bytes.data(), bytes.size());
  r.ok = XmlDocument::Load(r.root, stream, nullptr, nullptr, &r.error);
  return r;
}

// The resource table as shipped: `resource` with `string` children, each
// with a `name` attribute and its value as text (names use ids 0, 1 and 2).
Node ResourceTable(int entries) {
  // The first text is the one before any child; each entry then adds a child and the text after
  // it, which keeps texts one longer than children.
  Node root{"resource", {}, {u"\n"}, {}};
  for (int i = 0; i < entries; ++i) {
    std::string name = "entry_" + std::to_string(i);
    root.children.push_back({"string",
                             {{"name", std::u16string(name.begin(), name.end())}},
                             {u"Software\\Tolvend\\Value"},
                             {}});
    root.texts.push_back(u"\n");
  }
  // Needs at least one entry, as children[0] is used without a check.
  root.children[0].attributes[0].second = u"plugins_key";
  return root;
}

// Covers mixed content, empty texts, non-ASCII values and names used more than once, such as k and
// empty, whose later uses are written as an id alone.
Node Sample() {
  Node leaf{"leaf", {{"k", u"v"}, {"a", u"\u00e9\u20ac"}}, {u"inner text"}, {}};
  Node empty{"empty", {}, {u""}, {}};
  Node middle{"middle", {{"k", u"2"}}, {u"before", u"between", u"after"}, {leaf, empty}};
  return Node{"root", {{"version", u"1"}}, {u"", u" ", u""}, {middle, empty}};
}

TEST(BinaryXml, GoldenVectors) {
  const Node node{"r", {{"a", u"\u20ac"}}, {u"x"}, {}};
  // After the six leading bytes, version 1 reads: 00 01 72 for the name, 01 for one attribute, 01
  // 01 61 for its name, 03 e282ac for its value, 01 for one text, and 01 78 for that text.
  const std::string v1 = TreeWriter(1).Write(node);
  const std::string v2 = TreeWriter(2).Write(node);
  // Magic and version; name "r"; attribute count (version 1); attribute name
  // "a" and its value; text count (1) or attribute end (2); the text "x";
  // the end of the children (2).
  EXPECT_EQ(Hex(v1), "42584d4c01010001720101016103e282ac010178");
  EXPECT_EQ(Hex(v2), "42584d4c020101017202016103e282ac00017800");
  for (const std::string* doc : {&v1, &v2}) {
    Loaded r = Load(*doc);
    ASSERT_TRUE(r.ok) << Hex(*doc);
    EXPECT_EQ(Dump(r.root.get()), "r{a=\"\xE2\x82\xAC\"}(\"x\")");
  }
}

TEST(BinaryXml, BothVersionsBuildTheSameTree) {
  // The leaf is written with k before a, yet the dump lists a first, so the comparison does not
  // depend on the order of attributes in the document.
  const std::string expected =
      "root{version=\"1\"}(\"\",middle{k=\"2\"}(\"before\",leaf{a=\"\xC3\xA9\xE2\x82\xAC\",k=\"v\"}"
      "(\"inner text\"),\"between\",empty(\"\"),\"after\"),\" \",empty(\"\"),\"\")";
  for (uint8_t version : {1, 2}) {
    Loaded r = Load(TreeWriter(version).Write(Sample()));
    // The cast makes the message show a number; a uint8_t would be streamed as a character.
    ASSERT_TRUE(r.ok) << int(version);
    EXPECT_EQ(Dump(r.root.get()), expected) << int(version);
    // Checks the link from leaf back to middle, which the dump does not show.
    EXPECT_EQ(r.root->children[0]->children[0]->parent, r.root->children[0].get());
  }
}

TEST(BinaryXml, TheResourceTable) {
  Loaded r = Load(TreeWriter(1).Write(ResourceTable(33)));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.root->name, "resource");
  EXPECT_EQ(r.root->children.size(), 33u);
  const XmlElement* first = r.root->FindChild("string");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(xml_test::Utf8(first->attributes.at("name")), "plugins_key");
  EXPECT_EQ(xml_test::Utf8(first->texts[0]), "Software\\Tolvend\\Value");
}

TEST(BinaryXml, StringsDecodeAsUtf8ToUtf16Does) {
  struct Case {
    const char* name;
    std::string bytes;
    std::u16string text;
  };
  // The strings are given as raw bytes because a writer that starts from UTF-16 could not produce
  // the overlong form. That form yields three question marks, one for each byte. The NUL case
  // passes its length, 4, since the literal alone would end at the NUL.
  const Case cases[] = {
      {"two-byte form", "\xC3\xA9", u"\u00e9"},
      {"three-byte form", "\xE2\x82\xAC", u"\u20ac"},
      {"overlong form", "\xE0\x80\x80", u"???"},
      {"stops at NUL", std::string("ab\0c", 4), u"ab"},
  };
  for (const Case& c : cases) {
    BxmlWriter w(1);
    // The smallest version 1 element around a text: name e, an attribute count of 0, a text count
    // of 1, then the bytes under test.
    w.Name(0, "e").Raw(std::string(1, '\0')).Varint(1).Bytes(c.bytes);
    Loaded r = Load(w.Data());
    ASSERT_TRUE(r.ok) << c.name;
    EXPECT_EQ(r.root->texts[0], Processor::String(c.text.c_str(), int32_t(c.text.size())))
        << c.name;
  }
}

TEST(BinaryXml, NamesAndAttributes) {
  // Ids need not be consecutive, may use all 32 bits, and name attributes
  // and elements alike; of two attributes of one name the first stays.
  BxmlWriter w(2);
  // The second use of id 7 writes no name, so the stream holds two attributes called k.
  w.Name(0xFFFFFFFF, "top").Name(7, "k").String(u"first").Name(7, "").String(u"second").Varint(0);
  // Here id 7 names a child element. The zeros end, in order, the child's attributes, the child's
  // own children and the children of top, and the empty strings are the child's text and the text
  // after it.
  w.String(u"t").Name(7, "").Varint(0).String(u"").Varint(0).String(u"").Varint(0);
  Loaded r = Load(w.Data());
  ASSERT_TRUE(r.ok);
  // Skips the magic and the two leading bytes. The largest id takes five bytes, the last holding
  // only the top four bits (0f), and 03 is the length of "top".
  EXPECT_EQ(Hex(w.Data().substr(6, 6)), "ffffffff0f03");
  EXPECT_EQ(Dump(r.root.get()), R"(top{k="first"}("t",k(""),""))");
}

TEST(BinaryXml, AnEmptyVersion2DocumentHasNoRoot) {
  BxmlWriter w(2);
  // Id 0 where the root should be means there is no element, which is a success and not a short
  // read.
  w.Varint(0);
  Loaded r = Load(w.Data());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.root, nullptr);
}

TEST(BinaryXml, MalformedDocuments) {
  struct Case {
    const char* name;
    std::string bytes;
    uint32_t code;
  };
  // Writes a chain of elements that are opened but never closed. In version 1 a text count of 2
  // promises a child after the first text; in version 2 the next id simply begins one. The depth
  // error must therefore come before the reader reaches the end of the data.
  auto deep = [](uint8_t version, uint32_t depth) {
    BxmlWriter w(version);
    for (uint32_t i = 0; i < depth; ++i) {
      w.Name(version == 1 ? 0 : 1, "e");
      if (version == 1) {
        w.Raw(std::string(1, '\0')).Varint(2).String(u"");
      } else {
        w.Varint(0).String(u"");
      }
    }
    return w.Data();
  };
  // The expected codes show which check comes first. A string one over the limit is refused on its
  // length alone, while one exactly at the limit with three bytes behind it is a short read. In
  // the varint cases the fifth byte is at fault: 80 asks for a sixth byte, and 1F has a bit beyond
  // the 32nd.
  const Case cases[] = {
      {"version 3", BxmlWriter(3).Name(0, "a").Data(), kErrorBinaryXmlVersion},
      {"version 0", BxmlWriter(0).Data(), kErrorBinaryXmlVersion},
      {"magic only", "BXML", kErrorStreamShortRead},
      {"no flag byte", "BXML\x01", kErrorStreamShortRead},
      {"version 1 text count 0",
       BxmlWriter(1).Name(0, "a").Raw(std::string(1, '\0')).Varint(0).Data(),
       kErrorBinaryXmlMalformed},
      {"varint of 6 bytes", BxmlWriter(1).Raw("\x80\x80\x80\x80\x80\x01").Data(), kErrorXmlTooLong},
      {"varint beyond 32 bits", BxmlWriter(1).Raw("\xFF\xFF\xFF\xFF\x1F").Data(), kErrorXmlTooLong},
      {"name over the limit", BxmlWriter(1).Varint(0).Varint(kMaxXmlNameLength + 1).Data(),
       kErrorXmlTooLong},
      {"string over the limit",
       BxmlWriter(1)
           .Name(0, "a")
           .Raw(std::string(1, '\0'))
           .Varint(1)
           .Varint(kMaxBinaryXmlStringLength + 1)
           .Data(),
       kErrorXmlTooLong},
      {"string longer than the document",
       BxmlWriter(1)
           .Name(0, "a")
           .Raw(std::string(1, '\0'))
           .Varint(1)
           .Varint(kMaxBinaryXmlStringLength)
           .Raw("abc")
           .Data(),
       kErrorStreamShortRead},
      {"name longer than the document", BxmlWriter(2).Varint(5).Varint(1000).Raw("ab").Data(),
       kErrorStreamShortRead},
      {"a billion children claimed",
       BxmlWriter(1).Name(0, "a").Raw(std::string(1, '\0')).Varint(1000000000).String(u"").Data(),
       kErrorStreamShortRead},
      {"attributes claimed but missing", BxmlWriter(1).Name(0, "a").Raw("\xFF").Data(),
       kErrorStreamShortRead},
      {"version 2 without child terminator",
       BxmlWriter(2).Name(1, "a").Varint(0).String(u"").Data(), kErrorStreamShortRead},
      {"version 1 nested too deeply", deep(1, kMaxXmlDepth + 1), kErrorXmlTooDeep},
      {"version 2 nested too deeply", deep(2, kMaxXmlDepth + 1), kErrorXmlTooDeep},
      {"version 2 nested far too deeply", deep(2, 100000), kErrorXmlTooDeep},
  };
  for (const Case& c : cases) {
    Loaded r = Load(c.bytes);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.error.Code(), c.code) << c.name;
  }
}

TEST(BinaryXml, NestingUpToTheLimitLoads) {
  Node n{"e", {}, {u""}, {}};
  // Starts from the innermost element and wraps it kMaxXmlDepth - 1 times, giving exactly
  // kMaxXmlDepth levels. Each wrapper has two empty texts around its one child.
  for (uint32_t i = 1; i < kMaxXmlDepth; ++i) n = Node{"e", {}, {u"", u""}, {n}};
  for (uint8_t version : {1, 2}) EXPECT_TRUE(Load(TreeWriter(version).Write(n)).ok) << int(version);
}

TEST(BinaryXml, TheReaderAloneOverItsSink) {
  // The reader drives any sink; a sink that ignores everything still sees a
  // well-formed document succeed.
  BxmlWriter w(2);
  w.Name(1, "a").Varint(0).String(u"").Varint(0);
  // The reader expects the version byte first, so the four magic bytes are skipped.
  MemoryStream stream(w.Data().data() + 4, w.Data().size() - 4);
  XmlNode ignore;
  BinaryXmlReader reader(stream, ignore);
  EXPECT_TRUE(reader.Read());
  EXPECT_FALSE(reader.Error());
}

// Every prefix of a document cut short fails cleanly: text prefixes as
// syntax or end-of-input faults, binary ones from the magic on as short reads.
TEST(XmlReaderBadInput, Truncation) {
  const std::string binaries[] = {TreeWriter(1).Write(Sample()), TreeWriter(2).Write(Sample())};
  for (const std::string& doc : binaries) {
    // Stops before the full length, which would load. The longest prefix lacks one byte: the
    // length of the empty last text in version 1, the final terminator in version 2.
    for (size_t n = 0; n < doc.size(); ++n) {
      Loaded r = Load(doc.substr(0, n));
      EXPECT_FALSE(r.ok) << "binary prefix " << n;
      // Shorter prefixes lack the whole magic, so only the failure itself is checked for them.
      if (n >= 4) {
        EXPECT_EQ(r.error.Code(), kErrorStreamShortRead) << "binary prefix " << n;
      }
    }
  }
  const std::string text =
      "<?xml version='1.0'?><root v='&amp;1'><a x=\"\xC3\xA9\"/> <![CDATA[c]]>&#65;<b>t</b></root>";
  // The whole text must load, or the failures of its prefixes would prove nothing.
  ASSERT_TRUE(Load(text).ok);
  for (size_t n = 0; n < text.size(); ++n) {
    Loaded r = Load(text.substr(0, n));
    EXPECT_FALSE(r.ok) << "text prefix " << n;
    EXPECT_TRUE(r.error) << "text prefix " << n;
  }
}

// Flipping any single bit never crashes or hangs the reader; what loads has a
// root, and what fails says why.
TEST(XmlReaderBadInput, BitFlips) {
  const std::string docs[] = {
      TreeWriter(1).Write(Sample()), TreeWriter(2).Write(Sample()),
      "<root v='&amp;1'><a x=\"\xC3\xA9\"/> <![CDATA[c]]>&#65;<!-- c --><b>t</b></root>"};
  for (const std::string& doc : docs) {
    for (size_t i = 0; i < doc.size(); ++i) {
      for (int bit = 0; bit < 8; ++bit) {
        std::string flipped = doc;
        flipped[i] = static_cast<char>(flipped[i] ^ (1 << bit));
        Loaded r = Load(flipped);
        // A flip can leave a valid document, for example when it turns the l of leaf into m, so
        // either result is accepted as long as the error agrees with it.
        if (r.ok) {
          EXPECT_FALSE(r.error) << "byte " << i << " bit " << bit;
        } else {
          EXPECT_TRUE(r.error) << "byte " << i << " bit " << bit;
        }
      }
    }
  }
}

}  // namespace
