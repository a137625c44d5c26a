// Objects as values: the wanted type's wire code, the converter's choice
// among an object's readable default properties, the forwarder and its
// dispatcher, the proxies' golden requests and reply readers, the interface
// factory's dispatcher and proxy, and the built-in rows of the family.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bus/object_table.h"
#include "collections/collection_interfaces.h"
#include "enumerators/enumerator_interfaces.h"
#include "contexts/instance_constructor.h"
#include "core/error.h"
#include "core/startup_steps.h"
#include "interfaces/builtin_interfaces.h"
#include "interfaces/global_interface_registry.h"
#include "interfaces/interface_variant.h"
#include "interfaces/member_info_interfaces.h"
#include "interfaces/value_conversion.h"
#include "kesthub/kesthub.h"
#include "proxies/request_bytes_test_support.h"
#include "proxies/value_proxies.h"
#include "remoting/loopback_fixture_test_support.h"
#include "remoting/proxy_test_support.h"
#include "remoting/remote_test_objects.h"
#include "remoting/remoting_test_support.h"

namespace Processor::Proxies {

// The reflected test object: its fields are read by the records' getters.
namespace valuetest {

// The starting values are chosen to tell the getters apart after conversion: 5 for the count, 9
// for the wide number, "7" as text and true, which reads as 1 when a long is wanted.
class Fields : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x55580001;
  static constexpr const char kInterfaceName[] = "Test.ValueFields";
  int32_t count = 5;
  std::string name = "7";
  bool flag = true;
  int64_t wide = 9;
};

// A static_cast from void* adjusts nothing, so the pointer must be the address of the Fields part
// itself, not of some other base of the object.
inline Fields* Of(void* o) { return static_cast<Fields*>(o); }
inline Variant* GetCount(Variant* r, void* o) {
  *r = Variant(Of(o)->count);
  return r;
}
// Gives 6 where GetCount gives 5, so a test on kTwoLongs can see which of two properties of the
// same type was read.
inline Variant* GetCountPlusOne(Variant* r, void* o) {
  *r = Variant(Of(o)->count + 1);
  return r;
}
inline Variant* GetName(Variant* r, void* o) {
  *r = Variant(String::FromNarrow(Of(o)->name.data(), static_cast<int32_t>(Of(o)->name.size())));
  return r;
}
inline Variant* GetFlag(Variant* r, void* o) {
  *r = Variant(Of(o)->flag);
  return r;
}
inline Variant* GetWide(Variant* r, void* o) {
  *r = Variant(Of(o)->wide);
  return r;
}
// Ignores the object and gives text, so when a number is wanted the result shows whether the value
// was passed on as it was or converted.
inline Variant* GetAny(Variant* r, void*) {
  *r = Variant(std::string("any"));
  return r;
}

// The flag in the last column of a property record. The converter counts a property as a value
// member when it is set; kPlain below has 0 there.
constexpr uint8_t kDefault = 1;
constexpr PropertyRecord kCountAndName[] = {
    {"Count", 0x63000001, 0, TLong, 0, &GetCount, nullptr, kDefault},
    {"Name", 0x63000002, 0, TString, 0, &GetName, nullptr, kDefault},
};
constexpr PropertyRecord kOneBool[] = {{"Flag", 0x63000003, 0, TBool, 0, &GetFlag, nullptr, kDefault}};
constexpr PropertyRecord kLongAndLong64[] = {
    {"A", 0x63000004, 0, TLong, 0, &GetCount, nullptr, kDefault},
    {"B", 0x63000005, 0, TLong64, 0, &GetWide, nullptr, kDefault},
};
constexpr PropertyRecord kLongLong64AndVariant[] = {
    {"A", 0x63000004, 0, TLong, 0, &GetCount, nullptr, kDefault},
    {"B", 0x63000005, 0, TLong64, 0, &GetWide, nullptr, kDefault},
    {"V", 0x63000006, 0, TVariant, 0, &GetAny, nullptr, kDefault},
};
// Both properties match TLong exactly, so the record's order has to decide: First gives 5, Second
// would give 6.
constexpr PropertyRecord kTwoLongs[] = {
    {"First", 0x63000007, 0, TLong, 0, &GetCount, nullptr, kDefault},
    {"Second", 0x63000008, 0, TLong, 0, &GetCountPlusOne, nullptr, kDefault},
};
// Readable but not marked default: no member counts.
constexpr PropertyRecord kPlain[] = {{"Count", 0x63000001, 0, TLong, 0, &GetCount, nullptr, 0}};

// The array arrives as a bare pointer, so n must be its true length. Every record made here
// carries the same interface name, the one the expected error texts quote.
constexpr InterfaceRecord Described(const PropertyRecord* p, uint32_t n) {
  return {p, n, nullptr, 0, nullptr, 0, "Test.ValueFields"};
}
constexpr InterfaceRecord kCountAndNameRecord = Described(kCountAndName, 2);
constexpr InterfaceRecord kOneBoolRecord = Described(kOneBool, 1);
constexpr InterfaceRecord kLongAndLong64Record = Described(kLongAndLong64, 2);
constexpr InterfaceRecord kLongLong64AndVariantRecord = Described(kLongLong64AndVariant, 3);
constexpr InterfaceRecord kTwoLongsRecord = Described(kTwoLongs, 2);
constexpr InterfaceRecord kPlainRecord = Described(kPlain, 1);
constexpr InterfaceRecord kNothingRecord = Described(nullptr, 0);
// A badly formed record stops the build here instead of showing up as a puzzling conversion result
// in a test.
static_assert(RecordIsWellFormed(kCountAndNameRecord));
static_assert(RecordIsWellFormed(kLongLong64AndVariantRecord));
static_assert(RecordIsWellFormed(kTwoLongsRecord));

// An object described by `record`; other ids go to the registry, so the
// root's ValueConvertible answers for it.
class Valued final : public Fields {
 public:
  // The record is borrowed, not copied, so it must outlive the object; the constexpr records above
  // do. Null is allowed and stands for an object without a lookup.
  explicit Valued(const InterfaceRecord* record) noexcept : record_(record) {}
  InterfaceRef GetInterface(uint32_t id) override {
    if (id == kInterfaceLookupId) {
      // Returning here, before the registry is asked, keeps the query for a lookup empty, so no
      // converter can be made for this object.
      if (record_ == nullptr) return {};
      ResultRef<InterfaceLookup> lookup =
          MakeRecordDescription(kInterfaceId, *record_)->BindToObject(this);
      // Detach gives up the ResultRef's reference and Adopt takes it over, so the count stays
      // right without an extra add or release.
      return InterfaceRef::Adopt(lookup.Detach(), MetaClassOf<InterfaceLookup>());
    }
    InterfaceRef own = OwnCast<Fields>(this, id);
    if (!own.Empty()) return own;
    // The registry is told the object's own interface id along with the id asked for, so it can
    // search for a sub-interface of Fields. This is how a query for ValueConvertible gets its
    // answer.
    return GetInterfaceRegistry()->QueryInterface(id, kInterfaceId, this);
  }
  MetaClass* GetMetaClass() const override { return MetaClassOf<Fields>(); }

 private:
  const InterfaceRecord* record_;
};

// Records the tag it was asked for.
class Asked final : public virtual ValueConvertible {
 public:
  InterfaceRef GetInterface(uint32_t id) override { return AnswerOneOf<ValueConvertible>(this, id); }
  MetaClass* GetMetaClass() const override { return MetaClassOf<ValueConvertible>(); }
  Variant GetValue(uint32_t tag) override {
    // Stored before the throw below, so a request that ends in an error still shows in tags; the
    // proxy test counts on finding TBinary there.
    tags.push_back(tag);
    if (tag == TBinary) throw Common::Error(1, 2, 0x4321);
    return Variant(int32_t{42});
  }
  std::vector<uint32_t> tags;
};

// Orders by its number; served with the family's rows.
using Ranked = testing::RankedObject;

// An interface whose one constructor takes its own interface.
constexpr uint32_t kSelfTakingId = 0x55580010;
inline Variant* NeverConstructed(Variant* r, Variant*) {
  *r = Variant();
  return r;
}
// The parameter asks for kSelfTakingId itself. To make the interface from the value 5, the 5 must
// first become that same interface, which needs the constructor again, and so on without an end of
// its own.
constexpr ParameterRecord kSelfParameter[] = {{"Self", TInterface, kSelfTakingId, 0, nullptr}};
constexpr ConstructorRecord kSelfConstructors[] = {{&NeverConstructed, 0x63000010, kSelfParameter, 1}};
constexpr InterfaceRecord kSelfTakingRecord = {nullptr, 0, nullptr, 0, kSelfConstructors, 1,
                                               "Test.SelfTaking"};

}  // namespace valuetest

namespace {

using namespace valuetest;
using testing::ErrorCodeOf;
using testing::RecordingTarget;
using testing::Bytes;
using testing::Done;
using testing::Head;
using testing::Load32;
using testing::Put32;
using Reply = testing::ReplySlot;

// Gives the empty string when f raises nothing, so comparing with a non-empty text also fails if
// the error did not come. Exceptions of other types pass through to the test framework.
String ErrorTextOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    return e.get()->Text();
  }
  return String();
}

class Values : public ::testing::Test {
 protected:
  // GoogleTest runs this once for each suite that uses the fixture, and the proxy suites below
  // inherit it, so in one process the steps must succeed again when repeated. A failed ASSERT_TRUE
  // leaves the function, and the steps after it do not run.
  static void SetUpTestSuite() {
    ASSERT_TRUE(StartupObjectProtocol());
    ASSERT_TRUE(StartupDefaultObjectTable());
    ASSERT_TRUE(StartupProxyMakers());
    ASSERT_TRUE(StartupInstanceConstruction());
    ASSERT_TRUE(StartupEnumeratorConstructor());
    RegisterBuiltinInterfaces();
  }
};

TEST_F(Values, ValueTypeCodesMapBothWays) {
  struct Case {
    uint32_t tag;
    uint32_t code;
  };
  const Case cases[] = {{TDate, 1},       {TDouble, 2},  {TLong, 3},        {TULong, 13},
                        {TString, 4},     {TLong64, 5},  {TULong64, 14},    {TInterface, 6},
                        {TBinary, 7},     {TIdentifier, 8}, {TBool, 9},     {TVariant, 10},
                        {TError, 11},     {TEmpty, 12}};
  for (const Case& c : cases) {
    EXPECT_EQ(ValueTypeCodeOf(c.tag), c.code) << c.tag;
    EXPECT_EQ(TagOfValueTypeCode(c.code), c.tag) << c.code;
  }
  EXPECT_EQ(ValueTypeCodeOf(14), 12u) << "a tag above TEmpty";
  // 12 is TEmpty's own code, while 0, 15 and 0xffffffff lie outside the range 1 to 14. All four
  // give TEmpty, so a reader of the tag cannot tell an unknown code from a real 12.
  for (uint32_t code : {0u, 12u, 15u, 0xffffffffu}) EXPECT_EQ(TagOfValueTypeCode(code), TEmpty) << code;
}

TEST_F(Values, TheConverterChoosesAmongTheReadableDefaultProperties) {
  struct Case {
    const char* what;
    const InterfaceRecord* record;
    uint32_t wanted;
    uint32_t error;  // 0: `value` is the answer
    Variant value;
    const char16_t* text;  // the error's text, when checked
  };
  // The cases go from the clearest choice to none. With Count and Name, TLong takes Count by its
  // exact type, TIdentifier takes Name as the one text, and TDate fits neither better, so it is an
  // error. TULong over a TLong and a TLong64 is ambiguous too, until a TVariant property is added,
  // whose value is then taken. With one property there is nothing to choose: true becomes 1.
  const Case cases[] = {
      {"exact type wins", &kCountAndNameRecord, TLong, 0, Variant(int32_t{5}), nullptr},
      {"the only one of the text category", &kCountAndNameRecord, TIdentifier, 0,
       Variant(std::string("7")), nullptr},
      {"ambiguous lists the members", &kCountAndNameRecord, TDate, kErrorAmbiguousConversion, {},
       u"Ambiguous conversion from \"Test.ValueFields\" to \"TDate\" with \"TLong Count  TString Name\"."},
      {"the only member, converted", &kOneBoolRecord, TLong, 0, Variant(int32_t{1}), nullptr},
      {"two numbers, neither exact", &kLongAndLong64Record, TULong, kErrorAmbiguousConversion, {},
       nullptr},
      {"the TVariant member unconverted", &kLongLong64AndVariantRecord, TULong, 0,
       Variant(std::string("any")), nullptr},
      {"the first of two exact ones", &kTwoLongsRecord, TLong, 0, Variant(int32_t{5}), nullptr},
      {"no member", &kNothingRecord, TLong, kErrorNoValueMember, {},
       u"Failed to get value of type TLong from variant value Test.ValueFields(\"\")."},
      {"a property that is not the default", &kPlainRecord, TLong, kErrorNoValueMember, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto object = ResultRef<Valued>::Adopt(new Valued(c.record));
    const ResultRef<ObjectValueConverter> converter = CreateObjectValueConverter(object.get());
    ASSERT_TRUE(converter);
    Variant got;
    EXPECT_EQ(ErrorCodeOf([&] { got = converter->GetValue(c.wanted); }), c.error);
    if (c.error == 0) {
      // The tag is compared apart from the value, so the answer's type is pinned whatever the
      // equality operator makes of mixed types.
      EXPECT_EQ(got.Tag(), c.value.Tag());
      EXPECT_TRUE(got == c.value);
    } else if (c.text != nullptr) {
      // ErrorCodeOf gives just the number, so the text needs a second call. The converter must
      // therefore raise the same error when asked twice.
      EXPECT_EQ(ErrorTextOf([&] { (void)converter->GetValue(c.wanted); }), String(c.text));
    }
  }
}

// Valued does not implement ValueConvertible, so each conversion passes from GetInterface to the
// registry, and from there to the converter over the object's lookup. The results match the direct
// converter cases: 5, "7" and an ambiguous date.
TEST_F(Values, AHeldObjectConvertsThroughItsRootValueConvertible) {
  auto object = ResultRef<Valued>::Adopt(new Valued(&kCountAndNameRecord));
  const Variant held = MakeInterfaceVariant(MakeInterfaceRef<Fields>(object.get()));
  EXPECT_EQ(held.ToLong(), 5);
  EXPECT_EQ(held.ToIdentifier(), "7");
  EXPECT_EQ(ErrorCodeOf([&] { (void)held.ToDate(); }), kErrorAmbiguousConversion);
}

// A successful cast to ValueConvertible says nothing about whether a value can be had. The object
// has no lookup, so no converter exists, and that comes out as error 0x10001 when GetValue is
// called.
TEST_F(Values, WithoutALookupTheCastSucceedsAndGetValueRaises) {
  auto object = ResultRef<Valued>::Adopt(new Valued(nullptr));
  EXPECT_FALSE(CreateObjectValueConverter(object.get()));
  const ResultRef<ValueConvertible> convertible = QueryObject<ValueConvertible>(object.get());
  ASSERT_TRUE(convertible);
  EXPECT_EQ(ErrorCodeOf([&] { (void)convertible->GetValue(TLong); }), 0x10001u);
  // The forwarder answers only the dispatcher id, a new one each time.
  EXPECT_TRUE(convertible->GetInterface(ValueConvertible::kInterfaceId).Empty());
  const InterfaceRef first = convertible->GetInterface(kMemberDispatcherId);
  const InterfaceRef second = convertible->GetInterface(kMemberDispatcherId);
  ASSERT_FALSE(first.Empty());
  // Both references are still held during the comparison, so different addresses do prove two
  // objects; had the first been released, the second could have been given its memory.
  EXPECT_NE(first.Object(), second.Object());
  EXPECT_NE(QueryObject<ValueConvertible>(object.get()).get(), convertible.get())
      << "a new forwarder per query";
}

TEST_F(Values, TheForwardersDispatcherServesGetValueByCode) {
  auto asked = ResultRef<Asked>::Adopt(new Asked);
  auto forwarder = ResultRef<ValueConvertibleForwarder>::Adopt(new ValueConvertibleForwarder(asked.get()));
  const ResultRef<MemberDispatcher> dispatcher = CreateValueConvertibleDispatcher(forwarder.get());
  auto request = [](uint32_t code) {
    // One argument word follows the 32-byte head, which makes 36 bytes. The word is the type code,
    // not the tag.
    Bytes b = Head(7, ValueConvertible::kInterfaceId, 0x10000001, 4, 0);
    Put32(b, code);
    return Done(b);
  };
  // 3 and 8 are the codes of TLong and TIdentifier, and 12 is that of TEmpty. 0 and 15 name no
  // type, yet they are not refused: Asked receives TEmpty for them and answers 42 as it does for
  // the others.
  for (uint32_t code : {3u, 12u, 0u, 15u, 8u}) {
    const Bytes r = request(code);
    ASSERT_EQ(r.size(), 36u);
    Reply reply;
    EXPECT_TRUE(dispatcher->Dispatch(0x10000001, r.data(), 36, &reply.block));
    ASSERT_NE(reply.block, nullptr);
    EXPECT_EQ(reply.block->code, 44011u);
    EXPECT_EQ(reply.block->size, 36u) << "a TLong value reply";
  }
  EXPECT_EQ(asked->tags, (std::vector<uint32_t>{TLong, TEmpty, TEmpty, TEmpty, TIdentifier}));
  // Code 7 is TBinary, the tag for which Asked throws. Dispatch still returns true, because an
  // error written as a reply is an answer.
  const Bytes r = request(7);
  {
    Reply reply;
    EXPECT_TRUE(dispatcher->Dispatch(0x10000001, r.data(), 36, &reply.block));
    EXPECT_EQ(reply.ErrorCode(), 0x4321u) << "the converter's error as the 44010 reply";
  }
  {
    Reply reply;
    // The buffer holds 36 bytes but 35 are declared: the length passed in decides, not the size
    // word or what lies behind it.
    EXPECT_TRUE(dispatcher->Dispatch(0x10000001, r.data(), 35, &reply.block));
    EXPECT_EQ(reply.ErrorCode(), 0x120018u) << "a short request";
  }
  EXPECT_FALSE(dispatcher->Dispatch(0x10000001, r.data(), 35, nullptr))
      << "without a reply slot nothing leaves Dispatch";
  Reply none;
  // For a member id it does not serve, Dispatch returns false and leaves the slot null, which
  // differs from an error reply, where it returns true and fills the slot.
  EXPECT_FALSE(dispatcher->Dispatch(0x10000002, r.data(), 36, &none.block));
  EXPECT_EQ(none.block, nullptr);
}

// --- Proxies over a recording target ---------------------------------------------

template <typename P>
class ProxyOver : public Values {
 protected:
  // Exports the object in the default table and puts a proxy over a target that hands requests to
  // that table, so a call runs through real encoding and decoding. Context 0 stands for this
  // process, where the request asks for a handle; with the default 1 it does not.
  void Serve(RefObject* served, uint32_t interfaceId, uint32_t context = 1) {
    table = ObjectTable::Default();
    servedId = table->Register(InterfaceRef::Adopt(served, MetaClassOf<RefObject>()));
    // Adopt above took over a reference without adding one. This puts it back; without it the
    // caller's own ResultRef would later release a reference it no longer holds.
    AddRefTo(served);
    target = ResultRef<RecordingTarget>::Adopt(new RecordingTarget({servedId.objectWord, interfaceId}, context));
    target->serve = &testing::HandlerOf(table);
    proxy = ResultRef<P>::Adopt(new P(target.get()));
  }
  // The proxy goes before the target it calls through, and the export goes last, so the table
  // entry outlasts both. The table is null when a test ends before Serve has set it.
  void TearDown() override {
    proxy = {};
    target = {};
    if (table) table->ReleaseExport({servedId.objectWord & 0x1fffffff, servedId.interfaceId}, -1);
  }
  // Needs at least one request to have been sent, since back() on an empty vector is undefined.
  Bytes Sent() const { return target->requests.back().bytes; }
  // The queued bytes are what the next call reads in place of the table's answer. An empty entry
  // acts as no reply at all.
  void Answer(const Bytes& reply) { target->replies.push_back(reply); }

  ResultRef<ObjectTable> table;
  ObjectTableId servedId{};
  ResultRef<RecordingTarget> target;
  ResultRef<P> proxy;
};

using ValueConvertibleProxies = ProxyOver<ValueConvertibleProxy>;

TEST_F(ValueConvertibleProxies, GetValueSendsTheCodeOfTheTagAndReadsTheValue) {
  auto asked = ResultRef<Asked>::Adopt(new Asked);
  auto forwarder = ResultRef<ValueConvertibleForwarder>::Adopt(new ValueConvertibleForwarder(asked.get()));
  Serve(forwarder.get(), ValueConvertible::kInterfaceId, 0);
  // The word in a request has its top bit cleared, so the expected bytes are built from the masked
  // word and not from the one Register returned.
  const uint32_t word = servedId.objectWord & 0x7fffffff;
  EXPECT_EQ(proxy->GetValue(TLong).ToLong(), 42);
  Bytes expected = Head(word, ValueConvertible::kInterfaceId, 0x10000001, 4, 0);
  Put32(expected, 3);
  expected = Done(expected);
  expected[28] |= 0x01;  // this process: a handle is asked for
  EXPECT_EQ(Sent(), expected);
  EXPECT_EQ(proxy->GetValue(TIdentifier).ToLong(), 42);
  // Byte 32 is the first after the head, the low byte of the type code: 8 for TIdentifier, and 7
  // for TBinary further down.
  EXPECT_EQ(Sent()[32], 8);
  EXPECT_EQ(Sent()[28] & 0x01, 0x01) << "the second call asks again: the handle was dropped";
  EXPECT_EQ(target->InvokeCount(), 2u);
  // The error crosses the whole path: Asked throws, the dispatcher turns it into an error reply,
  // and the proxy raises the same code for its caller.
  EXPECT_EQ(ErrorCodeOf([&] { (void)proxy->GetValue(TBinary); }), 0x4321u);
  EXPECT_EQ(Sent()[32], 7);
  EXPECT_EQ(asked->tags, (std::vector<uint32_t>{TLong, TIdentifier, TBinary}));
  EXPECT_TRUE(proxy->GetValueInterface(3).Empty());
  EXPECT_EQ(target->InvokeCount(), 3u) << "the second operation sends nothing";
}

using ComparableProxies = ProxyOver<ComparableObjectProxy>;

TEST_F(ComparableProxies, CompareWithAndIsEqualSendTheOtherObjectAsAPlainId) {
  auto left = ResultRef<Ranked>::Adopt(new Ranked(1));
  auto right = ResultRef<Ranked>::Adopt(new Ranked(2));
  Serve(left.get(), ComparableObject::kInterfaceId);
  EXPECT_EQ(proxy->CompareWith(right.get()), kCompareBefore);
  const Bytes sent = Sent();
  // 32 bytes of head, one null flag and an id of two words: 32 + 1 + 8 = 41. The flag is at 32,
  // the object word at 33 and the interface word at 37.
  ASSERT_EQ(sent.size(), 41u);
  EXPECT_EQ(Load32(sent.data() + 20), 0xfb89c6ebu);
  EXPECT_EQ(sent[24], 1);
  EXPECT_EQ(sent[27], 1) << "one id";
  EXPECT_EQ(sent[32], 0) << "the argument is present";
  EXPECT_EQ(Load32(sent.data() + 37), 0u) << "the id's interface word: the plain object";
  EXPECT_FALSE(proxy->IsEqual(right.get()));
  EXPECT_EQ(Load32(Sent().data() + 20), 0xfb89c6ebu) << "IsEqual goes as CompareWith";
  EXPECT_NE(Load32(Sent().data() + 33), Load32(sent.data() + 33)) << "a new id per call";
  EXPECT_TRUE(proxy->IsEqual(left.get()));
  EXPECT_EQ(ErrorCodeOf([&] { (void)proxy->CompareWith(nullptr); }), 0x10001u);
  // The three are one CompareWith and two IsEqual calls; the null argument was refused before a
  // request was built.
  EXPECT_EQ(target->InvokeCount(), 3u) << "a null argument sends nothing";

  // Readers: 3 is no answer, 23 bytes are too short.
  Answer(testing::LittleEndian({44011, 24, 0, 4, 0, 3}));
  // The served object would have answered kCompareBefore here, as it did above, so kCompareAfter
  // shows that the queued 3 was read and brought into range.
  EXPECT_EQ(proxy->CompareWith(right.get()), kCompareAfter);
  // A 20-byte head and a 4-byte answer need 24 bytes. The answer 2 would be valid by itself, so
  // the error comes from the missing byte and not from the value.
  Bytes shortReply = testing::LittleEndian({44011, 23, 0, 4, 0, 2});
  shortReply.resize(23);
  Answer(shortReply);
  EXPECT_EQ(ErrorCodeOf([&] { (void)proxy->CompareWith(right.get()); }), 0x120018u);
  Answer({});
  EXPECT_EQ(proxy->CompareWith(right.get()), kCompareAfter) << "no reply";
}

using EquatableProxies = ProxyOver<EquatableObjectProxy>;

TEST_F(EquatableProxies, IsEqualReadsAnyNonZeroByteAsTrue) {
  auto left = ResultRef<Ranked>::Adopt(new Ranked(1));
  Serve(left.get(), EquatableObject::kInterfaceId);
  EXPECT_TRUE(proxy->IsEqual(left.get()));
  EXPECT_EQ(Load32(Sent().data() + 20), 0xfb89c6eau);
  EXPECT_EQ(Sent().size(), 41u);
  Bytes reply = testing::LittleEndian({44011, 21, 0, 1, 0, 2});
  // Six words make 24 bytes; cutting to 21 leaves the 20-byte head and a single answer byte, which
  // is 2.
  reply.resize(21);
  Answer(reply);
  EXPECT_TRUE(proxy->IsEqual(left.get()));
  Answer(testing::ErrorReplyBytes(44010, 0x4444));
  EXPECT_EQ(ErrorCodeOf([&] { (void)proxy->IsEqual(left.get()); }), 0x4444u);
}

// --- The interface factory ---------------------------------------------------------

using FactoryProxies = ProxyOver<InterfaceFactoryProxy>;

TEST_F(FactoryProxies, RequestsCarryTheIdOrTheNameThenTheArgument) {
  const ResultRef<InterfaceFactory> factory = GetInterfaceFactory();
  ASSERT_TRUE(factory);
  Serve(factory.get(), InterfaceFactory::kInterfaceId);
  const uint32_t word = servedId.objectWord & 0x7fffffff;

  EXPECT_TRUE(proxy->CreateInstance(0x55aa55aa, Variant(int32_t{4})).Empty())
      << "an unknown id is the null reply";
  Bytes expected = Head(word, InterfaceFactory::kInterfaceId, 0x10000002, 20, 0);
  // The first word is the interface id, the other four are the argument's record: kind 0 for a
  // long, then 0, the value 4 and 0. 32 + 20 gives the 52 bytes. The target's context is 1, so no
  // handle bit is added.
  for (uint32_t w : {0x55aa55aau, 0u, 0u, 4u, 0u}) Put32(expected, w);
  EXPECT_EQ(Sent(), Done(expected)) << "52 bytes: the id and a long record";

  (void)proxy->CreateInstanceByName("Nope.", Variant(u"abc"));
  Bytes byName = Sent();
  // The name's length takes the place of the id, and the characters follow the fixed 52 bytes: 5
  // of name in single bytes, then "abc" as three two-byte units, so 52 + 5 + 6 = 63.
  ASSERT_EQ(byName.size(), 63u);
  EXPECT_EQ(Load32(byName.data() + 32), 5u);
  EXPECT_EQ(std::string(byName.begin() + 52, byName.begin() + 57), "Nope.");
  EXPECT_EQ(byName[57], 'a');
  EXPECT_EQ(byName[59], 'b');

  auto thing = ResultRef<Ranked>::Adopt(new Ranked(3));
  (void)proxy->CreateInstanceByName("Nope.",
                                    MakeInterfaceVariant(MakeInterfaceRef<ComparableObject>(thing.get())));
  byName = Sent();
  // An object argument adds an 8-byte id directly after the fixed 52 bytes, ahead of the name,
  // which therefore starts at 60 and ends at 65.
  ASSERT_EQ(byName.size(), 65u);
  EXPECT_EQ(byName[27], 1) << "one id";
  EXPECT_EQ(std::string(byName.begin() + 60, byName.begin() + 65), "Nope.");

  // A made instance comes back; a null flag 0 without an id is refused.
  const InterfaceRef made = proxy->CreateInstance(Kestrum::Enumerator::kInterfaceId, Variant(int32_t{6}));
  EXPECT_FALSE(made.Empty()) << "the enumerator of one value";
  // A reply with an instance has 29 bytes: head, flag 0 and an 8-byte id. This one stops after the
  // flag, so it promises an object it does not name.
  Bytes shortReply = testing::LittleEndian({44011, 21, 0, 1, 0, 0});
  shortReply.resize(21);
  Answer(shortReply);
  EXPECT_EQ(ErrorCodeOf([&] { (void)proxy->CreateInstance(1, Variant()); }), 0x120018u);
}

class FactoryDispatcher : public Values {};

TEST_F(FactoryDispatcher, TheTwoMembersDecodeAndEveryOtherIdIsRefused) {
  const ResultRef<InterfaceFactory> factory = GetInterfaceFactory();
  ASSERT_TRUE(factory);
  const ResultRef<MemberDispatcher> dispatcher = QueryObject<MemberDispatcher>(factory.get());
  ASSERT_TRUE(dispatcher);
  // The temporary lives until the end of the whole expression and the first dispatcher is still
  // held, so the two addresses cannot be the same memory used twice.
  EXPECT_NE(QueryObject<MemberDispatcher>(factory.get()).get(), dispatcher.get()) << "new per query";
  auto byId = [](uint32_t id, uint32_t kind, uint32_t value) {
    Bytes b = Head(7, InterfaceFactory::kInterfaceId, 0x10000002, 20, 0);
    for (uint32_t w : {id, kind, 0u, value, 0u}) Put32(b, w);
    return Done(b);
  };
  {
    const Bytes r = byId(0x55aa55aa, 0, 4);
    Reply reply;
    EXPECT_TRUE(dispatcher->Dispatch(0x10000002, r.data(), 52, &reply.block));
    ASSERT_NE(reply.block, nullptr);
    EXPECT_EQ(reply.Get().size(), 21u);
    EXPECT_EQ(reply.Get()[20], 1) << "the null reply";
  }
  {
    const Bytes r = byId(Kestrum::Enumerator::kInterfaceId, 0, 4);
    Reply reply;
    EXPECT_TRUE(dispatcher->Dispatch(0x10000002, r.data(), 52, &reply.block));
    EXPECT_EQ(reply.Get().size(), 29u) << "an instance" << reply.ErrorCode();
    if (reply.Get().size() == 29) {
      const Bytes got = reply.Get();
      // The id starts right after the flag byte at 20, with the object word at 21 and the
      // interface word at 25.
      ObjectTableId id{Load32(got.data() + 21), Load32(got.data() + 25)};
      EXPECT_EQ(id.interfaceId, Kestrum::Enumerator::kInterfaceId);
      (void)ResolveObjectId({id.objectWord | KESTRUM_OBJECT_ID_COUNTED, id.interfaceId});
    }
  }
  {
    // A kind-5 argument whose id would end past the request.
    const Bytes r = byId(Kestrum::Enumerator::kInterfaceId, 5, 0);
    // The five argument words already end at byte 52, the end of the request, so no room is left
    // for the 8 bytes of an id.
    Reply reply;
    EXPECT_TRUE(dispatcher->Dispatch(0x10000002, r.data(), 52, &reply.block));
    EXPECT_EQ(reply.ErrorCode(), 0x120018u);
  }
  {
    // By an empty name: the argument's text right after the id area.
    Bytes b = Head(7, InterfaceFactory::kInterfaceId, 0x10000003, 20, 0);
    // A name of length 0, then a record of kind 3 whose value 2 counts two-byte units. The four
    // bytes of "hi" follow, for 52 + 0 + 4 = 56 in total.
    for (uint32_t w : {0u, 3u, 0u, 2u, 0u}) Put32(b, w);
    b.push_back('h'), b.push_back(0), b.push_back('i'), b.push_back(0);
    const Bytes r = Done(b);
    Reply reply;
    EXPECT_TRUE(dispatcher->Dispatch(0x10000003, r.data(), static_cast<uint32_t>(r.size()), &reply.block));
    EXPECT_EQ(reply.Get().size(), 21u) << "no interface of the empty name";
    Reply cut;
    EXPECT_TRUE(dispatcher->Dispatch(0x10000003, r.data(), static_cast<uint32_t>(r.size()) - 1, &cut.block));
    EXPECT_EQ(cut.ErrorCode(), 0x120018u) << "the text must end inside the request";
    // Lengths that wrap in 32 bits.
    Bytes wrap = r;
    // Written over the name's length at byte 32. Added in 32 bits, 52 + 0xfffffffe gives 50, which
    // would seem to lie inside the 56-byte request; the end must be worked out without that wrap.
    const uint32_t huge = 0xfffffffeu;
    std::memcpy(wrap.data() + 32, &huge, 4);
    Reply wrapped;
    EXPECT_TRUE(dispatcher->Dispatch(0x10000003, wrap.data(), static_cast<uint32_t>(wrap.size()), &wrapped.block));
    EXPECT_EQ(wrapped.ErrorCode(), 0x120018u);
  }
  const Bytes r = byId(1, 0, 0);
  Reply none;
  EXPECT_FALSE(dispatcher->Dispatch(0x10000004, r.data(), 52, &none.block));
  EXPECT_EQ(none.block, nullptr);
  EXPECT_FALSE(dispatcher->Dispatch(0x10000002, r.data(), 51, nullptr));
}

// A plain value becomes a collection holding that value, so the count is 1 and not 5.
TEST_F(Values, ACollectionIsMadeFromThePlainValueFive) {
  const InterfaceRef made =
      ConvertVariantToInterface(Variant(int32_t{5}), Kestrum::Collection::kInterfaceId);
  const ResultRef<Kestrum::Collection> collection = InterfaceCast<Kestrum::Collection>(InterfaceRef(made));
  ASSERT_TRUE(collection);
  EXPECT_EQ(collection->Count(), 1u);
}

// The thread's entry: the answer goes back through the pointer, which must stay valid until the
// thread has been joined.
void* ConvertToSelfTaking(void* made) {
  *static_cast<bool*>(made) =
      !ConvertVariantToInterface(Variant(int32_t{5}), kSelfTakingId).Empty();
  return nullptr;
}

TEST_F(Values, AConstructorTakingItsOwnInterfaceGivesNothingOnASmallStack) {
  // The registration goes into the registry of the whole process and is not taken back here, so
  // the id must stay unused by other tests.
  GetProcessInterfaceRegistry()->RegisterInterface(
      kSelfTakingId, nullptr, 0, MakeRecordDescription(kSelfTakingId, kSelfTakingRecord).get());
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // With 64 KiB of stack, a nesting bound that is missing or too generous shows as a crash; a
  // larger stack could hide it.
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 64 * 1024), 0);
  // Starts as true, so the check below passes just when the thread has run and written false.
  bool made = true;
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attributes, &ConvertToSelfTaking, &made), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  EXPECT_FALSE(made) << "the nesting bound ends the recursion";
}

TEST_F(Values, TheRowsOfTheFamilyComeFirstInTheirOrder) {
  const std::span<const BuiltinRow> rows = BuiltinRows();
  ASSERT_GE(rows.size(), 5u);
  // Written as numbers rather than through the kInterfaceId constants, so a changed id or a moved
  // row shows here. The third and fourth are the same id, told apart by their parents.
  const uint32_t ids[5] = {0xa4f68610, 0xa4f0da10, 0xa8c08c89, 0xa8c08c89, 0x82320c89};
  const uint32_t parents[5] = {kSurrogateId, kSurrogateId, kSurrogateId, 0, kSurrogateId};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(rows[i].kind, BuiltinKind::kSubinterface) << i;
    EXPECT_EQ(rows[i].id, ids[i]) << i;
    EXPECT_EQ(rows[i].parentId, parents[i]) << i;
    EXPECT_EQ(rows[i].describe, nullptr) << "no description";
  }
  // The factory row sets the creator again.
  const InterfaceFactoryCreator before = SetInterfaceFactoryCreator(nullptr);
  // With the creator set to null there is no factory, so the one found after makeFactory can come
  // just from the creator that call put back.
  EXPECT_FALSE(GetInterfaceFactory());
  (void)rows[4].makeFactory();
  EXPECT_TRUE(GetInterfaceFactory());
  // The creator is shared by the process, so the earlier one is restored for the tests that
  // follow.
  SetInterfaceFactoryCreator(before);
}

// --- Through the loopback, at each marshaller type ----------------------------------

class LoopbackValues : public ::testing::TestWithParam<uint32_t> {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(StartupObjectProtocol());
    ASSERT_TRUE(StartupDefaultObjectTable());
    ASSERT_TRUE(StartupProxyMakers());
    RegisterBuiltinInterfaces();
  }
  void SetUp() override { sides = std::make_unique<testing::LoopbackSides>(GetParam()); }
  // The test body's proxies are gone by now, but their releases may still be waiting. They are
  // flushed while both sides exist, since afterwards there would be nobody to send them to.
  void TearDown() override {
    Remoting::FlushRemoteReleases();
    sides.reset();
  }
  std::unique_ptr<testing::LoopbackSides> sides;
};

TEST_P(LoopbackValues, RemoteComparableValuesSendOneRequestPerComparison) {
  auto one = ResultRef<Ranked>::Adopt(new Ranked(1));
  auto two = ResultRef<Ranked>::Adopt(new Ranked(2));
  const Variant a = MakeInterfaceVariant(sides->Import(MakeInterfaceRef<ComparableObject>(one.get())));
  const Variant b = MakeInterfaceVariant(sides->Import(MakeInterfaceRef<ComparableObject>(two.get())));
  const ResultRef<ComparableObject> proxy = QueryInterface<ComparableObject>(VariantInterface(a));
  ASSERT_TRUE(proxy);
  EXPECT_NE(dynamic_cast<ComparableObjectProxy*>(proxy.get()), nullptr);
  // Taken after the imports and the query, so their own traffic does not enter the differences
  // below.
  const size_t before = sides->Count(8);
  EXPECT_TRUE(a < b);
  EXPECT_EQ(sides->Count(8), before + 1) << "one CompareWith";
  EXPECT_FALSE(b < a);
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a == a);
  // Four comparisons, four requests, even for a variant compared with itself: equality has no
  // shortcut for the same object.
  EXPECT_EQ(sides->Count(8), before + 4);
  // The left operand's object does the comparing: one was asked for a < b, a == b and a == a,
  // while b < a went to two.
  EXPECT_EQ(one->compared, 3);
}

// The same answers as for a local object, though the fields lie behind the loopback: the choice
// among the properties does not depend on where the object is held.
TEST_P(LoopbackValues, ARemoteObjectConvertsThroughItsValueConvertible) {
  auto object = ResultRef<Valued>::Adopt(new Valued(&kCountAndNameRecord));
  const Variant held = MakeInterfaceVariant(sides->Import(MakeInterfaceRef<Fields>(object.get())));
  EXPECT_EQ(held.ToLong(), 5);
  EXPECT_EQ(held.ToIdentifier(), "7");
  EXPECT_EQ(ErrorCodeOf([&] { (void)held.ToDate(); }), kErrorAmbiguousConversion);
}

// Each LoopbackValues test runs three times, with new sides built for the marshaller type 0, 1 or
// 2 that GetParam returns.
INSTANTIATE_TEST_SUITE_P(MarshallerTypes, LoopbackValues, ::testing::Values(0u, 1u, 2u));

}  // namespace
}  // namespace Processor::Proxies
