/*
 * Feeds hand-built byte blocks to DoSerializeErrorFormat and compares the rendered text. Blocks
 * are spelled as hex, and a two-record golden block serves as the base for cuts at chosen sizes
 * and for single-bit flips. The Render helper calls the function twice, first to measure and then
 * to write into a buffer of the measured size, so nearly all tests also check that both answers
 * agree and that the buffer's guard is intact. The remaining tests cover blocks without an error,
 * malformed ones, field rendering, short buffers and the record limit.
 */
#include <cstdint>
#include <string>
#include <vector>

#include "siblings/locfmt/locfmt.h"
#include "siblings/locfmt/test_text.h"

using LocfmtTest::GuardedBuffer;
using LocfmtTest::Show;

namespace {

// Two digits make one byte, and an odd last digit is ignored. Text that is not hex makes stoi
// throw.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// A module error with a token, caused by a system error with no text.
const std::string kGoldenHex =
    "01"
    "12001200" "44332211" "88776655"                                // code 0x120012, line tag
    "4f626a656374206e6f7420666f756e6400"                            // "Object not found"
    "746f6b656e00" "41" "5b6c69626b6573746875622e736f5d3078353a30783000"  // token A "[libkesthub.so]0x5:0x0"
    "00"                                                            // end of record
    "f0ff0000" "afb8ed64" "bdfd28bd"                                // code 0xfff0
    "00"                                                            // no text
    "636f646500" "4e" "0200078000000000"                            // code N 0x80070002
    "00";
// 1 version byte, 12 of head, 17 of text with its 0, 30 of token field (6 name, 1 type, 23 value)
// and the closing 0 add up to 61.
constexpr size_t kFirstRecordEnd = 61;
const std::u16string kFirstText = u"Object not found [libkesthub.so]0x5:0x0";
// Numbers are stored lowest byte first: f0 ff 00 00 is 0x0000fff0. The second record has no text,
// so its code and its named field are shown instead.
const std::u16string kGoldenText = kFirstText + u"\nError 0x0000fff0 (code=0x80070002)";
const std::u16string kMalformed = LOCFMT_MALFORMED_ERROR_TEXT;

// The first call has no buffer and only measures.
std::u16string Render(const uint8_t* data, size_t size) {
  int32_t needed = DoSerializeErrorFormat(nullptr, 0, data, static_cast<uint32_t>(size));
  GuardedBuffer buffer(needed);
  EXPECT_EQ(DoSerializeErrorFormat(buffer.data(), buffer.capacity(), data, static_cast<uint32_t>(size)), needed);
  EXPECT_TRUE(buffer.GuardIntact());
  return buffer.Text(needed);
}

std::u16string Render(const std::vector<uint8_t>& bytes) { return Render(bytes.data(), bytes.size()); }

TEST(LocfmtErrorText, GoldenChain) {
  std::vector<uint8_t> block = FromHex(kGoldenHex);
  ASSERT_EQ(block.size(), 89u);
  EXPECT_EQ(Render(block), kGoldenText) << Show(Render(block));
}

TEST(LocfmtErrorText, TruncatedBlocks) {
  std::vector<uint8_t> block = FromHex(kGoldenHex);
  // A lone version byte means no error. At 5 the rest is shorter than a head but not zero, at 13
  // the text is missing, at 30 the text is complete but no field list follows, and at 60 only the
  // closing 0 is absent. From 61 on the first record is whole and stays, with the fixed text on a
  // second line for any remainder.
  struct Case {
    size_t size;
    std::u16string expected;
  } cases[] = {
      {1, u""},
      {5, kMalformed},
      {13, kMalformed},
      {30, kMalformed},
      {kFirstRecordEnd - 1, kMalformed},
      {kFirstRecordEnd, kFirstText},
      {kFirstRecordEnd + 4, kFirstText + u"\n" + kMalformed},
      {kFirstRecordEnd + 13, kFirstText + u"\n" + kMalformed},
      {block.size() - 1, kFirstText + u"\n" + kMalformed},
  };
  for (const Case& c : cases) {
    std::u16string text = Render(block.data(), c.size);
    EXPECT_EQ(text, c.expected) << "cut at " << c.size << ": " << Show(text);
  }
  // Every cut renders something sound: a prefix of the chain or the fixed text.
  for (size_t size = 2; size < block.size(); ++size) {
    std::u16string text = Render(block.data(), size);
    EXPECT_TRUE(text == kMalformed || text.rfind(kFirstText, 0) == 0) << "cut at " << size << ": " << Show(text);
  }
}

TEST(LocfmtErrorText, BitFlipsNeverReadOutsideTheBlock) {
  std::vector<uint8_t> block = FromHex(kGoldenHex);
  // The text of a flipped block is not compared, since many flips still give a valid chain. What
  // counts is that Render's own checks hold and no read leaves the block.
  for (size_t bit = 0; bit < block.size() * 8; ++bit) {
    std::vector<uint8_t> flipped = block;
    flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    // Exactly the bytes of the block, on the heap, so that ASan sees any overread.
    std::vector<uint8_t> exact(flipped.begin(), flipped.end());
    Render(exact);
  }
}

TEST(LocfmtErrorText, BlocksWithoutAnError) {
  EXPECT_EQ(Render(FromHex("01")), u"");
  EXPECT_EQ(Render(FromHex("01" "000000000000000000000000")), u"");
  // The code alone decides: it is 0, so the chain ends although the line tags are not.
  EXPECT_EQ(Render(FromHex("01" "00000000" "11111111" "22222222" "00" "00")), u"");
}

// A record is checked to its closing 0 before any of it is written. In the type X case the text
// "ok" and two good fields come before the fault, yet none of them appears, and the record after
// it is not rendered either.
TEST(LocfmtErrorText, MalformedBlocksRenderTheFixedText) {
  struct Case {
    const char* name;
    std::string hex;
    std::u16string expected;
  } cases[] = {
      {"wrong version", "02" "01000000" "00000000" "00000000" "00" "00", kMalformed},
      {"bad UTF-8 text", "01" "01000000" "00000000" "00000000" "c328" "00" "00", kMalformed},
      {"overlong three bytes", "01" "01000000" "00000000" "00000000" "e08080" "00" "00", kMalformed},
      {"four bytes past U+10FFFF", "01" "01000000" "00000000" "00000000" "f4908080" "00" "00", kMalformed},
      {"unknown field type", "01" "01000000" "00000000" "00000000" "6100" "78" "00" "00", kMalformed},
      {"third field of type X",
       "01" "01000000" "00000000" "00000000" "6f6b00"
       "6100" "41" "3100" "6200" "4e" "0100000000000000" "6300" "58" "3200" "00"
       "02000000" "00000000" "00000000" "00" "00",
       kMalformed},
      {"short number field", "01" "01000000" "00000000" "00000000" "00" "6e00" "4e" "010203" "00", kMalformed},
      {"text without its 0", "01" "01000000" "00000000" "00000000" "6f6b", kMalformed},
  };
  for (const Case& c : cases) {
    std::u16string text = Render(FromHex(c.hex));
    EXPECT_EQ(text, c.expected) << c.name << ": " << Show(text);
  }
  // No data at all is malformed, unlike a block with just the version byte, which renders as
  // empty.
  EXPECT_EQ(Render(nullptr, 0), kMalformed);
  // The block is 2 MiB, over the 1 MiB limit. With version 1 and zeros after it, it would
  // otherwise read as a block without an error, so only the size check can give this text.
  std::vector<uint8_t> huge(2u << 20, 0);
  huge[0] = 1;
  EXPECT_EQ(Render(huge), kMalformed);
}

TEST(LocfmtErrorText, FieldsAndTexts) {
  // A narrow byte becomes the code unit of the same value, so e9 gives U+00E9, while a wide value
  // is decoded as UTF-8. In the last case eda0bd gives 0xD83D and edb880 gives 0xDE00, which
  // together form U+1F600.
  struct Case {
    const char* name;
    std::string hex;
    std::u16string expected;
  } cases[] = {
      {"code only", "01" "0100f000" "00000000" "00000000" "00" "00", u"Error 0x00f00001"},
      {"wide token", "01" "01000000" "00000000" "00000000" "6f6b00" "746f6b656e00" "57" "c3a900" "00",
       u"ok \u00e9"},
      {"narrow field widened", "01" "01000000" "00000000" "00000000" "00" "6e00" "41" "e900" "00",
       u"Error 0x00000001 (n=\u00e9)"},
      {"fields of a record with text are not shown", "01" "01000000" "00000000" "00000000" "6f6b00" "6e00" "41" "7800" "00",
       u"ok"},
      {"UTF-8 text", "01" "01000000" "00000000" "00000000" "f09d849e00" "00", u"\U0001D11E"},
      {"surrogates written one unit at a time", "01" "01000000" "00000000" "00000000" "eda0bdedb88000" "00",
       u"\U0001F600"},
  };
  for (const Case& c : cases) {
    std::u16string text = Render(FromHex(c.hex));
    EXPECT_EQ(text, c.expected) << c.name << ": " << Show(text);
  }
}

TEST(LocfmtErrorText, AnswersTheLengthNeededAndCutsSafely) {
  std::vector<uint8_t> block = FromHex(kGoldenHex);
  GuardedBuffer small(10);
  int32_t needed = DoSerializeErrorFormat(small.data(), small.capacity(), block.data(), static_cast<uint32_t>(block.size()));
  // The answer is the full length even when the text was cut, so a caller can allocate that much
  // and call again.
  EXPECT_EQ(needed, static_cast<int32_t>(kGoldenText.size()));
  EXPECT_EQ(small.Text(10), kGoldenText.substr(0, 10));
  EXPECT_TRUE(small.GuardIntact());

  // A cut never leaves half a surrogate pair.
  std::vector<uint8_t> pair = FromHex("01" "01000000" "00000000" "00000000" "61f09d849e00" "00");
  GuardedBuffer two(2);
  // The text is 'a' plus a surrogate pair, 3 units. Only one unit of the pair would fit after the
  // 'a', so a 0 stands there instead.
  EXPECT_EQ(DoSerializeErrorFormat(two.data(), two.capacity(), pair.data(), static_cast<uint32_t>(pair.size())), 3);
  EXPECT_EQ(two.at(0), u'a');
  EXPECT_EQ(two.at(1), 0);
}

// Of 100 records 64 are rendered, and the 36 left over add no malformed line.
TEST(LocfmtErrorText, LongChainsStopAtTheRecordLimit) {
  std::string hex = "01";
  for (int i = 0; i < 100; ++i) hex += "01000000" "00000000" "00000000" "7800" "00";
  std::u16string text = Render(FromHex(hex));
  std::u16string expected = u"x";
  for (int i = 1; i < 64; ++i) expected += u"\nx";
  EXPECT_EQ(text, expected);
}

}  // namespace
