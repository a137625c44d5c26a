/*
 * Exercises the loader on in-memory documents and compares the resulting trees as strings made by
 * Dump. The tables of good and malformed documents run each text twice, once from memory and once
 * through a stream that gives one byte per read, so results must not depend on where a read ends.
 * The remaining tests cover reported positions, error details, partial trees, limits, stream
 * errors and the XmlElement helpers.
 */
#include "platform/xml_document.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/error.h"
#include "platform/xml_limits.h"
#include "platform/xml_test_support.h"

namespace {

using xml_test::Dump;

// Hands out one byte per read, so that every look-ahead crosses a refill.
class TrickleStream : public ByteStream {
 public:
  explicit TrickleStream(const std::string& data) : data_(data) {}
  void Read(void* buffer, uint32_t size, uint32_t& count) override {
    // The end of the data is a count of 0 with no error set, which is how it differs from a
    // failing stream.
    count = (position_ < data_.size() && size > 0) ? 1 : 0;
    if (count == 1) static_cast<uint8_t*>(buffer)[0] = static_cast<uint8_t>(data_[position_++]);
  }

 private:
  std::string data_;
  size_t position_ = 0;
};

// Gathers what Load hands back. It owns the tree, so a test can inspect it after the stream is
// gone.
struct Loaded {
  bool ok = false;
  std::unique_ptr<XmlElement> root;
  int line = 0;
  int column = 0;
  ErrorRecordRef error;
};

Loaded LoadFrom(ByteStream& stream) {
  Loaded r;
  r.ok = XmlDocument::Load(r.root, stream, &r.line, &r.column, &r.error);
  return r;
}

Loaded LoadText(const std::string& text) {
  // The size is passed along, so a NUL inside the text reaches the loader instead of ending the
  // document.
  MemoryStream stream(text.data(), text.size());
  return LoadFrom(stream);
}

TEST(XmlDocument, TextDocuments) {
  struct Case {
    const char* name;
    std::string text;
    // The expected Dump: name, attributes in braces sorted by name, then texts and children in
    // turn. An element with n children has n + 1 texts, so `<a/>` is a("") and one child gives
    // a("",b(""),"").
    std::string tree;
  };
  // White space collapses to one space and vanishes at the start and end of an element's content,
  // yet survives beside a child: "one " before `<a/>` keeps its space while "three " before `</p>`
  // loses it. CDATA is exempt from collapsing and from references. In the numeric case, 65 is A,
  // hex 4a and 4A are both J, and 66 with leading zeros is B, giving "AJJB".
  const Case cases[] = {
      {"plain", "<a>hi</a>", R"(a("hi"))"},
      {"byte-order mark", "\xEF\xBB\xBF<a>hi</a>", R"(a("hi"))"},
      {"white space before the root and after it", " \r\n\t<a/>\n ", R"(a(""))"},
      {"runs of spaces collapse", "<a>   one    two   </a>", R"(a("one two"))"},
      {"empty child, space, empty child", "<p><a/> <b/></p>", R"(p("",a("")," ",b(""),""))"},
      {"indented children", "<p>\n  <a/>\n  <b>x</b>\n</p>", R"(p("",a("")," ",b("x"),""))"},
      {"text around children", "<p>one <a/> two<b/>three </p>",
       R"(p("one ",a("")," two",b(""),"three"))"},
      {"entities", "<a>&lt;&gt;&amp;&quot;&apos;</a>", R"(a("<>&"'"))"},
      {"numeric references", "<a>&#65;&#x4a;&#x4A;&#0000066;</a>", R"(a("AJJB"))"},
      {"highest reference", "<a>&#xFFFD;</a>", "a(\"\xEF\xBF\xBD\")"},
      {"references between words", "<a>x &amp; y</a>", R"(a("x & y"))"},
      {"CDATA", "<a><![CDATA[<b>&amp; ] ]]]]></a>", R"(a("<b>&amp; ] ]]"))"},
      {"CDATA keeps tabs and line feeds, drops CR", "<a><![CDATA[x\ty\r\nz]]></a>",
       "a(\"x\ty\nz\")"},
      {"CDATA after white space", "<a>x <![CDATA[y]]></a>", R"(a("x y"))"},
      {"comments and instructions",
       "<?xml version=\"1.0\"?>\n<!-- c -->\n<a><!-- in\t-->b<?pi x?>c</a>\n<!-- end -->",
       R"(a("bc"))"},
      {"attributes", R"(<a x="1" y = '2' z="it's" w='say "hi"'/>)",
       R"(a{w="say "hi"",x="1",y="2",z="it's"}(""))"},
      {"attribute white space collapses", "<a x='  p \t\n q  '/>", R"(a{x="p q"}(""))"},
      {"attribute references", "<a x='&amp;&#65;' y=\"&lt;&quot;\"/>", R"(a{x="&A",y="<""}(""))"},
      {"empty attribute", R"(<a x=""></a>)", R"(a{x=""}(""))"},
      {"names", "<_a:b-c.1 _x.y-z:2='v'/>", R"(_a:b-c.1{_x.y-z:2="v"}(""))"},
      {"end tag with white space", "<a>b</a\n>", R"(a("b"))"},
      {"UTF-8 text", "<a>\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBD</a>",
       "a(\"\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBD\")"},
  };
  for (const Case& c : cases) {
    Loaded r = LoadText(c.text);
    EXPECT_TRUE(r.ok) << c.name;
    EXPECT_FALSE(r.error) << c.name;
    EXPECT_EQ(Dump(r.root.get()), c.tree) << c.name;

    TrickleStream trickle(c.text);
    Loaded t = LoadFrom(trickle);
    EXPECT_TRUE(t.ok) << c.name << " (one byte per read)";
    EXPECT_EQ(Dump(t.root.get()), c.tree) << c.name << " (one byte per read)";
  }
}

TEST(XmlDocument, MalformedTextDocuments) {
  struct Case {
    const char* name;
    std::string text;
    uint32_t code;
  };
  // The NUL case gives its length, 3 + 1 + 4 = 8 bytes, because a plain literal would stop at the
  // NUL. The UTF-8 cases decode to forbidden results: C1 BF is 7F in two bytes where one is
  // enough, ED A0 80 is the surrogate D800, and EF BF BF is FFFF. F0 9F 98 80 is well-formed
  // UTF-8, but the loader refuses four-byte sequences. The long names are one character over the
  // limit and expect a different code.
  const Case cases[] = {
      {"duplicate attribute", R"(<a x="1" x="2"/>)", kErrorXmlSyntax},
      {"mismatched end tag", "<a><b></a></b>", kErrorXmlSyntax},
      {"text before the root", "hi<a/>", kErrorXmlSyntax},
      {"reference before the root", "&amp;<a/>", kErrorXmlSyntax},
      {"document type", "<!DOCTYPE a><a/>", kErrorXmlSyntax},
      {"unknown entity", "<a>&nbsp;</a>", kErrorXmlSyntax},
      {"entity without semicolon", "<a>&amp</a>", kErrorXmlSyntax},
      {"reference FFFE", "<a>&#xFFFE;</a>", kErrorXmlSyntax},
      {"reference FFFF", "<a x='&#65535;'/>", kErrorXmlSyntax},
      {"reference to a surrogate", "<a>&#xD800;</a>", kErrorXmlSyntax},
      {"huge reference", "<a>&#99999999999999999999;</a>", kErrorXmlSyntax},
      {"reference without semicolon", "<a>&#65</a>", kErrorXmlSyntax},
      {"reference without digits", "<a>&#;</a>", kErrorXmlSyntax},
      {"upper-case hex marker", "<a>&#X41;</a>", kErrorXmlSyntax},
      {"attribute without value", "<a x/>", kErrorXmlSyntax},
      {"attribute without quote", "<a x=1/>", kErrorXmlSyntax},
      {"less-than in a value", "<a x='<'/>", kErrorXmlSyntax},
      {"unterminated value", "<a x='1", kErrorXmlSyntax},
      {"less-than without a name", "<a>< b</a>", kErrorXmlSyntax},
      {"end tag without a name", "<a></ a>", kErrorXmlSyntax},
      {"attribute in an end tag", "<a></a x='1'>", kErrorXmlSyntax},
      {"control byte", "<a>\x01</a>", kErrorXmlSyntax},
      {"control byte in a comment", "<a><!-- \x02 --></a>", kErrorXmlSyntax},
      {"control byte in CDATA", "<a><![CDATA[\x1f]]></a>", kErrorXmlSyntax},
      {"NUL byte", std::string("<a>\0</a>", 8), kErrorXmlSyntax},
      {"bad UTF-8 lead byte", "<a>\xFF</a>", kErrorXmlSyntax},
      {"UTF-8 continuation without lead", "<a>\x80</a>", kErrorXmlSyntax},
      {"overlong UTF-8", "<a>\xE0\x80\x80</a>", kErrorXmlSyntax},
      {"overlong two-byte UTF-8", "<a>\xC1\xBF</a>", kErrorXmlSyntax},
      {"encoded surrogate", "<a>\xED\xA0\x80</a>", kErrorXmlSyntax},
      {"encoded FFFF", "<a>\xEF\xBF\xBF</a>", kErrorXmlSyntax},
      {"four-byte UTF-8", "<a>\xF0\x9F\x98\x80</a>", kErrorXmlSyntax},
      {"truncated UTF-8 at the end", "<a x='\xE2\x82", kErrorXmlSyntax},
      {"unclosed element", "<a><b/>", kErrorXmlSyntax},
      {"unterminated comment", "<a/><!-- x", kErrorXmlSyntax},
      {"unterminated CDATA", "<a><![CDATA[x", kErrorXmlSyntax},
      {"unterminated instruction", "<?xml", kErrorXmlSyntax},
      {"text after the root", "<a/>x", kErrorXmlSyntax},
      {"second root", "<a/><b/>", kErrorXmlSyntax},
      {"empty document", "", kErrorXmlSyntax},
      {"white space only", " \n ", kErrorXmlSyntax},
      {"name too long", "<" + std::string(kMaxXmlNameLength + 1, 'a') + "/>", kErrorXmlTooLong},
      {"attribute name too long", "<a " + std::string(kMaxXmlNameLength + 1, 'b') + "='1'/>",
       kErrorXmlTooLong},
  };
  for (const Case& c : cases) {
    Loaded r = LoadText(c.text);
    EXPECT_FALSE(r.ok) << c.name;
    // Must stop the test here, since the text of the record is read below.
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_EQ(r.error.Code(), c.code) << c.name;
    EXPECT_NE(xml_test::Utf8(r.error->Text()).find("Malformed XML document at line"),
              std::string::npos)
        << c.name;

    TrickleStream trickle(c.text);
    Loaded t = LoadFrom(trickle);
    EXPECT_FALSE(t.ok) << c.name << " (one byte per read)";
    // The position has to count bytes of the document, not reads, so both streams must stop at the
    // same place.
    EXPECT_EQ(t.line, r.line) << c.name;
    EXPECT_EQ(t.column, r.column) << c.name;
  }
}

TEST(XmlDocument, ReportsWhereItStopped) {
  struct Case {
    const char* name;
    std::string text;
    int line;
    int column;
  };
  // In the first case `<a>` fills columns 1 to 3 and "xy" 4 and 5, so the bad byte is at 6. In the
  // second the lead byte C3 is at column 1, and the fault lies with the "z" at 2 that should have
  // continued it. Columns start at 1, so a tab at the start of a line leads to column 9.
  const Case cases[] = {
      // The column points at the offending byte of a bad UTF-8 sequence.
      {"bad UTF-8", "<a>xy\xFF</a>", 1, 6},
      {"bad continuation", "<a>\n\xC3z</a>", 2, 2},
      // A tab moves to the next multiple of 8.
      {"after a tab", "<a>\n\t\x01</a>", 2, 9},
      {"success ends after the last byte", "<a>\n</a>\n", 3, 1},
  };
  for (const Case& c : cases) {
    Loaded r = LoadText(c.text);
    EXPECT_EQ(r.line, c.line) << c.name;
    EXPECT_EQ(r.column, c.column) << c.name;
  }
  // The tab puts the ampersand at column 9; the error names column 10, where the unknown name
  // begins.
  Loaded r = LoadText("<a>\n\t&bad;</a>");
  ASSERT_TRUE(r.error);
  EXPECT_NE(xml_test::Utf8(r.error->Text()).find("line 2, column 10"), std::string::npos)
      << xml_test::Utf8(r.error->Text());
}

TEST(XmlDocument, DuplicateAndMismatchTellWhich) {
  Loaded dup = LoadText(R"(<a key="1" key="2"/>)");
  EXPECT_NE(xml_test::Utf8(dup.error->Text()).find("duplicate attribute \"key\""),
            std::string::npos);
  // The element still open is `inner`, so its end tag is the one expected when `</outer>` arrives.
  Loaded mismatch = LoadText("<outer><inner></outer>");
  EXPECT_NE(xml_test::Utf8(mismatch.error->Text()).find("</outer> for <inner>"), std::string::npos);
}

TEST(XmlDocument, TheTreeBuiltSoFarStays) {
  Loaded r = LoadText("<a><b/>text<c x='1'><d>");
  EXPECT_FALSE(r.ok);
  // Input ends inside `d`, and the failure returns through `c` and `a` without removing anything.
  // Each child is attached to its parent before it is parsed, which is why even the unfinished `d`
  // shows up.
  EXPECT_EQ(Dump(r.root.get()), R"(a("",b(""),"text",c{x="1"}("",d(""),""),""))");
}

TEST(XmlDocument, NestingIsBounded) {
  // Builds `depth` elements inside one another; a depth of 2 gives `<e><e></e></e>`.
  auto nested = [](uint32_t depth) {
    std::string s;
    for (uint32_t i = 0; i < depth; ++i) s += "<e>";
    for (uint32_t i = 0; i < depth; ++i) s += "</e>";
    return s;
  };
  // The root counts as level 1, so the limit itself passes and one more level fails.
  EXPECT_TRUE(LoadText(nested(kMaxXmlDepth)).ok);
  Loaded deep = LoadText(nested(kMaxXmlDepth + 1));
  EXPECT_FALSE(deep.ok);
  EXPECT_EQ(deep.error.Code(), kErrorXmlTooDeep);
  // Far deeper input costs no stack: parsing stops at the limit.
  EXPECT_EQ(LoadText(nested(100000)).error.Code(), kErrorXmlTooDeep);
}

TEST(XmlDocument, LongTextsArriveWhole) {
  // Over three times kMaxXmlTokenLength, so the value and the content have to be joined from
  // several pieces without loss or added spaces.
  const std::string word(3 * kMaxXmlTokenLength + 5, 'w');
  Loaded r = LoadText("<a v='" + word + "'>" + word + " " + word + "</a>");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(xml_test::Utf8(r.root->attributes["v"]), word);
  EXPECT_EQ(xml_test::Utf8(r.root->texts[0]), word + " " + word);
}

TEST(XmlDocument, LoadReplacesTheOldRoot) {
  std::unique_ptr<XmlElement> root = std::make_unique<XmlElement>("old");
  MemoryStream stream("<new/>", 6);
  // Also checks that line, column and error may all be null.
  EXPECT_TRUE(XmlDocument::Load(root, stream, nullptr, nullptr));
  EXPECT_EQ(root->name, "new");
}

TEST(XmlDocument, ParseThrowsTheReason) {
  MemoryStream good("<a><b/></a>", 11);
  EXPECT_EQ(Dump(XmlDocument::Parse(good).get()), R"(a("",b(""),""))");
  MemoryStream bad("<a x='1' x='2'/>", 16);
  try {
    // Reached only when Parse returns normally, which would mean the duplicate attribute went
    // unnoticed.
    XmlDocument::Parse(bad);
    FAIL() << "no exception";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), kErrorXmlSyntax);
  }
}

TEST(XmlDocument, AStreamErrorFailsTheLoad) {
  // A stream that fails after handing out a whole, well-formed document.
  class FailingStream : public ByteStream {
   public:
    void Read(void* buffer, uint32_t size, uint32_t& count) override {
      // The first read delivers the document and later ones fail with a count of 0. A buffer under
      // 4 bytes fails too, as the copy below would overrun it.
      if (sent_ || size < 4) {
        count = 0;
        SetError(MakeError(1, 2, kErrorStreamRead));
        return;
      }
      std::memcpy(buffer, "<a/>", 4);
      count = 4;
      sent_ = true;
    }

   private:
    bool sent_ = false;
  } stream;
  Loaded r = LoadFrom(stream);
  EXPECT_FALSE(r.ok);
  // The stream's own code must win over any result of the parse, even though `<a/>` is complete.
  EXPECT_EQ(r.error.Code(), kErrorStreamRead);
}

TEST(XmlElement, FindChildAndClear) {
  Loaded r = LoadText("<m><a n='1'/><b/><a n='2'/></m>");
  ASSERT_TRUE(r.ok);
  const XmlElement* a = r.root->FindChild("a");
  ASSERT_NE(a, nullptr);
  // Two children are named `a`; the first in document order is returned.
  EXPECT_EQ(xml_test::Utf8(a->attributes.at("n")), "1");
  EXPECT_EQ(a->parent, r.root.get());
  EXPECT_EQ(r.root->FindChild("c"), nullptr);
  r.root->Clear();
  // Clearing also empties the name and leaves a single empty text, so nothing precedes the
  // parenthesis.
  EXPECT_EQ(Dump(r.root.get()), R"((""))");
}

}  // namespace
