/*
 * Tests the .reg text code by passing text and sections through Format, FormatValue, Parse and
 * SplitRoot and comparing the results with literals. Round trips build sections in memory, format
 * them, parse the text back and compare the two through ExpectSame. Other tests feed Parse
 * hand-written text, either in the loose forms it accepts or with one fault per case, and match
 * the start of the error message. Nothing here opens a registry key, so the tests share no state
 * and can run in any order.
 */
#include "tools/kestreg/reg_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Kestreg::Section;
using Kestreg::Value;

// Lays text out as registry data, UTF-16 with the low byte first: u"ab" gives 61 00 62 00. No
// terminator is added, so callers that want one append u'\0' themselves, and a value stored
// without one can be made as well.
std::vector<BYTE> Text(const std::u16string& text) {
  std::vector<BYTE> bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<BYTE>(c & 0xFF));
    bytes.push_back(static_cast<BYTE>(c >> 8));
  }
  return bytes;
}

// ExpectSame applies this inside EXPECT_TRUE because EXPECT_EQ would compare within gtest's own
// templates, where argument-dependent lookup searches Kestreg and not this unnamed namespace.
bool operator==(const Value& a, const Value& b) {
  return a.name == b.name && a.type == b.type && a.data == b.data && a.remove == b.remove;
}

// The size assertions guard the indexing below them. A failed ASSERT returns from this helper
// only, and the calling test carries on after it.
void ExpectSame(const std::vector<Section>& got, const std::vector<Section>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].path, want[i].path) << "section " << i;
    EXPECT_EQ(got[i].remove, want[i].remove) << "section " << i;
    ASSERT_EQ(got[i].values.size(), want[i].values.size()) << "section " << i;
    for (size_t k = 0; k < got[i].values.size(); ++k)
      EXPECT_TRUE(got[i].values[k] == want[i].values[k]) << "section " << i << " value " << k;
  }
}

TEST(RegFile, FormatsEveryFormAndParsesItBack) {
  // The values cover each written form and the fallbacks. "List" passes its length of 5 because a
  // plain literal would end at the first NUL. "Bare" is a REG_SZ without a terminator and "Short"
  // a REG_DWORD of two bytes; neither fits the quoted or dword: form without changing its bytes,
  // so both must come out as typed hex.
  const std::vector<Section> sections = {
      {u"HKEY_LOCAL_MACHINE\\Software\\Tolvend",
       false,
       {
           {u"", REG_SZ, Text(std::u16string(u"default") + u'\0'), false},
           {u"Say \"hi\"", REG_SZ, Text(std::u16string(u"C:\\dir") + u'\0'), false},
           {u"Count", REG_DWORD, {0x2A, 0, 0, 0}, false},
           {u"Path", REG_EXPAND_SZ, Text(std::u16string(u"%A%") + u'\0'), false},
           {u"List", REG_MULTI_SZ, Text(std::u16string(u"a\0b\0\0", 5)), false},
           {u"Big", REG_QWORD, {8, 7, 6, 5, 4, 3, 2, 1}, false},
           {u"Blob", REG_BINARY, {0x00, 0xFF}, false},
           {u"Bare", REG_SZ, Text(u"ab"), false},
           {u"Short", REG_DWORD, {1, 2}, false},
           {u"Gone", REG_NONE, {}, true},
       }},
      {u"HKEY_CURRENT_USER\\Old", true, {}},
  };
  // A dword is written as a number, so the stored bytes 2A 00 00 00 read 0000002a, while hex(b)
  // keeps the stored byte order. The digits in brackets are the type in hexadecimal. A blank line
  // closes each section, the deleted one included.
  const std::string text =
      "Windows Registry Editor Version 5.00\n"
      "\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Tolvend]\n"
      "@=\"default\"\n"
      "\"Say \\\"hi\\\"\"=\"C:\\\\dir\"\n"
      "\"Count\"=dword:0000002a\n"
      "\"Path\"=hex(2):25,00,41,00,25,00,00,00\n"
      "\"List\"=hex(7):61,00,00,00,62,00,00,00,00,00\n"
      "\"Big\"=hex(b):08,07,06,05,04,03,02,01\n"
      "\"Blob\"=hex:00,ff\n"
      "\"Bare\"=hex(1):61,00,62,00\n"
      "\"Short\"=hex(4):01,02\n"
      "\"Gone\"=-\n"
      "\n"
      "[-HKEY_CURRENT_USER\\Old]\n"
      "\n";
  EXPECT_EQ(Kestreg::Format(sections), text);
  std::vector<Section> parsed;
  std::string error;
  ASSERT_TRUE(Kestreg::Parse(text, &parsed, &error)) << error;
  ExpectSame(parsed, sections);
}

TEST(RegFile, LongDataWrapsWithinTheLineWidthAndParsesBack) {
  Value value{u"Long", REG_BINARY, {}, false};
  // The cast wraps at 256, so the data runs from 00 to FF and then from 00 to 2B, and every byte
  // value passes through the formatter.
  for (int i = 0; i < 300; ++i) value.data.push_back(static_cast<BYTE>(i));
  const std::string line = Kestreg::FormatValue(value);
  size_t start = 0, lines = 0;
  // Measures each physical line without its newline. FormatValue leaves off the final newline, so
  // the last line ends at the size of the text, and start then moves past it and ends the loop.
  while (start < line.size()) {
    size_t end = line.find('\n', start);
    if (end == std::string::npos) end = line.size();
    EXPECT_LE(end - start, Kestreg::kLineWidth) << "line " << lines;
    start = end + 1;
    ++lines;
  }
  // 300 bytes at two digits each, with commas between, need 899 columns, which is at least 12
  // lines of 80. The bound therefore fails if the data is not wrapped, without fixing the exact
  // layout.
  EXPECT_GT(lines, 10u);
  std::vector<Section> parsed;
  std::string error;
  ASSERT_TRUE(Kestreg::Parse(std::string(Kestreg::kHeader) + "\n\n[HKLM\\X]\n" + line + "\n",
                             &parsed, &error))
      << error;
  ASSERT_EQ(parsed.size(), 1u);
  ASSERT_EQ(parsed[0].values.size(), 1u);
  EXPECT_EQ(parsed[0].values[0].data, value.data);
}

TEST(RegFile, ReadsWhatEditorsWrite) {
  // CRLF lines, a byte-order mark, comments, spaces around '=', short root
  // names, upper-case hex and backslashes that escape nothing.
  const std::string text =
      "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
      "\r\n"
      "; a comment\r\n"
      "[hklm\\Software\\X]\r\n"
      "\"Dir\" = \"C:\\Tools\"\r\n"
      "\"Bin\"=HEX:0A, FF ,1\r\n"
      "\"Num\"=DWORD:FF\r\n";
  std::vector<Section> parsed;
  std::string error;
  ASSERT_TRUE(Kestreg::Parse(text, &parsed, &error)) << error;
  ASSERT_EQ(parsed.size(), 1u);
  // Parse keeps the path as it was written, in short form and lower case; turning it into a root
  // is the work of SplitRoot.
  EXPECT_EQ(parsed[0].path, u"hklm\\Software\\X");
  ASSERT_EQ(parsed[0].values.size(), 3u);
  // The quoted form carries no terminator in the text, so Parse adds one to the data. The single
  // backslash before T stays, as it escapes neither a quote nor another backslash.
  EXPECT_EQ(parsed[0].values[0].data, Text(std::u16string(u"C:\\Tools") + u'\0'));
  EXPECT_EQ(parsed[0].values[1].data, (std::vector<BYTE>{0x0A, 0xFF, 0x01}));
  // Short digits are padded at the top: FF means 0x000000FF, stored as four bytes with the low one
  // first.
  EXPECT_EQ(parsed[0].values[2].data, (std::vector<BYTE>{0xFF, 0, 0, 0}));

  // The registry editor's own files are UTF-16LE with a byte-order mark.
  const std::u16string wide = u"Windows Registry Editor Version 5.00\r\n\r\n[HKCU\\\u00C4]\r\n";
  std::string utf16 = "\xFF\xFE";
  // Appending one char at a time keeps the zero high bytes, which a C string would take as its
  // end.
  for (char16_t c : wide) {
    utf16 += static_cast<char>(c & 0xFF);
    utf16 += static_cast<char>(c >> 8);
  }
  ASSERT_TRUE(Kestreg::Parse(utf16, &parsed, &error)) << error;
  // The same vector still held the section of the first parse, so a size of 1 also shows that
  // Parse replaces earlier contents rather than adding to them.
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].path, u"HKCU\\\u00C4");
}

// Hex data at the registry's size limit spans some 170000 continued lines;
// reading them must take time in proportion to the text, and one byte past
// the limit is refused.
// Section names come out as UTF-8 whatever their characters: the last
// ASCII one, the first beyond it, a pair of surrogates, and a lone one,
// which becomes the replacement character.
TEST(RegFile, SectionNamesFormatAsUtf8) {
  struct Case {
    std::u16string path;
    std::string line;
  };
  const Case cases[] = {
      {u"HKEY_CURRENT_USER\\Plain", "[HKEY_CURRENT_USER\\Plain]"},
      {u"HKEY_CURRENT_USER\\A\x7F", "[HKEY_CURRENT_USER\\A\x7F]"},
      {u"HKEY_CURRENT_USER\\\x80", "[HKEY_CURRENT_USER\\\xC2\x80]"},
      // Beyond ASCII in either unit of a pair the copy takes at once.
      {u"HKEY_CURRENT_USER\\\x80y", "[HKEY_CURRENT_USER\\\xC2\x80y]"},
      {u"HKEY_CURRENT_USER\\z\u0100", "[HKEY_CURRENT_USER\\z\xC4\x80]"},
      {u"HKEY_CURRENT_USER\\\u0100z", "[HKEY_CURRENT_USER\\\xC4\x80z]"},
      {u"HKEY_CURRENT_USER\\caf\u00E9\\\u65E5", "[HKEY_CURRENT_USER\\caf\xC3\xA9\\\xE6\x97\xA5]"},
      {u"HKEY_CURRENT_USER\\\U0001F600", "[HKEY_CURRENT_USER\\\xF0\x9F\x98\x80]"},
      {std::u16string(u"HKEY_CURRENT_USER\\x") + char16_t(0xD800),
       "[HKEY_CURRENT_USER\\x\xEF\xBF\xBD]"},
  };
  for (const auto& c : cases) {
    const std::vector<Section> sections = {{c.path, false, {}}};
    EXPECT_EQ(Kestreg::Format(sections),
              "Windows Registry Editor Version 5.00\n\n" + c.line + "\n\n")
        << c.line;
  }
}

TEST(RegFile, TheLargestValueParsesBackAndOneByteMoreIsRefused) {
  std::vector<Section> sections = {
      {u"HKEY_CURRENT_USER\\Big",
       false,
       {{u"Blob", REG_BINARY, std::vector<BYTE>(REG_MAX_VALUE_DATA, 0xA5), false}}},
  };
  std::string text = Kestreg::Format(sections);
  std::vector<Section> parsed;
  std::string error;
  ASSERT_TRUE(Kestreg::Parse(text, &parsed, &error)) << error;
  ExpectSame(parsed, sections);

  // One byte more on the last continuation line.
  const size_t end = text.find("a5\n");
  ASSERT_NE(end, std::string::npos);
  // The insertion point lies between the last digits and their newline, so "a5" becomes "a5,01"
  // and the value grows by exactly one byte.
  text.insert(end + 2, ",01");
  EXPECT_FALSE(Kestreg::Parse(text, &parsed, &error));
  // The fault carries the line on which the value starts: header 1, blank 2, section 3, value 4.
  // The extra byte itself stands many continuation lines further down.
  EXPECT_EQ(error.rfind("line 4: the data is larger than", 0), 0u) << error;
}

TEST(RegFile, FaultsNameTheirLine) {
  const std::string header = std::string(Kestreg::kHeader) + "\n\n";
  struct Case {
    const char* what;
    std::string text;
    const char* error;
  } cases[] = {
      {"no header", "[HKLM\\X]\n", "line 1: the file must begin with"},
      {"empty file", "", "line 1: the file must begin with"},
      {"old header", "REGEDIT4\n\n[HKLM\\X]\n", "line 1: the file must begin with"},
      {"value before a section", header + "\"a\"=\"b\"\n", "line 3: a value comes before"},
      {"unknown root", header + "[HKEY_CLASSES_ROOT\\X]\n", "line 3: unknown root key"},
      {"unclosed section", header + "[HKLM\\X\n", "line 3: a section must end"},
      {"unclosed name", header + "[HKLM\\X]\n\"a=b\n", "line 4: the value name has no closing"},
      {"no equals", header + "[HKLM\\X]\n\"a\" \"b\"\n", "line 4: expected '='"},
      {"unclosed text", header + "[HKLM\\X]\n\"a\"=\"b\n", "line 4: the text has no closing"},
      {"text then junk", header + "[HKLM\\X]\n\"a\"=\"b\" x\n", "line 4: unexpected characters"},
      {"long dword", header + "[HKLM\\X]\n\"a\"=dword:123456789\n", "line 4: dword: takes"},
      {"bad hex", header + "[HKLM\\X]\n\"a\"=hex:01,xyz\n", "line 4: hex data must be"},
      {"trailing comma", header + "[HKLM\\X]\n\"a\"=hex:01,\n", "line 4: hex data must be"},
      {"bad hex type", header + "[HKLM\\X]\n\"a\"=hex(q):01\n", "line 4: hex(type) takes"},
      {"unknown form", header + "[HKLM\\X]\n\"a\"=word:1\n", "line 4: unknown data form"},
      {"bare word", header + "[HKLM\\X]\nname=1\n", "line 4: expected a value line"},
      {"values of a deleted key", header + "[-HKLM\\X]\n\"a\"=-\n", "line 4: a key being deleted"},
      {"key name too long", header + "[HKLM\\" + std::string(256, 'k') + "]\n",
       "line 3: a key name is longer"},
      {"key path too deep", header + "[HKLM" + [] {
         std::string levels;
         // The loop runs to the limit inclusive, which makes one level more than
         // REG_MAX_KEY_DEPTH.
         for (unsigned i = 0; i <= REG_MAX_KEY_DEPTH; ++i) levels += "\\k";
         return levels;
       }() + "]\n",
       "line 3: the key path is deeper"},
      {"value name too long", header + "[HKLM\\X]\n\"" + std::string(16384, 'v') + "\"=-\n",
       "line 4: the value name is longer"},
      {"fault after a continuation", header + "[HKLM\\X]\n\"a\"=hex:01,\\\n  02\n\"b\"=?\n",
       "line 6: unknown data form"},
      {"not UTF-8", header + "[HKLM\\\xC3]\n", "the file is not UTF-8"},
  };
  for (const auto& c : cases) {
    std::vector<Section> parsed;
    std::string error;
    EXPECT_FALSE(Kestreg::Parse(c.text, &parsed, &error)) << c.what;
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.what << ": " << error;
  }
}

TEST(RegFile, RootsHaveShortAndFullNames) {
  struct Case {
    std::u16string path;
    HKEY root;
    std::u16string subKey;
  } cases[] = {
      {u"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE, u""},
      {u"hklm\\a\\b", HKEY_LOCAL_MACHINE, u"a\\b"},
      {u"HKEY_current_USER\\x", HKEY_CURRENT_USER, u"x"},
      {u"HKCU", HKEY_CURRENT_USER, u""},
  };
  // The sub-key comes back without a leading backslash, and empty when the path is the root alone.
  for (const auto& c : cases) {
    HKEY root = nullptr;
    std::u16string subKey, rootName;
    ASSERT_TRUE(Kestreg::SplitRoot(c.path, &root, &subKey, &rootName));
    EXPECT_EQ(root, c.root);
    EXPECT_EQ(subKey, c.subKey);
  }
  HKEY root = nullptr;
  std::u16string subKey, rootName;
  EXPECT_FALSE(Kestreg::SplitRoot(u"HKEY_USERS\\x", &root, &subKey, &rootName));
  // The whole first component has to match: HKLMX begins with a known short name and is still
  // refused.
  EXPECT_FALSE(Kestreg::SplitRoot(u"HKLMX", &root, &subKey, &rootName));
}

}  // namespace
