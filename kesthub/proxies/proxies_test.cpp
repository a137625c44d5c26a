// The invoker family and its client twin: every argument layout through one
// table (the shortest request, one byte less, a length of 0x80000001, an
// id count that does not cover an id), the result forms as golden bytes,
// proxy-built requests equal to the golden ones, and the Global family's
// tables and proxies with their edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "boundary/error_block.h"
#include "boundary/object_ids.h"
#include "bus/object_table.h"
#include "core/binary_buffer.h"
#include "core/error.h"
#include "core/startup_steps.h"
#include "global/global_members.h"
#include "interfaces/global_interface_registry.h"
#include "global/global_services.h"
#include "global/logon.h"
#include "interfaces/fast_members.h"
#include "interfaces/interface_impl.h"
#include "interfaces/interface_variant.h"
#include "kesthub/kesthub.h"
#include "proxies/global_proxies.h"
#include "proxies/network_proxies.h"
#include "remoting/computer_identifier_calls.h"
#include "remoting/proxy_test_support.h"
#include "proxies/proxies_test_support.h"
#include "proxies/request_bytes_test_support.h"
#include "proxies/world_suite_test_support.h"
#include "proxies/service_proxies_test_support.h"
#include "remoting/loopback_fixture_test_support.h"
#include "remoting/remoting_test_support.h"

namespace Processor::Proxies {
namespace {

using testing::ErrorCodeOf;
using testing::RecordingTarget;
using testing::Bytes;
using testing::Cat;
using testing::Done;
using testing::Head;
using testing::Load32;
using testing::Put32;
using testing::Put64;
using testing::PutBytes;
using testing::PutUnits;
using Reply = testing::ReplySlot;

}  // namespace

// The test interfaces stand outside the anonymous namespace: the invokers'
// templates are instantiated over them.
namespace formstest {

// Both ends implement this interface: FormsImpl as the served object and FormsProxy as the client,
// so a request can be followed from a call through its bytes to the arguments received. The
// members differ in argument layout or in result form, and their order here need not match the
// wire, since the ids are given in FormsMembers.
class Forms : public virtual Interface {
 public:
  // Goes into the request head at +16 and into the second word of an object id, which is where the
  // tests look for it when an interface is passed or returned.
  static constexpr uint32_t kInterfaceId = 0x5e5e0001;
  static constexpr const char kInterfaceName[] = "Test.Forms";
  // The table is only declared here: its rows need pointers to the members above, so it is defined
  // after FormsMembers. The length 15 stands in both places and must equal the number of entries
  // in FormsMembers::List.
  static const std::array<StubEntry, 15> kStubTable;

  virtual bool Flag() = 0;
  virtual uint32_t Twice(uint32_t value) = 0;
  virtual void Wait(int64_t count) = 0;
  virtual void Range(int64_t from, int64_t to) = 0;
  virtual void SetName(const String& name) = 0;
  // Gives null until a test sets a result, which lets the same member show both the null reply and
  // the reply that carries an id.
  virtual ResultRef<Forms> Pair(const String& a, const String& b) = 0;
  virtual bool Has(const std::string& name) = 0;
  // Its table entry marks the object as required, so a null is refused before the member runs;
  // Hold below takes a null and is called with it.
  virtual bool Same(Forms* other) = 0;
  virtual void Hold(uint32_t id, RefObject* chunk) = 0;
  virtual Variant Echo(const Variant& value) = 0;
  virtual String Describe(const std::string& name, const Variant& value) = 0;
  virtual bool Member(const Variant& obj, const std::string& name) = 0;
  virtual std::string Label() = 0;
  virtual void Fail() = 0;
  virtual uint64_t Exhaust() = 0;
};

namespace F = Fast;
// Binds an id to a member pointer, a result form and the argument forms. The stub rows and the
// proxy's Call both read these entries, so a changed form changes both directions at once. The ids
// run without a gap from 0x100 to 0x10e. The `true` in Same's object form makes null an error,
// while Hold's form without it passes null on. Pair's second text is a Secret, yet has the wire
// form of a plain text. A new member needs an entry here, a place in List and a larger array size.
struct FormsMembers {
  using Flag = F::Member<0x100, &Forms::Flag, F::Bool>;
  using Twice = F::Member<0x101, &Forms::Twice, F::ULong, F::ULong>;
  using Wait = F::Member<0x102, &Forms::Wait, F::None, F::Long64>;
  using Range = F::Member<0x103, &Forms::Range, F::None, F::Long64, F::Long64>;
  using SetName = F::Member<0x104, &Forms::SetName, F::None, F::Text>;
  using Pair = F::Member<0x105, &Forms::Pair, F::Object<Forms>, F::Text, F::Secret>;
  using Has = F::Member<0x106, &Forms::Has, F::Bool, F::Identifier>;
  using Same = F::Member<0x107, &Forms::Same, F::Bool, F::Object<Forms, true>>;
  using Hold = F::Member<0x108, &Forms::Hold, F::None, F::ULong, F::Object<RefObject>>;
  using Echo = F::Member<0x109, &Forms::Echo, F::Value, F::Value>;
  using Describe =
      F::Member<0x10a, &Forms::Describe, F::Text, F::Identifier, F::OptionalValue>;
  using MemberOf = F::Member<0x10b, &Forms::Member, F::Bool, F::Value, F::Identifier>;
  using Label = F::Member<0x10c, &Forms::Label, F::Identifier>;
  using Fail = F::Member<0x10d, &Forms::Fail, F::None>;
  using Exhaust = F::Member<0x10e, &Forms::Exhaust, F::Word64>;
  using List = F::MemberList<Flag, Twice, Wait, Range, SetName, Pair, Has, Same, Hold, Echo,
                             Describe, MemberOf, Label, Fail, Exhaust>;
};
// Expands the list into rows, one per member. The dispatcher finds a member by its id in this
// table, so a member left out of List would be answered like an unknown id.
const std::array<StubEntry, 15> Forms::kStubTable = F::StubRows<FormsMembers::List>();

// Records what each member received.
class FormsImpl final : public InterfaceImpl<Forms> {
 public:
  // Tests set this back to 0 before a request that must be refused; a value still 0 afterwards
  // shows that decoding failed before the member ran.
  int calls = 0;
  // One line per call, with the arguments as the member got them. A text value is logged by its
  // tag only, so "Member 4 Kest" says the value was a text without showing which.
  std::vector<std::string> seen;
  bool flag = true;
  // What Pair hands out; null at first. A test that points it at this very object must clear it
  // again, or the object would keep a reference to itself.
  ResultRef<Forms> pairResult;

  // The comma operator records the call first and then yields the result, so the log is written by
  // the time the value is returned.
  bool Flag() override { return Note("Flag"), flag; }
  uint32_t Twice(uint32_t v) override { return Note("Twice " + std::to_string(v)), 2 * v; }
  void Wait(int64_t c) override { Note("Wait " + std::to_string(c)); }
  void Range(int64_t a, int64_t b) override {
    Note("Range " + std::to_string(a) + " " + std::to_string(b));
  }
  void SetName(const String& n) override { Note("SetName " + Narrow(n)); }
  ResultRef<Forms> Pair(const String& a, const String& b) override {
    Note("Pair " + Narrow(a) + " " + Narrow(b));
    return pairResult;
  }
  // True for exactly one name, so a true result at the caller proves that the name's bytes arrived
  // unchanged and not merely that the call was made.
  bool Has(const std::string& n) override { return Note("Has " + n), n == "yes"; }
  // Compares addresses. This holds over the wire here because the id in the request resolves to
  // the served object itself and not to a copy or a proxy.
  bool Same(Forms* other) override { return Note("Same"), other == this; }
  void Hold(uint32_t id, RefObject* chunk) override {
    Note("Hold " + std::to_string(id) + (chunk != nullptr ? " object" : " null"));
  }
  // Hands the value back untouched, so one request checks both the decoding and the encoding of a
  // Variant kind.
  Variant Echo(const Variant& v) override { return Note("Echo"), v; }
  // The logged number is the tag in memory, which differs from the kind on the wire: wire kind 0
  // arrives as tag 2, kind 3 as tag 4, and kind 8 or an absent value as tag 13.
  String Describe(const std::string& n, const Variant& v) override {
    Note("Describe " + n + " " + std::to_string(v.Tag()));
    return String(u"d");
  }
  bool Member(const Variant& obj, const std::string& n) override {
    Note("Member " + std::to_string(obj.Tag()) + " " + n);
    return obj.Tag() == TString;
  }
  std::string Label() override { return Note("Label"), "lab"; }
  // Records the call before it throws, so a test can tell a member that failed from one that was
  // not reached. The 0x4711 is the number the caller must read back.
  void Fail() override {
    Note("Fail");
    throw Common::Error(1, 2, 0x4711);
  }
  // Throws a standard exception instead of the library's own error; the invoker must turn it into
  // an error block, whose code the tests expect to be 0xfff2.
  uint64_t Exhaust() override {
    Note("Exhaust");
    throw std::bad_alloc();
  }

 private:
  void Note(std::string what) {
    ++calls;
    seen.push_back(std::move(what));
  }
  static std::string Narrow(const String& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
  }
};

}  // namespace formstest

namespace {

using formstest::Forms;
using formstest::FormsImpl;
using formstest::FormsMembers;
namespace F = Fast;

// Base fixture: calls the object's dispatcher directly with hand-made bytes, with no object table
// lookup and no connection in between. The proxy fixtures below derive from it and reuse its
// object and its start-up.
class Invokers : public ::testing::Test {
 protected:
  // Runs once per suite, and derived fixtures inherit it, so with several suites in one process
  // the steps are called repeatedly and must report success again. The object table must stand
  // before a test registers an object in it.
  static void SetUpTestSuite() {
    ASSERT_TRUE(StartupObjectProtocol());
    ASSERT_TRUE(StartupDefaultObjectTable());
    ASSERT_TRUE(StartupProxyMakers());
  }
  // A fresh object for each test, so counts, log and Pair's result start clean. Adopt takes over
  // the reference the new object starts with.
  void SetUp() override { object = ResultRef<FormsImpl>::Adopt(new FormsImpl); }

  // Dispatches `request` to the object's dispatcher with a reply slot.
  bool Dispatch(const Bytes& request, Reply& reply) {
    // The member id is read from the request at +20 and handed over separately, as the
    // dispatcher's interface wants it. The request must therefore be at least 24 bytes long. The
    // result is false when the id is not in the table, and the reply slot then stays empty.
    ResultRef<MemberDispatcher> dispatcher = QueryObject<MemberDispatcher>(object.get());
    EXPECT_TRUE(dispatcher);
    return dispatcher->Dispatch(Load32(request.data() + 20), request.data(),
                                static_cast<uint32_t>(request.size()), &reply.block);
  }
  uint32_t Word() const { return 7; }

  // Held as the implementation type, so tests can read the log and set results without going
  // through the interface.
  ResultRef<FormsImpl> object;
};

// Puts a body behind the 32-byte head. `fixed` counts the body's fixed bytes and `ids` the 8-byte
// ids that follow them; texts and values come last. Hold with a null object has a 4-byte word and
// a 1-byte flag, so fixed is 5, plus one id: 32 + 5 + 8 = 45 bytes. The target word 7 names
// nothing, which does no harm because the dispatcher is called directly.
Bytes Req(uint32_t member, uint16_t fixed, uint8_t ids, const Bytes& body) {
  Bytes b = Head(7, Forms::kInterfaceId, member, fixed, ids);
  b.insert(b.end(), body.begin(), body.end());
  return Done(b);
}
// The 16-byte record of a Variant: kind at +0, zero at +4, value at +8. For a text or binary kind
// the value is the length and the contents follow outside the record: Record(3, 2) announces two
// UTF-16 units, Record(10, 3) three bytes.
Bytes Record(uint32_t kind, uint64_t value) {
  Bytes b;
  Put32(b, kind);
  Put32(b, 0);
  Put64(b, value);
  return b;
}
Bytes Word32(uint32_t v) {
  Bytes b;
  Put32(b, v);
  return b;
}
// Signed arguments are passed as their two's complement bits: -3 is written as 0xfffffffffffffffd.
Bytes Word64(uint64_t v) {
  Bytes b;
  Put64(b, v);
  return b;
}
// Two bytes per unit, with neither length nor terminator; the caller writes the length word into
// the fixed part itself.
Bytes Units(std::u16string_view t) {
  Bytes b;
  PutUnits(b, t);
  return b;
}
// One byte per character, again without length or terminator. Serves for identifiers and for
// narrow and binary values.
Bytes Narrow(std::string_view t) {
  Bytes b;
  PutBytes(b, t);
  return b;
}

// The shortest request of each layout, what its member saw, and where a
// length word sits that the test sets to 0x80000001 (0: none); `idLayout`
// marks the layouts whose shortest request reads an id.
struct LayoutCase {
  const char* layout;
  Bytes shortest;
  // Written out by hand and compared with the size of the built request, so a slip in the body or
  // in the form's layout shows up as a number.
  uint32_t expectedShortest;
  // Null means the member must not be reached: the request is well formed, but the null object in
  // it is refused.
  const char* seen;
  // Counted from the start of the request, so the first word of the body is at 32. The row with
  // two texts names 36, which puts the second length to the test.
  uint32_t lengthAt;
  bool idLayout;
};

// A size is 32 for the head plus the fixed bytes, plus 8 for each id. The absent value of
// "TIdentifier, Variant" is a single flag byte set to 1 with no record, giving 32 + 4 + 1 = 37.
// The value that comes first in "Variant, TIdentifier" is a whole record in the fixed part: 32 +
// 16 + 4 = 52, with the name's length at 48.
std::vector<LayoutCase> LayoutCases() {
  return {
      {"none", Req(0x100, 0, 0, {}), 32, "Flag", 0, false},
      {"u32", Req(0x101, 4, 0, Word32(21)), 36, "Twice 21", 0, false},
      {"TLong64", Req(0x102, 8, 0, Word64(uint64_t(-3))), 40, "Wait -3", 0, false},
      {"TLong64, TLong64", Req(0x103, 16, 0, Cat({Word64(1), Word64(2)})), 48, "Range 1 2", 0,
       false},
      {"TString", Req(0x104, 4, 0, Word32(0)), 36, "SetName ", 32, false},
      {"TString, TString", Req(0x105, 8, 0, Cat({Word32(0), Word32(0)})), 40, "Pair  ", 36,
       false},
      {"TIdentifier", Req(0x106, 4, 0, Word32(0)), 36, "Has ", 32, false},
      {"interface (null refused)", Req(0x107, 1, 1, Cat({{1}, Word64(0)})), 41, nullptr, 0, true},
      {"u32, interface", Req(0x108, 5, 1, Cat({Word32(9), {1}, Word64(0)})), 45, "Hold 9 null", 0,
       true},
      {"Variant", Req(0x109, 16, 0, Record(8, 0)), 48, "Echo", 0, false},
      {"TIdentifier, Variant", Req(0x10a, 5, 0, Cat({Word32(0), {1}})), 37, "Describe  13", 32,
       false},
      {"Variant, TIdentifier", Req(0x10b, 20, 0, Cat({Record(8, 0), Word32(0)})), 52,
       "Member 13 ", 48, false},
  };
}

// Every row goes through up to four requests: the shortest, one byte less, an enormous length, and
// an id count of 0. The last three must end in the corrupted-packet error with the call count
// still 0, which shows that all checks come before the call.
TEST_F(Invokers, EveryLayoutTakesItsShortestRequestAndRefusesOneByteLess) {
  for (const LayoutCase& c : LayoutCases()) {
    SCOPED_TRACE(c.layout);
    EXPECT_EQ(c.shortest.size(), c.expectedShortest);
    object->seen.clear();
    object->calls = 0;
    {
      Reply reply;
      ASSERT_TRUE(Dispatch(c.shortest, reply));
      if (c.seen != nullptr) {
        EXPECT_EQ(reply.ErrorCode(), 0u);
        ASSERT_EQ(object->seen.size(), 1u);
        EXPECT_EQ(object->seen[0], c.seen);
      } else {
        EXPECT_EQ(reply.ErrorCode(), kErrorNullReference) << "a null object the member needs";
        EXPECT_EQ(object->calls, 0);
      }
    }
    object->calls = 0;
    // Done is applied again after the cut. For the row without arguments this leaves 31 bytes, so
    // the head itself is incomplete.
    Bytes shorter(c.shortest.begin(), c.shortest.end() - 1);
    shorter = Done(shorter);
    Reply refused;
    ASSERT_TRUE(Dispatch(shorter, refused));
    EXPECT_EQ(refused.ErrorCode(), kErrorCorruptedPacket);
    EXPECT_EQ(object->calls, 0) << "nothing is called";
    if (c.lengthAt != 0) {
      Bytes huge = c.shortest;
      // Doubled to a byte count in 32 bits, 0x80000001 units become 2, which a careless range
      // check would accept. The check must hold before any such product wraps.
      const uint32_t length = 0x80000001;
      std::memcpy(huge.data() + c.lengthAt, &length, 4);
      Reply wrapped;
      ASSERT_TRUE(Dispatch(huge, wrapped));
      EXPECT_EQ(wrapped.ErrorCode(), kErrorCorruptedPacket) << "a length that would wrap";
      EXPECT_EQ(object->calls, 0);
    }
    if (c.idLayout) {
      // The id's 8 bytes remain in the request and only the count at +27 is cleared, so the size
      // alone cannot make the decoder accept the id.
      Bytes uncovered = c.shortest;
      uncovered[27] = 0;
      Reply noId;
      ASSERT_TRUE(Dispatch(uncovered, noId));
      EXPECT_EQ(noId.ErrorCode(), kErrorCorruptedPacket) << "the id count must cover the id";
      EXPECT_EQ(object->calls, 0);
    }
  }
}

// The fixed parts of all arguments come first and their variable data follows in argument order.
// In "a name and a value" the length is at 32, the flag at 36, the name at 37 and the record at
// 39, so a record can start at an odd offset and must be read without assuming alignment.
TEST_F(Invokers, ArgumentsDecodeInTheirOrderFromTheVariableData) {
  struct Case {
    const char* what;
    Bytes request;
    const char* seen;
  };
  const Case cases[] = {
      {"two texts", Req(0x105, 8, 0, Cat({Word32(2), Word32(1), Units(u"ab"), Units(u"c")})),
       "Pair ab c"},
      {"a name and a value", Req(0x10a, 5, 0, Cat({Word32(2), {0}, Narrow("nm"), Record(0, 5)})),
       "Describe nm 2"},
      {"a name, the value absent", Req(0x10a, 5, 0, Cat({Word32(2), {1}, Narrow("nm")})),
       "Describe nm 13"},
      // The text of 3 units at 52, the name of 4 bytes at 58: 62 bytes.
      {"a text value and a name",
       Req(0x10b, 20, 0, Cat({Cat({Word32(3), Word32(0), Word32(3), Word32(0)}), Word32(4),
                              Units(u"abc"), Narrow("Kest")})),
       "Member 4 Kest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    object->seen.clear();
    Reply reply;
    ASSERT_TRUE(Dispatch(c.request, reply));
    EXPECT_EQ(reply.ErrorCode(), 0u);
    ASSERT_EQ(object->seen.size(), 1u);
    EXPECT_EQ(object->seen[0], c.seen);
  }
  // The index relies on the order of the rows above: 32 for the head, 16 for the record, 4 for the
  // length, 6 for the text and 4 for the name.
  EXPECT_EQ(cases[3].request.size(), 62u);
  // Kind 5 needs its id: a request that ends before it is refused.
  Bytes kindFive = Req(0x10b, 20, 1, Cat({Record(5, 0), Word32(0)}));
  // The head announces one id and the fixed part is complete, but the request ends at 32 + 16 + 4
  // = 52, exactly where the 8 bytes of the id would begin.
  ASSERT_EQ(kindFive.size(), 52u);
  Reply refused;
  ASSERT_TRUE(Dispatch(kindFive, refused));
  EXPECT_EQ(refused.ErrorCode(), kErrorCorruptedPacket);
}

// Compares whole replies byte for byte, so a changed reserved byte or a wrong size fails as surely
// as a wrong value.
TEST_F(Invokers, ResultFormsAreTheGoldenReplies) {
  struct Case {
    const char* what;
    Bytes request;
    Bytes reply;
  };
  // The 20-byte head of a result: code 44011 at +0, the total size at +4, the fixed byte count at
  // +12 and the id count at +15; the rest is zero. The result's fixed part starts at +20, so a
  // bool is 20 + 1 = 21 bytes and the text "d" is 20 + 4 + 2 = 26.
  auto head = [](uint32_t size, uint8_t fixed, uint8_t ids) {
    Bytes b;
    Put32(b, 44011);
    Put32(b, size);
    Put32(b, 0);
    b.push_back(fixed);
    b.push_back(0);
    b.push_back(0);
    b.push_back(ids);
    Put32(b, 0);
    return b;
  };
  const Case cases[] = {
      {"bool", Req(0x100, 0, 0, {}), Cat({head(21, 1, 0), {1}})},
      {"u32", Req(0x101, 4, 0, Word32(21)), Cat({head(24, 4, 0), Word32(42)})},
      {"u64 refused: bad_alloc", {}, {}},
      {"text", Req(0x10a, 5, 0, Cat({Word32(0), {1}})), Cat({head(26, 4, 0), Word32(1), Units(u"d")})},
      {"identifier", Req(0x10c, 0, 0, {}), Cat({head(27, 4, 0), Word32(3), Narrow("lab")})},
      {"null interface", Req(0x105, 8, 0, Cat({Word32(0), Word32(0)})), Cat({head(21, 1, 0), {1}})},
      {"Variant long", Req(0x109, 16, 0, Record(0, 0xfffffffe)), Cat({head(36, 16, 0), Record(0, 0xfffffffe)})},
      {"Variant empty", Req(0x109, 16, 0, Record(8, 0)), Cat({head(36, 16, 0), Record(8, 0)})},
      {"Variant text",
       Req(0x109, 16, 0, Cat({Record(3, 2), Units(u"hi")})),
       Cat({head(40, 16, 0), Record(3, 2), Units(u"hi")})},
      {"Variant narrow",
       Req(0x109, 16, 0, Cat({Record(6, 2), Narrow("hi")})),
       Cat({head(38, 16, 0), Record(6, 2), Narrow("hi")})},
      {"Variant binary",
       Req(0x109, 16, 0, Cat({Record(10, 3), Narrow("xyz")})),
       Cat({head(39, 16, 0), Record(10, 3), Narrow("xyz")})},
  };
  for (const Case& c : cases) {
    // The row for the failing 64-bit member has no request, since its answer is an error block and
    // not a result form; VoidFailingAndExhaustedMembers checks it.
    if (c.request.empty()) continue;
    SCOPED_TRACE(c.what);
    Reply reply;
    ASSERT_TRUE(Dispatch(c.request, reply));
    EXPECT_EQ(reply.Get(), c.reply);
  }
  // An interface result is registered: 29 bytes, the id at +21, resolving
  // to the result.
  object->pairResult = ResultRef<Forms>(object.get());
  Reply withObject;
  ASSERT_TRUE(Dispatch(Req(0x105, 8, 0, Cat({Word32(0), Word32(0)})), withObject));
  const Bytes bytes = withObject.Get();
  // A flag byte and an 8-byte id behind the head: 20 + 1 + 8. The null result in the table above
  // is only 21 bytes, because there the flag is 1 and no id follows.
  ASSERT_EQ(bytes.size(), 29u);
  EXPECT_EQ(bytes[15], 1);
  EXPECT_EQ(bytes[20], 0);
  EXPECT_EQ(Load32(bytes.data() + 25), Forms::kInterfaceId);
  KestrumObjectRef id;
  std::memcpy(&id, bytes.data() + 21, 8);
  EXPECT_NE(id.id & KESTRUM_OBJECT_ID_COUNTED, 0u) << "the reference goes to the receiver";
  // Resolving the id must lead back to the very object that Pair returned. Both pointers are cast
  // to Forms first, so addresses of the same base are compared.
  const InterfaceRef back = ResolveObjectId(id);
  EXPECT_EQ(static_cast<Forms*>(back.Object()), static_cast<Forms*>(object.get()));
  // Ends the reference the object holds to itself, which would otherwise outlive the test.
  object->pairResult = {};
}

TEST_F(Invokers, VariantResultsOfAnObjectAndOfAnErrorCarryTheirIdAndTheirBytes) {
  // The request has to carry a reference of its own, so the object is registered first and both
  // words of the id are sent behind the record.
  const KestrumObjectRef sent = RegisterObjectId(MakeInterfaceRef<Forms>(object.get()));
  Reply withObject;
  ASSERT_TRUE(Dispatch(Req(0x109, 16, 1, Cat({Record(5, 0), Word32(sent.id), Word32(sent.high)})),
                       withObject));
  const Bytes objectReply = withObject.Get();
  // 20 for the head, 16 for the record and 8 for the id. Echo returns the value it was given, but
  // the reply holds an id registered for its receiver.
  ASSERT_EQ(objectReply.size(), 44u) << "the record, then the id at +36";
  EXPECT_EQ(objectReply[15], 1);
  EXPECT_EQ(Load32(objectReply.data() + 20), 5u);
  EXPECT_EQ(Load32(objectReply.data() + 40), Forms::kInterfaceId);
  KestrumObjectRef back;
  std::memcpy(&back, objectReply.data() + 36, 8);
  // The test is the receiver here and does not import the id, so it must give back the reference
  // that came with it.
  DestroyObjectId(back);

  const std::vector<uint8_t> chain = ErrorRecord::Serialize(Common::Error(1, 2, 0x77).get());
  // The record is built with length 0 and the byte count of the serialized error is patched in at
  // +8, where the record's value begins. The error's bytes follow the record as they are.
  Bytes request = Cat({Record(13, 0), Bytes(chain.begin(), chain.end())});
  const auto length = static_cast<uint32_t>(chain.size());
  std::memcpy(request.data() + 8, &length, 4);
  Reply withError;
  ASSERT_TRUE(Dispatch(Req(0x109, 16, 0, request), withError));
  const Bytes errorReply = withError.Get();
  ASSERT_EQ(errorReply.size(), 36u + chain.size());
  EXPECT_EQ(Load32(errorReply.data() + 20), 13u);
  EXPECT_EQ(Load32(errorReply.data() + 28), length);
  // Byte equality shows that the error was decoded and serialized again without loss.
  EXPECT_EQ(Bytes(errorReply.begin() + 36, errorReply.end()), Bytes(chain.begin(), chain.end()));
}

TEST_F(Invokers, VoidFailingAndExhaustedMembers) {
  Reply voidReply;
  ASSERT_TRUE(Dispatch(Req(0x102, 8, 0, Word64(1)), voidReply));
  // Success and "no result" look alike on purpose of the protocol: there is no block at all,
  // whereas a failure has one with code 44010.
  EXPECT_EQ(voidReply.block, nullptr) << "a member without a result leaves the slot empty";

  Reply failed;
  ASSERT_TRUE(Dispatch(Req(0x10d, 0, 0, {}), failed));
  ASSERT_NE(failed.block, nullptr);
  EXPECT_EQ(failed.block->code, 44010u);
  EXPECT_EQ(failed.ErrorCode(), 0x4711u) << "the member's own error";

  Reply exhausted;
  ASSERT_TRUE(Dispatch(Req(0x10e, 0, 0, {}), exhausted));
  ASSERT_NE(exhausted.block, nullptr);
  EXPECT_EQ(exhausted.block->code, 44010u);
  EXPECT_EQ(exhausted.ErrorCode(), 0xfff2u);

  // Ids below, between and above the table's are not the table's.
  for (uint32_t id : {0x50u, 0x10fu, 0x2000u}) {
    Reply none;
    ResultRef<MemberDispatcher> dispatcher = QueryObject<MemberDispatcher>(object.get());
    const Bytes r = Req(id, 0, 0, {});
    EXPECT_FALSE(dispatcher->Dispatch(id, r.data(), 32, &none.block));
    EXPECT_EQ(none.block, nullptr);
  }
}

TEST_F(Invokers, AnInterfaceArgumentResolvesThroughItsId) {
  const KestrumObjectRef id = RegisterObjectId(MakeInterfaceRef<Forms>(object.get()));
  // The flag 0 says an object is present, and its id follows in two words. The count of one in the
  // head covers it.
  Bytes request = Req(0x107, 1, 1, Cat({{0}, Word32(id.id), Word32(id.high)}));
  Reply reply;
  ASSERT_TRUE(Dispatch(request, reply));
  EXPECT_EQ(reply.Get().back(), 1) << "the id named the served object";
}

// --- The client twin -------------------------------------------------------------------

class FormsProxy final : public TypedProxy<Forms> {
  using M = FormsMembers;

 public:
  using TypedProxy::TypedProxy;
  // The table entry supplies the id and the forms, so a proxy method has only to pass its
  // arguments in the entry's order. A member without a result simply drops the return.
  bool Flag() override { return Call<M::Flag>(); }
  uint32_t Twice(uint32_t v) override { return Call<M::Twice>(v); }
  void Wait(int64_t c) override { Call<M::Wait>(c); }
  void Range(int64_t a, int64_t b) override { Call<M::Range>(a, b); }
  void SetName(const String& n) override { Call<M::SetName>(n); }
  ResultRef<Forms> Pair(const String& a, const String& b) override { return Call<M::Pair>(a, b); }
  bool Has(const std::string& n) override { return Call<M::Has>(std::string_view(n)); }
  bool Same(Forms* o) override { return Call<M::Same>(o); }
  void Hold(uint32_t id, RefObject* chunk) override { Call<M::Hold>(id, chunk); }
  Variant Echo(const Variant& v) override { return Call<M::Echo>(v); }
  String Describe(const std::string& n, const Variant& v) override {
    return Call<M::Describe>(std::string_view(n), v);
  }
  bool Member(const Variant& o, const std::string& n) override {
    return Call<M::MemberOf>(o, std::string_view(n));
  }
  std::string Label() override { return Call<M::Label>(); }
  void Fail() override { Call<M::Fail>(); }
  uint64_t Exhaust() override { return Call<M::Exhaust>(); }
};

// A proxy over a recording target in another process (no handle asked
// for), served by the default table's handler.
class ProxyCalls : public Invokers {
 protected:
  // The object comes from the base fixture and must exist before it is registered. The target then
  // stands for the registered id, and its `serve` handler runs requests against the same table, so
  // a proxy call ends in this test's object. The context 1 marks another process.
  void SetUp() override {
    Invokers::SetUp();
    table = ObjectTable::Default();
    servedId = table->Register(MakeInterfaceRef<Forms>(object.get()));
    target = ResultRef<RecordingTarget>::Adopt(new RecordingTarget(servedId, 1));
    target->serve = &testing::HandlerOf(table);
    proxy = ResultRef<FormsProxy>::Adopt(new FormsProxy(target.get()));
  }
  // The proxy goes before the target it calls through, and the export is released last. The
  // table's key is the object word without its top three bits, whereas the target word in a
  // request drops only bit 31.
  void TearDown() override {
    proxy = {};
    target = {};
    table->ReleaseExport({servedId.objectWord & 0x1fffffff, servedId.interfaceId}, -1);
  }
  // The last request sent, with its target word as the proxy writes it.
  Bytes Sent() const { return target->requests.back().bytes; }
  // Like Req, but addressed to the registered object: the word in the head is the served id with
  // bit 31 clear, because a call hands over no reference.
  Bytes Golden(uint32_t member, uint16_t fixed, uint8_t ids, const Bytes& body) const {
    Bytes b = Head(servedId.objectWord & 0x7fffffff, Forms::kInterfaceId, member, fixed, ids);
    b.insert(b.end(), body.begin(), body.end());
    return Done(b);
  }

  ResultRef<ObjectTable> table;
  ObjectTableId servedId{};
  ResultRef<RecordingTarget> target;
  ResultRef<FormsProxy> proxy;
};

// Joins the two halves of the family: the lambda checks the decoded result, the golden bytes check
// what was sent, and the log checks what the object received. An empty Variant passed to Describe
// goes out as the flag 1 alone, not as a record of the empty kind, so that request is 39 bytes.
TEST_F(ProxyCalls, ProxyBuiltRequestsAreTheGoldenOnesAndDecodeBack) {
  struct Case {
    const char* what;
    std::function<void()> call;
    Bytes golden;
    const char* seen;
  };
  const Case cases[] = {
      {"none", [&] { EXPECT_TRUE(proxy->Flag()); }, Golden(0x100, 0, 0, {}), "Flag"},
      {"u32", [&] { EXPECT_EQ(proxy->Twice(21), 42u); }, Golden(0x101, 4, 0, Word32(21)),
       "Twice 21"},
      {"TLong64", [&] { proxy->Wait(-3); }, Golden(0x102, 8, 0, Word64(uint64_t(-3))), "Wait -3"},
      {"TLong64, TLong64", [&] { proxy->Range(1, 2); },
       Golden(0x103, 16, 0, Cat({Word64(1), Word64(2)})), "Range 1 2"},
      {"TString", [&] { proxy->SetName(String(u"ab")); },
       Golden(0x104, 4, 0, Cat({Word32(2), Units(u"ab")})), "SetName ab"},
      {"TString, TString", [&] { EXPECT_FALSE(proxy->Pair(String(u"a"), String(u"bc"))); },
       Golden(0x105, 8, 0, Cat({Word32(1), Word32(2), Units(u"a"), Units(u"bc")})), "Pair a bc"},
      {"TIdentifier", [&] { EXPECT_TRUE(proxy->Has("yes")); },
       Golden(0x106, 4, 0, Cat({Word32(3), Narrow("yes")})), "Has yes"},
      {"u32, null interface", [&] { proxy->Hold(9, nullptr); },
       Golden(0x108, 5, 1, Cat({Word32(9), {1}, Word64(0)})), "Hold 9 null"},
      {"Variant text", [&] { EXPECT_EQ(proxy->Echo(Variant(u"hi")).ToString(), String(u"hi")); },
       Golden(0x109, 16, 0, Cat({Record(3, 2), Units(u"hi")})), "Echo"},
      {"TIdentifier, Variant", [&] { EXPECT_EQ(proxy->Describe("nm", Variant(int32_t{5})), String(u"d")); },
       Golden(0x10a, 5, 0, Cat({Word32(2), {0}, Narrow("nm"), Record(0, 5)})), "Describe nm 2"},
      {"TIdentifier, absent Variant", [&] { proxy->Describe("nm", Variant()); },
       Golden(0x10a, 5, 0, Cat({Word32(2), {1}, Narrow("nm")})), "Describe nm 13"},
      {"Variant, TIdentifier", [&] { EXPECT_TRUE(proxy->Member(Variant(u"abc"), "Kest")); },
       Golden(0x10b, 20, 0, Cat({Record(3, 3), Word32(4), Units(u"abc"), Narrow("Kest")})),
       "Member 4 Kest"},
      {"identifier result", [&] { EXPECT_EQ(proxy->Label(), "lab"); }, Golden(0x10c, 0, 0, {}),
       "Label"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    object->seen.clear();
    c.call();
    // Compared after the call has returned, so it is the last request recorded; an additional
    // packet would take its place and fail here or in the log's count.
    EXPECT_EQ(Sent(), c.golden);
    ASSERT_EQ(object->seen.size(), 1u);
    EXPECT_EQ(object->seen[0], c.seen);
  }
}

TEST_F(ProxyCalls, ErrorsComeBackAsTheMembersOwn) {
  EXPECT_EQ(ErrorCodeOf([&] { proxy->Fail(); }), 0x4711u);
  EXPECT_EQ(ErrorCodeOf([&] { proxy->Exhaust(); }), 0xfff2u);
  // Replies the target makes up: none, another code, too short.
  target->replies.push_back({});
  EXPECT_EQ(proxy->Twice(1), 0u) << "no reply is the empty result";
  target->replies.push_back(testing::LittleEndian({44012, 12, 0}));
  EXPECT_EQ(ErrorCodeOf([&] { proxy->Twice(1); }), 0x120019u);
  // A u32 result needs 24 bytes, 20 for the head and 4 for the value; the size stated here is 23.
  // The proxy must refuse it instead of reading a partial value.
  target->replies.push_back(testing::LittleEndian({44011, 23, 0, 4, 0}));
  EXPECT_EQ(ErrorCodeOf([&] { proxy->Twice(1); }), kErrorCorruptedPacket);
  target->replies.push_back(testing::ErrorReplyBytes(44010, 0x1234));
  EXPECT_EQ(ErrorCodeOf([&] { proxy->Flag(); }), 0x1234u);
}

TEST_F(ProxyCalls, AnInterfaceArgumentIsRegisteredForTheReceiver) {
  // Same returning true means the id written by the proxy was resolved back to the object given as
  // the argument.
  EXPECT_TRUE(proxy->Same(object.get()));
  const Bytes sent = Sent();
  ASSERT_EQ(sent.size(), 41u);
  EXPECT_EQ(sent[27], 1);
  EXPECT_EQ(sent[32], 0) << "present";
  // The first word of the id has the counted bit, so the request carries a reference with it; the
  // second word is the interface id. The whole is 32 + 1 + 8 = 41 bytes.
  EXPECT_NE(Load32(sent.data() + 33) & KESTRUM_OBJECT_ID_COUNTED, 0u);
  EXPECT_EQ(Load32(sent.data() + 37), Forms::kInterfaceId);
}

// --- The Global family ----------------------------------------------------------------------

using Kestrum::Logon;
using Kestrum::LogonImpl;
using Kestrum::ObjectInfo;

// The set-up of ProxyCalls for any pair of proxy and interface. The object differs from test to
// test, so the test itself calls Serve before it uses the proxy, the target or the table.
template <typename P, typename I>
class FamilyProxy : public Invokers {
 protected:
  // The registered id holds the object in the table until TearDown. Context 1 stands for another
  // process; 0 stands for this one, where the proxy asks for a handle with its first call.
  void Serve(I* served, uint32_t context = 1) {
    table = ObjectTable::Default();
    servedId = table->Register(MakeInterfaceRef<I>(served));
    target = ResultRef<RecordingTarget>::Adopt(new RecordingTarget(servedId, context));
    target->serve = &testing::HandlerOf(table);
    proxy = ResultRef<P>::Adopt(new P(target.get()));
  }
  void TearDown() override {
    proxy = {};
    target = {};
    // The table is null if Serve was not called or if the test has already released the entry
    // itself and emptied the pointer.
    if (table) table->ReleaseExport({servedId.objectWord & 0x1fffffff, servedId.interfaceId}, -1);
  }
  Bytes Sent() const { return target->requests.back().bytes; }
  // Hides the fixed word of the base fixture: golden requests here must name the registered
  // object, with bit 31 clear.
  uint32_t Word() const { return servedId.objectWord & 0x7fffffff; }

  ResultRef<ObjectTable> table;
  ObjectTableId servedId{};
  ResultRef<RecordingTarget> target;
  ResultRef<P> proxy;
};

class LogonProxies : public FamilyProxy<LogonProxy, Logon> {};

TEST_F(LogonProxies, UserAndPasswordTravelAsTextsAndThePasswordNeverComesBack) {
  auto logon = ResultRef<LogonImpl>::Adopt(new LogonImpl(String(u"u"), String(u"p")));
  // Setting through the proxy and reading from the object directly keeps the two directions apart,
  // so an error in the proxy's getter cannot mask one in its setter.
  Serve(logon.get());
  proxy->SetUser(String());
  EXPECT_EQ(Sent(), Done(Cat({Head(Word(), Logon::kInterfaceId, 0x0f94a36e, 4, 0), Word32(0)})))
      << "an empty user is 36 bytes with length 0";
  proxy->SetUser(String(u"ann"));
  EXPECT_EQ(logon->GetUser(), String(u"ann"));
  EXPECT_EQ(proxy->GetUser(), String(u"ann"));
  EXPECT_EQ(Sent(), Done(Head(Word(), Logon::kInterfaceId, 0x7f7a8e57, 0, 0)));

  proxy->SetPassword(String(u"s3"));
  EXPECT_EQ(Sent(), Done(Cat({Head(Word(), Logon::kInterfaceId, 0xa67bcfd1, 4, 0), Word32(2),
                              Units(u"s3")})));
  EXPECT_EQ(logon->GetPassword(), String(u"s3")) << "the wire form peers speak is kept";

  const size_t sent = target->requests.size();
  EXPECT_EQ(ErrorCodeOf([&] { proxy->GetPassword(); }), kErrorWriteOnlyProperty);
  // The count of requests is unchanged, so the error was raised on the caller's side and nothing
  // was sent.
  EXPECT_EQ(target->requests.size(), sent) << "the proxy does not ask";

  // A peer that asks all the same is refused by the row.
  target->replies.clear();
  Reply refused;
  const Bytes asked = Done(Head(Word(), Logon::kInterfaceId, 0x3ba4c2e4, 0, 0));
  ResultRef<MemberDispatcher> dispatcher = QueryObject<MemberDispatcher>(logon.get());
  ASSERT_TRUE(dispatcher);
  // Bypasses the proxy with a request made by hand. The refusal must therefore also exist in the
  // served table, not just in the proxy.
  ASSERT_TRUE(dispatcher->Dispatch(0x3ba4c2e4, asked.data(), 32, &refused.block));
  EXPECT_EQ(refused.ErrorCode(), kErrorWriteOnlyProperty);
  const Bytes refusal = refused.Get();
  // The search looks for the password's UTF-16 bytes anywhere in the error block, at any offset.
  const Bytes secret = Units(u"s3");
  EXPECT_EQ(std::search(refusal.begin(), refusal.end(), secret.begin(), secret.end()),
            refusal.end())
      << "no error text shows the password";
}

TEST_F(LogonProxies, ReadingAUserGivesExactlyTheUnitsOfTheReply) {
  // The first reply is 20 for the head, 4 for the length, 8 for the id area and 4 for two units,
  // 36 in all. A reader that ignored the id count would take the units from +24 instead of +32.
  auto logon = ResultRef<LogonImpl>::Adopt(new LogonImpl(String(u"u"), String(u"p")));
  Serve(logon.get());
  // Two units and no terminator, after an id area of one id.
  target->replies.push_back(
      Cat({testing::LittleEndian({44011, 36, 0}), {4, 0, 0, 1}, Word32(0), Word32(2), Word64(0),
           Units(u"xy")}));
  EXPECT_EQ(proxy->GetUser(), String(u"xy"));
  target->replies.push_back(testing::LittleEndian({44011, 24, 0, 4, 0, 0}));
  EXPECT_EQ(proxy->GetUser(), String()) << "a text of length 0 is a 24-byte reply";
}

class ObjectInfoProxies : public FamilyProxy<ObjectInfoProxy, ObjectInfo> {};

TEST_F(ObjectInfoProxies, IsMemberOfSendsTheNameAndASecondCallInThisProcessSendsNoPacket) {
  auto logon = ResultRef<LogonImpl>::Adopt(new LogonImpl(String(u"u"), String(u"p")));
  // The info object is obtained from the logon, so the questions below are answered for the
  // logon's interfaces.
  const ResultRef<ObjectInfo> info = QueryObject<ObjectInfo>(logon.get());
  ASSERT_TRUE(info);
  Serve(info.get(), 0);
  EXPECT_FALSE(proxy->IsMemberOf(""));
  Bytes golden = Done(Cat({Head(Word(), ObjectInfo::kInterfaceId, 0x526d0995, 4, 0), Word32(0)}));
  golden[28] = 1;  // in this process the first call asks for a handle
  EXPECT_EQ(Sent(), golden) << "an empty name is 36 bytes with n = 0";
  EXPECT_NE(proxy->DirectHandle(), 0u) << "the reply in this process brought a handle";
  EXPECT_TRUE(proxy->IsMemberOf("Kestrum.Logon"));
  EXPECT_FALSE(proxy->IsMemberOf("Kestrum.Global"));
  // Three calls and one packet: the reply to the first brought the handle that the other two used.
  EXPECT_EQ(target->InvokeCount(), 1u) << "later calls went through the handle";
}

TEST_F(ObjectInfoProxies, CallsThroughAnImportThatCameWithBit31ConsumeNoReference) {
  auto logon = ResultRef<LogonImpl>::Adopt(new LogonImpl(String(u"u"), String(u"p")));
  const ResultRef<ObjectInfo> info = QueryObject<ObjectInfo>(logon.get());
  Serve(info.get());
  ASSERT_NE(servedId.objectWord & 0x80000000u, 0u) << "the id names one reference";
  // If a call used up a reference, the single registration would be gone after the first one and
  // the later calls could not be served.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(proxy->IsMemberOf("Kestrum.Logon"));
  EXPECT_EQ(Sent()[15] & 0x80, 0) << "the target word goes out with bit 31 clear";
  // The two releases together pin the count: taking two is refused and leaves the entry alone,
  // then taking one drops it.
  EXPECT_EQ(table->ReleaseRegistrations(servedId, 2), ObjectTable::Release::kRefused)
      << "the entry still holds exactly its one registration";
  EXPECT_EQ(table->ReleaseRegistrations(servedId, 1), ObjectTable::Release::kDropped);
  // The entry is gone, so TearDown must not release it a second time; the empty pointer makes it
  // skip that step.
  table = {};
}

class StreamErrorProxies : public FamilyProxy<StreamErrorAccessorProxy, Kestrum::StreamErrorAccessor> {};

// One getter gives an error and the other an empty value, so the proxy has to tell two different
// Variant replies apart.
class ErrorsOfAStream final : public InterfaceImpl<Kestrum::StreamErrorAccessor> {
 public:
  Variant LastInputError() override { return Variant(ErrorRecordRef(Common::Error(1, 2, 0x51).Record())); }
  Variant LastOutputError() override { return Variant(); }
};

TEST_F(StreamErrorProxies, TheTwoGettersAre32ByteRequestsAndVariantReplies) {
  auto accessor = ResultRef<ErrorsOfAStream>::Adopt(new ErrorsOfAStream);
  Serve(accessor.get());
  const Variant input = proxy->LastInputError();
  // The interface and member ids are written as numbers, so a change to the constants would not
  // silently change the expected bytes with them.
  EXPECT_EQ(Sent(), Done(Head(Word(), 0x7f3ad319, 0x78bd6ad9, 0, 0)));
  ASSERT_EQ(input.Tag(), TError);
  EXPECT_EQ(input.GetError()->code, 0x51u);
  EXPECT_EQ(proxy->LastOutputError().Tag(), TEmpty);
  EXPECT_EQ(Sent(), Done(Head(Word(), 0x7f3ad319, 0x204b20a6, 0, 0)));
}

// --- The network's proxies -----------------------------------------------------------------

class Identifier final : public InterfaceImpl<Kestrum::ComputerIdentifier> {
 public:
  bool IsAvailable() override { return true; }
  String Name() override { return String(u"host"); }
  bool IsProtocolSupported(uint32_t p, uint32_t, uint32_t) override { return p == 3; }
  uint32_t GetCommonVersion(uint32_t, uint32_t m, uint32_t v) override { return m + v; }
  int64_t Connect(uint32_t, uint32_t, uint32_t, Kestrum::Logon* logon) override {
    return logon != nullptr ? 77 : -1;
  }
};

// The proxies are compared with the request builders of the remoting layer, so both ways of making
// these packets must stay equal. The target's word has bit 31 set while the builder is given plain
// 0x11: the proxy has to clear the bit.
TEST(NetworkProxies, ComputerIdentifierRequestsAreTheBuildersBytes) {
  ASSERT_TRUE(StartupDefaultObjectTable());
  auto target = ResultRef<RecordingTarget>::Adopt(
      new RecordingTarget({0x80000011, Kestrum::ComputerIdentifier::kInterfaceId}, 1));
  auto proxy = ResultRef<ComputerIdentifierProxy>::Adopt(new ComputerIdentifierProxy(target.get()));
  Network::FastInvokeTarget builder;
  builder.objectId = 0x11;
  builder.interfaceId = Kestrum::ComputerIdentifier::kInterfaceId;

  target->replies.push_back(testing::LittleEndian({44011, 24, 0, 4, 0, 5}));
  EXPECT_EQ(proxy->GetCommonVersion(1, 2, 3), 5u);
  EXPECT_EQ(target->requests.back().bytes, Network::MakeVersionRequest(builder, 0x08c102a3, 1, 2, 3));

  // Without a reply the result is -1 and not 0, since 0 could be taken for a socket.
  target->replies.push_back({});
  EXPECT_EQ(proxy->Connect(1, 2, 3, nullptr), -1) << "no reply: no socket";
  EXPECT_EQ(target->requests.back().bytes,
            Network::MakeConnectRequest(builder, 1, 2, 3, {0, 0}, false));
  EXPECT_EQ(target->requests.back().bytes.size(), 45u);

  // Only the head, with no byte for the bool; the shortest valid reply would be 21 bytes.
  target->replies.push_back(testing::LittleEndian({44011, 20, 0, 1, 0}));
  EXPECT_EQ(ErrorCodeOf([&] { proxy->IsAvailable(); }), kErrorCorruptedPacket)
      << "a 20-byte reply to IsAvailable";
}

TEST(NetworkProxies, AuthProviderAndHandlerRequestsAreTheBuildersBytes) {
  auto target = ResultRef<RecordingTarget>::Adopt(
      new RecordingTarget({0x80000012, Duvoviroz::ClientAuthProvider::kInterfaceId}, 1));
  auto provider = ResultRef<ClientAuthProviderProxy>::Adopt(new ClientAuthProviderProxy(target.get()));
  Network::FastInvokeTarget builder;
  builder.objectId = 0x12;
  builder.interfaceId = Duvoviroz::ClientAuthProvider::kInterfaceId;
  target->replies.push_back(testing::LittleEndian({44011, 24, 0, 4, 0, 3}));
  EXPECT_EQ(provider->GetPackages(), 3u);
  EXPECT_EQ(target->requests.back().bytes,
            Network::MakeNoArgumentRequest(builder, Duvoviroz::ClientAuthProvider::kGetPackagesId));
  // The flag 1 is the null interface, so the provider's result is an empty reference and no error.
  target->replies.push_back(Cat({testing::LittleEndian({44011, 21, 0, 1, 0}), {1}}));
  EXPECT_FALSE(provider->CreateHandler(2, u"target"));
  EXPECT_EQ(target->requests.back().bytes, Network::MakeCreateHandlerRequest(builder, 2, u"target"));

  auto handlerTarget = ResultRef<RecordingTarget>::Adopt(
      new RecordingTarget({0x80000013, Duvoviroz::ClientAuthHandler::kInterfaceId}, 1));
  auto handler = ResultRef<ClientAuthHandlerProxy>::Adopt(new ClientAuthHandlerProxy(handlerTarget.get()));
  // The same builder is pointed at the third object; the requests to the provider have been
  // compared by now.
  builder.objectId = 0x13;
  builder.interfaceId = Duvoviroz::ClientAuthHandler::kInterfaceId;
  const uint8_t token[] = {9, 8, 7};
  // 20 for the head, 16 for the record and 2 for the data. The data begins with a zero byte, so
  // the token must be taken by its length and not up to a terminator.
  handlerTarget->replies.push_back(
      Cat({testing::LittleEndian({44011, 38, 0, 16, 0}), Record(10, 2), Bytes{0, 5}}));
  EXPECT_EQ(handler->Step(token, 3), (Bytes{0, 5}));
  EXPECT_EQ(handlerTarget->requests.back().bytes, Network::MakeStepRequest(builder, token, 3));
}

TEST(ProxyRegistration, TheStartUpRegistersEveryFamilysMaker) {
  ASSERT_TRUE(StartupProxyMakers());
  for (uint32_t id : {Kestrum::Logon::kInterfaceId, Global::kInterfaceId,
                      Kestrum::ObjectInfo::kInterfaceId, Kestrum::StreamErrorAccessor::kInterfaceId,
                      Kestrum::ComputerIdentifier::kInterfaceId,
                      Duvoviroz::ClientAuthProvider::kInterfaceId,
                      Duvoviroz::ClientAuthHandler::kInterfaceId}) {
    // A lookup is enough here; that the makers build the right proxies is checked through the
    // loopback below.
    EXPECT_NE(Remoting::FindProxyMaker(id), nullptr) << std::hex << id;
  }
}

}  // namespace
}  // namespace Processor::Proxies

namespace Processor::Proxies {
namespace {

// --- Every table's rows: golden requests, their truncations and bit flips -------------

class StubTables : public testing::WorldSuite<testing::StubWorld> {};

// Every golden request must name its own row's member at +20. Rows whose member may fail for
// reasons of its own are only required not to fail in decoding.
TEST_F(StubTables, EveryRowServesItsGoldenRequest) {
  for (const testing::GoldenRequest& golden : testing::AllGoldenRequests()) {
    const testing::ServedTable& table = world->tables[golden.table];
    SCOPED_TRACE(std::string(table.name) + " row " + std::to_string(golden.row));
    ASSERT_LT(golden.row, table.count);
    EXPECT_EQ(Load32(golden.bytes.data() + 20), table.rows[golden.row].memberId);
    Reply reply;
    // The row is chosen by its index and not by the id in the bytes, which is why the id is
    // compared separately first.
    ASSERT_TRUE(world->Dispatch(golden.table, golden.row, golden.bytes.data(),
                                static_cast<uint32_t>(golden.bytes.size()), &reply.block));
    const uint32_t member = table.rows[golden.row].memberId;
    // The password getter is singled out by its member id, ahead of the general cases: its answer
    // is the write-only error whatever the golden row says.
    if (member == 0x3ba4c2e4) {
      EXPECT_EQ(reply.ErrorCode(), kErrorWriteOnlyProperty) << "the password is not handed out";
    } else if (golden.error == testing::kMemberMayRefuse) {
      EXPECT_NE(reply.ErrorCode(), kErrorCorruptedPacket);
    } else {
      EXPECT_EQ(reply.ErrorCode(), golden.error);
    }
  }
  EXPECT_EQ(testing::GoldenRequests()[7].bytes.size(), 62u);
}

TEST_F(StubTables, TruncationsAndBitFlipsOfTheGoldenRequestsAreAnsweredSafely) {
  for (const testing::GoldenRequest& golden : testing::AllGoldenRequests()) {
    SCOPED_TRACE(std::string(world->tables[golden.table].name) + " row " +
                 std::to_string(golden.row));
    const auto size = static_cast<uint32_t>(golden.bytes.size());
    // Runs from an empty request up to one byte short of the whole, so each length below the
    // golden size is tried.
    for (uint32_t cut = 0; cut < size; ++cut) {
      // An exact copy, so that a read past the cut is a read past the block.
      std::vector<uint8_t> shorter(golden.bytes.begin(), golden.bytes.begin() + cut);
      Reply reply;
      world->Dispatch(golden.table, golden.row, shorter.data(), cut, &reply.block);
      ASSERT_NE(reply.block, nullptr) << "cut at " << cut;
      // A member with arguments refuses every cut; one without may answer
      // a head it never reads (the serving handler refuses those first).
      if (size > 32) {
        EXPECT_EQ(reply.ErrorCode(), kErrorCorruptedPacket) << "cut at " << cut;
      } else {
        EXPECT_TRUE(reply.block->code == 44011 || reply.block->code == 44010) << "cut at " << cut;
      }
    }
    // One bit at a time, each on a fresh copy: 256 variants for a bare 32-byte head. The request
    // may still decode and the member may run, so success and error are both accepted.
    for (uint32_t bit = 0; bit < size * 8; ++bit) {
      std::vector<uint8_t> flipped = golden.bytes;
      flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      Reply reply;
      world->Dispatch(golden.table, golden.row, flipped.data(), size, &reply.block);
      // A member without a result leaves no block when the flipped request still succeeds, so only
      // a block that exists is examined.
      if (reply.block != nullptr) {
        EXPECT_TRUE(reply.block->code == 44011 || reply.block->code == 44010) << "bit " << bit;
        EXPECT_GE(reply.block->size, 12u);
      }
    }
  }
}

// A service that has nothing to give. It yields the null reply, which a world with real objects
// would not show.
class NoConstants final : public InterfaceImpl<Kestrum::ConstantsAccessor> {
 public:
  ResultRef<Kestrum::Constants> Constants() override { return {}; }
  ResultRef<GlobalInterfaceRegistry> OwnRegistry() override { return {}; }
};

TEST_F(StubTables, TheSharedObjectGettersGiveTheirObjectOrTheNullReply) {
  auto none = ResultRef<NoConstants>::Adopt(new NoConstants);
  const ResultRef<MemberDispatcher> dispatcher = QueryObject<MemberDispatcher>(none.get());
  ASSERT_TRUE(dispatcher);
  // The getters have no arguments, so one 32-byte request serves both objects; the target word 0
  // is not looked up, as the dispatchers are called directly.
  const std::vector<uint8_t> request = testing::RequestBytes(0xa833ca95, 0xdbb5468a, 0).Done();
  Reply null;
  ASSERT_TRUE(dispatcher->Dispatch(0xdbb5468a, request.data(), 32, &null.block));
  // The first two bytes are 0xabeb, which is 44011. The size is 21, one fixed byte is announced at
  // +12 and the flag 1 at +20 means null.
  EXPECT_EQ(null.Get(), (Bytes{0xeb, 0xab, 0, 0, 21, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}));

  Reply shared;
  ASSERT_TRUE(world->Dispatch(6, 0, request.data(), 32, &shared.block));
  const Bytes bytes = shared.Get();
  ASSERT_EQ(bytes.size(), 29u);
  EXPECT_EQ(bytes[15], 1);
  EXPECT_EQ(bytes[20], 0);
  EXPECT_EQ(Load32(bytes.data() + 25), Kestrum::Constants::kInterfaceId);
  KestrumObjectRef id;
  std::memcpy(&id, bytes.data() + 21, 8);
  // The reply handed over a reference that nobody imports, so it is given back here.
  DestroyObjectId(id);
}

}  // namespace
}  // namespace Processor::Proxies

namespace Processor::Proxies {
namespace {

// --- Through the loopback: an import of a served object, by marshaller type --------

class LoopbackProxies : public ::testing::TestWithParam<uint32_t> {
 protected:
  // One maker is added by hand, since the proxy for creating logons belongs to the test support.
  // Without it the cast in CreateLogonHandsBackALogonProxyWhoseUserReadsBack would find no maker
  // for that interface.
  static void SetUpTestSuite() {
    ASSERT_TRUE(StartupObjectProtocol());
    ASSERT_TRUE(StartupDefaultObjectTable());
    ASSERT_TRUE(StartupProxyMakers());
    Remoting::RegisterProxyMaker(
        Kestrum::GlobalCreateLogon::kInterfaceId,
        &MakeProxy<serviceproxies::CreateLogonProxy, Kestrum::GlobalCreateLogon>);
  }
  // The parameter is the marshaller type of the connection. The info object is built over the
  // logon, so the logon has to come first.
  void SetUp() override {
    sides = std::make_unique<testing::LoopbackSides>(GetParam());
    logon = ResultRef<LogonImpl>::Adopt(new LogonImpl(String(u"ann"), String(u"pw")));
    info = ResultRef<ObjectInfo>::Adopt(new Kestrum::ObjectInfoImpl(logon.get()));
  }
  // Releases still waiting are sent while both sides of the connection exist; only then are the
  // sides taken down.
  void TearDown() override {
    Remoting::FlushRemoteReleases();
    sides.reset();
  }
  std::unique_ptr<testing::LoopbackSides> sides;
  ResultRef<LogonImpl> logon;
  ResultRef<ObjectInfo> info;
};

TEST_P(LoopbackProxies, ACastImportGivesTheProxyAndOnlyTypeZeroCarriesAHandle) {
  ObjectTableId servedId{};
  {
    // Import and proxy live in this inner block. They must be gone before the flush below, or
    // there would be no release to send.
    const InterfaceRef imported = sides->Import(MakeInterfaceRef<ObjectInfo>(info.get()), &servedId);
    const ResultRef<ObjectInfo> proxy = QueryInterface<ObjectInfo>(imported);
    ASSERT_TRUE(proxy);
    EXPECT_NE(dynamic_cast<ObjectInfoProxy*>(proxy.get()), nullptr);
    EXPECT_EQ(QueryInterface<ObjectInfo>(imported).get(), proxy.get()) << "one proxy per interface";
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(proxy->IsMemberOf("Kestrum.Logon"));
    // Entry 8 is the one that carries calls and entry 12 the one that carries releases, so the two
    // kinds of traffic are counted separately.
    const testing::LoopbackSides::Recorded first = sides->Last(8);
    ASSERT_EQ(first.entry, 8);
    EXPECT_EQ(first.bytes[15] & 0x80, 0) << "the target word goes out with bit 31 clear";
    if (GetParam() == 0) {
      EXPECT_EQ(sides->Count(8), 1u) << "later calls went through the handle: no packet";
    } else {
      EXPECT_EQ(sides->Count(8), 1000u);
      EXPECT_EQ(first.bytes[28], 0) << "no handle asked for across processes";
      EXPECT_GE(sides->PeerPackets(), 1000u) << "every call crossed the peer handlers";
    }
    // The count is still one after the calls: a release of two is refused and changes nothing.
    EXPECT_EQ(sides->served->ReleaseRegistrations(servedId, 2), ObjectTable::Release::kRefused)
        << "1000 calls leave the served entry's count as it was";
  }
  Remoting::FlushRemoteReleases();
  EXPECT_GE(sides->Count(12), 1u) << "the import gave its reference back";
}

TEST_P(LoopbackProxies, RepliesTheHookReplacesAreReadAsTheirForms) {
  const InterfaceRef imported = sides->Import(MakeInterfaceRef<ObjectInfo>(info.get()));
  const ResultRef<ObjectInfo> proxy = QueryInterface<ObjectInfo>(imported);
  ASSERT_TRUE(proxy);
  struct Case {
    const char* what;
    Bytes reply;  // empty: none
    uint32_t error;
  };
  const Case cases[] = {
      {"none", {}, 0},
      {"short", testing::LittleEndian({44011, 20, 0, 1, 0}), kErrorCorruptedPacket},
      {"another code", testing::LittleEndian({44012, 12, 0}), 0x120019},
      {"an error block", testing::ErrorReplyBytes(44010, 0x4321), 0x4321},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Returning true means the hook has dealt with the entry; false lets other traffic, such as
    // releases, go its normal way. An empty case leaves the reply pointer alone, which the proxy
    // sees as no reply. None of the replaced replies brings a handle, so type 0 also sends a
    // packet for each case.
    sides->SetHook([&](int entry, const KestrumTaggedBlock*, KestrumTaggedBlock** reply) {
      if (entry != 8) return false;
      if (!c.reply.empty() && reply != nullptr) {
        *reply = static_cast<KestrumTaggedBlock*>(KestrumAlloc(static_cast<uint32_t>(c.reply.size())));
        std::memcpy(*reply, c.reply.data(), c.reply.size());
      }
      return true;
    });
    // Starts as true, so that a false afterwards was really assigned by the call.
    bool result = true;
    EXPECT_EQ(ErrorCodeOf([&] { result = proxy->IsMemberOf("Kestrum.Logon"); }), c.error);
    if (c.error == 0) {
      EXPECT_FALSE(result) << "no reply is false";
    }
  }
  // The same proxy is used again with the hook gone: a bad reply ends one call and leaves the
  // import usable.
  sides->SetHook(nullptr);
  EXPECT_TRUE(proxy->IsMemberOf("Kestrum.Logon")) << "the connection serves on";
}

TEST_P(LoopbackProxies, ALogonReadsBackWhatWasSetAndNeverItsPassword) {
  const InterfaceRef imported = sides->Import(MakeInterfaceRef<Logon>(logon.get()));
  const ResultRef<Logon> proxy = QueryInterface<Logon>(imported);
  ASSERT_TRUE(proxy);
  EXPECT_NE(dynamic_cast<LogonProxy*>(proxy.get()), nullptr);
  EXPECT_EQ(proxy->GetUser(), String(u"ann"));
  proxy->SetUser(String(u"bob"));
  proxy->SetPassword(String(u"s3"));
  EXPECT_EQ(proxy->GetUser(), String(u"bob"));
  // Read from the served object, because the proxy offers no way to read it back.
  EXPECT_EQ(logon->GetPassword(), String(u"s3"));
  EXPECT_EQ(ErrorCodeOf([&] { proxy->GetPassword(); }), kErrorWriteOnlyProperty);
  // A remote object lacking an interface gives no proxy for it.
  EXPECT_FALSE(QueryInterface<Kestrum::StreamErrorAccessor>(imported));
}

TEST_P(LoopbackProxies, CreateLogonHandsBackALogonProxyWhoseUserReadsBack) {
  const ResultRef<Global> global = GetGlobalObject();
  auto service = Kestrum::CreateGlobalService<Kestrum::GlobalCreateLogonImpl>(global.get());
  // The service itself is imported, so the logon it creates starts on the served side and reaches
  // the caller only as an id in a reply.
  const InterfaceRef imported =
      sides->Import(MakeInterfaceRef<Kestrum::GlobalCreateLogon>(service.get()));
  const ResultRef<Kestrum::GlobalCreateLogon> creator =
      QueryInterface<Kestrum::GlobalCreateLogon>(imported);
  ASSERT_TRUE(creator);
  const ResultRef<Logon> made = creator->CreateLogon(String(u"ann"), String(u"pw"));
  ASSERT_TRUE(made);
  // The result must be a proxy and not the served object's own address; reading the user then
  // makes a second call, through the new import.
  EXPECT_NE(dynamic_cast<LogonProxy*>(made.get()), nullptr) << "the result id, translated, imported";
  EXPECT_EQ(made->GetUser(), String(u"ann"));
}

// Each test of the fixture runs once per marshaller type, and the name shows which, for example
// Type0. Type 0 is the one whose calls can go through a handle; types 1 and 2 send a packet for
// each call.
INSTANTIATE_TEST_SUITE_P(Types, LoopbackProxies, ::testing::Values(0u, 1u, 2u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return "Type" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace Processor::Proxies
