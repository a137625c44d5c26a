/*
 * Exercises the member list that a module registry hands out for one parent interface id, with
 * sub-interfaces registered both with and without descriptions. The tests ask the list for its
 * name, id, members and a binding to an object. One test adds a second registry as an extension
 * while the list is already held, to see when its items arrive. Each test builds its own registry,
 * so nothing registered in one reaches another.
 */
#include "interfaces/member_list_info.h"

#include <gtest/gtest.h>

#include "interfaces/registry_test_support.h"

namespace Processor::testing {
namespace {

constexpr uint32_t kParent = 0x50000001;
constexpr uint32_t kFirst = 0x50000002;
constexpr uint32_t kSecond = 0x50000003;

TEST(MemberListInfo, WithoutItemsEveryAnswerIsDefined) {
  auto registry = NewModuleRegistry(nullptr);
  ResultRef<MemberListInfo> list = registry->GetSubinterfaceList(kParent);
  ASSERT_TRUE(list);
  auto thing = ResultRef<TestThing>::Adopt(new TestThing());
  // With no item to take them from, the name is a fixed constant and the id is the parent's. Once
  // there are items, both come from the first one, as the next test shows.
  EXPECT_EQ(list->GetName(), kEmptyMemberListName);
  EXPECT_EQ(list->GetId(), kParent);
  EXPECT_FALSE(list->QueryMemberById(0x8467fd44));
  EXPECT_FALSE(list->QueryMemberByName("Add", false));
  EXPECT_FALSE(list->BindToObject(thing.get()));
  EXPECT_EQ(list->ListMembers(nullptr), nullptr);
  // Cached: the same object the second time.
  EXPECT_EQ(registry->GetSubinterfaceList(kParent).get(), list.get());
}

TEST(MemberListInfo, ItemsInRegistrationOrderAndOnlyWithDescriptions) {
  auto registry = NewModuleRegistry(nullptr);
  // The Logon record has "User", the Account record "Add"; the third
  // sub-interface has no description and gives no item.
  registry->RegisterSubinterface(kFirst, kParent, TagFactory::Make(1).get(),
                                 LogonDescription(kFirst).get());
  registry->RegisterSubinterface(kSecond, kParent, TagFactory::Make(2).get(),
                                 AccountDescription(kSecond).get());
  registry->RegisterSubinterface(0x50000009, kParent, TagFactory::Make(3).get(), nullptr);
  ResultRef<MemberListInfo> list = registry->GetSubinterfaceList(kParent);
  EXPECT_EQ(list->ItemCount(), 2u);
  EXPECT_EQ(list->GetName(), "Test.Logon");
  EXPECT_EQ(list->GetId(), kFirst);
  EXPECT_TRUE(list->QueryMemberByName("User", false));
  EXPECT_TRUE(list->QueryMemberByName("Add", false));
  // Each item's members once.
  InfoCursorPtr cursor = list->ListMembers(nullptr);
  // An assertion that ends the test, because the loop below dereferences the cursor.
  ASSERT_NE(cursor, nullptr);
  uint32_t members = 0;
  while (cursor->IsValid()) {
    ++members;
    cursor->Next();
  }
  // The expected count is walked from the two descriptions instead of being written as a number,
  // so it follows their records when members are added. The ids 1 and 2 play no part, since only
  // members are counted.
  InfoCursorPtr logon = LogonDescription(1)->ListMembers(nullptr);
  InfoCursorPtr account = AccountDescription(2)->ListMembers(nullptr);
  uint32_t expected = 0;
  for (InfoCursor* c : {logon.get(), account.get()}) {
    while (c->IsValid()) {
      ++expected;
      c->Next();
    }
  }
  EXPECT_EQ(members, expected);
}

TEST(MemberListInfo, APendingExtensionIsTakenInByTheNextQuery) {
  auto registry = NewModuleRegistry(nullptr);
  registry->RegisterSubinterface(kFirst, kParent, TagFactory::Make(1).get(),
                                 AccountDescription(kFirst).get());
  ResultRef<MemberListInfo> list = registry->GetSubinterfaceList(kParent);
  // Asked before the extension exists, so the later hit on the same list object shows that an
  // earlier query does not freeze its contents.
  EXPECT_FALSE(list->QueryMemberByName("User", false));
  auto extension = NewModuleRegistry(nullptr);
  extension->RegisterSubinterface(kSecond, kParent, TagFactory::Make(2).get(),
                                  LogonDescription(kSecond).get());
  registry->AddExtension(extension.get());
  // Adding the extension only queues its item. This count has to be read before the next query,
  // which takes the item in and brings the pending count from 1 to 0 and the items to two.
  EXPECT_EQ(list->PendingCount(), 1u);
  EXPECT_TRUE(list->QueryMemberByName("User", false));
  EXPECT_EQ(list->PendingCount(), 0u);
  EXPECT_EQ(list->ItemCount(), 2u);
}

// The sub-interface is made when a member of the bound list is first used
// (the item tests show that), never by the binding itself.
TEST(MemberListInfo, BindingMakesNoSubinterfaceForTheObject) {
  auto registry = NewModuleRegistry(nullptr);
  // Kept in a local so that its count can still be read after the binding.
  auto factory = TagFactory::Make(1);
  registry->RegisterSubinterface(kFirst, kParent, factory.get(), AccountDescription(kFirst).get());
  ResultRef<MemberListInfo> list = registry->GetSubinterfaceList(kParent);
  auto thing = ResultRef<TestThing>::Adopt(new TestThing());
  ResultRef<InterfaceLookup> bound = list->BindToObject(thing.get());
  EXPECT_TRUE(bound);
  EXPECT_EQ(factory->made.load(), 0);
}

}  // namespace
}  // namespace Processor::testing
