// The FastReply readers over hand-made replies: null, one byte short of the
// form, the form itself, lengths and id counts past the end or near 2^32,
// error replies and other codes; a cut and bit-flipped reply never reads
// outside its block.
#include "remoting/fast_reply_readers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "boundary/error_block.h"
#include "bus/object_table.h"
#include "collections/collection_impl.h"
#include "remoting/proxy_test_support.h"
#include "remoting/remoting_test_support.h"

namespace Processor::Remoting {
namespace {

using Kestrum::Collection;

// A fast reply {44011, size, 0, form, 0, 0, ids, flags, 0, 0, 0} and the
// result bytes; `size` 0 means the bytes' count.
std::vector<uint8_t> FastReply(uint8_t form, std::vector<uint8_t> result, uint8_t ids = 0,
                               uint32_t size = 0) {
  std::vector<uint8_t> b(20 + result.size(), 0);
  StoreU32(b.data(), 44011);
  // The readers shown do not look at this byte; which reader is called decides the form.
  b[12] = form;
  b[15] = ids;
  std::copy(result.begin(), result.end(), b.begin() + 20);
  StoreU32(b.data() + 4, size != 0 ? size : static_cast<uint32_t>(b.size()));
  return b;
}

using testing::ErrorCodeOf;

// Le spells 32-bit words as little-endian bytes, so Le({7, 0}) gives the 8 bytes of a u64 result;
// Cat puts byte runs one after another.
constexpr auto Le = &testing::LittleEndian;
constexpr auto Cat = &testing::Joined;

// Each reader as "does it raise, and with which code" over the bytes.
using Reader = std::function<void(const void*)>;
// The lambdas drop the result, leaving just whether the reader raised. ReadLongFromReply has none,
// as it goes through ReadULongFromReply.
const Reader kBool = [](const void* r) { ReadBoolFromReply(r); };
const Reader kULong = [](const void* r) { ReadULongFromReply(r); };
const Reader kULong64 = [](const void* r) { ReadULong64FromReply(r); };
const Reader kText = [](const void* r) { ReadFastReplyText(r); };
const Reader kIdentifier = [](const void* r) { ReadIdentifierFromReply(r); };
const Reader kInterface = [](const void* r) { ReadInterfaceFromReply(r); };
const Reader kVariant = [](const void* r) { ReadVariantFromReply(r); };

// Null means that the member sent no reply, which must give an empty result in each form and not
// an error.
TEST(FastReplyReaders, NullRepliesAreTheEmptyResults) {
  EXPECT_FALSE(ReadBoolFromReply(nullptr));
  EXPECT_EQ(ReadULongFromReply(nullptr), 0u);
  EXPECT_EQ(ReadULong64FromReply(nullptr), 0u);
  EXPECT_TRUE(ReadFastReplyText(nullptr).isEmpty());
  EXPECT_TRUE(ReadIdentifierFromReply(nullptr).empty());
  EXPECT_TRUE(ReadInterfaceFromReply(nullptr).Empty());
  EXPECT_EQ(ReadVariantFromReply(nullptr).Tag(), TEmpty);
}

TEST(FastReplyReaders, SizesLengthsAndCountsAreCheckedAgainstTheReply) {
  constexpr uint32_t kCorrupt = 0x120018;
  struct Case {
    const char* what;
    const Reader* reader;
    std::vector<uint8_t> reply;
    // The error code expected from the reader; 0 means that it must return without raising.
    uint32_t code;
  };
  const std::vector<uint8_t> one = {1};
  // The byte counts in the labels include the 20-byte head, so "u32 of 23 bytes" has 3 result
  // bytes. The large lengths are picked to look harmless in 32-bit sums: 0x80000001 units double
  // to 2 bytes, which are present, and 36 + 0xfffffffe wraps to 34, inside a 37-byte reply. "Text
  // behind ids" has length 0 and must still raise, since one id moves the text's start to 32 in a
  // reply of 28 bytes. "An object mark in 28 bytes" is one byte short of the id that begins at
  // +21.
  const Case cases[] = {
      {"bool of 20 bytes", &kBool, FastReply(1, {}), kCorrupt},
      {"bool of 21 bytes", &kBool, FastReply(1, one), 0},
      {"u32 of 23 bytes", &kULong, FastReply(4, {1, 2, 3}), kCorrupt},
      {"u32 of 24 bytes", &kULong, FastReply(4, Le({7})), 0},
      {"u64 of 27 bytes", &kULong64, FastReply(8, {1, 2, 3, 4, 5, 6, 7}), kCorrupt},
      {"u64 of 28 bytes", &kULong64, FastReply(8, Le({7, 0})), 0},
      {"text of 23 bytes", &kText, FastReply(4, {0, 0, 0}), kCorrupt},
      {"empty text, 24 bytes", &kText, FastReply(4, Le({0})), 0},
      {"text one unit short", &kText, FastReply(4, Cat(Le({2}), {'a', 0, 'b'})), kCorrupt},
      {"text whose bytes wrap 32 bits", &kText, FastReply(4, Cat(Le({0x80000001}), {'a', 0})),
       kCorrupt},
      {"text behind ids past the end", &kText, FastReply(4, Cat(Le({0}), {0, 0, 0, 0}), 1),
       kCorrupt},
      {"identifier of 23 bytes", &kIdentifier, FastReply(4, {0, 0, 0}), kCorrupt},
      {"identifier one byte short", &kIdentifier, FastReply(4, Cat(Le({3}), {'a', 'b'})),
       kCorrupt},
      {"identifier near 2^32", &kIdentifier, FastReply(4, Cat(Le({0xffffffff}), {'a'})),
       kCorrupt},
      {"identifier of 2 bytes", &kIdentifier, FastReply(4, Cat(Le({2}), {'a', 'b'})), 0},
      {"interface of 20 bytes", &kInterface, FastReply(1, {}), kCorrupt},
      {"no object, 21 bytes", &kInterface, FastReply(1, one), 0},
      {"an object mark in 21 bytes", &kInterface, FastReply(1, {0}, 1), kCorrupt},
      {"an object mark in 28 bytes", &kInterface, FastReply(1, {0, 1, 0, 0, 0x80, 0, 0, 0}, 1),
       kCorrupt},
      {"value of 35 bytes", &kVariant, FastReply(16, std::vector<uint8_t>(15, 0)), kCorrupt},
      {"empty value, 36 bytes", &kVariant, FastReply(16, Le({8, 0, 0, 0})), 0},
      {"long value", &kVariant, FastReply(16, Le({0, 0, 5, 0})), 0},
      {"value text one unit short", &kVariant, FastReply(16, Cat(Le({3, 0, 2, 0}), {'a', 0})),
       kCorrupt},
      {"value text wrapping 32 bits", &kVariant,
       FastReply(16, Cat(Le({3, 0, 0x80000001, 0}), {'a', 0})), kCorrupt},
      {"value binary near 2^32", &kVariant, FastReply(16, Cat(Le({10, 0, 0xfffffffe, 0}), {1})),
       kCorrupt},
      {"value error data past the end", &kVariant, FastReply(16, Le({13, 0, 1, 0})), kCorrupt},
      {"value object without its id", &kVariant, FastReply(16, Le({5, 0, 0, 0})), kCorrupt},
      {"value ids past the end", &kVariant, FastReply(16, Le({8, 0, 0, 0}), 3), kCorrupt},
      {"value narrow text", &kVariant, FastReply(16, Cat(Le({6, 0, 2, 0}), {'h', 'i'})), 0},
  };
  for (const Case& c : cases) {
    // The label is streamed so that a failing row can be told apart from the others.
    EXPECT_EQ(ErrorCodeOf([&] { (*c.reader)(c.reply.data()); }), c.code) << c.what;
  }
}

TEST(FastReplyReaders, ResultsAreReadFromTheirForms) {
  EXPECT_TRUE(ReadBoolFromReply(FastReply(1, {1}).data()));
  EXPECT_EQ(ReadULongFromReply(FastReply(4, Le({0x12345678})).data()), 0x12345678u);
  // The same bits read as signed: 0xfffffffe is -2.
  EXPECT_EQ(ReadLongFromReply(FastReply(4, Le({0xfffffffe})).data()), -2);
  // The low word comes first, so {1, 2} is 2 * 2^32 + 1.
  EXPECT_EQ(ReadULong64FromReply(FastReply(8, Le({1, 2})).data()), 0x200000001ull);
  // Text after one carried id: the units start at 24 + 8.
  EXPECT_EQ(ReadFastReplyText(FastReply(4, Cat(Le({2, 0, 0}), {'o', 0, 'k', 0}), 1).data()),
            String(u"ok"));
  EXPECT_EQ(ReadIdentifierFromReply(FastReply(4, Cat(Le({3}), {'a', 'b', 'c'})).data()), "abc");

  // The four words are the record at +20: kind 3 (wide text), then the length 2 at +28. The units
  // follow at +36, as no ids are counted. The reply is a temporary that is gone after this
  // statement, so the variant must hold its own copy of the text.
  Variant text = ReadVariantFromReply(FastReply(16, Cat(Le({3, 0, 2, 0}), {'h', 0, 'i', 0})).data());
  EXPECT_EQ(text.ToString(), String(u"hi"));
  Variant bytes = ReadVariantFromReply(FastReply(16, Cat(Le({10, 0, 2, 0}), {9, 8})).data());
  ASSERT_EQ(bytes.Tag(), TBinary);
  EXPECT_EQ(bytes.GetBinary()->Size(), 2u);
  // Kind 15 has no case of its own in the reader and takes the default branch, where the value 7
  // comes from the record itself.
  Variant number = ReadVariantFromReply(FastReply(16, Le({15, 0, 7, 0})).data());
  EXPECT_EQ(number.Tag(), TULong);
  EXPECT_EQ(number.ToULong(), 7u);
}

// Replies that are not fast replies: an error reply must surface the number it was made with, and
// a reply of an unrelated code must give the readers' own error.
TEST(FastReplyReaders, ErrorRepliesRaiseTheirErrorOtherCodesTheirOwn) {
  Common::Error error(1, 2, 0x4711);
  KestrumTaggedBlock* block = MakeErrorBlock(44010, error.get());
  for (const Reader* reader : {&kBool, &kULong, &kText, &kIdentifier, &kInterface, &kVariant}) {
    EXPECT_EQ(ErrorCodeOf([&] { (*reader)(block); }), 0x4711u);
  }
  // The readers leave the reply to its owner, so one block serves all six and is freed once, here.
  KestrumFree(block);
  // Just 12 bytes, shorter than any fast reply. The code is compared before the size, so the
  // expected error is 0x120019 and not the 0x120018 of a short reply.
  const std::vector<uint8_t> other = Le({44005, 12, 0});
  for (const Reader* reader : {&kBool, &kULong64, &kText, &kInterface, &kVariant}) {
    EXPECT_EQ(ErrorCodeOf([&] { (*reader)(other.data()); }), 0x120019u);
  }
  EXPECT_EQ(ErrorCodeOf([&] { CheckFastReply(other.data(), kFastReplyHeadSize); }), 0x120019u);
}

// An object result resolves through the serving table.
TEST(FastReplyReaders, AnObjectResultResolvesInThisSide) {
  ResultRef<ObjectTable> table = testing::FreshServedTable();
  // Makes this table the one in which ids are looked up until the test ends; it has to be in place
  // before the first read.
  ServingTableScope scope(*table);
  auto collection = Kestrum::CollectionImpl::Make();
  const ObjectTableId id = table->Register(MakeInterfaceRef<Collection>(collection.get()));
  // The mark 0 and the two id words make 9 result bytes, so the reply has the 29 bytes that an
  // object needs, with the id at the odd offset +21.
  const std::vector<uint8_t> reply =
      FastReply(1, Cat({0}, Le({id.objectWord, id.interfaceId})), 1);
  const InterfaceRef object = ReadInterfaceFromReply(reply.data());
  // Compared as RefObject pointers, which shows that the id led back to the same collection and
  // not to a proxy or a copy.
  EXPECT_EQ(InterfaceRef::ToRefObject(object).get(),
            static_cast<RefObject*>(collection.get()));
  const ObjectTableId second = table->Register(MakeInterfaceRef<Collection>(collection.get()));
  // Here the object comes as a value: kind 5 in the record, an id count of 1, and the id at +36
  // behind the record, 44 bytes in all.
  const std::vector<uint8_t> value =
      FastReply(16, Cat(Le({5, 0, 0, 0}), Le({second.objectWord, second.interfaceId})), 1);
  const Variant held = ReadVariantFromReply(value.data());
  ASSERT_EQ(held.Tag(), TInterface);
  // `held` is still alive at this point, so the table is emptied while a variant read through it
  // exists.
  table->Clear();
  SetObjectTableRequestHandlerMaker(nullptr);
}

// Damages good replies in two ways, by cutting them short and by flipping single bits, and runs
// readers of other forms over them as well. The outcome of a read is not compared; a value and a
// raised error are both accepted.
TEST(FastReplyReaders, CutAndFlippedRepliesNeverReadOutside) {
  const std::vector<std::vector<uint8_t>> wholes = {
      FastReply(16, Cat(Le({3, 0, 3, 0}), {'a', 0, 'b', 0, 'c', 0})),
      FastReply(4, Cat(Le({4}), {'a', 'b', 'c', 'd'})),
      FastReply(1, {1}),
  };
  // No damaged reply makes kVariant resolve an id: that takes kind 5 and a nonzero id count
  // together, and one flipped bit in these replies cannot give both.
  const Reader* readers[] = {&kBool, &kULong, &kULong64, &kText, &kIdentifier, &kVariant};
  for (const std::vector<uint8_t>& whole : wholes) {
    // Starts at 12 so that the code and the size word, which the readers load before any size
    // check, are always there.
    for (size_t cut = 12; cut <= whole.size(); ++cut) {
      // The block holds exactly the bytes its size word says.
      std::vector<uint8_t> reply(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(cut));
      // Without this the size word would still claim the whole reply, and the readers would trust
      // bytes that the vector no longer has.
      StoreU32(reply.data() + 4, static_cast<uint32_t>(cut));
      for (const Reader* reader : readers) ErrorCodeOf([&] { (*reader)(reply.data()); });
    }
    // Flipping bit 0 turns the code 44011 into 44010, the code of an error reply, so the error
    // path also runs over these bytes.
    for (size_t bit = 0; bit < whole.size() * 8; ++bit) {
      std::vector<uint8_t> reply = whole;
      // Bit 13, for example, is mask 0x20 in byte 1.
      reply[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      // The readers take the size word as the block's true extent, so a flip that raises it above
      // the vector's size breaks their precondition and is skipped. A flip that lowers it stays in
      // the test.
      if (LoadU32(reply.data() + 4) > reply.size()) continue;
      for (const Reader* reader : readers) ErrorCodeOf([&] { (*reader)(reply.data()); });
    }
  }
}

}  // namespace
}  // namespace Processor::Remoting
