/*
 * Exercises the process-wide kind of registry, first on private instances from NewGlobalRegistry,
 * then on the one the singleton holder owns. The first group attaches module registries and checks
 * factory stacks, recorded bases, refused ids and descriptions. The second group reaches the
 * holder's registry through the accessors, and its tests start with a FreshProcessRegistry because
 * that registry is shared by the process. Releasing the holder's clean-up entry lets a test see
 * the next accessor call build a new registry.
 */
#include "interfaces/global_interface_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/error.h"
#include "interfaces/member_list_info.h"
#include "interfaces/registry_test_support.h"

namespace Processor::testing {
namespace {

constexpr uint32_t kEnumerator = 0x2253ff6c;
constexpr uint32_t kDerived = 0x30000001;
constexpr uint32_t kDerived2 = 0x30000002;
constexpr uint32_t kParent = 0x30000003;
constexpr uint32_t kSub = 0x30000010;

// The module registries keep their factories; the global stack has only weak links to them. When
// `newer` ends, its dead link stays on top until the next CreateSubinterface pops it and asks the
// one below. The tags go 2, then 1, then the empty pair once `older` is gone too.
TEST(GlobalInterfaceRegistry, ADeadModuleFactoryIsPoppedAndAnOlderOneAnswers) {
  auto global = NewGlobalRegistry();
  auto thing = ResultRef<TestThing>::Adopt(new TestThing());
  auto older = NewModuleRegistry(global.get());
  older->RegisterSubinterface(kSub, kParent, TagFactory::Make(1).get(), nullptr);
  {
    auto newer = NewModuleRegistry(global.get());
    newer->RegisterSubinterface(kSub, kParent, TagFactory::Make(2).get(), nullptr);
    EXPECT_EQ(TagOf(global->CreateSubinterface(kSub, kParent, thing.get())), 2);
    EXPECT_EQ(global->FactoryStackSize(kSub, kParent), 2u);
  }
  EXPECT_EQ(TagOf(global->CreateSubinterface(kSub, kParent, thing.get())), 1);
  // The size includes dead links, so 1 proves that the call above removed the link and did not
  // merely skip it.
  EXPECT_EQ(global->FactoryStackSize(kSub, kParent), 1u);
  older.Reset();
  EXPECT_TRUE(global->CreateSubinterface(kSub, kParent, thing.get()).Empty());
  EXPECT_EQ(global->FactoryStackSize(kSub, kParent), 0u);
}

TEST(GlobalInterfaceRegistry, AFactoryForTheEnumeratorServesDerivedInterfaces) {
  auto global = NewGlobalRegistry();
  auto thing = ResultRef<TestThing>::Adopt(new TestThing());
  const uint32_t onEnumerator[] = {kEnumerator};
  // kParent comes first and has no stack for kSub, so the depth-first search must go on to
  // kDerived and from there to kEnumerator, where factory 7 sits.
  const uint32_t onDerived[] = {kParent, kDerived};
  global->RegisterInterface(kDerived, onEnumerator, 1, AccountDescription(kDerived).get());
  // Registered in a module: the global base map learns it all the same.
  auto module = NewModuleRegistry(global.get());
  module->RegisterInterface(kDerived2, onDerived, 2, LogonDescription(kDerived2).get());
  global->RegisterSubinterface(kSub, kEnumerator, TagFactory::Make(7).get(), nullptr);
  struct Case {
    const char* name;
    uint32_t parent;
    int tag;
  };
  // The search goes from an interface up to its bases. kParent is a base of kDerived2 but has no
  // bases here, so it finds nothing.
  const Case cases[] = {
      {"the enumerator itself", kEnumerator, 7},
      {"directly derived", kDerived, 7},
      {"through a further base, after a base without stack", kDerived2, 7},
      {"unrelated", kParent, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TagOf(global->CreateSubinterface(kSub, c.parent, thing.get())), c.tag) << c.name;
  }
}

// The refusal belongs to QueryInterface alone. Each id gets a factory on the root and on kParent,
// so an empty answer cannot come from a missing factory, and CreateSubinterface still answers 4.
TEST(GlobalInterfaceRegistry, TheFiveRefusedIdsGiveTheEmptyPair) {
  auto global = NewGlobalRegistry();
  auto thing = ResultRef<TestThing>::Adopt(new TestThing());
  for (uint32_t id : GlobalInterfaceRegistry::kRefusedIds) {
    global->RegisterSubinterface(id, kRootInterfaceId, TagFactory::Make(4).get(), nullptr);
    global->RegisterSubinterface(id, kParent, TagFactory::Make(4).get(), nullptr);
    EXPECT_TRUE(global->QueryInterface(id, kParent, thing.get()).Empty()) << std::hex << id;
    EXPECT_EQ(TagOf(global->CreateSubinterface(id, kParent, thing.get())), 4) << std::hex << id;
  }
  // The counterpart: an ordinary id with a factory on the root only is answered for kParent, so
  // the refusals above come from the ids themselves.
  global->RegisterSubinterface(kSub, kRootInterfaceId, TagFactory::Make(4).get(), nullptr);
  EXPECT_EQ(TagOf(global->QueryInterface(kSub, kParent, thing.get())), 4);
}

// Setting the same list twice must leave 2 entries, not 4. The same ids in another order replace
// the list, since the order decides which base is searched first.
TEST(GlobalInterfaceRegistry, SetBaseIdsKeepsOrReplaces) {
  auto global = NewGlobalRegistry();
  const uint32_t ab[] = {kDerived, kParent};
  const uint32_t ba[] = {kParent, kDerived};
  global->SetBaseIds(kSub, ab, 2);
  global->SetBaseIds(kSub, ab, 2);
  BaseIdList list;
  ASSERT_EQ(global->RecordedBaseIds(kSub, &list), 2u);
  EXPECT_EQ(list.ids[0], kDerived);
  global->SetBaseIds(kSub, ba, 2);
  ASSERT_EQ(global->RecordedBaseIds(kSub, &list), 2u);
  EXPECT_EQ(list.ids[0], kParent);
  EXPECT_EQ(list.ids[1], kDerived);
}

std::atomic<int> g_outsideRequests{0};
ResultRef<InterfaceDescription> CountingOutsideSource(uint32_t) {
  g_outsideRequests.fetch_add(1);
  return {};
}

// This registry's OutsideDescription answers nothing without asking, so the unknown id yields a
// non-null, empty list that carries the id but binds to no object. The module registry does ask,
// which takes the counter from 0 to 1.
TEST(GlobalInterfaceRegistry, AnUnknownIdGivesTheEmptyListWithoutAnOutsideRequest) {
  SetRemoteInfoSource(&CountingOutsideSource);
  g_outsideRequests = 0;
  auto global = NewGlobalRegistry();
  ResultRef<InterfaceDescription> d = global->GetDescription(0x12345678);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->GetName(), kEmptyMemberListName);
  EXPECT_EQ(d->GetId(), 0x12345678u);
  EXPECT_FALSE(d->BindToObject(global.get()));
  EXPECT_EQ(g_outsideRequests.load(), 0);
  auto module = NewModuleRegistry(global.get());
  EXPECT_TRUE(module->GetDescription(0x12345678));
  EXPECT_EQ(g_outsideRequests.load(), 1);  // a module registry asks outside
  SetRemoteInfoSource(nullptr);
}

// `cached` is fetched before the extension arrives, so that there is a list that could be told.
// Its pending count stays 0 because TellsMemberListsOfExtensions is false here, yet a description
// taken afterwards finds the module's member.
TEST(GlobalInterfaceRegistry, ProcessExtensionsAreAskedButCachedListsAreNotTold) {
  auto global = NewGlobalRegistry();
  ResultRef<MemberListInfo> cached = global->GetSubinterfaceList(kParent);
  auto module = NewModuleRegistry(global.get());
  module->RegisterSubinterface(kSub, kParent, TagFactory::Make(1).get(),
                               AccountDescription(kSub).get());
  global->AddExtension(module.get());
  EXPECT_EQ(cached->PendingCount(), 0u);
  ResultRef<InterfaceDescription> d = global->GetSubinterfaceDescription(kParent);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->QueryMemberByName("Add", false));
}

TEST(ProcessInterfaceRegistry, TheHolderTornDownAndRecreatedGivesAFreshRegistry) {
  FreshProcessRegistry fresh;
  {
    ResultRef<GlobalInterfaceRegistry> first = GetProcessInterfaceRegistry();
    // A mark on the first registry, looked for in the second one below.
    first->RegisterInterface(kDerived, nullptr, 0, AccountDescription(kDerived).get());
    EXPECT_EQ(GetProcessInterfaceRegistry().get(), first.get());
    ResultRef<InterfaceRegistryAccess> viaSeam = GetInterfaceRegistry();
    // The two pointers are different faces of one object, so both are brought to RefObject before
    // their addresses are compared.
    EXPECT_EQ(static_cast<RefObject*>(viaSeam.get()), static_cast<RefObject*>(first.get()));
    ResultRef<Global> global = GetGlobalObject();
    EXPECT_EQ(global->OwnRegistry().get(), first.get());
  }
  ReleaseGlobalRegistryHolderForTest();
  ResultRef<GlobalInterfaceRegistry> second = GetProcessInterfaceRegistry();
  // The missing mark proves a new registry. Comparing addresses would not, since the new object
  // may get the memory of the freed one.
  EXPECT_FALSE(second->GetDescriptionChain(kDerived));
  EXPECT_EQ(GetGlobalObject()->OwnRegistry().get(), second.get());
}

// The published registry is pinned, so its references from many threads
// count in their stripes. Torn down while threads still hold references
// (some handed to another thread), the holder unpins it first: it stays
// alive for exactly the references left, and the next registry is pinned.
TEST(ProcessInterfaceRegistry, ThePinnedRegistryOutlivesItsHolderForTheReferencesLeft) {
  FreshProcessRegistry fresh;
  // One slot per thread, sized before the threads start: each thread writes its own element and
  // none changes the vector itself.
  std::vector<ResultRef<InterfaceRegistryAccess>> kept(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&kept, t] {
      for (int i = 0; i < 1000; ++i) {
        ResultRef<InterfaceRegistryAccess> registry = GetInterfaceRegistry();
        ASSERT_TRUE(registry);
      }
      kept[t] = GetInterfaceRegistry();
    });
  }
  for (auto& thread : threads) thread.join();
  RefObject* first = kept[0].get();
  EXPECT_TRUE(first->Pinned());
  for (const auto& registry : kept) EXPECT_EQ(static_cast<RefObject*>(registry.get()), first);
  ReleaseGlobalRegistryHolderForTest();
  EXPECT_FALSE(first->Pinned());
  // One reference per thread is left; the 4000 taken in the loops have all been given back.
  EXPECT_EQ(first->RefCount(), 4u) << "only the references the threads kept";
  kept.resize(1);
  EXPECT_EQ(first->RefCount(), 1u);
  // The registry still answers while it is held.
  auto thing = ResultRef<TestThing>::Adopt(new TestThing());
  EXPECT_TRUE(kept[0]->QueryInterface(kSub, kParent, thing.get()).Empty());
  ResultRef<GlobalInterfaceRegistry> second = GetProcessInterfaceRegistry();
  // kept[0] still holds the first registry, so its memory cannot be reused and different addresses
  // do mean different objects.
  EXPECT_NE(static_cast<RefObject*>(second.get()), first);
  EXPECT_TRUE(static_cast<RefObject*>(second.get())->Pinned());
  kept.clear();
}

TEST(ProcessInterfaceRegistry, TheGlobalObjectAnswers) {
  FreshProcessRegistry fresh;
  ResultRef<GlobalInterfaceRegistry> registry = GetProcessInterfaceRegistry();
  registry->RegisterInterface(Global::kInterfaceId, nullptr, 0,
                              AccountDescription(Global::kInterfaceId).get());
  // The factory hangs on Global's own id, so the Global object can answer kSub only through the
  // registry.
  registry->RegisterSubinterface(kSub, Global::kInterfaceId, TagFactory::Make(9).get(), nullptr);
  ResultRef<Global> global = GetGlobalObject();
  struct Case {
    uint32_t id;
    bool empty;
    uint32_t metaclassId;
  };
  // metaclassId is the id the answer is reported under and is not read for empty answers. For kSub
  // it is TestOther's, because the object the factory makes answers under that id.
  const Case cases[] = {
      {kRootInterfaceId, false, kRootInterfaceId},
      {Global::kInterfaceId, false, Global::kInterfaceId},
      {kSurrogateId, true, 0},
      {kMemberDispatcherId, true, 0},
      {kInterfaceLookupId, false, kInterfaceLookupId},
      {kSub, false, TestOther::kInterfaceId},
      {0x7777, true, 0},
  };
  for (const Case& c : cases) {
    InterfaceRef answer = global->GetInterface(c.id);
    EXPECT_EQ(answer.Empty(), c.empty) << std::hex << c.id;
    if (!c.empty) {
      EXPECT_EQ(answer.Id(), c.metaclassId) << std::hex << c.id;
    }
  }
  EXPECT_EQ(TagOf(global->GetInterface(kSub)), 9);
}

// Readers of the process-wide registry and of a shared one while writers
// register, add and drop module registries, and the holder is torn down.
TEST(ProcessInterfaceRegistry, ConcurrentReadersAndWriters) {
  FreshProcessRegistry fresh;
  auto shared = NewGlobalRegistry();
  shared->RegisterInterface(kDerived, nullptr, 0, AccountDescription(kDerived).get());
  auto keptFactory = TagFactory::Make(1);
  // Registered in `shared` itself, which keeps it, so a live factory lies under whatever the
  // modules push. That is why a reader may count an empty answer as a failure.
  shared->RegisterSubinterface(kSub, kDerived, keptFactory.get(), nullptr);
  auto thing = ResultRef<TestThing>::Adopt(new TestThing());
  constexpr int kRounds = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        if (!GetProcessInterfaceRegistry()) failures++;
        ResultRef<InterfaceDescription> d = shared->GetDescription(kDerived);
        if (!d || d->GetName() != "Test.Account") failures++;
        if (shared->CreateSubinterface(kSub, kDerived, thing.get()).Empty()) failures++;
        // The result is not checked, as it depends on how far the writers have come.
        shared->FindDescriptionByName("Test.Logon");
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds / 4; ++i) {
        auto module = NewModuleRegistry(shared.get());
        // Ids never repeat: i stays below 50, so thread 0 uses 0x40000000 to 0x40000031 and thread
        // 1 uses 0x400000c8 to 0x400000f9.
        const uint32_t id = 0x40000000u + static_cast<uint32_t>(t * kRounds + i);
        module->RegisterInterface(id, &kDerived, 1, LogonDescription(id).get());
        module->RegisterSubinterface(kSub, kDerived, TagFactory::Make(2).get(), nullptr);
        shared->AddExtension(module.get());
      }
    });
  }
  // Tears down the holder's registry only; `shared` does not belong to the holder, so its readers
  // and writers go on undisturbed.
  threads.emplace_back([] {
    for (int i = 0; i < 5; ++i) {
      ReleaseGlobalRegistryHolderForTest();
      GetProcessInterfaceRegistry();
    }
  });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // The module registries ended with their rounds, so the lookup gets past their dead links down
  // to the factory `shared` keeps.
  EXPECT_EQ(TagOf(shared->CreateSubinterface(kSub, kDerived, thing.get())), 1);
}

}  // namespace
}  // namespace Processor::testing
