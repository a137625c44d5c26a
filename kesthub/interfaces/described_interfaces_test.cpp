/*
 * Holds the built-in table and the described interfaces to ids and names written out by hand, then
 * calls members through reflection. The first test compares rows by position; the second registers
 * the table and queries each described interface by id and by name; the last finds members by name
 * on local objects and counts the calls that arrive. The two tests that use the registry set up a
 * FreshProcessRegistry before they register anything and keep it until they end.
 */
#include "interfaces/described_interfaces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "interfaces/builtin_interfaces.h"
#include "interfaces/interface_impl.h"
#include "interfaces/registry_test_support.h"

namespace Kestrum {
namespace {

using Processor::BaseIdList;
using Processor::BuiltinKind;
using Processor::InterfaceRef;
using Processor::ResultRef;
using Processor::Variant;

constexpr auto kSub = BuiltinKind::kSubinterface;
constexpr auto kFace = BuiltinKind::kInterface;

// Rows 2 to 64 of the built-in table: what the object registry's
// constructor registers between "Kestrum.ClassMethod" and
// "Kestrum.StreamErrorAccessor".
struct Row {
  uint32_t id;
  BuiltinKind kind;
};
// The first entry is row 2, so index i is row i + 2: 0xaa8758f3 at index 10 is row 12. Position is
// under test as much as content, so two different rows that change places fail.
constexpr Row kTable[] = {
    {0xa4f68610, kSub},  {0xa4f0da10, kSub},  {0xa8c08c89, kSub},  {0xa8c08c89, kSub},
    {0x82320c89, kSub},  {0x2253ff6c, kFace}, {0x9a0739db, kSub},  {0xe9c403f4, kSub},
    {0x7bd0cc76, kSub},  {0x27753f38, kFace}, {0xaa8758f3, kFace}, {0x80c563f3, kFace},
    {0x87267ec8, kFace}, {0x30614097, kFace}, {0xabc97b5d, kSub},  {0x1d2df760, kSub},
    {0x43d62660, kSub},  {0x50de4f2d, kFace}, {0x95e979d6, kFace}, {0x38801123, kFace},
    {0xc70dcf2f, kFace}, {0x6b02c825, kSub},  {0x588e51bc, kFace}, {0x04a798f9, kSub},
    {0xf29526f0, kFace}, {0x6c5e7656, kFace}, {0xad23efcf, kSub},  {0x9c4006db, kFace},
    {0x619640e7, kFace}, {0xf207ccab, kFace}, {0x49924f3e, kSub},  {0xffee7510, kSub},
    {0x52b80710, kFace}, {0x2e4db87c, kSub},  {0x470a6cb6, kSub},  {0x5eefa12a, kFace},
    {0x0b1faeba, kFace}, {0xa71071ec, kFace}, {0x4c9813ab, kSub},  {0xdadb910b, kSub},
    {0x5b5015c9, kSub},  {0x069fa10b, kFace}, {0x6acc5e14, kFace}, {0x19bd817f, kFace},
    {0x37336bcb, kFace}, {0x6ceb271f, kFace}, {0x270b69ea, kFace}, {0x5069b7e1, kFace},
    {0xe3cd28d4, kFace}, {0xbd472a18, kFace}, {0xa833ca95, kSub},  {0x41a2a8ae, kFace},
    {0x6c6ed903, kSub},  {0x7043f4dd, kFace}, {0x6ff1dea6, kFace}, {0x0f5389d7, kFace},
    {0x5b814d2f, kFace}, {0xed6d532b, kFace}, {0xee9f36ff, kFace}, {0x4e9f0f1c, kFace},
    {0x7f08eae0, kFace}, {0x09e177aa, kFace}, {0x548b2399, kFace},
};

TEST(DescribedInterfaces, EveryRowStandsWhereTheTablePutsIt) {
  const auto rows = Processor::BuiltinRows();
  // Fatal, because the loop indexes kTable by the size of rows.
  ASSERT_EQ(rows.size(), std::size(kTable));
  // Keyed by id and parent together, since 0xa8c08c89 stands at two places and the id alone would
  // clash.
  std::set<std::pair<uint32_t, uint32_t>> seen;
  for (size_t i = 0; i < rows.size(); i++) {
    EXPECT_EQ(rows[i].id, kTable[i].id) << "row " << i + 2;
    EXPECT_EQ(rows[i].kind, kTable[i].kind) << "row " << i + 2;
    // "ValueConvertible" stands twice, under two parents; no other id does.
    EXPECT_TRUE(seen.insert({rows[i].id, rows[i].parentId}).second) << "row " << i + 2;
  }
}

// What the registry answers for each described interface once the table
// is registered: its name, its bases in order and the members it has by
// member id (its record's, and those its bases give).
TEST(DescribedInterfaces, TheRegistryAnswersEachByItsRecord) {
  Processor::testing::FreshProcessRegistry fresh;
  ASSERT_TRUE(Processor::RegisterBuiltinInterfaces());
  const ResultRef<Processor::GlobalInterfaceRegistry> registry =
      Processor::GetProcessInterfaceRegistry();
  struct Case {
    uint32_t id;
    const char* name;
    std::vector<uint32_t> bases;
    std::vector<uint32_t> members;
  };
  const uint32_t flush = WriteStream::kFlushId;
  // The interface ids are literals and not the kInterfaceId constants, so a changed constant shows
  // up here. The members include inherited ones: 0x5069b7e1 has Flush through 0x270b69ea and that
  // one's base 0x6acc5e14.
  const Case cases[] = {
      {0xaa8758f3, "Kestrum.EnumeratorDataProvider", {}, {kCancelMemberId}},
      {0x80c563f3, "Kestrum.EnumeratorObjectDataProvider", {}, {kCancelMemberId}},
      {0x9c4006db, "Kestrum.Computer", {}, {}},
      {0x5eefa12a, "Kestrum.EventHandler", {}, {}},
      {0x0b1faeba, "Kestrum.Compare", {}, {}},
      {0x6acc5e14, "Kestrum.WriteStream", {}, {flush}},
      {0x19bd817f, "Kestrum.ReadStream", {}, {}},
      {0x37336bcb, "Kestrum.RandomAccessStream", {}, {}},
      {0x6ceb271f, "Kestrum.RandomAccessReadStream", {0x37336bcb, 0x19bd817f}, {}},
      {0x270b69ea, "Kestrum.RandomAccessWriteStream", {0x37336bcb, 0x6acc5e14}, {flush}},
      {0x5069b7e1, "Kestrum.RandomAccessReadWriteStream", {0x6ceb271f, 0x270b69ea}, {flush}},
      {0xe3cd28d4, "Kestrum.AppendStream", {0x6ceb271f, 0x6acc5e14}, {flush}},
      {0x7043f4dd, "Kestrum.SecuredObject", {}, {}},
      {0x6ff1dea6, "Kestrum.SystemPlatform", {}, {}},
      {0x0f5389d7, "Kestrum.Preview", {}, {}},
      {0xee9f36ff, "Kestrum.Cancelable", {}, {kCancelMemberId}},
  };
  for (const Case& c : cases) {
    const ResultRef<Processor::InterfaceDescription> description = registry->GetDescription(c.id);
    ASSERT_TRUE(description) << c.name;
    EXPECT_EQ(description->GetName(), c.name);
    EXPECT_EQ(description->GetId(), c.id) << c.name;
    const ResultRef<Processor::InterfaceDescription> byName =
        registry->GetDescriptionByName(c.name);
    ASSERT_TRUE(byName) << c.name;
    EXPECT_EQ(byName->GetId(), c.id) << c.name;
    BaseIdList bases;
    const uint32_t count = registry->GetBaseIds(c.id, &bases);
    // Takes just the first count ids of the list; for an interface without bases count is 0 and
    // the range is empty.
    EXPECT_EQ(std::vector<uint32_t>(bases.ids, bases.ids + count), c.bases) << c.name;
    // Both ids are asked of every interface, so a member too many fails as well as one missing:
    // WriteStream must find Flush and must not find Cancel.
    for (const uint32_t member : {flush, kCancelMemberId}) {
      const bool has = std::find(c.members.begin(), c.members.end(), member) != c.members.end();
      EXPECT_EQ(static_cast<bool>(description->QueryMemberById(member)), has)
          << c.name << " " << std::hex << member;
    }
  }
}

// Objects of another module stand in: each counts the calls its members get.
class TestWriteStream final : public Processor::InterfaceImpl<WriteStream> {
 public:
  void Flush() override { ++calls; }
  int calls = 0;
};
class TestCancelable final : public Processor::InterfaceImpl<Cancelable> {
 public:
  void Cancel() override { ++calls; }
  int calls = 0;
};
class TestDataProvider final : public Processor::InterfaceImpl<EnumeratorDataProvider> {
 public:
  void Cancel() override { ++calls; }
  int calls = 0;
};
class TestObjectDataProvider final : public Processor::InterfaceImpl<EnumeratorObjectDataProvider> {
 public:
  void Cancel() override { ++calls; }
  int calls = 0;
};

// A member found by name in the registry's description, bound to an object,
// reaches the object; a member the record does not name is no member.
template <typename T>
void ExpectCallByName(const char* member, uint32_t memberId) {
  const auto object = ResultRef<T>::Adopt(new T());
  const ResultRef<Processor::InterfaceLookup> lookup =
      Processor::QueryInterface<Processor::InterfaceLookup>(
          object->GetInterface(Processor::kInterfaceLookupId));
  // A fatal check returns from this function only, so after a failure the caller still goes on
  // with the next type.
  ASSERT_TRUE(lookup) << member;
  const auto invoker =
      Processor::QueryObject<Processor::MethodInvoker>(lookup->QueryMemberByName(member, false).get());
  ASSERT_TRUE(invoker) << member;
  EXPECT_EQ(invoker->GetId(), memberId);
  // Starts out holding a value, so that TEmpty afterwards shows the call cleared it and not that
  // it was empty all along.
  Variant result(1);
  EXPECT_TRUE(invoker->Call(result));
  EXPECT_EQ(result.Tag(), Processor::TEmpty);
  // The object is new and Call ran once, so a count of 1 shows that the handler reached this very
  // object and ran the member a single time.
  EXPECT_EQ(object->calls, 1) << member;
  // None of the records used with this function names a member Output.
  EXPECT_FALSE(lookup->QueryMemberByName("Output", false));
}

TEST(DescribedInterfaces, AMemberCalledByNameReachesTheObject) {
  Processor::testing::FreshProcessRegistry fresh;
  // Registration comes before the objects are made, since their lookups draw on the registry's
  // descriptions.
  ASSERT_TRUE(Processor::RegisterBuiltinInterfaces());
  ExpectCallByName<TestWriteStream>("Flush", WriteStream::kFlushId);
  ExpectCallByName<TestCancelable>("Cancel", kCancelMemberId);
  // Cancel has the same id here as in Cancelable; what differs is the handler, which is bound to
  // each interface's own Cancel.
  ExpectCallByName<TestDataProvider>("Cancel", kCancelMemberId);
  ExpectCallByName<TestObjectDataProvider>("Cancel", kCancelMemberId);
}

}  // namespace
}  // namespace Kestrum
