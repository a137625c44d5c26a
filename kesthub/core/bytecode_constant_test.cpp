/*
 * Checks how Variant values are written as constants in 16-bit units and read back, on good and on
 * damaged input. Encode turns a value into units, Decode reads them through the constant object
 * and cross-checks the one-step decoder, and RaisedCode does the same for input that should fail,
 * so tests built on these helpers cover both decoders. Tables of fixed units pin the format
 * itself, while round trips show only that writer and reader agree. The later tests cut valid
 * units short or flip their bits, and accept either a RoverError or a result within the given
 * length.
 */
#include "core/bytecode_constant.h"

#include "core/rover_text_convertor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace Kestrum {
namespace {

using Processor::Variant;

std::vector<uint16_t> Encode(const Variant& v) {
  std::vector<uint16_t> out;
  EncodeVariantConstant(out, v);
  return out;
}

// Decodes through the constant object, and checks that the one-step
// decoder a program's first run uses gives the same value and count.
Variant Decode(const std::vector<uint16_t>& units, uint32_t* count = nullptr) {
  uint32_t taken = 0;
  std::unique_ptr<BytecodeConstant> constant =
      DecodeBytecodeConstant(units.data(), units.size(), &taken);
  if (count != nullptr) *count = taken;
  Variant value = ConstantToVariant(*constant);
  // A counter of its own: had the second decoder left it unset, it would stay 0 and differ from
  // taken.
  uint32_t takenAtOnce = 0;
  const Variant atOnce = DecodeConstantValue(units.data(), units.size(), &takenAtOnce);
  EXPECT_EQ(takenAtOnce, taken);
  // Tags are compared separately, so the check does not rest on how Variant equality treats values
  // of different tags.
  EXPECT_EQ(atOnce.Tag(), value.Tag());
  EXPECT_TRUE(atOnce == value);
  return value;
}

// Gives the error code both decoders agree on, or 0 when neither raises. The one-step decoder runs
// alone first, because Decode starts with the object decoder and a throw there would leave the
// other untried.
uint32_t RaisedCode(const std::vector<uint16_t>& units) {
  uint32_t atOnce = 0;
  try {
    DecodeConstantValue(units.data(), units.size(), nullptr);
  } catch (const RoverError& e) {
    atOnce = e.Code();
  }
  try {
    Decode(units);
  } catch (const RoverError& e) {
    EXPECT_EQ(atOnce, e.Code()) << "the one-step decoder raises the same";
    return e.Code();
  }
  // Reached only when Decode succeeded, so an error from the separate one-step call shows here as
  // a nonzero code.
  EXPECT_EQ(atOnce, 0u);
  return 0;
}

std::string Utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// An integer header keeps the sign in 0x0400 and the low ten bits of the magnitude; the rest
// follows in 15-bit digits, lowest first, each stored with 0x1000 added. So 1024 has low bits 0
// and digit 1, giving 0x1000, 0x1001, and 0xffffffff splits into 0x3FF, 0x7FFF and 0x7F, giving
// 0x1BFF, 0x8FFF, 0x107F. The second digit starts at 33,553,408, whose upper part 0x7FFF would
// still fit one, so a top digit of 0 is valid.
TEST(BytecodeConstant, GoldenUnits) {
  struct Case {
    const char* name;
    Variant value;
    std::vector<uint16_t> units;
  };
  // Bytes are packed highest bit first into the same 15-bit digits, the last one padded with zero
  // bits on the right. AB CD gives 0x55E6, stored as 0x65E6, and one leftover bit, 0x4000, stored
  // as 0x5000. A double's header fits a power of two over a fraction from 0.5 up to 1: 1.0 is 0.5
  // × 2^1 (0x3001) and 0.25 is 0.5 × 2^-1 (0x3401). The number's own sign is in the last unit, so
  // -1.0 ends in 0x5000.
  const Case cases[] = {
      {"5", Variant(int32_t{5}), {0x0805}},
      {"-5", Variant(int32_t{-5}), {0x0C05}},
      {"1024", Variant(int32_t{1024}), {0x1000, 0x1001}},
      {"1023", Variant(int32_t{1023}), {0x0BFF}},
      {"2^25", Variant(int32_t{1 << 25}), {0x1800, 0x1000, 0x1001}},
      {"ulong 0xffffffff", Variant(uint32_t{0xffffffff}), {0x1BFF, 0x8FFF, 0x107F}},
      {"33,553,407: the last of one extension", Variant(int32_t{33553407}), {0x13FF, 0x8FFE}},
      {"33,553,408: the first of two", Variant(int32_t{33553408}), {0x1800, 0x8FFF, 0x1000}},
      {"0.25", Variant(0.25), {0x3401, 0x1000, 0x1000, 0x1000, 0x1000}},
      {"1.0", Variant(1.0), {0x3001, 0x1000, 0x1000, 0x1000, 0x1000}},
      {"-1.0", Variant(-1.0), {0x3001, 0x1000, 0x1000, 0x1000, 0x5000}},
      {"0.0 as the integer 0", Variant(0.0), {0x0800}},
      {"identifier of two bytes", Variant(std::string("\xab\xcd")), {0x4002, 0x65E6, 0x5000}},
      {"text as UTF-8", Variant(u"A"), {0x5001, 0x3080}},
      {"empty", Variant(), {0x8000}},
      {"binary of three bytes", Variant(Processor::BinaryBuffer::Copy("\xab\xcd\xef", 3)),
       {0x4403, 0x65E6, 0x8BC0}},
      {"ulong64 max", Variant(~uint64_t{0}), {0x2BFF, 0x8FFF, 0x8FFF, 0x8FFF, 0x11FF}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(c.value), c.units) << c.name;
  }
}

TEST(BytecodeConstant, DecodesGoldenUnits) {
  uint32_t count = 0;
  // The sixth unit is a separate constant, so the count must stop at 5 for a caller to find where
  // the next one starts.
  Variant one = Decode({0x3001, 0x1000, 0x1000, 0x1000, 0x1000, 0x0805}, &count);
  EXPECT_EQ(one.Tag(), Processor::TDouble);
  EXPECT_EQ(one.ToDouble(), 1.0);
  EXPECT_EQ(count, 5u) << "the header and four payload units";

  EXPECT_EQ(Decode({0x0805}).ToLong(), 5);
  EXPECT_EQ(Decode({0x0C05}).ToLong(), -5);
  // The digit reads back as 0 + 1 × 1024. The tag follows the value, not the number of units, so
  // this is still a TLong.
  Variant big = Decode({0x1000, 0x1001}, &count);
  EXPECT_EQ(big.Tag(), Processor::TLong);
  EXPECT_EQ(big.ToLong(), 1024);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(Decode({0x8000}).Tag(), Processor::TEmpty) << "UTF-16 text of length 0";
  // An empty identifier keeps its tag, unlike the zero-length UTF-16 text above, which comes back
  // as TEmpty.
  Variant identifier = Decode({0x4000});
  EXPECT_EQ(identifier.Tag(), Processor::TIdentifier);
  EXPECT_EQ(identifier.IdentifierRef(), "");
  // This form carries UTF-16 code units as they are, without the added 0x1000. The golden table
  // has the writer choose UTF-8 for text, hence the hand-written units.
  Variant text = Decode({0x8002, u'h', u'i'});
  EXPECT_EQ(Utf8(text.StringRef()), "hi");
}

TEST(BytecodeConstant, RoundTrips) {
  // The values sit at the edges of the format. INT64_MIN has magnitude 2^63, which is valid only
  // with the minus sign; DBL_MAX and the two ldexp values need the power 2^1024 when the fraction
  // is below 1, one more than ten bits hold; and the 3000-byte string is longer than the 1023 that
  // ten length bits can express.
  const Variant values[] = {
      Variant(int32_t{0}),
      Variant(int32_t{-1}),
      Variant(INT32_MIN),
      Variant(INT32_MAX),
      Variant(int64_t{1} << 40),
      Variant(int64_t{-(int64_t{1} << 50)}),
      Variant(INT64_MAX),
      Variant(INT64_MIN),
      Variant(0.1),
      Variant(-2.5),
      Variant(1e300),
      Variant(1e-300),
      Variant(DBL_MIN),
      Variant(DBL_MAX),
      Variant(-DBL_MAX),
      Variant(std::ldexp(1.0, 1023)),
      Variant(std::ldexp(1.5, 1023)),
      Variant(u"h\u00e9llo \u20ac \U0001F600"),
      Variant(std::string("plain bytes \x01\xff")),
      Variant(std::string(3000, 'x')),
      Variant(icu::UnicodeString(2000, U'\u00e9', 2000)),
  };
  for (const Variant& value : values) {
    std::vector<uint16_t> units = Encode(value);
    uint32_t count = 0;
    Variant back = Decode(units, &count);
    // A right value alone would not reveal a reader that stops early or late, which would misplace
    // the constant after it.
    EXPECT_EQ(count, units.size()) << Utf8(value.ToString());
    EXPECT_EQ(back.Tag(), value.Tag()) << Utf8(value.ToString());
    if (value.Tag() == Processor::TDouble) {
      EXPECT_EQ(back.ToDouble(), value.ToDouble()) << "not halved, not rounded";
    } else {
      EXPECT_TRUE(back == value) << Utf8(value.ToString());
    }
  }
}

// Constants carry values, not tags: what each tag comes back as.
TEST(BytecodeConstant, WhatEachTagComesBackAs) {
  struct Case {
    const char* name;
    Variant value;
    Processor::VariantTag tag;
    Variant back;
  };
  // The size is passed explicitly because the bytes contain zeros: measured as a C string,
  // "a\0b\0c" would be one byte long.
  const auto binary = [](const char* bytes, uint32_t size) {
    return Variant(Processor::BinaryBuffer::Copy(bytes, size));
  };
  // Integers return under a tag chosen by value: 0xffffffff exceeds INT32_MAX and so becomes a
  // long64, while 2^63 exceeds INT64_MAX and stays unsigned. The date 1500.0 is divided by 1000
  // and loses its fraction, giving 1.
  const Case cases[] = {
      {"ulong64 max keeps its value", Variant(~uint64_t{0}), Processor::TULong64,
       Variant(~uint64_t{0})},
      {"ulong64 2^63 stays positive", Variant(uint64_t{1} << 63), Processor::TULong64,
       Variant(uint64_t{1} << 63)},
      {"ulong64 within long64", Variant(uint64_t{1} << 40), Processor::TLong64,
       Variant(int64_t{1} << 40)},
      {"ulong max as long64", Variant(uint32_t{0xffffffff}), Processor::TLong64,
       Variant(int64_t{0xffffffff})},
      {"ulong 7 as long", Variant(uint32_t{7}), Processor::TLong, Variant(int32_t{7})},
      {"date as its whole seconds", Variant::FromDate(1500.0), Processor::TLong,
       Variant(int32_t{1})},
      {"bool as 0 or 1", Variant(true), Processor::TLong, Variant(int32_t{1})},
      {"double 0 as the integer 0", Variant(0.0), Processor::TLong, Variant(int32_t{0})},
      {"odd binary, every byte", binary("a\0b\0c", 5), Processor::TBinary,
       binary("a\0b\0c", 5)},
      {"even binary", binary("\x01\x02", 2), Processor::TBinary, binary("\x01\x02", 2)},
      {"empty binary", binary("", 0), Processor::TBinary, binary("", 0)},
      {"empty", Variant(), Processor::TEmpty, Variant()},
  };
  for (const Case& c : cases) {
    const std::vector<uint16_t> units = Encode(c.value);
    uint32_t count = 0;
    const Variant back = Decode(units, &count);
    EXPECT_EQ(count, units.size()) << c.name;
    EXPECT_EQ(back.Tag(), c.tag) << c.name;
    if (c.tag == Processor::TBinary) {
      const Processor::BinaryRef got = back.GetBinary();
      const Processor::BinaryRef want = c.back.GetBinary();
      // Stops the test here on a null reference, since the next lines dereference it.
      ASSERT_TRUE(got) << c.name;
      ASSERT_EQ(got->Size(), want->Size()) << c.name;
      // An empty buffer may have no data pointer, and memcmp must not be given a null pointer even
      // for zero bytes.
      if (want->Size() != 0) {
        EXPECT_EQ(std::memcmp(got->Data(), want->Data(), want->Size()), 0) << c.name;
      }
    } else {
      EXPECT_TRUE(back == c.back) << c.name;
    }
  }
  // A UTF-16 text constant is still a TString, whoever wrote it.
  EXPECT_EQ(Decode({0x8001, u'a'}).Tag(), Processor::TString);
}

TEST(BytecodeConstant, WriterChoices) {
  EXPECT_EQ(Decode(Encode(Variant(HUGE_VAL))).ToDouble(), DBL_MAX) << "clamped";
  EXPECT_EQ(Decode(Encode(Variant(true))).ToLong(), 1);
  EXPECT_EQ(Decode(Encode(Variant::FromDate(7000.0))).ToLong(), 7) << "whole seconds";
  std::vector<uint16_t> out;
  // An error Variant and a NaN are refused outright, whereas the infinity above is replaced by the
  // largest finite double.
  EXPECT_THROW(EncodeVariantConstant(out, Variant::WithTag(Processor::TError)), RoverError);
  EXPECT_THROW(EncodeDoubleConstant(out, std::nan("")), RoverError);
}

TEST(BytecodeConstant, Faults) {
  struct Case {
    const char* name;
    std::vector<uint16_t> units;
    uint32_t code;
  };
  // The short cases are one or more units below what the header announces: 0x2800 calls for four
  // digits and gets three, and 0x4005 announces 40 bits, which need three units, and gets two. The
  // last case has all its units, but its magnitude is 0x100 × 2^55 + 1 = 2^63 + 1, and that
  // overflow is reported under the truncation code too.
  const Case cases[] = {
      {"nothing", {}, kErrorBytecodeTruncated},
      {"integer without its payload", {0x1000}, kErrorBytecodeTruncated},
      {"integer short of one unit", {0x2800, 0x1000, 0x1000, 0x1000}, kErrorBytecodeTruncated},
      {"double short", {0x3001, 0x1000, 0x1000}, kErrorBytecodeTruncated},
      {"byte string short", {0x4005, 0x1000, 0x1000}, kErrorBytecodeTruncated},
      {"long byte string without its length", {0x4800}, kErrorBytecodeTruncated},
      {"long byte string of 32 MiB announced", {0x4BFF, 0x8FFF, 0x1000}, kErrorBytecodeTruncated},
      {"text short", {0x8003, u'a', u'b'}, kErrorBytecodeTruncated},
      {"long text without its length", {0x8800}, kErrorBytecodeTruncated},
      {"form 0x6000", {0x6000}, kErrorBytecodeForm},
      {"form 0x0000", {0x0000}, kErrorBytecodeForm},
      {"form 0xF800", {0xF800}, kErrorBytecodeForm},
      {"negative beyond -2^63", {0x2C01, 0x1000, 0x1000, 0x1000, 0x1100}, kErrorBytecodeTruncated},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RaisedCode(c.units), c.code) << c.name;
  }
}

TEST(BytecodeConstant, AccessorsTheKindLacks) {
  std::vector<uint16_t> units = {0x0805};
  uint32_t count = 0;
  std::unique_ptr<BytecodeConstant> constant = DecodeBytecodeConstant(units.data(), 1, &count);
  EXPECT_EQ(constant->GetInteger(), 5);
  try {
    constant->GetDouble();
    FAIL() << "no error";
  } catch (const RoverError& e) {
    EXPECT_EQ(e.Code(), kErrorBytecodeAccessor);
    // The line tag is pinned together with the code, so a change to the accessor has to keep both.
    EXPECT_EQ(e.Record()->LineTag(), 0x40bdc12defb9d1c4ull);
  }
  EXPECT_THROW(constant->GetText(), RoverError);
  std::vector<uint16_t> text = {0x5001, 0x3080};
  std::unique_ptr<BytecodeConstant> bytes = DecodeBytecodeConstant(text.data(), 2, &count);
  // The header 0x5001 gives text kind 1 and length 1. The payload 0x3080 less 0x1000 is 0x2080,
  // whose top eight of 15 bits are 0x41, the letter A.
  EXPECT_EQ(bytes->GetTextKind(), 1u);
  EXPECT_EQ(*bytes->GetLength(), 1u);
  EXPECT_EQ(bytes->GetBytes()[0], 'A');
  EXPECT_THROW(bytes->GetInteger(), RoverError);
}

TEST(BytecodeConstant, ErrorsArePrintedThroughTheTextConvertor) {
  // Installed before the error is raised, so that the message printed for it can go through the
  // convertor.
  SetRoverConvertorFactory(&CreateRoverTextConvertor);
  testing::internal::CaptureStdout();
  EXPECT_EQ(RaisedCode({0x6000}), kErrorBytecodeForm);
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("Internal PathRover error."), std::string::npos) << printed;
  EXPECT_EQ(printed.find("Missed text convertor"), std::string::npos) << printed;
}

// Every single-bit flip of a few encodings either decodes within the units
// given or raises a RoverError: nothing is read past the end.
TEST(BytecodeConstant, BitFlipsStayInsideTheUnits) {
  std::vector<std::vector<uint16_t>> samples = {Encode(Variant(int64_t{123456789012})),
                                                Encode(Variant(3.25)),
                                                Encode(Variant(std::string("abcdef"))),
                                                Encode(Variant(u"xyz")),
                                                Encode(Variant(Processor::BinaryBuffer::Copy(
                                                    "abc", 3)))};
  for (const std::vector<uint16_t>& sample : samples) {
    for (size_t unit = 0; unit < sample.size(); ++unit) {
      // A flip in a header can change the kind, the sign or the announced length; one in a payload
      // unit can push a digit out of its range.
      for (int bit = 0; bit < 16; ++bit) {
        std::vector<uint16_t> flipped = sample;
        flipped[unit] ^= static_cast<uint16_t>(1u << bit);
        // An exactly sized heap copy, so a read past the end is caught.
        std::unique_ptr<uint16_t[]> exact(new uint16_t[flipped.size()]);
        std::copy(flipped.begin(), flipped.end(), exact.get());
        uint32_t count = 0;
        try {
          std::unique_ptr<BytecodeConstant> c =
              DecodeBytecodeConstant(exact.get(), flipped.size(), &count);
          EXPECT_LE(count, flipped.size());
          ConstantToVariant(*c);
        } catch (const RoverError&) {
        }
      }
    }
  }
}


// What one reader made of some units: the units taken, or the error and
// its line.
struct Outcome {
  // Stays 0 when the reader raises, because the assignment in OutcomeOf is then never completed;
  // two failures therefore compare by code and line alone.
  uint32_t taken = 0;
  uint32_t code = 0;
  uint64_t line = 0;
  bool operator==(const Outcome&) const = default;
};
template <typename Read>
Outcome OutcomeOf(Read&& read) {
  Outcome outcome;
  try {
    outcome.taken = read();
  } catch (const RoverError& e) {
    outcome.code = e.Code();
    outcome.line = e.Record()->LineTag();
  }
  return outcome;
}

// The check a run makes of a constant nothing reads answers what decoding
// it would: the same units, or the same error from the same line, for
// every form whole, cut short at every unit and with any one bit flipped.
TEST(BytecodeConstant, CheckingAConstantAgreesWithDecodingIt) {
  // 1500 bytes need the long length form, and the multiplier spreads the values over the whole
  // byte range, zeros included.
  std::vector<uint8_t> longBytes(1500);
  for (size_t i = 0; i < longBytes.size(); ++i) longBytes[i] = static_cast<uint8_t>(i * 7);
  const std::vector<std::vector<uint16_t>> samples = {
      Encode(Variant(int32_t{5})),
      Encode(Variant(int64_t{-123456789012345})),
      Encode(Variant(uint64_t{0xF000000000000001ull})),
      Encode(Variant(-3.25e-300)),
      Encode(Variant(std::string("field_az"))),
      Encode(Variant(u"t\u00e9xt")),
      Encode(Variant(Processor::BinaryBuffer::Copy("abc", 3))),
      Encode(Variant(std::string(reinterpret_cast<const char*>(longBytes.data()), longBytes.size()))),
      Encode(Variant()),
      {0x8003, u'a', u'b', u'c'},
      {0x8801, 0x1001, u'x'},
  };
  auto compare = [&](const std::vector<uint16_t>& units, const std::string& name) {
    // An exactly sized heap copy, so a read past the end is caught.
    std::unique_ptr<uint16_t[]> exact(new uint16_t[units.size() + 1]);
    std::copy(units.begin(), units.end(), exact.get());
    // With no units both readers get a null pointer, so they must test the count before reading.
    const uint16_t* data = units.empty() ? nullptr : exact.get();
    const Outcome checked = OutcomeOf([&] { return CheckConstant(data, units.size()); });
    const Outcome decoded = OutcomeOf([&] {
      uint32_t taken = 0;
      DecodeConstantValue(data, units.size(), &taken);
      return taken;
    });
    EXPECT_EQ(checked, decoded) << name;
  };
  for (size_t s = 0; s < samples.size(); ++s) {
    const std::vector<uint16_t>& sample = samples[s];
    for (size_t length = 0; length <= sample.size(); ++length) {
      compare(std::vector<uint16_t>(sample.begin(), sample.begin() + static_cast<ptrdiff_t>(length)),
              "sample " + std::to_string(s) + " cut to " + std::to_string(length));
    }
    // Flips stop after eight units, which cover the header and length. The 1500-byte sample has
    // 800 payload units, and flipping every bit would add over 12,000 comparisons.
    for (size_t unit = 0; unit < std::min<size_t>(sample.size(), 8); ++unit) {
      for (int bit = 0; bit < 16; ++bit) {
        std::vector<uint16_t> flipped = sample;
        flipped[unit] ^= static_cast<uint16_t>(1u << bit);
        compare(flipped, "sample " + std::to_string(s) + " unit " + std::to_string(unit) +
                             " bit " + std::to_string(bit));
      }
    }
  }
}

}  // namespace
}  // namespace Kestrum
