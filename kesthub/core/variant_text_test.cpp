/*
 * Checks base64 in both directions, the reading of numbers from text, and the truncation of
 * doubles at the edges of the 64-bit ranges. The tables pair each input with its expected result,
 * and one test runs parsing and formatting on several threads at once.
 */
#include "core/variant_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "core/variant.h"

namespace Processor {
namespace {

std::u16string Encode(const std::string& bytes) {
  std::u16string out(Base64EncodedLength(bytes.size()), u'\0');
  char16_t* end = Base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                               out.data());
  // Cut to the end the encoder answered, so a wrong count of units shows up as a wrong text.
  out.resize(static_cast<size_t>(end - out.data()));
  return out;
}

TEST(Base64, GoldenVectorsOfRfc4648) {
  struct Case {
    const char* bytes;
    const char16_t* text;
  };
  // The last case encodes to the values 62, 63 and 60, so it covers the two alphabet units that
  // are neither letters nor digits.
  const Case cases[] = {{"", u""},         {"f", u"Zg=="},         {"fo", u"Zm8="},
                        {"foo", u"Zm9v"},  {"foob", u"Zm9vYg=="},  {"fooba", u"Zm9vYmE="},
                        {"foobar", u"Zm9vYmFy"}, {"\xfb\xff", u"+/8="}};
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(c.bytes), std::u16string(c.text)) << c.bytes;
    std::u16string text(c.text);
    std::vector<uint8_t> out(text.size());
    size_t written = 0;
    ASSERT_TRUE(Base64Decode(text.data(), text.size(), out.data(), out.size(), &written))
        << c.bytes;
    EXPECT_EQ(std::string(out.begin(), out.begin() + written), c.bytes);
  }
}

// Six bytes do not fit in five: the first group is written, then the second finds only two bytes
// of room and fails. The padded text takes the separate tail check, where two bytes are needed and
// one is allowed.
TEST(Base64, DecodingNeverWritesPastTheCapacity) {
  std::u16string text = u"Zm9vYmFy";
  uint8_t out[5];
  size_t written = 0;
  EXPECT_FALSE(Base64Decode(text.data(), text.size(), out, sizeof out, &written));
  std::u16string padded = u"Zm8=";
  EXPECT_FALSE(Base64Decode(padded.data(), padded.size(), out, 1, &written));
}

TEST(ParseNumberText, ReadsTheTrimmedText) {
  struct Case {
    const char16_t* text;
    bool ok;
    double value;
  };
  const Case cases[] = {
      {u"42", true, 42},          {u" 0x1f ", true, 31},    {u"\t0x10", true, 16},
      {u"0xFFFFFFFF", true, 4294967295.0},                  {u"1 KB", true, 1024},
      {u"1.5KB ", true, 1536},    {u"3 kib", true, 3072},   {u"-1", false, 0},
      {u"+1", false, 0},          {u".5", false, 0},        {u"", false, 0},
      {u"   ", false, 0},         {u"1 2", false, 0},       {u"0x", false, 0},
      {u"12 bytes", false, 0},
  };
  for (const Case& c : cases) {
    double value = -1;
    EXPECT_EQ(ParseNumberText(String(c.text), value), c.ok) << String(c.text).length();
    // A refused text may leave the -1 or a partly read number in value, so the value is compared
    // only on success.
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST(ParseNumberText, EachThreadUsesItsOwnFormatters) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) {
        double value = 0;
        // Threads 0 to 3 parse "0x1" to "0x4", so a result leaking between threads would differ
        // from 1 + t.
        std::u16string text = u"0x" + std::u16string(1, static_cast<char16_t>(u'1' + t));
        EXPECT_TRUE(ParseNumberText(String(text.c_str()), value));
        EXPECT_EQ(value, 1 + t);
        EXPECT_EQ(Variant(int32_t{i}).ToString(), String(std::to_string(i).c_str()));
      }
    });
  }
  // Destroying a thread that is still joinable would terminate the process.
  for (std::thread& thread : threads) thread.join();
}

TEST(TruncateToBits, NeverUndefined) {
  EXPECT_EQ(TruncateToBits(-2.9), static_cast<uint64_t>(-2));
  // 1.8e19 lies between 2^63 and 2^64, so it takes the unsigned branch.
  EXPECT_EQ(TruncateToBits(1.8e19), 18000000000000000000ull);
  EXPECT_EQ(TruncateToBits(std::nan("")), 0x8000000000000000ull);
  EXPECT_EQ(TruncateToBits(1e300), 0x8000000000000000ull);
}

}  // namespace
}  // namespace Processor
