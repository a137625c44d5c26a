// The collection stubs through a served table's fast invoke: argument
// decoding (values, texts, object ids, Add's value-then-key order), the
// reply forms, and requests whose lengths or id counts do not fit.
#include "remoting/collection_stubs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boundary/error_block.h"
#include "collections/collection_impl.h"
#include "collections/collection_test_support.h"
#include "collections/pair_impl.h"
#include "enumerators/enumerator_interfaces.h"
#include "interfaces/fast_members.h"
#include "remoting/object_table_handler.h"
#include "remoting/remoting_test_support.h"

namespace Processor {
namespace {

using Kestrum::Collection;
using Kestrum::CollectionImpl;
using testing::HandlerOf;
using testing::Reply;

// In an id argument this bit hands over a reference along with the id. A word without it only
// names the object.
constexpr uint32_t kBit31 = 0x80000000;
constexpr uint32_t kContains = 0x6994e6b8;
constexpr uint32_t kAdd = 0x8467fd44;
constexpr uint32_t kCount = 0x8a8b248f;
constexpr uint32_t kValue = 0x622888da;
constexpr uint32_t kGetEnumerator = 0xb6204908;
constexpr uint32_t kGetPairsEnumerator = 0x292da70c;
constexpr uint32_t kPairKey = 0x26663772;
constexpr uint32_t kPairValue = 0x86023779;

// A fast-invoke request: the head, then the argument bytes.
struct Request {
  std::vector<uint8_t> bytes;
  // The head is 32 zeroed bytes, so whatever is not put here, byte 24 among it, stays zero.
  // Arguments start at offset 32.
  Request(uint32_t member, uint8_t ids) : bytes(32, 0) {
    Put(0, 43010);
    // The first object registered in a fresh table gets this word. A request for another object
    // overwrites offsets 12 and 16 afterwards, as pairRequest does.
    Put(12, kBit31 | 1);
    Put(16, Collection::kInterfaceId);
    Put(20, member);
    // Byte 27 counts the 8-byte object ids among the arguments. The constructor appends none, so a
    // test can announce more or fewer ids than it supplies.
    bytes[27] = ids;
    Fix();
  }
  // Copies bytes instead of casting because Add's fields start at odd offsets such as 49. Nothing
  // is bounds-checked: the four bytes from `at` must already exist.
  void Put(size_t at, uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); }
  // Returns the request itself so that calls chain. On a temporary the reference lasts to the end
  // of the full expression, long enough for Serve or for a copy into a named Request.
  Request& U32(uint32_t v) {
    bytes.resize(bytes.size() + 4);
    Put(bytes.size() - 4, v);
    return Fix();
  }
  Request& Byte(uint8_t v) {
    bytes.push_back(v);
    return Fix();
  }
  // A 16-byte record {kind, 0, value/length, 0}.
  Request& Record(uint32_t kind, uint32_t value) { return U32(kind).U32(0).U32(value).U32(0); }
  // The count is in bytes and no terminator is added: u"hello" goes in as 10 bytes, while its
  // record says 5 units.
  Request& Raw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    bytes.insert(bytes.end(), b, b + n);
    return Fix();
  }
  // Each step that changes the length ends here, so the size word at offset 4 agrees with the
  // buffer. A refusal then comes from the contents, not from a wrong declared size.
  Request& Fix() {
    Put(4, static_cast<uint32_t>(bytes.size()));
    return *this;
  }
  Request& Cut(size_t n) {
    bytes.resize(n);
    return Fix();
  }
  // The pointer goes into the vector's storage, so it is good only until the request next grows or
  // is destroyed.
  const KestrumTaggedBlock* Block() const {
    return reinterpret_cast<const KestrumTaggedBlock*>(bytes.data());
  }
};

class CollectionStubs : public ::testing::Test {
 protected:
  void SetUp() override {
    table = testing::FreshServedTable();
    collection = CollectionImpl::Make();
    // The collection has to be the table's first registration, because Request's head addresses it
    // by a fixed word. If the assertion below fails, the test body does not run against some other
    // object.
    const ObjectTableId id = table->Register(MakeInterfaceRef<Collection>(collection.get()));
    ASSERT_EQ(id.objectWord, kBit31 | 1);
  }
  void TearDown() override {
    table->Clear();
    // The handler maker is set apart from the table, so clearing the table alone would leave it in
    // place for the next test.
    SetObjectTableRequestHandlerMaker(nullptr);
  }
  void Serve(const Request& request, Reply& reply) {
    HandlerOf(table).Invoke(request.Block(), reply.Out());
  }
  ResultRef<ObjectTable> table;
  ResultRef<CollectionImpl> collection;
};

TEST_F(CollectionStubs, ContainsDecodesTheValueAndItsTextOnlyInsideTheRequest) {
  collection->Add(Variant(int32_t{7}), Variant());
  collection->Add(Variant(u"hello"), Variant());
  Reply reply;
  Serve(Request(kContains, 0).Record(15, 7), reply);  // 48 bytes, kind 0 (long)
  ASSERT_NE(reply.get(), nullptr);
  // A reply has a 20-byte head with the result from offset 20, so a bool makes 21 bytes.
  ASSERT_EQ(reply.get()->size, 21u);
  EXPECT_EQ(reply.Bytes()[20], 1);

  const char16_t text[] = u"hello";
  Request full = Request(kContains, 0).Record(3, 5);
  full.Raw(text, 10);  // 58 bytes
  Serve(full, reply);
  ASSERT_EQ(reply.get()->size, 21u);
  EXPECT_EQ(reply.Bytes()[20], 1);
  // One byte less leaves 9 of the 10 text bytes that a length of 5 units calls for.
  Request cut = full;
  Serve(cut.Cut(57), reply);
  EXPECT_EQ(reply.ErrorCode(), kErrorCorruptedPacket);
  // A length whose byte count wraps 32 bits reads nothing past the block.
  Serve(Request(kContains, 0).Record(3, 0x80000001).U32(0x00650068), reply);
  // Doubled in 32 bits, 0x80000001 becomes 2, and four text bytes are present. Only a wider
  // computation notices that the text does not fit.
  EXPECT_EQ(reply.ErrorCode(), kErrorCorruptedPacket);
  // The record would run from 32 to 48, so at 47 bytes even its fixed part is incomplete.
  Serve(Request(kContains, 0).Record(15, 7).Cut(47), reply);
  EXPECT_EQ(reply.ErrorCode(), kErrorCorruptedPacket);
}

TEST_F(CollectionStubs, ObjectIdsMustBeCountedAndAnUnknownOneIsEmpty) {
  Reply reply;
  // Kind 5 without a counted id: refused, never read from the variable data.
  Serve(Request(kContains, 0).Record(5, 0).U32(kBit31 | 1).U32(Collection::kInterfaceId), reply);
  // The eight bytes after the record look just like an id of the registered collection, so
  // accepting them would show that the count in byte 27 was ignored.
  EXPECT_EQ(reply.ErrorCode(), kErrorCorruptedPacket);
  // A count larger than the block.
  Serve(Request(kContains, 3).Record(5, 0).U32(kBit31 | 1).U32(Collection::kInterfaceId), reply);
  // Three ids take 24 bytes, but only 8 follow the record.
  EXPECT_EQ(reply.ErrorCode(), kErrorCorruptedPacket);
  // An id that names nothing is TEmpty.
  Serve(Request(kContains, 1).Record(5, 0).U32(kBit31 | 77).U32(0), reply);
  ASSERT_EQ(reply.get()->size, 21u);
  EXPECT_EQ(reply.Bytes()[20], 0);
}

TEST_F(CollectionStubs, AddReadsTheValueFirstAndTheKeySecond) {
  Reply reply;
  const char key[] = "k";
  // The value record fills 32 to 47, the no-key byte is at 48, the key record fills 49 to 64 and
  // its one text byte is at 65.
  Request add = Request(kAdd, 0).Record(15, 42).Byte(0).Record(6, 1);
  add.Raw(key, 1);
  Serve(add, reply);
  // Add has no result, so success leaves the reply slot null instead of holding an empty block.
  EXPECT_EQ(reply.get(), nullptr);
  EXPECT_EQ(collection->Value(Variant(std::string("k"))).ToLong(), 42);
  // Without a key: the byte after the value is set and no second record is read.
  Serve(Request(kAdd, 0).Record(15, 43).Byte(1), reply);
  EXPECT_EQ(reply.ErrorCode(), 0u);
  // The entry without a key counts beside the one stored under "k".
  EXPECT_EQ(collection->Count(), 2u);
  // Both ids: the value's at +49, the key's at +57 (ids without bit 31
  // name the object and hand over no reference).
  Request ids = Request(kAdd, 2).Record(5, 0).Byte(0);
  // The fixed part ends at 32 + 16 + 1 = 49, and the ids come directly after it. The key record
  // therefore moves to 65, behind both ids, and the request is 81 bytes long.
  ids.U32(1).U32(Collection::kInterfaceId).U32(1).U32(Collection::kInterfaceId);
  ids.Record(5, 0);
  Serve(ids, reply);
  EXPECT_EQ(reply.ErrorCode(), 0u);
  EXPECT_EQ(collection->Count(), 3u);
  // A key record cut short.
  Serve(Request(kAdd, 0).Record(15, 1).Byte(0).U32(6), reply);
  // The key record starts at 49 and would end at 65, while this request stops at 53.
  EXPECT_EQ(reply.ErrorCode(), kErrorCorruptedPacket);
}

TEST_F(CollectionStubs, ReplyFormsOfCountValueAndAnEmptyEnumerator) {
  collection->Add(Variant(u"abc"), Variant(std::string("k")));
  Reply reply;
  Serve(Request(kCount, 0), reply);
  // 20 bytes of head and a 4-byte count. Byte 12 gives the length of that fixed result.
  ASSERT_EQ(reply.get()->size, 24u);
  EXPECT_EQ(reply.Bytes()[12], 4);
  EXPECT_EQ(reply.Bytes()[20], 1);

  const char key[] = "k";
  Request value = Request(kValue, 0).Record(6, 1);
  value.Raw(key, 1);
  Serve(value, reply);
  ASSERT_NE(reply.get(), nullptr);
  // 20 bytes of head, a 16-byte record and 6 bytes of text. The record has the same layout as in a
  // request, so its kind is at 20, its length in units at 28 and the text at 36.
  ASSERT_EQ(reply.get()->size, 42u);
  const std::vector<uint8_t> bytes = reply.Bytes();
  EXPECT_EQ(bytes[20], 3);
  EXPECT_EQ(bytes[28], 3);
  EXPECT_EQ(std::memcmp(bytes.data() + 36, u"abc", 6), 0);

  Serve(Request(kGetEnumerator, 0), reply);
  ASSERT_NE(reply.get(), nullptr);
  // 20 bytes of head, one null-flag byte and an 8-byte id.
  EXPECT_EQ(reply.get()->size, 29u);  // an enumerator, registered in the serving table
}

// The pairs go out as a marshaller (a typed enumerator offers one), and a
// pair's Key and Value replies are those of the same values anywhere.
TEST_F(CollectionStubs, PairsGoOutAsAMarshallerAndAPairServesKeyAndValue) {
  collection->Add(Variant(7), Variant(std::string("k")));
  Reply pairs;
  Serve(Request(kGetPairsEnumerator, 0), pairs);
  ASSERT_NE(pairs.get(), nullptr);
  ASSERT_EQ(pairs.get()->size, 29u);
  uint32_t high;
  // The id follows the flag byte at 20, so its object word is at 21 and its interface id at 25.
  std::memcpy(&high, pairs.Bytes().data() + 25, 4);
  EXPECT_EQ(high, Kestrum::EnumeratorMarshaller::kInterfaceId);

  // PairImpl::Make takes the key first, whereas the collection's Add takes the value first.
  ResultRef<Kestrum::Pair> pair = Kestrum::PairImpl::Make(Variant(std::string("k")), Variant(7));
  const ObjectTableId id = table->Register(MakeInterfaceRef<Kestrum::Pair>(pair.get()));
  auto pairRequest = [&](uint32_t member) {
    Request request(member, 0);
    // Both words lie inside the existing head, so the size stays right without another Fix.
    request.Put(12, id.objectWord);
    request.Put(16, Kestrum::Pair::kInterfaceId);
    return request;
  };
  const char key[] = "k";
  Request byKey = Request(kValue, 0).Record(6, 1);
  byKey.Raw(key, 1);
  Reply expectedValue;
  // The collection holds the same value 7 under "k", so its reply serves as the expected bytes for
  // the pair's.
  Serve(byKey, expectedValue);
  Reply value;
  Serve(pairRequest(kPairValue), value);
  ASSERT_NE(value.get(), nullptr);
  EXPECT_EQ(value.Bytes(), expectedValue.Bytes());
  Reply keyReply;
  Serve(pairRequest(kPairKey), keyReply);
  ASSERT_NE(keyReply.get(), nullptr);
  const std::vector<uint8_t> bytes = keyReply.Bytes();
  // 20 bytes of head, a 16-byte record and the single text byte.
  ASSERT_EQ(bytes.size(), 37u);
  EXPECT_EQ(bytes[20], 6);
  EXPECT_EQ(bytes[28], 1);
  EXPECT_EQ(bytes[36], 'k');
}

TEST_F(CollectionStubs, TruncatedAndBitFlippedRequestsNeverCrash) {
  const char16_t text[] = u"hi";
  // A well-formed Add of 77 bytes: value record, flag, one id at 49, the value's text at 57 and
  // the key record at 61. The value is text, so the one counted id belongs to the key. Contains
  // and Value then get the same bytes, which do not match their own layout.
  Request base = Request(kAdd, 1).Record(3, 2).Byte(0);
  base.U32(kBit31 | 1).U32(Collection::kInterfaceId).Raw(text, 4).Record(5, 0);
  for (uint32_t member : {kContains, kAdd, kValue}) {
    base.Put(20, member);
    for (size_t n = 32; n <= base.bytes.size(); n++) {
      Request cut = base;
      Reply reply;
      // No outcome is asserted: a cut may still decode or be refused, and the test is only that
      // the call returns.
      Serve(cut.Cut(n), reply);
    }
    // Flips start at byte 24, leaving the code, size, target and member words intact, so the
    // damage falls on the argument counts and the arguments.
    for (size_t bit = 24 * 8; bit < base.bytes.size() * 8; bit++) {
      Request flipped = base;
      flipped.bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      flipped.Fix();
      Reply reply;
      Serve(flipped, reply);
    }
  }
}

// An enumerator that may also answer the marshaller interface.
class TestEnumerator final : public virtual Kestrum::Enumerator,
                             public virtual Kestrum::EnumeratorMarshaller {
 public:
  explicit TestEnumerator(bool marshals) : marshals_(marshals) {}
  InterfaceRef GetInterface(uint32_t id) override {
    // The marshaller is answered before the general cast, so an enumerator made with false denies
    // that interface even though the class derives from it.
    if (id == Kestrum::EnumeratorMarshaller::kInterfaceId) {
      return marshals_ ? MakeInterfaceRef<Kestrum::EnumeratorMarshaller>(this) : InterfaceRef();
    }
    return OwnCast<Kestrum::Enumerator>(static_cast<Kestrum::Enumerator*>(this), id);
  }
  MetaClass* GetMetaClass() const override { return MetaClassOf<Kestrum::Enumerator>(); }
  // Never valid, so it stands for an empty sequence. The reply tests only need its interfaces.
  bool IsValid() override { return false; }
  Variant Value() override { return {}; }
  void Next() override {}
  void Reset() override {}
  void Marshal(const BinaryRef&, const InterfaceRef&) override {}
  void Restart() override {}
  void Finish() override {}
  InterfaceRef QueryRaw(const InterfaceRef&) override { return {}; }
  InterfaceRef SortRaw(const InterfaceRef&) override { return {}; }
  InterfaceRef SliceRaw(uint32_t, Kestrum::OptionalULong, Kestrum::OptionalULong) override {
    return {};
  }

 private:
  bool marshals_;
};

TEST_F(CollectionStubs, TextAndEnumeratorRepliesOfTheProvidersStubs) {
  // The writers are called directly here, not through a served request, so the scope names the
  // table in which enumerators are registered.
  ServingTableScope scope(*table);
  struct TextCase {
    const char16_t* text;
    uint32_t size;
  };
  for (const TextCase& c : {TextCase{u"abc", 30}, TextCase{u"", 24}}) {
    Reply reply;
    Fast::WriteTextResult(String(c.text), reply.Out());
    ASSERT_NE(reply.get(), nullptr);
    const std::vector<uint8_t> bytes = reply.Bytes();
    ASSERT_EQ(bytes.size(), c.size);
    EXPECT_EQ(bytes[12], 4);
    // The unit count at offset 20 comes from the text bytes behind it: (30 - 24) / 2 = 3, and 0
    // for the empty text, which still gets a reply.
    EXPECT_EQ(bytes[20], (c.size - 24) / 2);
    EXPECT_EQ(std::memcmp(bytes.data() + 24, c.text, c.size - 24), 0);
  }
  Reply none;
  Protocol::WriteFastEnumeratorReply({}, none.Out());
  ASSERT_EQ(none.get()->size, 21u);
  // Byte 15 counts the object ids in the reply. A null enumerator has none, and the flag at 20 is
  // 1.
  EXPECT_EQ(none.Bytes()[15], 0);
  EXPECT_EQ(none.Bytes()[20], 1);
  struct EnumCase {
    bool marshals;
    uint32_t registeredAs;
  };
  for (const EnumCase& c : {EnumCase{true, Kestrum::EnumeratorMarshaller::kInterfaceId},
                            EnumCase{false, Kestrum::Enumerator::kInterfaceId}}) {
    // Adopt takes over the reference the new object starts with, so nothing else has to release
    // it.
    auto enumerator = ResultRef<Kestrum::Enumerator>::Adopt(new TestEnumerator(c.marshals));
    Reply reply;
    Protocol::WriteFastEnumeratorReply(enumerator, reply.Out());
    ASSERT_EQ(reply.get()->size, 29u);
    const std::vector<uint8_t> bytes = reply.Bytes();
    EXPECT_EQ(bytes[15], 1);
    EXPECT_EQ(bytes[20], 0);
    uint32_t high;
    std::memcpy(&high, bytes.data() + 25, 4);
    // The interface id shows which face was registered: the marshaller when the enumerator offers
    // it, otherwise the plain enumerator.
    EXPECT_EQ(high, c.registeredAs);
    // Without a reply slot nothing is registered.
    const size_t before = table->ExportCount();
    Protocol::WriteFastEnumeratorReply(enumerator, nullptr);
    EXPECT_EQ(table->ExportCount(), before);
  }
}

}  // namespace
}  // namespace Processor
