// The repository and its records as reflected objects: their answers to
// interface requests, the replies of every member by id, the argument
// checks, and the two enumerators. The registry store is the program's
// (plugin_repository_test.cpp sets it up).
#include "plugins/plugin_interfaces.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "boundary/error_block.h"
#include "boundary/fast_reply.h"
#include "boundary/object_ids.h"
#include "core/error.h"
#include "core/startup_steps.h"
#include "enumerators/enumerator_interfaces.h"
#include "global/global_stubs.h"
#include "interfaces/interface_ids.h"
#include "interfaces/interface_variant.h"
#include "interfaces/registry_test_support.h"
#include "kesthub/kesthub.h"
#include "plugins/plugins_test_support.h"

namespace Kestrum {
namespace {

using Processor::InterfaceRef;
using Processor::MemberDispatcher;
using Processor::ResultRef;
using PluginsTest::CodeOf;
using PluginsTest::DeleteTree;
using PluginsTest::kPluginsKey;
using PluginsTest::PluginKey;
using PluginsTest::SetText;

// The bytes are copied out rather than read through a cast pointer, so the position needs no
// alignment. The word comes in the host's byte order.
uint32_t Word(const uint8_t* at) {
  uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}

// A fast-invoke request whose argument is {u32 count, units of `unit` bytes}.
std::vector<uint8_t> TextRequest(uint32_t count, size_t bytes) {
  // The buffer starts as all 'a' and its header is then zeroed, which leaves `bytes` letters of
  // text. `count` is stored as given and not held against `bytes`, so a test can claim more text
  // than the request carries.
  std::vector<uint8_t> request(kFastTextAt + bytes, 'a');
  std::memset(request.data(), 0, kFastTextAt);
  std::memcpy(request.data() + kFastArgumentsAt, &count, 4);
  return request;
}

// The count is in UTF-16 units and the text takes twice as many bytes: u"Version" gives a count of
// 7 over 14 bytes.
std::vector<uint8_t> WideRequest(const std::u16string& text) {
  std::vector<uint8_t> request = TextRequest(static_cast<uint32_t>(text.size()), text.size() * 2);
  std::memcpy(request.data() + kFastTextAt, text.data(), text.size() * 2);
  return request;
}

ResultRef<PluginInformation> RecordOf(const Processor::Variant& value) {
  return Processor::InterfaceCast<PluginInformation>(
      Processor::ConvertVariantToInterface(value, PluginInformation::kInterfaceId));
}

// Owns the block a call answers with. The destructor frees it and first ends the registration of
// an object id that Object() did not resolve. Bytes() and Size() need a block, so they are for
// calls that answered one.
struct Reply {
  KestrumTaggedBlock* block = nullptr;
  bool resolved = false;
  ~Reply() {
    // An object reply's registration goes with the reply.
    if (block != nullptr && !resolved && Bytes()[12] == 1 && Bytes()[15] == 1) {
      KestrumObjectRef id;
      std::memcpy(&id, Bytes() + kFastObjectReplyNull, sizeof id);
      DestroyObjectId(id);
    }
    KestrumFree(block);
  }
  const uint8_t* Bytes() const { return reinterpret_cast<const uint8_t*>(block); }
  uint32_t Size() const { return Word(Bytes() + 4); }
  // Resolving the id consumes its registration.
  InterfaceRef Object() {
    // Set before the id is resolved, so the destructor does not end a registration that is already
    // consumed. For the same reason a reply's object can be asked for once.
    resolved = true;
    KestrumObjectRef id;
    std::memcpy(&id, Bytes() + kFastObjectReplyNull, sizeof id);
    return ResolveObjectId(id);
  }
};

class PluginInterfaces : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(Processor::StartupDefaultObjectTable()); }
  void SetUp() override {
    // Deleted here as well as in TearDown, so keys left by a run that broke off cannot add
    // records.
    DeleteTree(kPluginsKey);
    // The id lies above 2147483647, so a detour through a signed 32-bit value would show in the Id
    // reply.
    SetText(PluginKey(u"abc"), u"Id", u"2707565862");
    // One text serves two members: MajorVersion answers 3 and MinorVersion 14.
    SetText(PluginKey(u"abc"), u"Version", u"3.14");
    SetText(PluginKey(u"abc"), u"RunInSeparateProcess", u"1");
    SetText(PluginKey(u"abc"), u"Family", u"one two");
    // "m" has an Id and nothing else. It stands for a record without families and gives the
    // plug-in enumerator a second position.
    SetText(PluginKey(u"m"), u"Id", u"7");
    repository_ = Processor::PluginRepository::Instance();
    record_ = repository_->FindPlugin("abc");
    ASSERT_TRUE(record_);
  }
  void TearDown() override { DeleteTree(kPluginsKey); }

  template <typename I>
  static ResultRef<MemberDispatcher> DispatcherOf(I* object) {
    return Processor::QueryObject<MemberDispatcher>(object);
  }
  // Calls `member` of `object` through its dispatcher.
  template <typename I>
  static bool Call(I* object, uint32_t member, Reply& reply,
                   const std::vector<uint8_t>& request = std::vector<uint8_t>(kFastTextAt, 0)) {
    // A call without a request of its own sends kFastTextAt zero bytes, which a member taking text
    // sees as a count of 0.
    return DispatcherOf(object)->Dispatch(member, request.data(),
                                          static_cast<uint32_t>(request.size()), &reply.block);
  }
  static ResultRef<Enumerator> EnumeratorOf(Reply& reply) {
    return Processor::InterfaceCast<Enumerator>(reply.Object());
  }

  // Declared first and so destroyed last, after the repository and record that were read from it.
  Processor::testing::FreshProcessRegistry fresh_;
  ResultRef<Processor::PluginRepository> repository_;
  ResultRef<Kestrum::PluginInformation> record_;
};

TEST(PluginStubTables, AscendAsUnsignedIds) {
  // The lengths are given by hand, so a member added to a table goes unchecked until its count
  // here is raised.
  for (const auto& [table, count] : {std::pair{PluginInformation::kStubTable, 9u},
                                     std::pair{PluginRepository::kStubTable, 3u}}) {
    // The compare is strict, so a duplicate id fails too. Read as signed, 0xa3ada48f would be
    // negative and belong before 0x0c7f3e1a.
    for (uint32_t i = 1; i < count; i++) EXPECT_LT(table[i - 1].memberId, table[i].memberId);
  }
}

TEST_F(PluginInterfaces, EachDispatcherServesItsOwnTableOnly) {
  Reply ignored;
  for (const auto& entry : PluginInformation::kStubTable) {
    // Null request and reply are enough, because an id outside the table must be refused before
    // either is used.
    EXPECT_FALSE(DispatcherOf(repository_.get())->Dispatch(entry.memberId, nullptr, 0, nullptr))
        << std::hex << entry.memberId;
  }
  for (const auto& entry : PluginRepository::kStubTable) {
    EXPECT_FALSE(DispatcherOf(record_.get())->Dispatch(entry.memberId, nullptr, 0, nullptr))
        << std::hex << entry.memberId;
  }
  for (const auto& entry : PluginInformation::kStubTable) {
    Reply reply;
    EXPECT_TRUE(Call(record_.get(), entry.memberId, reply)) << std::hex << entry.memberId;
  }
}

TEST_F(PluginInterfaces, CastsOfTheRepositoryAndARecord) {
  const InterfaceRef global = repository_->GetInterface(Processor::Global::kInterfaceId);
  EXPECT_FALSE(global.Empty());
  EXPECT_TRUE(record_->GetInterface(Processor::Global::kInterfaceId).Empty())
      << "nothing is registered under the record's interface";
  EXPECT_TRUE(record_->GetInterface(Processor::kSurrogateId).Empty());
  EXPECT_FALSE(record_->GetInterface(PluginInformation::kInterfaceId).Empty());
}

TEST_F(PluginInterfaces, RepliesOfTheRecordsMembers) {
  struct Case {
    uint32_t member;
    uint32_t size;
    uint32_t result;  // the word (or byte, for a bool) at offset 20
  };
  // Each size is the 20 bytes before the value plus the value itself: 21 for a one-byte bool, 24
  // for a word, and 27 for Name, whose count takes four bytes and whose letters take three.
  const Case cases[] = {
      {0x0c7f3e1a, 21, 0},           // AttachToExistingProcess
      {0x3d7178fe, 21, 1},           // RunInSeparateProcess
      {0x6ae6df01, 24, 3},           // MajorVersion
      {0xd9ce9e3e, 24, 14},          // MinorVersion
      {0xdb38486a, 24, 2707565862},  // Id
      {0xa3ada48f, 27, 3},           // Name: the count, then "abc"
  };
  for (const Case& c : cases) {
    Reply reply;
    ASSERT_TRUE(Call(record_.get(), c.member, reply));
    ASSERT_EQ(reply.Size(), c.size) << std::hex << c.member;
    EXPECT_EQ(Word(reply.Bytes()), 44011u);
    // A size of 21 marks a bool. Reading a whole word there would run three bytes past the end of
    // the reply.
    EXPECT_EQ(c.size == 21 ? reply.Bytes()[20] : Word(reply.Bytes() + 20), c.result)
        << std::hex << c.member;
  }
  Reply name;
  ASSERT_TRUE(Call(record_.get(), 0xa3ada48f, name));
  // The length is passed because no terminator follows: the reply's 27 bytes end with the letter
  // at offset 26.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.Bytes()) + 24, 3), "abc");

  Reply path;
  ASSERT_TRUE(Call(record_.get(), 0xaa6650bf, path));
  // SetUp stores no path for "abc", so the reply is a count of 0 with no text after it.
  EXPECT_EQ(path.Size(), 24u);
  EXPECT_EQ(Word(path.Bytes() + 20), 0u);

  // GetValue: the Variant reply of the stored value, TEmpty for none.
  for (const std::u16string name : {u"Version", u"None"}) {
    Reply value;
    ASSERT_TRUE(Call(record_.get(), 0xb15a35d5, value, WideRequest(name)));
    Reply expected;
    // The expected bytes come from the same value sent through the reply writer, so this checks
    // which value the member answers and not how a Variant is laid out.
    WriteFastVariantReply(record_->GetValue(Processor::String(name.c_str())), &expected.block);
    // Checked first and fatally, since the compare below reads value.Size() bytes from both
    // blocks.
    ASSERT_EQ(value.Size(), expected.Size());
    EXPECT_EQ(std::memcmp(value.Bytes(), expected.Bytes(), value.Size()), 0);
  }
  EXPECT_EQ(record_->GetValue(u"None").Tag(), Processor::TEmpty);
}

TEST_F(PluginInterfaces, TextArgumentsMustEndInsideTheRequest) {
  // The indexes rest on the ascending order of ids: 0x7bb7fdfd is the repository's lowest, and
  // 0xb15a35d5 is sixth among the record's. A new member with a lower id shifts them.
  const auto findPlugin = PluginRepository::kStubTable[0].handler;
  const auto getValue = PluginInformation::kStubTable[5].handler;
  struct Case {
    Processor::StubHandler handler;
    uint32_t count;
    size_t bytes;
    uint32_t code;
  };
  // The text starts at offset 36, so 8 bytes of it make a request of 44. In 32 bits 36 +
  // 0xffffffff is 35, and twice 0x80000000 is 0, so a wrapped sum would seem to fit. The handlers
  // differ in unit: one byte holds a count of 1 for findPlugin, while getValue needs two.
  const Case cases[] = {
      {findPlugin, 1, 0, kErrorCorruptedPacket},
      {findPlugin, 1, 1, 0},
      {findPlugin, 0xffffffff, 8, kErrorCorruptedPacket},  // 36 + count wraps
      {findPlugin, 0xffffffdc, 8, kErrorCorruptedPacket},  // to exactly 0
      {getValue, 1, 1, kErrorCorruptedPacket},
      {getValue, 1, 2, 0},
      {getValue, 0x80000000, 8, kErrorCorruptedPacket},  // twice the count wraps
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> request = TextRequest(c.count, c.bytes);
    // A handler is called directly here, without a dispatcher to match it to its object, so the
    // object has to be of the class whose table the handler came from.
    ResultRef<Processor::RefObject> served =
        c.handler == findPlugin ? ResultRef<Processor::RefObject>(repository_.get())
                                : ResultRef<Processor::RefObject>(record_.get());
    KestrumTaggedBlock* reply = nullptr;
    EXPECT_EQ(CodeOf([&] {
                c.handler(served.get(), request.data(), static_cast<uint32_t>(request.size()),
                          nullptr);
              }),
              c.code)
        << c.count << " in " << request.size();
    EXPECT_EQ(reply, nullptr);
  }
  // With no request at all there is no count to read, and the handler must raise the same error
  // instead of reading through the null pointer.
  EXPECT_EQ(CodeOf([&] { findPlugin(repository_.get(), nullptr, 0, nullptr); }),
            kErrorCorruptedPacket);
}

TEST_F(PluginInterfaces, FindPluginRepliesTheRecordOrNone) {
  std::vector<uint8_t> request = TextRequest(3, 3);
  // The stored key is "abc", so this also shows that the name matches in another letter case.
  std::memcpy(request.data() + kFastTextAt, "ABC", 3);
  Reply found;
  ASSERT_TRUE(Call(repository_.get(), 0x7bb7fdfd, found, request));
  ASSERT_EQ(found.Size(), kFastObjectReplySize);
  const InterfaceRef object = found.Object();
  EXPECT_EQ(object.Meta(), Processor::MetaClassOf<PluginInformation>());
  EXPECT_EQ(Processor::InterfaceRef::ToRefObject(object).get(),
            static_cast<Processor::RefObject*>(record_.get()));

  Reply none;
  // The request asks for "a", which only begins a stored name and so must find nothing.
  ASSERT_TRUE(Call(repository_.get(), 0x7bb7fdfd, none, TextRequest(1, 1)));
  // A null reply ends where the object id would start, and its byte at offset 20 is set to 1.
  EXPECT_EQ(none.Size(), kFastObjectReplyNull);
  EXPECT_EQ(none.Bytes()[20], 1);
}

TEST_F(PluginInterfaces, FamiliesListTheNamesInOrder) {
  Reply reply;
  ASSERT_TRUE(Call(record_.get(), 0xdbaf63fe, reply));
  const ResultRef<Enumerator> families = EnumeratorOf(reply);
  ASSERT_TRUE(families);
  std::vector<std::string> names;
  for (; families->IsValid(); families->Next()) names.push_back(families->Value().ToIdentifier());
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));

  const ResultRef<Kestrum::PluginInformation> plain = repository_->FindPlugin("m");
  ASSERT_TRUE(plain);
  // A record without families still answers an enumerator, one that is at its end from the start.
  EXPECT_FALSE(plain->FamiliesEnumerator()->IsValid());
}

TEST_F(PluginInterfaces, PluginsMeetsARecordReloadAddsAfterItsPosition) {
  const ResultRef<Enumerator> plugins = repository_->GetPlugins();
  ASSERT_TRUE(plugins->IsValid());
  EXPECT_EQ(plugins->Value().Tag(), Processor::TInterface);
  plugins->Next();
  ASSERT_TRUE(plugins->IsValid());  // "m"
  // Both records are written while the enumerator stands on "m", one sorting after that position
  // and one before it.
  SetText(PluginKey(u"z"), u"Id", u"9");
  SetText(PluginKey(u"b"), u"Id", u"8");
  Reply flushed;
  // Flush makes the repository take in the new keys. The enumerator made earlier has to go on over
  // the enlarged set.
  ASSERT_TRUE(Call(repository_.get(), 0xd35d22a5, flushed));
  EXPECT_EQ(flushed.block, nullptr) << "Flush answers nothing";
  plugins->Next();
  ASSERT_TRUE(plugins->IsValid()) << "z sorts after m";
  const ResultRef<Kestrum::PluginInformation> z =
      RecordOf(plugins->Value());
  ASSERT_TRUE(z);
  EXPECT_EQ(z->GetName(), "z");
  plugins->Next();
  EXPECT_FALSE(plugins->IsValid());
  plugins->Next();
  EXPECT_FALSE(plugins->IsValid()) << "the end stays the end";

  // Starting again picks up "b", which the first walk missed because it was already past that
  // place.
  plugins->Reset();
  std::vector<std::string> names;
  for (; plugins->IsValid(); plugins->Next()) {
    names.push_back(RecordOf(plugins->Value())->GetName());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"abc", "b", "m", "z"}));
}

}  // namespace
}  // namespace Kestrum
