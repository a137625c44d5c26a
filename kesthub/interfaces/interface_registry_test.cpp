/*
 * Drives a LayeredInterfaceRegistry through registration, replacement, removal and lookup, and
 * checks the base ids, descriptions, factories and reference counts it gives back. The tests build
 * their own registries, mostly module registries without a parent, and several go through a table
 * of cases or steps. Descriptions and tag factories are passed in as raw pointers; results come
 * back as counted references or as copies in a BaseIdList. Two tests depend on descriptions being
 * pinned, where the order of reads, releases and replacements decides the expected counts. Others
 * feed in what must be refused: base cycles, too many base ids, and a cycle that a module reports.
 */
#include "interfaces/interface_registry.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "interfaces/member_list_info.h"
#include "interfaces/registry_test_support.h"

namespace Processor::testing {
namespace {

// The ids must be distinct and nonzero: the name lookup test uses 0 to mean that no id is found.
constexpr uint32_t kA = 0x20000001;
constexpr uint32_t kB = 0x20000002;
constexpr uint32_t kC = 0x20000003;
constexpr uint32_t kD = 0x20000004;
constexpr uint32_t kSub = 0x20000010;

// The returned count, not list.count, sets the length, so an id without an entry gives an empty
// vector.
std::vector<uint32_t> BasesOf(InterfaceRegistry& registry, uint32_t id) {
  BaseIdList list;
  const uint32_t count = registry.GetBaseIds(id, &list);
  return std::vector<uint32_t>(list.ids, list.ids + count);
}

// The marker text lets a table case expect a missing chain in the same column as real names.
std::string ChainName(InterfaceRegistry& registry, uint32_t id) {
  ResultRef<InterfaceDescription> d = registry.GetDescriptionChain(id);
  return d ? d->GetName() : "<null>";
}

TEST(LayeredInterfaceRegistry, ReplacementAndRemoveBaseTable) {
  struct Case {
    const char* name;
    // A plain function pointer accepts only lambdas without captures, so an action uses its own
    // locals and the constants above.
    void (*act)(InterfaceRegistry&);
    std::vector<uint32_t> bases;  // of kA afterwards
    std::string chainName;        // GetDescriptionChain(kA)
  };
  const Case cases[] = {
      {"second registration replaces description and bases",
       [](InterfaceRegistry& r) {
         const uint32_t first[] = {kB};
         const uint32_t second[] = {kC, kD};
         // The description is a temporary whose reference ends with this statement; the entry can
         // answer later only through a reference the registry holds.
         r.RegisterInterface(kA, first, 1, AccountDescription(kA).get());
         // The second list replaces the first and is not merged with it: {kB} becomes {kC, kD},
         // not {kB, kC, kD}.
         r.RegisterInterface(kA, second, 2, LogonDescription(kA).get());
       },
       {kC, kD}, "Test.Logon"},
      {"RemoveBase keeps the order of the others",
       [](InterfaceRegistry& r) {
         const uint32_t bases[] = {kB, kC, kB, kD};
         r.RegisterInterface(kA, bases, 4, AccountDescription(kA).get());
         // kB stands first and third in the list; one call takes out both and leaves {kC, kD}.
         r.RemoveBase(kA, kB);
       },
       {kC, kD}, "Test.Account"},
      {"RemoveBase of the last base erases the interface",
       [](InterfaceRegistry& r) {
         const uint32_t bases[] = {kB};
         r.RegisterInterface(kA, bases, 1, AccountDescription(kA).get());
         // With its only base gone the whole entry goes, description included. An interface
         // registered with no bases at all, as in a later case, does keep its description.
         r.RemoveBase(kA, kB);
       },
       {}, "<null>"},
      {"RemoveBase of an id not among the bases changes nothing",
       [](InterfaceRegistry& r) {
         const uint32_t bases[] = {kB};
         r.RegisterInterface(kA, bases, 1, AccountDescription(kA).get());
         r.RemoveBase(kA, kC);
       },
       {kB}, "Test.Account"},
      {"no base ids gives 0",
       [](InterfaceRegistry& r) { r.RegisterInterface(kA, nullptr, 0, AccountDescription(kA).get()); },
       {}, "Test.Account"},
      {"a sub-interface re-registered without description keeps its entry",
       [](InterfaceRegistry& r) {
         const uint32_t bases[] = {kC};
         r.RegisterInterface(kA, bases, 1, AccountDescription(kA).get());
         // Without a description the parent kB is not recorded as a base: kA keeps {kC} and the
         // description it had.
         r.RegisterSubinterface(kA, kB, TagFactory::Make(1).get(), nullptr);
       },
       {kC}, "Test.Account"},
      {"a sub-interface registered with a description takes its parent as base",
       [](InterfaceRegistry& r) {
         // kA has no entry yet; the description creates one, with the parent kB as its single
         // base.
         r.RegisterSubinterface(kA, kB, TagFactory::Make(1).get(), LogonDescription(kA).get());
       },
       {kB}, "Test.Logon"},
  };
  for (const Case& c : cases) {
    // A new registry for each case, because the actions assume that kA starts out unregistered.
    auto registry = NewModuleRegistry(nullptr);
    c.act(*registry);
    EXPECT_EQ(BasesOf(*registry, kA), c.bases) << c.name;
    EXPECT_EQ(ChainName(*registry, kA), c.chainName) << c.name;
  }
}

// A registered description is counted in the readers' stripes once read:
// references taken on reader threads and released on others stay exact
// while the description is replaced, removed with its last base, or its
// registry goes, and the description then counts in its word again.
TEST(LayeredInterfaceRegistry, ReadersHoldARegisteredDescriptionAcrossItsRemoval) {
  // The trace prints these as numbers: 0 is a replacement, 1 the removed base, 2 the released
  // registry.
  enum class Ending { kReplaced, kLastBaseRemoved, kRegistryReleased };
  for (Ending ending :
       {Ending::kReplaced, Ending::kLastBaseRemoved, Ending::kRegistryReleased}) {
    SCOPED_TRACE(static_cast<int>(ending));
    auto registry = NewModuleRegistry(nullptr);
    // A description whose pin slot is free, so that the readers' road is
    // the striped one.
    std::vector<ResultRef<InterfaceDescription>> tried;
    ResultRef<InterfaceDescription> description;
    // New descriptions replace one another under kA until a read finds the current one pinned. The
    // vector keeps the earlier ones alive, so a later one cannot be given the same address again.
    for (int i = 0; i < 64 && !description; ++i) {
      tried.push_back(AccountDescription(kA));
      registry->RegisterInterface(kA, &kB, 1, tried.back().get());
      ResultRef<InterfaceDescription> read = registry->GetDescriptionChain(kA);
      // kB has no entry here, so the chain of kA is the registered object itself, and the counts
      // below are taken on that object.
      ASSERT_EQ(read.get(), tried.back().get());
      if (static_cast<RefObject*>(read.get())->Pinned()) description = read;
    }
    ASSERT_TRUE(description) << "no free pin slot";
    // A raw pointer that adds no reference. The last element of tried and description keep the
    // object alive after the registry has dropped it.
    RefObject* counted = description.get();
    const uint32_t before = counted->RefCount();  // this test's two and the registry's

    std::vector<ResultRef<InterfaceDescription>> held;
    // Guards only the vector. The registry is read outside the lock, so that reads from the four
    // threads can overlap.
    std::mutex handOver;
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          ResultRef<InterfaceDescription> d = registry->GetDescriptionChain(kA);
          // Keeps the reads at i = 0, 20, ... 180, which is 10 per thread and 40 in all; the other
          // reads are released at once on the reader thread.
          if (i % 20 == 0) {
            std::lock_guard<std::mutex> guard(handOver);
            held.push_back(std::move(d));
          }
        }
      });
    }
    // After the joins nothing else touches the vector or takes references, so the count can be
    // compared exactly and the lock is no longer needed.
    for (auto& t : readers) t.join();
    EXPECT_EQ(counted->RefCount(), before + 40);
    // Drops the last 20 of the 40 references; the first 20 stay held across the ending, so the
    // description leaves the registry while still in use.
    held.resize(20);  // released on this thread

    switch (ending) {
      case Ending::kReplaced:
        registry->RegisterInterface(kA, nullptr, 0, LogonDescription(kA).get());
        break;
      case Ending::kLastBaseRemoved:
        // kB is the only base of kA, so this erases the entry and with it the registry's
        // reference.
        registry->RemoveBase(kA, kB);
        break;
      case Ending::kRegistryReleased:
        registry = nullptr;
        break;
    }
    EXPECT_FALSE(counted->Pinned());
    // 40 references kept, less 20 released, less the registry's own. With before at 3 the count
    // goes from 43 to 23 and then to 22.
    EXPECT_EQ(counted->RefCount(), before + 19);
    std::thread releaser([&] { held.clear(); });
    releaser.join();
    // Only tried and description still hold it, which is 2 with before at 3.
    EXPECT_EQ(counted->RefCount(), before - 1);
  }
}

// A description that readers keep asking for gets its pin slot even when
// one read before it holds the slot: once that one is no longer read, the
// slot moves, and both count exactly in their words and stripes.
TEST(LayeredInterfaceRegistry, AnAskedForDescriptionTakesThePinSlotOfOneNoLongerRead) {
  auto registry = NewModuleRegistry(nullptr);
  // The reads it takes until a read finds the description pinned; -1 when
  // it never is.
  const auto readsUntilPinned = [&](uint32_t id) {
    // The result is the index of the read that finds it pinned, so 0 means the very first one. The
    // bound is 65536 reads. The id must have a description, and the temporary reference lasts
    // until the condition has been evaluated.
    for (int i = 0; i < 1 << 16; ++i) {
      if (static_cast<RefObject*>(registry->GetDescriptionChain(id).get())->Pinned()) return i;
    }
    return -1;
  };
  // One that holds its slot (not the one the exclusive pin holds).
  std::vector<ResultRef<InterfaceDescription>> tried;
  ResultRef<InterfaceDescription> first;
  for (int i = 0; i < 8 && !first; ++i) {
    tried.push_back(AccountDescription(kB));
    registry->RegisterInterface(kB, nullptr, 0, tried.back().get());
    if (readsUntilPinned(kB) >= 0) first = tried.back();
  }
  ASSERT_TRUE(first);
  ResultRef<InterfaceDescription> second;
  while (!second) {
    ResultRef<InterfaceDescription> made = AccountDescription(kA);
    // Only a description with the same pin slot can compete with the first one. Mismatches stay in
    // tried so that the next one gets another address; the match is left out of it, which makes
    // its later count 2 and not 3.
    if (RefObject::PinSlotOf(made.get()) == RefObject::PinSlotOf(first.get())) {
      second = made;
    } else {
      tried.push_back(made);
    }
  }
  registry->RegisterInterface(kA, nullptr, 0, second.get());
  // From here on kB is no longer asked for, so reads of kA alone must bring the slot over.
  const int reads = readsUntilPinned(kA);
  // A result of 0 would mean that the first read already found it pinned, so no slot had to move.
  EXPECT_GT(reads, 0) << "the slot was free";
  EXPECT_NE(reads, -1) << "the slot stayed with a description no longer read";
  EXPECT_FALSE(static_cast<RefObject*>(first.get())->Pinned());
  // This test's two and the registry's; this test's and the registry's.
  EXPECT_EQ(static_cast<RefObject*>(first.get())->RefCount(), 3u);
  EXPECT_EQ(static_cast<RefObject*>(second.get())->RefCount(), 2u);
  registry = nullptr;
  EXPECT_FALSE(static_cast<RefObject*>(second.get())->Pinned());
  EXPECT_EQ(static_cast<RefObject*>(second.get())->RefCount(), 1u);
}

TEST(LayeredInterfaceRegistry, GetBaseIdsHandsOutACopy) {
  auto registry = NewModuleRegistry(nullptr);
  const uint32_t bases[] = {kB, kC};
  registry->RegisterInterface(kA, bases, 2, AccountDescription(kA).get());
  BaseIdList copy;
  ASSERT_EQ(registry->GetBaseIds(kA, &copy), 2u);
  registry->RemoveBase(kA, kB);
  registry->RemoveBase(kA, kC);  // the entry and its array are gone
  EXPECT_EQ(copy.ids[0], kB);
  EXPECT_EQ(copy.ids[1], kC);
  BaseIdList untouched;
  // A marker value: for an id without an entry this element stays unwritten, so a caller must go
  // by the returned count.
  untouched.ids[0] = 7;
  EXPECT_EQ(registry->GetBaseIds(kA, &untouched), 0u);
  EXPECT_EQ(untouched.ids[0], 7u);
}

TEST(LayeredInterfaceRegistry, TheFirstFactoryOfAPairAnswers) {
  auto registry = NewModuleRegistry(nullptr);
  registry->RegisterSubinterface(kSub, kA, TagFactory::Make(1).get(), nullptr);
  // The same pair again with another tag; the answer below must still be 1, so a later factory
  // does not take over from an earlier one.
  registry->RegisterSubinterface(kSub, kA, TagFactory::Make(2).get(), nullptr);
  auto thing = ResultRef<TestThing>::Adopt(new TestThing());
  EXPECT_EQ(TagOf(registry->CreateSubinterface(kSub, kA, thing.get())), 1);
  // The parent is part of the key: kSub was registered under kA, so asking under kB finds no
  // factory.
  EXPECT_TRUE(registry->CreateSubinterface(kSub, kB, thing.get()).Empty());
}

TEST(LayeredInterfaceRegistry, QueryInterfaceSpecialIds) {
  auto registry = NewModuleRegistry(nullptr);
  auto thing = ResultRef<TestThing>::Adopt(new TestThing());
  registry->RegisterSubinterface(kSub, kRootInterfaceId, TagFactory::Make(5).get(), nullptr);

  // Without an object even the description id gets an empty answer.
  EXPECT_TRUE(registry->QueryInterface(kInterfaceDescriptionId, kA, nullptr).Empty());

  InterfaceRef description = registry->QueryInterface(kInterfaceDescriptionId, kA, thing.get());
  ResultRef<InterfaceDescription> d = QueryInterface<InterfaceDescription>(description);
  ASSERT_TRUE(d);
  // kA was never registered here, yet the answer is a usable description with the name for an
  // empty member list, not null.
  EXPECT_EQ(d->GetName(), kEmptyMemberListName);

  InterfaceRef lookup = registry->QueryInterface(kInterfaceLookupId, kA, thing.get());
  EXPECT_TRUE(lookup.Empty());
  // The reference is empty but still carries a metaclass, so Empty() alone does not tell this
  // answer from a plain empty one.
  EXPECT_EQ(lookup.Meta(), MetaClassOf<InterfaceLookup>());

  EXPECT_TRUE(registry->QueryInterface(kMemberDispatcherId, kA, thing.get()).Empty());
  // A sub-interface of every object, but not for the root or bound views.
  EXPECT_EQ(TagOf(registry->QueryInterface(kSub, kA, thing.get())), 5);
  // Here the parent asked for is the very one the factory was registered under, so tag 5 answers
  // again; with kSurrogateId as parent nothing does.
  EXPECT_EQ(TagOf(registry->QueryInterface(kSub, kRootInterfaceId, thing.get())), 5);
  EXPECT_TRUE(registry->QueryInterface(kSub, kSurrogateId, thing.get()).Empty());
}

TEST(LayeredInterfaceRegistry, AReleasedExtensionIsPrunedAndNoLongerAsked) {
  auto registry = NewModuleRegistry(nullptr);
  {
    auto module = NewModuleRegistry(nullptr);
    module->RegisterInterface(kA, nullptr, 0, AccountDescription(kA).get());
    // The link does not keep the module alive: once this block ends, the module and its
    // description can no longer be found.
    registry->AddExtension(module.get());
    ResultRef<InterfaceDescription> found = registry->FindDescriptionByName("Test.Account");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->GetId(), kA);
  }
  // The dead link is still counted at this point; the name lookup on the next line is what removes
  // it.
  EXPECT_EQ(registry->ExtensionLinkCount(), 1u);
  EXPECT_FALSE(registry->FindDescriptionByName("Test.Account"));
  EXPECT_EQ(registry->ExtensionLinkCount(), 0u);
}

// The name index follows replacements and removals: after each step, the
// id each name finds (the lowest id holding it; 0 for none).
TEST(LayeredInterfaceRegistry, NameLookupsFollowReplacedAndRemovedInterfaces) {
  // The expected ids rest on this order, since the lowest id holding a name is the one found.
  static_assert(kA < kB);
  // Static, so that the lambdas can use it without a capture and still convert to function
  // pointers.
  static const uint32_t bases[] = {kB};
  auto registry = NewModuleRegistry(nullptr);
  struct Step {
    const char* what;
    void (*change)(LayeredInterfaceRegistry& r);
    uint32_t account;  // found by "Test.Account"
    uint32_t logon;    // found by "Test.Logon"
  };
  const Step steps[] = {
      {"A and B registered as accounts",
       [](LayeredInterfaceRegistry& r) {
         r.RegisterInterface(kA, bases, 1, AccountDescription(kA).get());
         r.RegisterInterface(kB, nullptr, 0, AccountDescription(kB).get());
       },
       kA, 0},
      {"A replaced by a logon",
       [](LayeredInterfaceRegistry& r) { r.RegisterInterface(kA, bases, 1, LogonDescription(kA).get()); },
       kB, kA},
      {"A's last base removed, so A is gone", [](LayeredInterfaceRegistry& r) { r.RemoveBase(kA, kB); },
       kB, 0},
      {"A registered again as a logon",
       [](LayeredInterfaceRegistry& r) { r.RegisterInterface(kA, bases, 1, LogonDescription(kA).get()); },
       kB, kA},
      {"B replaced by a logon too",
       [](LayeredInterfaceRegistry& r) { r.RegisterInterface(kB, nullptr, 0, LogonDescription(kB).get()); },
       0, kA},
  };
  // The steps build on one registry and must run in this order: the removal in the third, for
  // example, needs the base kB given in the second. After the last step both ids are logons, so
  // kA, the lower, answers for that name and no id for the other.
  for (const Step& step : steps) {
    step.change(*registry);
    for (auto [name, expected] : {std::pair{"Test.Account", step.account}, std::pair{"Test.Logon", step.logon}}) {
      ResultRef<InterfaceDescription> found = registry->FindDescriptionByName(name);
      if (expected == 0) {
        EXPECT_FALSE(found) << step.what << ": " << name;
        continue;
      }
      ASSERT_TRUE(found) << step.what << ": " << name;
      EXPECT_EQ(found->GetId(), expected) << step.what << ": " << name;
      EXPECT_EQ(found->GetName(), name) << step.what;
    }
  }
}

TEST(LayeredInterfaceRegistry, DescriptionChainsOwnMembersBeforeBases) {
  auto registry = NewModuleRegistry(nullptr);
  const uint32_t bases[] = {kB};
  registry->RegisterInterface(kB, nullptr, 0, LogonDescription(kB).get());
  registry->RegisterInterface(kA, bases, 1, AccountDescription(kA).get());
  // The description bears the name of kA, yet a lookup by name goes on into the base kB when kA
  // lacks the member.
  ResultRef<InterfaceDescription> d = registry->GetDescription(kA);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->GetName(), "Test.Account");
  EXPECT_TRUE(d->QueryMemberByName("Add", false));   // own
  EXPECT_TRUE(d->QueryMemberByName("User", false));  // the base's
}

TEST(LayeredInterfaceRegistry, BaseCyclesAreRefusedAndLeaveTheRegistryAsItWas) {
  struct Case {
    const char* name;
    // The registration to be refused. The links already there are kA to kB, and for kD also kB to
    // kD, so the last case would close kD to kB to kD.
    uint32_t id;
    std::vector<uint32_t> bases;
  };
  const Case cases[] = {
      {"itself", kC, {kC}},
      {"through one", kB, {kA}},
      {"through two", kD, {kB}},
  };
  for (const Case& c : cases) {
    auto registry = NewModuleRegistry(nullptr);
    const uint32_t ab[] = {kB};
    const uint32_t bd[] = {kD};
    registry->RegisterInterface(kA, ab, 1, AccountDescription(kA).get());
    // Gives kB a base without a description; the bases alone are enough for the cycle check.
    if (c.id == kD) registry->RegisterInterface(kB, bd, 1, nullptr);
    try {
      registry->RegisterInterface(c.id, c.bases.data(), static_cast<uint32_t>(c.bases.size()),
                                  LogonDescription(c.id).get());
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.Code(), kErrorInterfaceBaseCycle) << c.name;
    }
    // The refused call must not disturb the links that were there before it.
    EXPECT_EQ(BasesOf(*registry, kA), std::vector<uint32_t>{kB}) << c.name;
    if (c.id != kD) {
      EXPECT_EQ(BasesOf(*registry, c.id), std::vector<uint32_t>{}) << c.name;
    }
  }
}

// A derived and a base interface that both declare "Size", read-write and
// read-only.
constexpr PropertyRecord kDerivedSize[] = {
    {"Size", 0x31000001, 0x31000002, TLong, 0, &GetTotal, &SetUser, 0}};
// The top byte of the member ids tells the sides apart: 0x31 for the derived interface, 0x32 for
// the base. The test reads it to see which one answered.
constexpr PropertyRecord kBaseSize[] = {
    {"Size", 0x32000001, 0x32000002, TLong, 0, &GetTotal, &SetUser, 0}};
constexpr PropertyRecord kDerivedLength[] = {
    {"Length", 0x31000003, 0, TLong, 0, &GetTotal, nullptr, 0}};
constexpr PropertyRecord kBaseLength[] = {
    {"Length", 0x32000003, 0, TLong, 0, &GetTotal, nullptr, 0}};
// Entry i here, entry i of kBaseSizes and names[i] belong together: 0 is the property with a
// setter, 1 the one without.
constexpr InterfaceRecord kDerivedSizes[] = {
    {kDerivedSize, 1, nullptr, 0, nullptr, 0, "Test.Derived"},
    {kDerivedLength, 1, nullptr, 0, nullptr, 0, "Test.Derived"}};
constexpr InterfaceRecord kBaseSizes[] = {
    {kBaseSize, 1, nullptr, 0, nullptr, 0, "Test.Base"},
    {kBaseLength, 1, nullptr, 0, nullptr, 0, "Test.Base"}};

TEST(LayeredInterfaceRegistry, AMemberDeclaredByTheDerivedAndTheBaseIsTheDerivedOne) {
  const char* names[] = {"Size", "Length"};
  for (int i = 0; i < 2; ++i) {
    auto registry = NewModuleRegistry(nullptr);
    const uint32_t bases[] = {kB};
    registry->RegisterInterface(kB, nullptr, 0, MakeRecordDescription(kB, kBaseSizes[i]).get());
    registry->RegisterInterface(kA, bases, 1, MakeRecordDescription(kA, kDerivedSizes[i]).get());
    ResultRef<InterfaceDescription> chain = registry->GetDescriptionChain(kA);
    ASSERT_TRUE(chain) << names[i];
    ResultRef<RemoteProxy> member = chain->QueryMemberByName(names[i], false);
    ASSERT_TRUE(member) << names[i];
    // The mask keeps the top byte, so 0x31000001 gives 0x31000000 and passes, while 0x32000001
    // from the base would fail.
    EXPECT_EQ(member->GetId() & 0xff000000u, 0x31000000u) << names[i] << ": the derived member";
  }
}

TEST(LayeredInterfaceRegistry, TooManyBaseIdsAreRefused) {
  auto registry = NewModuleRegistry(nullptr);
  // One entry over the limit, all with the same id: the length of the list counts, not the number
  // of different ids.
  std::vector<uint32_t> bases(kMaxBaseIds + 1, kB);
  try {
    registry->RegisterInterface(kA, bases.data(), kMaxBaseIds + 1, nullptr);
    ADD_FAILURE() << "accepted";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), kErrorTooManyBaseIds);
  }
  EXPECT_FALSE(registry->GetDescriptionChain(kA));
}

TEST(LayeredInterfaceRegistry, ALadderOfDiamondsIsRefusedRatherThanWalkedForever) {
  auto registry = NewModuleRegistry(nullptr);
  constexpr uint32_t kLevels = 24;
  // Two ids per level with no overlap: level 3 has 0x21000006 and 0x21000007.
  auto idOf = [](uint32_t level, uint32_t side) { return 0x21000000u + level * 2 + side; };
  uint32_t refusedAt = 0;
  // Runs from level 23 down to 0, so the bases of a level are registered before it. Both ids of a
  // level have both ids of the next as bases, so the paths double each time: 2 from level 23, 4
  // from level 22, and over 16 million from level 0.
  for (uint32_t level = kLevels; level-- > 0;) {
    const uint32_t bases[] = {idOf(level + 1, 0), idOf(level + 1, 1)};
    try {
      registry->RegisterInterface(idOf(level, 0), bases, 2, nullptr);
      registry->RegisterInterface(idOf(level, 1), bases, 2, nullptr);
    } catch (const Common::Error& error) {
      // There is no real cycle here; a walk that grows too large is reported with the same code.
      EXPECT_EQ(error.Code(), kErrorInterfaceBaseCycle);
      refusedAt = level;
      break;
    }
  }
  // 0 stands both for no refusal and for one at the last level, so the refusal has to come earlier
  // than level 0.
  EXPECT_GT(refusedAt, 0u) << "every level was taken";
  // What was taken still answers, bounded.
  EXPECT_EQ(registry->GetBaseIds(idOf(refusedAt + 1, 0), nullptr), 2u);
}

// A module whose reported base ids form a cycle among ids it never
// registered: what a broken plug-in's exports can say.
class CyclicModule final : public LayeredInterfaceRegistry {
 public:
  CyclicModule() : LayeredInterfaceRegistry(nullptr) {}
  // Answers without any stored registration, so the check made when interfaces are registered
  // never sees these links. kA reports kB and kB reports kA; other ids report no bases.
  uint32_t GetBaseIds(uint32_t id, BaseIdList* out) override {
    if (id != kA && id != kB) return 0;
    out->count = 1;
    out->ids[0] = id == kA ? kB : kA;
    return 1;
  }
};

TEST(LayeredInterfaceRegistry, ACycleReportedByAModuleIsAnErrorNotAnOverflow) {
  auto registry = NewModuleRegistry(nullptr);
  auto module = ResultRef<CyclicModule>::Adopt(new CyclicModule());
  // Adding the module is expected to succeed, as it stands outside the try block; the cycle shows
  // only when the base ids are followed.
  registry->AddExtension(module.get());
  try {
    registry->GetSubinterfaceDescription(kA);
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), kErrorInterfaceBaseCycle);
  }
  // The registry still answers afterwards.
  EXPECT_TRUE(registry->GetDescription(kC));
}

TEST(LayeredInterfaceRegistry, AModuleTellsItsParentItsBasesAndFactories) {
  auto global = NewGlobalRegistry();
  // The global registry is the parent here, so what is registered in the module can be read back
  // from the parent below.
  auto module = NewModuleRegistry(global.get());
  const uint32_t bases[] = {kB};
  module->RegisterInterface(kA, bases, 1, AccountDescription(kA).get());
  module->RegisterSubinterface(kSub, kA, TagFactory::Make(3).get(), nullptr);
  BaseIdList recorded;
  EXPECT_EQ(global->RecordedBaseIds(kA, &recorded), 1u);
  EXPECT_EQ(recorded.ids[0], kB);
  EXPECT_EQ(global->FactoryStackSize(kSub, kA), 1u);
  // A cycle through the global base map is refused and the module keeps
  // nothing of it.
  auto other = NewModuleRegistry(global.get());
  const uint32_t back[] = {kA};
  // This registry holds no entry for kA itself. The cycle from kB to kA and back exists only
  // together with the link from kA to kB that the first module recorded in the global registry.
  EXPECT_THROW(other->RegisterInterface(kB, back, 1, LogonDescription(kB).get()), Common::Error);
  EXPECT_FALSE(other->GetDescriptionChain(kB));
}

}  // namespace
}  // namespace Processor::testing
