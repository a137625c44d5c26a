/*
 * Pins the byte format of item streams from both sides. Writers run into an in-memory output and
 * their bytes are compared with literal ones; readers run over fixed bytes that may be whole, cut,
 * handed over in small pieces or damaged. In this format a first byte of 0xFF is the end mark of a
 * pass and 0xFE is an escape put before an item whose own first byte is 0xFE or 0xFF. A stream may
 * hold several passes, and a reader carries bytes it has read ahead from one pass into the next.
 */
#include "streams/stream_items.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "bus/object_table.h"
#include "core/error.h"
#include "core/startup_steps.h"
#include "interfaces/bound_test_support.h"
#include "interfaces/interface_variant.h"
#include "streams/stream_items_test_support.h"

namespace Kestrum {
namespace {

using Bytes = std::vector<uint8_t>;
using Processor::InterfaceRef;
using Processor::ResultRef;
using Processor::Variant;
using testing::MemoryInput;
using testing::MemoryOutput;
using testing::RecordingResolver;

// Turns a thrown Common::Error into its number, so a table can hold errors and successes in one
// column with 0 for no error. An exception of another type is not caught here and fails the test.
uint32_t CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    return e.Code();
  }
  return 0;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Writes all values in one call as one pass and returns the bytes. With end the pass is closed by
// its end mark; without it Flush only pushes out what is buffered, so the result holds items
// alone. The bytes are copied before the writer is destroyed, so nothing written during
// destruction could show up in them.
template <uint32_t Tag>
Bytes Written(std::vector<typename ItemValue<Tag>::Type> values, bool end) {
  auto output = ResultRef<MemoryOutput>::Adopt(new MemoryOutput());
  ResultRef<StreamItemWriter<Tag>> writer = CreateItemWriter<Tag>(output.get());
  // EXPECT and not ASSERT, since a fatal gtest assertion returns without a value and can't be used
  // in a function that returns Bytes.
  EXPECT_EQ(writer->Write(values.data(), static_cast<uint32_t>(values.size())), values.size());
  if (end) {
    writer->End();
  } else {
    writer->Flush();
  }
  return output->bytes;
}

// Numbers go out low byte first, and the escape is decided by that first byte alone: 0xFE becomes
// FE FE 00 00 00, while 0x12345678 stays four bytes. The end mark is 0xFF padded with zeros to the
// item's fixed size, so one byte for Bool, four for ULong and eight for Double.
TEST(StreamItemWriter, PlainItemsHaveTheirGoldenBytes) {
  struct Case {
    const char* name;
    Bytes got;
    Bytes want;
  };
  const Processor::String empty;
  // 254 is 0xFE, the smallest length whose first byte needs the escape. The length counts UTF-16
  // units and not bytes, so the 508 payload bytes follow a length of 254.
  std::u16string units(254, u'a');
  const Processor::String long254(units.c_str());
  Bytes payload254;
  for (int i = 0; i < 254; i++) payload254.insert(payload254.end(), {0x61, 0x00});
  // Bool writes 7 as 1, which keeps its single byte apart from the end mark 0xFF. Identifier text
  // is one byte a character here, where String text takes two. A null Binary gives the same four
  // zero bytes as an empty String, so the bytes alone do not tell null from empty.
  const Case cases[] = {
      {"ULong 0x12345678", Written<Processor::TULong>({0x12345678}, false), {0x78, 0x56, 0x34, 0x12}},
      {"ULong 0xFE escaped", Written<Processor::TULong>({0xFE}, false), {0xFE, 0xFE, 0, 0, 0}},
      {"ULong 0xFFFFFFFF escaped", Written<Processor::TULong>({0xFFFFFFFF}, false),
       {0xFE, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"ULong pass of 1, 2", Written<Processor::TULong>({1, 2}, true),
       {1, 0, 0, 0, 2, 0, 0, 0, 0xFF, 0, 0, 0}},
      {"Long -1 escaped", Written<Processor::TLong>({-1}, false), {0xFE, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"Bool 0, 1, 7", Written<Processor::TBool>({0, 1, 7}, true), {0x00, 0x01, 0x01, 0xFF}},
      {"empty Double pass", Written<Processor::TDouble>({}, true), {0xFF, 0, 0, 0, 0, 0, 0, 0}},
      {"Double 1.0", Written<Processor::TDouble>({1.0}, false),
       {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {"ULong64 end", Written<Processor::TULong64>({0x0102030405060708ull}, true),
       {8, 7, 6, 5, 4, 3, 2, 1, 0xFF, 0, 0, 0, 0, 0, 0, 0}},
      {"empty String", Written<Processor::TString>({empty}, false), {0, 0, 0, 0}},
      {"String of 254 units", Written<Processor::TString>({long254}, false),
       Concat({{0xFE, 0xFE, 0, 0, 0}, payload254})},
      {"Identifier ab", Written<Processor::TIdentifier>({std::string("ab")}, true),
       {2, 0, 0, 0, 'a', 'b', 0xFF, 0, 0, 0}},
      {"Binary null is empty", Written<Processor::TBinary>({nullptr}, false), {0, 0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(StreamItemWriter, TypesNameTheirVariantTags) {
  auto output = ResultRef<MemoryOutput>::Adopt(new MemoryOutput());
  EXPECT_EQ(CreateItemWriter<Processor::TULong>(output.get())->GetType(),
            (Processor::ValueDescriptor{3, 0}));
  EXPECT_EQ(CreateItemWriter<Processor::TDate>(output.get())->GetType(),
            (Processor::ValueDescriptor{0, 0}));
  // Declared before the two writers, which get a plain pointer to it, so it is destroyed after
  // them.
  auto registrar = ResultRef<testing::CountingRegistrar>::Adopt(new testing::CountingRegistrar());
  ObjectItemWriter objects(output.get(), registrar.get());
  VariantItemWriter variants(output.get(), registrar.get());
  EXPECT_EQ(objects.GetType(), (Processor::ValueDescriptor{7, 0}));
  EXPECT_EQ(variants.GetType(), (Processor::ValueDescriptor{11, 0}));
  EXPECT_FALSE(CreateItemWriter<Processor::TULong>(output.get())
                   ->GetInterface(StreamValueWriter::kInterfaceId)
                   .Empty());
}

// Each variant is a 16-byte record with its tag in the first four bytes and its value, or the
// length of its text, from byte 8 on. Text follows its record: "hi" has length 2 and then four
// bytes. The end mark fills a whole record too.
TEST(StreamItemWriter, VariantRecordsHaveTheirGoldenBytes) {
  auto output = ResultRef<MemoryOutput>::Adopt(new MemoryOutput());
  auto registrar = ResultRef<testing::CountingRegistrar>::Adopt(new testing::CountingRegistrar());
  auto writer = ResultRef<VariantItemWriter>::Adopt(
      new VariantItemWriter(output.get(), registrar.get()));
  // Covers a number, an empty text, a text with payload and a default Variant. The empty text
  // keeps tag 3 and the default one has tag 8, so the two stay distinct although the rest of both
  // records is zero.
  const Variant values[] = {Variant(uint32_t{5}), Variant(u""), Variant(u"hi"), Variant()};
  EXPECT_EQ(writer->Write(values, 4), 4u);
  writer->End();
  const Bytes want = Concat({
      {0x0F, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0},
      {0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {0x03, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 'h', 0, 'i', 0},
      {0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
  });
  EXPECT_EQ(output->bytes, want);
}

TEST(StreamItemWriter, AShortWriteRaisesInvalidStream) {
  auto output = ResultRef<MemoryOutput>::Adopt(new MemoryOutput());
  // The limit holds for each call and not for the total, so every write of more than three bytes
  // comes back short.
  output->takeAtMost = 3;
  const uint32_t value = 7;
  // Creating, writing and flushing share one CodeOf, so the test does not fix which of these steps
  // raises the error.
  EXPECT_EQ(CodeOf([&] {
              auto writer = CreateItemWriter<Processor::TULong>(output.get());
              writer->Write(&value, 1);
              writer->Flush();
            }),
            kErrorInvalidStream);
  auto registrar = ResultRef<testing::CountingRegistrar>::Adopt(new testing::CountingRegistrar());
  ObjectItemWriter objects(output.get(), registrar.get());
  // A null reference is still an item with bytes to write, so it meets the short write as well.
  EXPECT_EQ(CodeOf([&] { objects.Write(InterfaceRef()); }), kErrorInvalidStream);
  EXPECT_EQ(CodeOf([&] { WriteStreamHeader(output.get(), kKindULong); }), kErrorInvalidStream);
}

// The sizes follow the passes: 4 bytes after the first item, 20004 once 5000 more are flushed,
// 20008 with the end mark and 20012 when the next pass sends its first item without a Flush.
TEST(StreamItemWriter, TheFirstItemOfAPassGoesOutAtOnceAndTheRestByFlushOrEnd) {
  auto output = ResultRef<MemoryOutput>::Adopt(new MemoryOutput());
  auto writer = CreateItemWriter<Processor::TULong>(output.get());
  const uint32_t one = 1;
  writer->Write(&one, 1);
  EXPECT_EQ(output->bytes.size(), 4u) << "a slow source's first item waits for nothing";
  for (int i = 0; i < 5000; i++) writer->Write(&one, 1);
  writer->Flush();
  EXPECT_EQ(output->bytes.size(), 4u + 4u * 5000);
  writer->End();
  EXPECT_EQ(output->bytes.size(), 4u + 4u * 5000 + 4u);
  writer->Write(&one, 1);
  EXPECT_EQ(output->bytes.size(), 4u + 4u * 5000 + 8u) << "a new pass starts at once";
  // Fewer than 2500 writes for more than 5000 items means that items share writes; the exact block
  // size is left open.
  EXPECT_LT(output->writes, 5000u / 2) << "the items between went in blocks";
}

TEST(StreamHeader, WritesSevenBytesInOneWrite) {
  auto output = ResultRef<MemoryOutput>::Adopt(new MemoryOutput());
  WriteStreamHeader(output.get(), kKindULong);
  // The last two bytes are the ones a reader checks besides the first: the format, here 1, and the
  // kind, here 0x0F for ULong.
  EXPECT_EQ(output->bytes, (Bytes{0xEF, 0xFE, 0xAC, 0x01, 0x01, 0x01, 0x0F}));
  EXPECT_EQ(output->writes, 1u);
  // A null output raises the same code as an output that takes too little.
  EXPECT_EQ(CodeOf([] { WriteStreamHeader(nullptr, kKindULong); }), kErrorInvalidStream);
}

// An empty stream is a valid answer, false without an error, but a header cut after one or more
// bytes is corrupted. A wrong format has a code of its own, apart from a wrong first byte or kind.
TEST(StreamHeader, ReadingChecksByteZeroTheFormatAndTheKind) {
  struct Case {
    const char* name;
    Bytes bytes;
    uint32_t code;
    bool items;
  };
  const Case cases[] = {
      {"the header", {0xEF, 0xFE, 0xAC, 0x01, 0x01, 0x01, 0x0F}, 0, true},
      {"bytes 1 to 4 are not compared", {0xEF, 0, 0, 0, 0, 0x01, 0x0F}, 0, true},
      {"another first byte", {0xEE, 0xFE, 0xAC, 0x01, 0x01, 0x01, 0x0F}, kErrorStreamCorrupted,
       false},
      {"another format", {0xEF, 0xFE, 0xAC, 0x01, 0x01, 0x02, 0x0F},
       kErrorUnsupportedMarshallerType, false},
      {"another kind", {0xEF, 0xFE, 0xAC, 0x01, 0x01, 0x01, 0x05}, kErrorStreamCorrupted, false},
      {"no kind byte", {0xEF, 0xFE, 0xAC, 0x01, 0x01, 0x01}, kErrorStreamCorrupted, false},
      {"three bytes then the end", {0xEF, 0xFE, 0xAC}, kErrorStreamCorrupted, false},
      {"one byte then the end", {0xEF}, kErrorStreamCorrupted, false},
      {"an empty stream", {}, 0, false},
  };
  for (const Case& c : cases) {
    auto input = ResultRef<MemoryInput>::Adopt(new MemoryInput(c.bytes));
    // Starts as false, so a case that throws is compared with false and not with a value left from
    // the case before.
    bool items = false;
    // The argument 1 is the format the caller accepts and is matched with byte 5 of the header,
    // which is 2 in the case of another format.
    EXPECT_EQ(CodeOf([&] { items = ReadStreamHeader(input.get(), 1, kKindULong); }), c.code)
        << c.name;
    EXPECT_EQ(items, c.items) << c.name;
  }
  EXPECT_EQ(CodeOf([] { ReadStreamHeader(nullptr, 1, kKindULong); }), kErrorInvalidStream);
}

// Makes a single Read of up to count values and shrinks the result to what came. A result shorter
// than count means that the pass or the stream ended; a longer pass needs further calls.
std::vector<uint32_t> ReadAll(ULongItemReader& reader, uint32_t count, uint32_t* calls = nullptr) {
  std::vector<uint32_t> out(count);
  const uint32_t n = reader.Read(out.data(), count);
  out.resize(n);
  if (calls != nullptr) ++*calls;
  return out;
}

// An item cut off by the end of the stream is dropped without an error, and the whole items before
// it are still returned. For example, 05 00 00 00 06 00 gives just 5.
TEST(ULongItemReader, ReadsItemsEscapesAndEndMarks) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::vector<uint32_t> first;
  };
  const Case cases[] = {
      {"1 and 254, then the end mark", {1, 0, 0, 0, 0xFE, 0xFE, 0, 0, 0, 0xFF, 0, 0, 0}, {1, 254}},
      {"the stream ends inside an escaped item", {0xFE, 0x01, 0x02, 0x03}, {}},
      {"the stream ends right after the escape", {5, 0, 0, 0, 0xFE}, {5}},
      {"the stream ends inside an item", {5, 0, 0, 0, 6, 0}, {5}},
      {"0xFFFFFFFF and 0x12345678", {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0x78, 0x56, 0x34, 0x12},
       {0xFFFFFFFF, 0x12345678}},
  };
  for (const Case& c : cases) {
    auto input = ResultRef<MemoryInput>::Adopt(new MemoryInput(c.bytes));
    ResultRef<ULongItemReader> reader = CreateULongItemReader(input.get());
    // Asks for 3 values where no case holds more than 2, so the first call has to reach the end
    // mark or the end of the stream. The further call then finds nothing left and must return 0
    // again.
    EXPECT_EQ(ReadAll(*reader, 3), c.first) << c.name;
    EXPECT_TRUE(ReadAll(*reader, 3).empty()) << c.name << ": a further call";
  }
}

TEST(ULongItemReader, KeepsWhatItReadAheadForTheNextPass) {
  // Two passes, {1} and {2, 3}, each closed by its end mark.
  const Bytes bytes = {1, 0, 0, 0, 0xFF, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0xFF, 0, 0, 0};
  auto input = ResultRef<MemoryInput>::Adopt(new MemoryInput(bytes));
  ResultRef<ULongItemReader> reader = CreateULongItemReader(input.get());
  // Ten are asked for and one comes: Read stops at the end mark and consumes it, so the next call
  // starts with the second pass.
  EXPECT_EQ(ReadAll(*reader, 10), (std::vector<uint32_t>{1}));
  EXPECT_EQ(input->reads, 1u) << "one read took the whole stream ahead";
  EXPECT_EQ(ReadAll(*reader, 10), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(reader->GetType(), (Processor::ValueDescriptor{3, 0}));
}

// ReadArrived waits for its first value only, and a pass's end mark is
// the next call's answer (0), never cut into a block.
TEST(ULongItemReader, ReadArrivedTakesWhatCameAndStopsAtAPassEnd) {
  // Two passes, {1, 254, 3} and {4}. The 254 takes five bytes because of its escape, so the first
  // two items end at byte 9.
  const Bytes bytes = {1, 0, 0, 0, 0xFE, 0xFE, 0, 0, 0, 3, 0, 0, 0, 0xFF, 0, 0, 0, 4, 0, 0, 0,
                       0xFF, 0, 0, 0};
  auto input = ResultRef<MemoryInput>::Adopt(new MemoryInput(bytes));
  input->giveAtMost = 11;  // two items and two bytes of the third
  ResultRef<ULongItemReader> reader = CreateULongItemReader(input.get());
  auto arrived = [&] {
    std::vector<uint32_t> out(10);
    out.resize(reader->ReadArrived(out.data(), 10));
    return out;
  };
  EXPECT_EQ(arrived(), (std::vector<uint32_t>{1, 254}));
  EXPECT_EQ(input->reads, 1u) << "no wait for more once a value came";
  // Two bytes of the 3 were left over from the first block and must be joined with the next one.
  // If the input again gives 11 bytes, they also bring the end mark and the whole 4, yet the call
  // returns only the 3.
  EXPECT_EQ(arrived(), (std::vector<uint32_t>{3}));
  EXPECT_TRUE(arrived().empty()) << "the pass's end";
  EXPECT_EQ(arrived(), (std::vector<uint32_t>{4})) << "the next pass";
  EXPECT_TRUE(arrived().empty());
  EXPECT_TRUE(arrived().empty()) << "the stream's end";
}

TEST(ULongItemReader, WhatTheWriterWritesReadsBackUnchanged) {
  std::vector<uint32_t> values;
  // Values on both sides of the escape rule: 0xFD is the largest first byte that goes out plain,
  // 0x100 is larger than 0xFF but starts with 0, and 0xFFFFFFFE needs the escape for its low byte.
  for (uint32_t v : {0u, 1u, 0xFDu, 0xFEu, 0xFFu, 0x100u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
    values.push_back(v);
  }
  // The product wraps at 32 bits. The multiplier is odd, so the low byte takes each of its 256
  // values once in every 256 steps, and plain and escaped items stay mixed through the whole run.
  for (uint32_t i = 0; i < 5000; i++) values.push_back(i * 2654435761u);
  const Bytes bytes = Written<Processor::TULong>(values, true);
  auto input = ResultRef<MemoryInput>::Adopt(new MemoryInput(bytes));
  // Seven is no multiple of the item sizes 4 and 5, so blocks of that size end inside items and
  // the reader has to join the halves.
  input->giveAtMost = 7;
  ResultRef<ULongItemReader> reader = CreateULongItemReader(input.get());
  std::vector<uint32_t> back;
  for (;;) {
    std::vector<uint32_t> part = ReadAll(*reader, 333);
    back.insert(back.end(), part.begin(), part.end());
    // Only the end of the pass makes Read return less than it was asked for. The 5008 values come
    // as 15 full parts and one of 13; a total that 333 divides would end with an empty part
    // instead.
    if (part.size() < 333) break;
  }
  EXPECT_EQ(back, values);
}

// Units written and read four at a time where none needs its escape: an
// escaped unit (and a pass's end) at every place in and around a run of
// four gives the bytes of the units written one by one, and reads back.
TEST(ULongItemReader, BlocksWithAnEscapeAnywhereMatchUnitsOneByOne) {
  // Up to 13 values give runs of four with every remainder, including three full runs and one
  // value over.
  for (uint32_t length = 0; length <= 13; ++length) {
    for (uint32_t escapedAt = 0; escapedAt <= length; ++escapedAt) {
      std::vector<uint32_t> values(length);
      // At most 0x0D0D0D0D, so no first byte reaches 0xFE and the only escape is the one placed
      // below.
      for (uint32_t i = 0; i < length; ++i) values[i] = 0x01010101u * (i + 1);
      // escapedAt == length: none escaped.
      if (escapedAt < length) values[escapedAt] = escapedAt % 2 == 0 ? 0x1FEu : 0xABCDEFFFu;
      Bytes one;
      for (uint32_t v : values) {
        // A second, plain encoder to compare with: 0x1FE becomes FE FE 01 00 00.
        if ((v & 0xFF) >= 0xFE) one.push_back(0xFE);
        for (int b = 0; b < 4; ++b) one.push_back(static_cast<uint8_t>(v >> (8 * b)));
      }
      // Two passes back to back, the second the values reversed.
      const Bytes end = {0xFF, 0, 0, 0};
      // Reversing moves the escape from escapedAt to length - 1 - escapedAt, so the second pass
      // tests another place behind the bytes of the first.
      const std::vector<uint32_t> reversed(values.rbegin(), values.rend());
      Bytes two = Written<Processor::TULong>(values, true);
      ASSERT_EQ(two, Concat({one, end})) << length << " " << escapedAt;
      const Bytes second = Written<Processor::TULong>(reversed, true);
      two.insert(two.end(), second.begin(), second.end());
      auto input = ResultRef<MemoryInput>::Adopt(new MemoryInput(two));
      ResultRef<ULongItemReader> reader = CreateULongItemReader(input.get());
      std::vector<uint32_t> back(32);
      back.resize(reader->ReadArrived(back.data(), 32));
      EXPECT_EQ(back, values) << length << " " << escapedAt;
      // An empty first pass has already given its 0 in the call above. Another ReadArrived would
      // then consume the end mark of the second pass.
      if (length > 0) {
        back.assign(32, 0);
        EXPECT_EQ(reader->ReadArrived(back.data(), 32), 0u) << "the first pass's end";
      }
      back.assign(32, 0);
      // Goes on with Read where ReadArrived stopped, so both methods must share the same position
      // and the same bytes read ahead.
      back.resize(reader->Read(back.data(), 32));
      EXPECT_EQ(back, reversed) << length << " " << escapedAt;
    }
  }
}

// Starts the default object table once, before the first test of this suite. The other tests bring
// their own registrar or resolver.
class ObjectItems : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(Processor::StartupDefaultObjectTable()); }
};

// MemoryOutput and MemoryInput, unlike BoundMemoryStream, do not answer kSurrogateId themselves,
// and opening a writer or a reader over them is refused. A null stream is refused with the same
// code.
TEST_F(ObjectItems, AStreamOfThisModuleIsRefused) {
  auto output = ResultRef<MemoryOutput>::Adopt(new MemoryOutput());
  EXPECT_EQ(CodeOf([&] { OpenObjectItemWriter(output.get()); }), kErrorStreamInitFailed);
  EXPECT_EQ(CodeOf([&] { OpenVariantItemWriter(output.get()); }), kErrorStreamInitFailed);
  EXPECT_EQ(CodeOf([&] { OpenObjectItemWriter(nullptr); }), kErrorStreamInitFailed);
  EXPECT_FALSE(HasMarshallerType(nullptr, 0));
  // The bytes are a valid header of the object kind, so the refusal comes from the stream and not
  // from what it holds.
  auto input = ResultRef<MemoryInput>::Adopt(
      new MemoryInput({0xEF, 0xFE, 0xAC, 0x01, 0x01, 0x01, 0x05}));
  EXPECT_EQ(CodeOf([&] { OpenObjectItemReader(input.get(), output.get(), kKindObject); }),
            kErrorStreamInitFailed);
}

TEST_F(ObjectItems, IdsOverAStreamOfAnotherModuleResolveToTheSameObjects) {
  // One object serves as output and input: what the writer appends is what the reader takes from
  // the front of the same queue.
  auto stream = ResultRef<testing::BoundMemoryStream>::Adopt(new testing::BoundMemoryStream());
  auto first = ResultRef<testing::Sample>::Adopt(new testing::Sample());
  auto second = ResultRef<testing::Sample>::Adopt(new testing::Sample());
  WriteStreamHeader(stream.get(), kKindObject);
  ResultRef<ObjectItemWriter> writer = OpenObjectItemWriter(stream.get());
  EXPECT_TRUE(writer->Write(Processor::MakeInterfaceRef<testing::SampleFace>(first.get())));
  EXPECT_TRUE(writer->Write(InterfaceRef()));
  EXPECT_TRUE(writer->Write(Processor::MakeInterfaceRef<testing::SampleFace>(second.get())));
  writer->End();
  // Opened and asked for its type only; no variant is written into the stream.
  ResultRef<VariantItemWriter> variants = OpenVariantItemWriter(stream.get());
  EXPECT_EQ(variants->GetType(), (Processor::ValueDescriptor{11, 0}));

  ResultRef<ObjectItemReader> reader = OpenObjectItemReader(stream.get(), stream.get(), kKindObject);
  InterfaceRef got;
  ASSERT_TRUE(reader->Read(got));
  // Both sides are pointers to the SampleFace part. As void pointers they compare by address, and
  // a pointer to the whole Sample could have another one.
  EXPECT_EQ(got.Object(), static_cast<void*>(static_cast<testing::SampleFace*>(first.get())));
  // Read returns true for a null reference, because it is an item of the pass; false is kept for
  // the end.
  ASSERT_TRUE(reader->Read(got));
  EXPECT_TRUE(got.Empty() || got.Object() == nullptr) << "the null reference";
  ASSERT_TRUE(reader->Read(got));
  EXPECT_EQ(got.Object(), static_cast<void*>(static_cast<testing::SampleFace*>(second.get())));
  EXPECT_FALSE(reader->Read(got)) << "the end mark";
  // Resolving an id has to take its entry out of the table. The count is that of the shared
  // default table, so an entry left there by an earlier test would fail this line too.
  EXPECT_EQ(Processor::ObjectTable::Default()->ExportCount(), 0u) << "every id was resolved";
}

// An id is two numbers of four bytes, low byte first, and the escape looks at the first byte of
// the pair: FF 01 00 00 is 0x1FF and 44 33 22 11 is 0x11223344.
TEST(ObjectItemReader, ReadsEscapedIdsThroughTheResolver) {
  const Bytes bytes = {0xFE, 0xFF, 1, 0, 0, 0x44, 0x33, 0x22, 0x11,  // escaped
                       2,    0,    0, 0, 0,    0,    0,    0,         // plain
                       0xFF, 0,    0, 0, 0,    0,    0,    0,         // end mark
                       3,    0,    0};                                // cut
  auto input = ResultRef<MemoryInput>::Adopt(new MemoryInput(bytes));
  auto resolver = ResultRef<RecordingResolver>::Adopt(new RecordingResolver());
  ObjectItemReader reader(input.get(), resolver.get());
  InterfaceRef out;
  // The resolver hands back an empty reference, yet Read returns true: the result tells an item
  // from the end, not whether the id was resolved.
  EXPECT_TRUE(reader.Read(out));
  EXPECT_TRUE(reader.Read(out));
  EXPECT_FALSE(reader.Read(out));
  EXPECT_FALSE(reader.Read(out)) << "the stream ends inside an item";
  // The id that was cut never reaches the resolver.
  ASSERT_EQ(resolver->seen.size(), 2u);
  EXPECT_EQ(resolver->seen[0].id, 0x000001FFu);
  EXPECT_EQ(resolver->seen[0].high, 0x11223344u);
  EXPECT_EQ(resolver->seen[1].id, 2u);
}

// Every cut and every flipped bit of golden streams reads as a prefix, a
// shorter stream or a clear error: never a crash, a hang or a value out of
// nowhere past the cut.
TEST(StreamDamage, TruncatedAndBitFlippedStreamsFailCleanly) {
  // Runs of plain units long enough to be read four at a time.
  std::vector<uint32_t> values = {1, 2, 0xFE, 0xFFFFFFFF, 0x12345678, 254, 3, 4, 5, 6, 7,
                                  8,  9, 10,   11,         0x1FF,      12,  13, 14, 15};
  Bytes golden = {0xEF, 0xFE, 0xAC, 0x01, 0x01, 0x01, 0x0F};
  const Bytes items = Written<Processor::TULong>(values, true);
  golden.insert(golden.end(), items.begin(), items.end());
  // Read, and ReadArrived over a stream that gives 3 bytes a time.
  for (const bool arrived : {false, true}) {
    // Fills out by reference, so the values read before an error are still there to check after
    // CodeOf has caught it.
    const auto walk = [arrived](const Bytes& bytes, std::vector<uint32_t>& out) {
      return CodeOf([&] {
        auto input = ResultRef<MemoryInput>::Adopt(new MemoryInput(bytes));
        if (arrived) input->giveAtMost = 3;
        if (!ReadStreamHeader(input.get(), 1, kKindULong)) return;
        ResultRef<ULongItemReader> reader = CreateULongItemReader(input.get());
        uint32_t v[4];
        // Stops at the first 0, so only the first pass is walked, whatever the damage leaves
        // behind it.
        for (uint32_t n; (n = arrived ? reader->ReadArrived(v, 4) : reader->Read(v, 4)) > 0;) {
          out.insert(out.end(), v, v + n);
        }
      });
    };
    for (size_t cut = 0; cut < golden.size(); cut++) {
      std::vector<uint32_t> out;
      const uint32_t code = walk(Bytes(golden.begin(), golden.begin() + cut), out);
      EXPECT_TRUE(code == 0 || code == kErrorStreamCorrupted) << "cut " << cut;
      // ASSERT, because the comparison below takes out.size() elements from values and would run
      // past its end if more had been read.
      ASSERT_LE(out.size(), values.size()) << "cut " << cut;
      EXPECT_TRUE(std::equal(out.begin(), out.end(), values.begin())) << "cut " << cut;
    }
    for (size_t bit = 0; bit < golden.size() * 8; bit++) {
      Bytes damaged = golden;
      damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      std::vector<uint32_t> out;
      const uint32_t code = walk(damaged, out);
      // The unsupported format is possible here, unlike for a cut, because a flipped bit can
      // change byte 5 of the header.
      EXPECT_TRUE(code == 0 || code == kErrorStreamCorrupted ||
                  code == kErrorUnsupportedMarshallerType)
          << "bit " << bit;
      // A flip may change values or add some, but a value costs at least four bytes: 95 bytes of
      // golden allow no more than 23.
      EXPECT_LE(out.size(), golden.size() / 4) << "bit " << bit;
    }
  }
  // The header, an escaped id of nine bytes, a plain id of eight and the end mark, 32 bytes in
  // all.
  const Bytes objects = {0xEF, 0xFE, 0xAC, 0x01, 0x01, 0x01, 0x05, 0xFE, 0xFF, 1, 0, 0,
                         0,    0,    0,    0,    7,    0,    0,    0,    0,    0, 0, 0,
                         0xFF, 0,    0,    0,    0,    0,    0,    0};
  for (size_t cut = 0; cut <= objects.size(); cut++) {
    for (size_t bit = 0; bit <= objects.size() * 8; bit += 3) {
      Bytes damaged(objects.begin(), objects.begin() + cut);
      // A flip beyond the cut leaves the prefix as it is, so plain cuts are covered by the same
      // loop.
      if (bit / 8 < damaged.size()) damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      auto input = ResultRef<MemoryInput>::Adopt(new MemoryInput(damaged));
      auto resolver = ResultRef<RecordingResolver>::Adopt(new RecordingResolver());
      const uint32_t code = CodeOf([&] {
        if (!ReadStreamHeader(input.get(), 1, kKindObject)) return;
        ObjectItemReader reader(input.get(), resolver.get());
        InterfaceRef out;
        while (reader.Read(out)) {
        }
      });
      EXPECT_TRUE(code == 0 || code == kErrorStreamCorrupted ||
                  code == kErrorUnsupportedMarshallerType);
      // After the header 25 bytes remain and an id takes at least eight, so three ids is the
      // limit. The third can come from a damaged end mark.
      EXPECT_LE(resolver->seen.size(), 3u);
    }
  }
}

}  // namespace
}  // namespace Kestrum
