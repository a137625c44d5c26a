/*
 * Checks the sequence text parser through its C entry points, mostly by comparison with the
 * sequence compiler. Accepted texts are parsed, and their units must equal what the compiler
 * writes when the same expression is built by calls. Refused texts must give no units and one
 * error entry, whose message carries the exact position and expectation. The last tests push the
 * length and nesting bounds, then feed in truncated and bit-flipped text. Each parse uses a parser
 * instance of its own, so no diagnostics carry over from one case to the next.
 */
#include "siblings/cmdscan/cmdscan.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/error_record.h"
#include "expressions/sequence_compiler.h"
#include "siblings/memhost/memhost.h"

namespace {

using Kestrum::Sequence;
using Processor::Variant;

// One parse through the C entry points.
struct Parsed {
  std::vector<uint16_t> units;  // empty when refused
  // The whole buffer, entry count included; stays empty when the parser has no diagnostics to
  // give.
  std::vector<uint8_t> commands;
};

// Copies both results into vectors and frees the library's buffers with KestrumFree, so callers
// own nothing. The text is passed as a C string, so a 0 unit inside it ends the parse there.
Parsed Parse(const std::u16string& text) {
  Parsed parsed;
  void* handle = SequenceParserCreate();
  char16_t* out = SequenceParserGetEncodedByText(handle, text.c_str());
  for (const char16_t* p = out; *p != 0; ++p) parsed.units.push_back(*p);
  KestrumFree(out);
  if (auto* commands = static_cast<uint8_t*>(SequenceParserGetCommandBuffer(handle))) {
    const uint32_t count = commands[0] | commands[1] << 8 | commands[2] << 16 | commands[3] << 24;
    size_t size = 4;
    // The buffer comes without a length, so it is found by walking the entries: 4 bytes of count,
    // then each entry's own size, head included. For "a <" the message has 44 characters, the
    // payload 59 bytes and the entry 65, which makes 69 in all.
    for (uint32_t i = 0; i < count; ++i) size += commands[size] | commands[size + 1] << 8;
    parsed.commands.assign(commands, commands + size);
    KestrumFree(commands);
  }
  SequenceParserDelete(handle);
  return parsed;
}

// The error of a refusal's single kind-1 entry.
ErrorRecordRef RefusalError(const Parsed& parsed) {
  const std::vector<uint8_t>& c = parsed.commands;
  // Ten bytes are the count and one entry head; checking this first keeps the reads below inside
  // the vector.
  if (c.size() < 10 || c[0] != 1 || c[1] != 0 || c[2] != 0 || c[3] != 0) return nullptr;
  const size_t size = c[4] | c[5] << 8;
  if (size != c.size() - 4 || c[6] != CMDSCAN_ENTRY_ERROR || c[7] != 0) return nullptr;
  // The payload starts after the 4-byte count and the 6-byte head, and the entry's size counts
  // that head, hence the subtraction.
  return ErrorRecord::Deserialize(c.data() + 10, size - 6);
}

// The record must not be null; the tests assert that before calling this.
std::string Text(const ErrorRecordRef& record) {
  std::string out;
  record->Text().toUTF8String(out);
  return out;
}

// Reads the units by length, not up to a 0, so a stray 0 unit from the compiler would show up as a
// mismatch.
std::vector<uint16_t> Compiled(const std::function<void(Sequence&)>& calls) {
  Processor::ResultRef<Kestrum::SequenceCompiler> compiler = Kestrum::CreateSequenceCompiler();
  calls(*compiler);
  Processor::String text = compiler->CommandText();
  std::vector<uint16_t> units;
  for (int32_t i = 0; i < text.length(); ++i) units.push_back(text.charAt(i));
  return units;
}

// Fixes the type at int64_t, so a plain literal such as 5 does not pick the Variant constructor by
// its own type.
Variant I(int64_t v) { return Variant(v); }

TEST(SequenceParser, WritesWhatTheCompilerWrites) {
  struct Case {
    std::u16string text;
    std::function<void(Sequence&)> calls;
  };
  const Case cases[] = {
      {u"x < 5 and s = \"ab\"",
       [](Sequence& s) {
         s.Variable("x", {})->Constant(I(5))->Less()->Variable("s", {})->Constant(Variant(u"ab"));
         s.Equal()->And();
       }},
      {u"a", [](Sequence& s) { s.Variable("a", {}); }},
      {u"  \t\r\n", [](Sequence&) {}},
      {u"", [](Sequence&) {}},
      {u"NOT a Or b AND c",
       [](Sequence& s) {
         // "and" binds tighter than "or": b and c are joined first, and Or comes last.
         s.Variable("a", {})->Not()->Variable("b", {})->Variable("c", {})->And()->Or();
       }},
      {u"not not (a)", [](Sequence& s) { s.Variable("a", {})->Not()->Not(); }},
      {u"a <> 1", [](Sequence& s) { s.Variable("a", {})->Constant(I(1))->Equal()->Not(); }},
      {u"a != 1", [](Sequence& s) { s.Variable("a", {})->Constant(I(1))->Equal()->Not(); }},
      {u"a <= -1024", [](Sequence& s) { s.Variable("a", {})->Constant(I(-1024))->LessEqual(); }},
      {u"a >= 0x7fffffffffffffff",
       [](Sequence& s) { s.Variable("a", {})->Constant(I(INT64_MAX))->GreaterEqual(); }},
      {u"a > 0xFFFFFFFFFFFFFFFF",
       [](Sequence& s) { s.Variable("a", {})->Constant(Variant(~uint64_t{0}))->Greater(); }},
      {u"a == -9223372036854775808",
       [](Sequence& s) { s.Variable("a", {})->Constant(I(INT64_MIN))->Equal(); }},
      {u"a.b_1 = 2.5e-3", [](Sequence& s) { s.Variable("a.b_1", {})->Constant(Variant(2.5e-3))->Equal(); }},
      {u"x = -0.25", [](Sequence& s) { s.Variable("x", {})->Constant(Variant(-0.25))->Equal(); }},
      {u"x = 1E3", [](Sequence& s) { s.Variable("x", {})->Constant(Variant(1000.0))->Equal(); }},
      {u"upper(n) contains 'it''s'",
       [](Sequence& s) { s.Variable("n", {})->ToUpper()->Constant(Variant(u"it's"))->Contains(); }},
      {u"n match \"a\"\"b\"", [](Sequence& s) { s.Variable("n", {})->Constant(Variant(u"a\"b"))->Match(); }},
      {u"n MatchNoCase 'é€𝄞'",
       [](Sequence& s) { s.Variable("n", {})->Constant(Variant(u"é€𝄞"))->MatchNoCase(); }},
      {u"n startswith ''", [](Sequence& s) { s.Variable("n", {})->Constant(Variant(u""))->StartsWith(); }},
      {u"n endswith empty", [](Sequence& s) { s.Variable("n", {})->Constant(Variant())->EndsWith(); }},
      {u"true or false",
       [](Sequence& s) { s.Constant(Variant(true))->Constant(Variant(false))->Or(); }},
      {u"(a or b) and (c)",
       [](Sequence& s) {
         // The parentheses put Or before And; without them b and c would be joined first.
         s.Variable("a", {})->Variable("b", {})->Or()->Variable("c", {})->And();
       }},
  };
  for (const Case& c : cases) {
    const Parsed parsed = Parse(c.text);
    EXPECT_EQ(parsed.units, Compiled(c.calls)) << std::string(c.text.begin(), c.text.end());
    EXPECT_TRUE(parsed.commands.empty());
  }
}

TEST(SequenceParser, Refusals) {
  struct Case {
    std::u16string text;
    size_t position;
    const char* expected;
  };
  // Positions count units from 0. An unclosed text is reported at its opening quote, not at the
  // end. The integers out of range are 2^64 and one below INT64_MIN, each just past a value the
  // test above accepts.
  const Case cases[] = {
      {u"a <", 3, "a term"},
      {u"a < b < c", 6, "an operator, \"and\", \"or\" or the end"},
      {u"(a", 2, "\")\""},
      {u"upper a", 6, "\"(\" after \"upper\""},
      {u"a = 'open", 4, "a closing quote for the text that starts here"},
      {u"a = 0x", 4, "hexadecimal digits after \"0x\""},
      {u"a = 18446744073709551616", 4, "a number in range"},
      {u"a = -9223372036854775809", 4, "a number in range"},
      {u"a = 1e999", 4, "a number in range"},
      {u"a ! b", 2, "\"!=\""},
      {u"a = é", 4, "a term or an operator"},
      {u"and", 0, "a term"},
      {u"a or", 4, "a term"},
      {u"5abc", 1, "an operator, \"and\", \"or\" or the end"},
  };
  for (const Case& c : cases) {
    const std::string name(c.text.begin(), c.text.end());
    const Parsed parsed = Parse(c.text);
    EXPECT_TRUE(parsed.units.empty()) << name;
    ErrorRecordRef error = RefusalError(parsed);
    ASSERT_TRUE(error) << name;
    EXPECT_EQ(error.Code(), CMDSCAN_ERROR_SYNTAX) << name;
    EXPECT_EQ(Text(error), "Syntax error at position " + std::to_string(c.position) + ": expected " +
                               c.expected + ".")
        << name;
  }
}

TEST(SequenceParser, Limits) {
  std::u16string deep = std::u16string(256, u'(') + u"a" + std::u16string(256, u')');
  EXPECT_FALSE(Parse(deep).units.empty()) << "256 levels";
  // The 257th "(" stands at index 256, which is the position the message must name.
  deep = u"(" + deep + u")";
  ErrorRecordRef error = RefusalError(Parse(deep));
  ASSERT_TRUE(error);
  EXPECT_EQ(Text(error), "Syntax error at position 256: expected at most 256 levels of nesting.");

  std::u16string nots;
  // 400,001 units with the final "a", well below the length bound, so it is the nesting limit that
  // refuses this text.
  for (int i = 0; i < 100000; ++i) nots += u"not ";
  EXPECT_TRUE(RefusalError(Parse(nots + u"a"))) << "no recursion past the bound";

  // Exactly at the length bound; the trailing spaces add nothing to the program of "a".
  std::u16string longest(CMDSCAN_MAX_TEXT_UNITS, u' ');
  longest[0] = u'a';
  EXPECT_EQ(Parse(longest).units.size(), 4u);
  longest.push_back(u' ');
  error = RefusalError(Parse(longest));
  ASSERT_TRUE(error);
  EXPECT_EQ(error.Code(), CMDSCAN_ERROR_SYNTAX);

  EXPECT_EQ(SequenceParserGetEncodedByText(nullptr, u"a"), nullptr);
  EXPECT_EQ(SequenceParserGetCommandBuffer(nullptr), nullptr);
  EXPECT_EQ(SequenceParserDelete(nullptr), 0);
}

// Every prefix and every single-bit change of a text is either a program
// (the header first, no 0 unit) or a refusal with one readable error.
void ExpectSound(const std::u16string& text) {
  const Parsed parsed = Parse(text);
  // Even blank text yields the header, so no units can only mean a refusal.
  if (!parsed.units.empty()) {
    EXPECT_EQ(parsed.units[0], 0x410);
    EXPECT_TRUE(parsed.commands.empty());
  } else {
    EXPECT_TRUE(RefusalError(parsed)) << std::string(text.begin(), text.end());
  }
}

TEST(SequenceParser, TruncatedAndFlippedTexts) {
  const std::u16string text = u"not (x < -5.5e1) and upper(s) startswith 'A''b' or n <> 0x1F";
  for (size_t n = 0; n <= text.size(); ++n) ExpectSound(text.substr(0, n));
  for (size_t i = 0; i < text.size(); ++i) {
    for (int bit = 0; bit < 16; ++bit) {
      std::u16string flipped = text;
      // Some flips leave a valid text, as when "<" (0x3C) becomes ">" (0x3E) by bit 1. Flipping
      // bit 5 of a space gives 0, which cuts the text short there.
      flipped[i] = static_cast<char16_t>(flipped[i] ^ (1u << bit));
      ExpectSound(flipped);
    }
  }
}

}  // namespace
