#include "bus/object_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "boundary/error_block.h"
#include "bus/handler_table.h"
#include "interfaces/interface_cast.h"
#include "siblings/memhost/memhost.h"

namespace Processor {
namespace {

// --- A fake bus: registrations in a map, failures on demand ----------------

struct FakeBus {
  uint32_t nextKey = 100;
  uint32_t storageId = 0;
  std::map<uint32_t, int> registered;  // key -> registrations
  std::map<uint32_t, const KestrumHandlerTable*> foreign;
  int resolveCalls = 0;
  bool failRegister = false;
  bool storageUnregistered = false;
  // With reuseKeys, a key whose last registration went is handed out
  // again before any new one.
  bool reuseKeys = false;
  std::vector<uint32_t> freeKeys;
};
FakeBus g_bus;

KestrumTaggedBlock* ErrorReply(uint32_t code) {
  return MakeErrorBlock(44002, MakeError(1, 2, code).get());
}

const ObjectTableBus kFakeBus = {
    [] {
      if (g_bus.freeKeys.empty()) return g_bus.nextKey++;
      const uint32_t key = g_bus.freeKeys.back();
      g_bus.freeKeys.pop_back();
      return key;
    },
    [](uint32_t storage, uint32_t key, KestrumTaggedBlock** reply) {
      EXPECT_EQ(storage, g_bus.storageId);
      if (g_bus.failRegister) {
        *reply = ErrorReply(0x120025);
        return false;
      }
      ++g_bus.registered[key];
      return true;
    },
    [](uint32_t key, uint32_t* context, KestrumTaggedBlock** reply) -> const KestrumHandlerTable* {
      ++g_bus.resolveCalls;
      auto found = g_bus.foreign.find(key);
      if (found == g_bus.foreign.end()) {
        *reply = ErrorReply(0x120023);
        return nullptr;
      }
      *context = 3;
      return found->second;
    },
    [](uint32_t, uint32_t key, KestrumTaggedBlock**) {
      auto found = g_bus.registered.find(key);
      if (found == g_bus.registered.end()) return false;
      if (--found->second == 0) {
        g_bus.registered.erase(found);
        if (g_bus.reuseKeys) g_bus.freeKeys.push_back(key);
      }
      return true;
    },
    [](const KestrumTaggedBlock* params, KestrumTaggedBlock**) {
      EXPECT_EQ(params->code, 43001u);
      return g_bus.storageId = 77;
    },
    [](uint32_t id, KestrumTaggedBlock**) {
      EXPECT_EQ(id, 77u);
      g_bus.storageUnregistered = true;
      return true;
    },
};

// --- Entries ------------------------------------------------------------------

class ExportEntry final : public ExtensibleObject {
 public:
  explicit ExportEntry(const InterfaceRef& target) : target_(target) {}
  InterfaceRef GetInterface(uint32_t id) override { return OwnCast<ExtensibleObject>(this, id); }
  InterfaceRef GetObject() override { return target_; }
  bool AdjustCount(int32_t delta) override {
    return __atomic_add_fetch(&count_, delta, __ATOMIC_SEQ_CST) < 1;
  }
  int32_t Count() const { return count_; }

 private:
  InterfaceRef target_;
  int32_t count_ = 1;
};

class ImportEntry final : public Surrogate {
 public:
  ImportEntry(ObjectTableId id, uint32_t context) : id_(id), context_(context) {}
  InterfaceRef GetInterface(uint32_t id) override {
    if (id == kSurrogateId) {
      AddRef();
      return InterfaceRef::Adopt(static_cast<Surrogate*>(this), BoundMetaClass::Instance());
    }
    return {};
  }
  ObjectTableId GetObjectId() override { return id_; }
  uint32_t TakeReference() override { return __atomic_fetch_add(&held_, 1, __ATOMIC_SEQ_CST); }
  void AddReference() override { ++added_; }
  uint32_t GetContext() override { return context_; }
  const KestrumHandlerTable* GetHandlerTable() override { return nullptr; }
  ResultRef<RefObject> GetChunkOwner() override { return {}; }

  // Kept in memory at its last release while the test still names it, as
  // an entry's destructor runs before its memory goes.
  void Destroy() noexcept override {
    if (keepMemory) return;
    Surrogate::Destroy();
  }
  void Free() noexcept { DeleteSelf(); }

  uint32_t held_ = 1;
  int added_ = 0;
  bool keepMemory = false;

 private:
  ObjectTableId id_;
  uint32_t context_;
};

const ObjectTableEntryMakers kMakers = {
    [](ObjectTable&, uint32_t, const InterfaceRef& object) {
      return ResultRef<ExtensibleObject>::Adopt(new ExportEntry(object));
    },
    [](ObjectTable&, ObjectTableId id, const KestrumHandlerTable*, uint32_t context, uint32_t) {
      auto* entry = new ImportEntry(id, context);
      return InterfaceRef::Adopt(static_cast<Surrogate*>(entry), BoundMetaClass::Instance());
    },    nullptr,
    nullptr,
};

// A plain object with two interfaces, so that one object registers through
// two interface ids.
class First : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x61000001;
};
class Second : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x61000002;
};
class Thing final : public First, public Second {
 public:
  ~Thing() override { ++destroyed; }
  InterfaceRef GetInterface(uint32_t id) override {
    InterfaceRef answer = OwnCast<First>(this, id);
    if (answer.Empty()) answer = OwnCast<Second>(this, id);
    return answer;
  }
  static inline int destroyed = 0;
};

uint32_t ErrorCode(const std::function<void()>& run) {
  try {
    run();
  } catch (const Common::Error& error) {
    return error.Code();
  }
  return 0;
}

class ObjectTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_bus = FakeBus();
    Thing::destroyed = 0;
    table = ObjectTable::Create(kFakeBus, kMakers, u"/lib/libkesthub.so");
    thing = ResultRef<Thing>::Adopt(new Thing());
  }
  InterfaceRef As1() { return MakeInterfaceRef<First>(thing.get()); }
  InterfaceRef As2() { return MakeInterfaceRef<Second>(thing.get()); }

  ResultRef<ObjectTable> table;
  ResultRef<Thing> thing;
};

TEST_F(ObjectTableTest, EmptyAndKeyZero) {
  const ObjectTableId none = table->Register(InterfaceRef());
  EXPECT_EQ(none.objectWord, 0u);
  EXPECT_EQ(none.interfaceId, 0u);
  for (uint32_t word : {0u, 0x80000000u, 0xe0000000u}) {
    EXPECT_TRUE(table->Resolve({word, 5}).Empty());
    EXPECT_FALSE(table->ReleaseExport({word, 5}, -1));
  }
  EXPECT_EQ(g_bus.resolveCalls, 0);
}

TEST_F(ObjectTableTest, TwoInterfacesOneExport) {
  const ObjectTableId a = table->Register(As1());
  const ObjectTableId b = table->Register(As2());
  EXPECT_EQ(a.objectWord, b.objectWord);
  EXPECT_NE(a.objectWord & kCarriesReference, 0u);
  EXPECT_EQ(a.interfaceId, First::kInterfaceId);
  EXPECT_EQ(b.interfaceId, Second::kInterfaceId);
  EXPECT_EQ(table->ExportCount(), 1u);
  EXPECT_EQ(g_bus.registered.size(), 1u);
  // Either id gives the reference the object was first registered with.
  EXPECT_EQ(table->Resolve(b).Id(), First::kInterfaceId);
  EXPECT_EQ(table->ExportCount(), 1u);  // one of the two registrations left
  EXPECT_EQ(table->Resolve(a).Id(), First::kInterfaceId);
  EXPECT_EQ(table->ExportCount(), 0u);
}

TEST_F(ObjectTableTest, LifecycleOfOneExport) {
  const ObjectTableId id = table->Register(As1());
  const uint32_t key = id.objectWord & kObjectKeyMask;
  // Without bit 31 the export stays, as often as it is asked.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(table->Resolve({key, id.interfaceId}).Object(), As1().Object());
  }
  EXPECT_EQ(table->ExportCount(), 1u);
  // With bit 31 the id's reference is consumed: the export goes, its key
  // is unregistered, and the object is free again.
  EXPECT_EQ(table->Resolve(id).Object(), As1().Object());
  EXPECT_EQ(table->ExportCount(), 0u);
  EXPECT_EQ(g_bus.registered.count(key), 0u);
  // The same id again is foreign now: the bus is asked.
  EXPECT_EQ(ErrorCode([&] { table->Resolve(id); }), 0x120023u);
  EXPECT_EQ(g_bus.resolveCalls, 1);
  thing.Reset();
  EXPECT_EQ(Thing::destroyed, 1);
}

TEST_F(ObjectTableTest, UnknownIds) {
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"Resolve without bit 31", [&] { table->Resolve({0x1234, 9}); }},
      {"ReleaseExport", [&] { table->ReleaseExport({0x80001234, 9}, -1); }},
      {"GetExport", [&] { table->GetExport({0x1234, 9}); }},
  };
  for (const Case& c : cases) {
    try {
      c.run();
      ADD_FAILURE() << c.name;
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.Code(), kErrorObjectNotFound) << c.name;
    }
  }
}

TEST_F(ObjectTableTest, ReleaseExportUnregistersTheKey) {
  const ObjectTableId id = table->Register(As1());
  table->Register(As1());
  const uint32_t key = id.objectWord & kObjectKeyMask;
  EXPECT_FALSE(table->ReleaseExport(id, -1));
  EXPECT_EQ(g_bus.registered.count(key), 1u);
  EXPECT_TRUE(table->ReleaseExport(id, -1));
  EXPECT_EQ(g_bus.registered.count(key), 0u);
  EXPECT_EQ(table->ExportCount(), 0u);
}

TEST_F(ObjectTableTest, AReusedKeyNamesOnlyItsNewObject) {
  // The bus hands a dropped key out again: the object that had it must not
  // be found under it, nor the new one under the old object's identity.
  g_bus.reuseKeys = true;
  auto other = ResultRef<Thing>::Adopt(new Thing());
  const ObjectTableId first = table->Register(As1());
  const uint32_t key = first.objectWord & kObjectKeyMask;
  EXPECT_EQ(table->Resolve(first).Object(), As1().Object());
  const ObjectTableId second = table->Register(MakeInterfaceRef<First>(other.get()));
  ASSERT_EQ(second.objectWord & kObjectKeyMask, key);
  const ObjectTableId again = table->Register(As1());
  EXPECT_NE(again.objectWord & kObjectKeyMask, key);
  EXPECT_EQ(table->ExportCount(), 2u);
  EXPECT_EQ(table->Resolve({key, 0}).Object(), MakeInterfaceRef<First>(other.get()).Object());
  // Each release drops its own object's export only.
  EXPECT_TRUE(table->ReleaseExport(second, -1));
  EXPECT_EQ(table->Resolve({again.objectWord & kObjectKeyMask, 0}).Object(), As1().Object());
  EXPECT_TRUE(table->ReleaseExport(again, -1));
  EXPECT_EQ(table->ExportCount(), 0u);
  EXPECT_EQ(other->RefCount(), 1u);
  EXPECT_EQ(thing->RefCount(), 1u);
}

TEST_F(ObjectTableTest, FailedRegistrationLeavesNothing) {
  g_bus.failRegister = true;
  EXPECT_EQ(ErrorCode([&] { table->Register(As1()); }), 0x120025u);
  EXPECT_EQ(table->ExportCount(), 0u);
  EXPECT_EQ(thing->RefCount(), 1u);  // not pinned by an entry
  g_bus.failRegister = false;
  const ObjectTableId id = table->Register(As1());
  EXPECT_NE(id.objectWord, 0u);
}

TEST_F(ObjectTableTest, ObjectsHeldElsewhereAreNotEntered) {
  auto* entry = new ImportEntry({0x4321, 0x61000003}, 0);
  InterfaceRef bound = InterfaceRef::Adopt(static_cast<Surrogate*>(entry), BoundMetaClass::Instance());
  const ObjectTableId id = table->Register(bound);
  EXPECT_EQ(id.objectWord, 0x80004321u);
  EXPECT_EQ(id.interfaceId, 0x61000003u);
  EXPECT_EQ(entry->added_, 1);
  EXPECT_EQ(table->ExportCount(), 0u);
}

TEST_F(ObjectTableTest, ForeignIdsBuildOneImport) {
  static const KestrumHandlerTable* const kHandlers =
      reinterpret_cast<const KestrumHandlerTable*>(&g_bus);
  g_bus.foreign[0x555] = kHandlers;
  InterfaceRef first = table->Resolve({0x80000555, 0x61000004});
  ASSERT_FALSE(first.Empty());
  EXPECT_EQ(first.Id(), kSurrogateId);
  auto* entry = static_cast<ImportEntry*>(static_cast<Surrogate*>(first.Object()));
  EXPECT_EQ(entry->GetContext(), 3u);
  EXPECT_EQ(entry->GetObjectId().objectWord, 0x555u);
  // Found again: bit 31 hands its reference to the entry, a plain id not.
  InterfaceRef again = table->Resolve({0x80000555, 0x61000004});
  EXPECT_EQ(again.Object(), first.Object());
  EXPECT_EQ(entry->held_, 2u);
  table->Resolve({0x555, 0x61000004});
  EXPECT_EQ(entry->held_, 2u);
  EXPECT_EQ(g_bus.resolveCalls, 1);
  // The table holds imports weakly: once they go, the id is foreign again.
  first.Reset();
  again.Reset();
  table->ForgetImport({0x555, 0});
  table->Resolve({0x80000555, 0x61000004});
  EXPECT_EQ(g_bus.resolveCalls, 2);
}

TEST_F(ObjectTableTest, RoundTripsStayInTheIdentitySlotsTheyHave) {
  // 50 live exports, then round trips of one more object: once the slots
  // have grown for the peak, exporting and releasing makes no more.
  std::vector<ResultRef<Thing>> things;
  std::vector<ObjectTableId> ids;
  for (int i = 0; i < 50; ++i) {
    things.push_back(ResultRef<Thing>::Adopt(new Thing()));
    ids.push_back(table->Register(MakeInterfaceRef<First>(things.back().get())));
  }
  table->Resolve(table->Register(As1()));  // its node, made once
  const size_t slots = table->IdentitySlots();
  const uint32_t nodes = table->NodesMade();
  for (int i = 0; i < 200; ++i) {
    const ObjectTableId id = table->Register(As1());
    EXPECT_EQ(table->Resolve(id).Object(), As1().Object());
  }
  EXPECT_EQ(table->IdentitySlots(), slots);
  EXPECT_EQ(table->NodesMade(), nodes);
  // Each of the 50 is still found by its identity: registering it again
  // counts its export, under the key it had.
  for (size_t i = 0; i < ids.size(); ++i) {
    const ObjectTableId again = table->Register(MakeInterfaceRef<First>(things[i].get()));
    EXPECT_EQ(again.objectWord, ids[i].objectWord);
    EXPECT_FALSE(table->ReleaseExport(again, -1));
    EXPECT_TRUE(table->ReleaseExport(ids[i], -1));
  }
  EXPECT_EQ(table->ExportCount(), 0u);
}

TEST_F(ObjectTableTest, ClearUnregistersEverythingAndTheStorage) {
  table->Register(As1());
  auto other = ResultRef<Thing>::Adopt(new Thing());
  table->Register(MakeInterfaceRef<Second>(other.get()));
  EXPECT_EQ(g_bus.registered.size(), 2u);
  table->Clear();
  EXPECT_TRUE(g_bus.registered.empty());
  EXPECT_TRUE(g_bus.storageUnregistered);
  EXPECT_EQ(thing->RefCount(), 1u);
  EXPECT_EQ(other->RefCount(), 1u);
}

// A held bus: one handle counted from the table's making to its end, and
// the keys registered through it apart from the plain bus's.
struct HeldBus {
  bool answersHandle = true;
  int holds = 0;
  int releases = 0;
  std::map<uint32_t, int> registered;
};
HeldBus g_held;
const ObjectTableHeldBus kHeldBus = {
    []() noexcept -> void* {
      if (!g_held.answersHandle) return nullptr;
      ++g_held.holds;
      return &g_held;
    },
    [](void* held) noexcept {
      EXPECT_EQ(held, &g_held);
      ++g_held.releases;
    },
    [](void* held, uint32_t storage, uint32_t key, KestrumTaggedBlock**) noexcept {
      EXPECT_EQ(held, &g_held);
      EXPECT_EQ(storage, g_bus.storageId);
      ++g_held.registered[key];
      return true;
    },
    [](void* held, uint32_t key, KestrumTaggedBlock**) noexcept {
      EXPECT_EQ(held, &g_held);
      return g_held.registered.erase(key) == 1;
    },
};

TEST_F(ObjectTableTest, AHeldBusTakesTheKeysForTheTablesLife) {
  // A bus that answers no handle leaves the table on the plain bus.
  for (const bool answersHandle : {true, false}) {
    SCOPED_TRACE(answersHandle);
    g_bus = FakeBus();
    g_held = HeldBus();
    g_held.answersHandle = answersHandle;
    ResultRef<ObjectTable> held = ObjectTable::Create(kFakeBus, kMakers, u"/lib/a.so", &kHeldBus);
    EXPECT_EQ(g_held.holds, answersHandle ? 1 : 0);
    const ObjectTableId id = held->Register(As1());
    const uint32_t key = id.objectWord & kObjectKeyMask;
    auto& keys = answersHandle ? g_held.registered : g_bus.registered;
    auto& others = answersHandle ? g_bus.registered : g_held.registered;
    EXPECT_EQ(keys.count(key), 1u);
    EXPECT_TRUE(others.empty());
    EXPECT_EQ(held->Resolve(id).Object(), As1().Object());
    EXPECT_TRUE(keys.empty());
    // One still registered at the end goes through the same bus.
    held->Register(As2());
    EXPECT_EQ(keys.size(), 1u);
    EXPECT_EQ(g_held.releases, 0);
    held.Reset();
    EXPECT_TRUE(keys.empty());
    EXPECT_TRUE(g_bus.storageUnregistered);
    EXPECT_EQ(g_held.releases, g_held.holds);
  }
}

// Makers that share one handle across a table's entries, counted.
int g_sharedHolds = 0;
int g_sharedReleases = 0;
int g_sharedSeen = 0;  // exports whose maker found the handle
const ObjectTableEntryMakers kSharingMakers = {
    [](ObjectTable& table, uint32_t, const InterfaceRef& object) {
      if (table.SharedForEntries() == &g_sharedHolds) ++g_sharedSeen;
      return ResultRef<ExtensibleObject>::Adopt(new ExportEntry(object));
    },
    nullptr,
    []() noexcept -> void* {
      ++g_sharedHolds;
      return &g_sharedHolds;
    },
    [](void* shared) noexcept {
      EXPECT_EQ(shared, &g_sharedHolds);
      ++g_sharedReleases;
    },
};

TEST_F(ObjectTableTest, WhatEntriesShareIsHeldFromTheFirstExportToTheTablesEnd) {
  g_sharedHolds = g_sharedReleases = g_sharedSeen = 0;
  ResultRef<ObjectTable> sharing = ObjectTable::Create(kFakeBus, kSharingMakers, u"/lib/a.so");
  EXPECT_EQ(g_sharedHolds, 0);  // a table that never exports holds nothing
  auto other = ResultRef<Thing>::Adopt(new Thing());
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(sharing->Resolve(sharing->Register(As1())).Object(), As1().Object());
    sharing->Register(MakeInterfaceRef<Second>(other.get()));
  }
  EXPECT_EQ(g_sharedHolds, 1);
  EXPECT_EQ(g_sharedSeen, 3);  // every export made an entry with the handle
  EXPECT_EQ(g_sharedReleases, 0);
  sharing.Reset();
  EXPECT_EQ(g_sharedReleases, 1);
}

// A bus that many threads may call at once: fresh keys, and a count of
// the registrations still standing.
std::atomic<uint32_t> g_threadKeys{1000};
std::atomic<int32_t> g_threadRegistered{0};
const ObjectTableBus kThreadBus = {
    [] { return g_threadKeys.fetch_add(1) & kObjectKeyMask; },
    [](uint32_t, uint32_t, KestrumTaggedBlock**) {
      g_threadRegistered.fetch_add(1);
      return true;
    },
    [](uint32_t, uint32_t*, KestrumTaggedBlock**) -> const KestrumHandlerTable* { return nullptr; },
    [](uint32_t, uint32_t, KestrumTaggedBlock**) {
      g_threadRegistered.fetch_sub(1);
      return true;
    },
    [](const KestrumTaggedBlock*, KestrumTaggedBlock**) -> uint32_t { return 77; },
    [](uint32_t, KestrumTaggedBlock**) { return true; },
};

TEST(ObjectTableThreads, ExportsOfOneObjectRaceTheirReleases) {
  // Every thread exports one shared object and one of its own, drops its
  // own by resolving it and lets go of its count on the shared one, whose
  // export other threads find, count again or drop meanwhile.
  ResultRef<ObjectTable> table = ObjectTable::Create(kThreadBus, kMakers, u"threads");
  auto shared = ResultRef<Thing>::Adopt(new Thing());
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::vector<ResultRef<Thing>> own;
  // The references (and so their metaclasses) are made before the threads.
  std::vector<InterfaceRef> views;
  for (int t = 0; t < kThreads; ++t) {
    own.push_back(ResultRef<Thing>::Adopt(new Thing()));
    views.push_back(MakeInterfaceRef<Second>(own.back().get()));
  }
  const InterfaceRef common = MakeInterfaceRef<First>(shared.get());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const InterfaceRef& mine = views[t];
      for (int i = 0; i < kRounds; ++i) {
        const ObjectTableId id = table->Register(common);
        const ObjectTableId ownId = table->Register(mine);
        if (table->Resolve(ownId).Object() != mine.Object()) ++wrong;
        if (table->Resolve({id.objectWord & kObjectKeyMask, 0}).Object() != common.Object()) {
          ++wrong;
        }
        table->ReleaseExport(id, -1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(table->ExportCount(), 0u);
  EXPECT_EQ(g_threadRegistered.load(), 0);
  EXPECT_EQ(shared->RefCount(), 2u);  // the table's entries hold none; `common` one
  for (auto& object : own) EXPECT_EQ(object->RefCount(), 2u);
  table->Clear();
}

TEST(IdentityIndex, MatchesAModelUnderRandomChanges) {
  // Few identities on many steps: long probe runs, removals inside them,
  // and identities that come back under new keys.
  IdentityIndex index;
  std::map<uintptr_t, uint32_t> model;
  std::mt19937 random(7);
  for (int step = 0; step < 20000; ++step) {
    const uintptr_t identity = (random() % 300 + 1) * 16;
    const uint32_t choice = random() % 3;
    if (choice == 0) {
      const uint32_t key = step + 1;
      index.Insert(identity, key);
      model.emplace(identity, key);
    } else if (choice == 1) {
      EXPECT_EQ(index.Remove(identity), model.erase(identity) == 1);
    } else {
      // Removal by the wrong key leaves the entry.
      auto found = model.find(identity);
      const uint32_t key = found == model.end() ? 1 : found->second;
      const bool right = random() % 2 == 0;
      const bool removed = index.Remove(identity, right ? key : key + 1);
      EXPECT_EQ(removed, right && found != model.end());
      if (removed) model.erase(found);
    }
    ASSERT_EQ(index.Size(), model.size());
    if (step % 97 == 0) {
      for (uintptr_t id = 16; id <= 300 * 16; id += 16) {
        auto found = model.find(id);
        ASSERT_EQ(index.Find(id), found == model.end() ? 0u : found->second);
      }
      std::map<uintptr_t, uint32_t> seen;
      index.ForEach([&](uintptr_t id, uint32_t key) { seen.emplace(id, key); });
      ASSERT_EQ(seen, model);
      uintptr_t first = 0;
      uint32_t key = 0;
      ASSERT_EQ(index.First(first, key), !model.empty());
      if (!model.empty()) {
        EXPECT_EQ(model.at(first), key);
      }
    }
  }
}

TEST(IdentityIndex, RemovalInsideARunKeepsTheLaterOnesFound) {
  // Identities that share one home slot and one that sits right after it:
  // removing any one of them must leave every other reachable (a removal
  // that only empties its slot cuts the run and loses the later ones).
  IdentityIndex probe;
  probe.Insert(16, 1);
  std::vector<uintptr_t> same;
  uintptr_t neighbour = 0;
  auto home = [](uintptr_t identity) {
    return (static_cast<uint32_t>(identity >> 3) * 0x9e3779b9u) >> 26;  // 64 slots
  };
  for (uintptr_t id = 32; same.size() < 4 || neighbour == 0; id += 16) {
    if (home(id) == home(16)) {
      same.push_back(id);
    } else if (home(id) == ((home(16) + 1) & 63) && neighbour == 0) {
      neighbour = id;
    }
  }
  same.resize(4);
  same.insert(same.begin(), 16);
  for (size_t gone = 0; gone < same.size(); ++gone) {
    IdentityIndex index;
    for (size_t i = 0; i < same.size(); ++i) index.Insert(same[i], static_cast<uint32_t>(i + 1));
    index.Insert(neighbour, 99);
    ASSERT_EQ(index.Capacity(), IdentityIndex::kInitialSlots);
    ASSERT_TRUE(index.Remove(same[gone]));
    for (size_t i = 0; i < same.size(); ++i) {
      EXPECT_EQ(index.Find(same[i]), i == gone ? 0u : i + 1) << gone << " " << i;
    }
    EXPECT_EQ(index.Find(neighbour), 99u);
  }
}

}  // namespace
}  // namespace Processor

namespace Processor {
namespace {

// --- The request handler the table registers ----------------------------------

std::vector<uint8_t> g_storageBlock;

class RecordingHandler final : public ObjectTableRequestHandler {
 public:
  void QueryClassInfo(Block, Out) noexcept override { calls += "1"; }
  void QueryMembers(Block, Out) noexcept override { calls += "2"; }
  void QueryInterface(Block, Out) noexcept override { calls += "3"; }
  bool ReleaseReference(Block, Out) noexcept override {
    calls += "12";
    return true;
  }
  bool AddReference(Block, Out) noexcept override {
    calls += "11";
    return true;
  }
  void QueryMemberByName(Block, Out) noexcept override { calls += "5"; }
  void QueryMemberInfo(Block, Out) noexcept override { calls += "6"; }
  void QueryMethodParameters(Block, Out) noexcept override { calls += "7"; }
  void Invoke(Block, Out) noexcept override { calls += "8"; }
  void QueryStream(Block, Out) noexcept override { calls += "9"; }
  void Detach() noexcept override { calls += "10"; }
  void Request(Block, Out) noexcept override { calls += "4"; }
  std::string calls;
};
RecordingHandler* g_handler = nullptr;

TEST(ObjectTableHandler, ItsEntriesReachTheRequestHandler) {
  g_bus = FakeBus();
  SetObjectTableRequestHandlerMaker([](ObjectTable&) {
    auto made = ResultRef<RecordingHandler>::Adopt(new RecordingHandler());
    g_handler = made.get();
    return ResultRef<ObjectTableRequestHandler>(made.get());
  });
  ObjectTableBus bus = kFakeBus;
  bus.registerStorage = [](const KestrumTaggedBlock* params, KestrumTaggedBlock**) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(params);
    g_storageBlock.assign(bytes, bytes + params->size);
    return g_bus.storageId = 77;
  };
  ResultRef<ObjectTable> table = ObjectTable::Create(bus, kMakers, u"m");
  SetObjectTableRequestHandlerMaker(nullptr);
  ASSERT_NE(g_handler, nullptr);
  EXPECT_EQ(table->GetRequestHandler().get(), static_cast<ObjectTableRequestHandler*>(g_handler));

  // Entries 1, 2, 3, 11, 4, 12, 5 to 9 and 10, then the module's name.
  const uint32_t expectedTags[] = {0x50b000b, 0x50c000b, 0x50d000b, 0x51f000b,
                                   0x50e000b, 0x521000b, 0x50f000b, 0x510000b,
                                   0x511000b, 0x512000b, 0x51a000b, 0x51e000b};
  HandlerTable entries = DefaultHandlerTable();
  TaggedBlockReader reader(g_storageBlock.data(), g_storageBlock.size());
  EXPECT_EQ(reader.Code(), 43001u);
  TaggedElementView e;
  size_t at = 0;
  while (reader.Next(e)) {
    if (at < std::size(expectedTags)) {
      EXPECT_EQ(e.tag, expectedTags[at]) << at;
      EXPECT_EQ(e.size, 12u);
      ReadHandlerTableField(e, entries);
    } else {
      EXPECT_EQ(e.tag, KESTRUM_TAG_STORAGE_NAME);
      EXPECT_EQ(e.size, 12u) << "one unit and its NUL after the head";
    }
    ++at;
  }
  EXPECT_EQ(at, std::size(expectedTags) + 1);
  EXPECT_EQ(entries.connect, DefaultHandlerTable().connect) << "entry 0 is not sent";

  // Through the thunks, as the bus calls them.
  KestrumTaggedBlock* reply = nullptr;
  entries.queryClassInfo(nullptr, &reply);
  entries.invoke(nullptr, &reply);
  EXPECT_TRUE(entries.releaseReference(nullptr, &reply));
  entries.forwardRelease(nullptr, &reply);
  entries.detach();
  EXPECT_EQ(g_handler->calls, "181241" "0");
}

}  // namespace
}  // namespace Processor

namespace Processor {
namespace {

TEST(ObjectTableImports, ForgettingAnEntryKeepsANewerImportOfItsKey) {
  g_bus = FakeBus();
  ResultRef<ObjectTable> table = ObjectTable::Create(kFakeBus, kMakers, u"m");
  g_bus.foreign[0x777] = reinterpret_cast<const KestrumHandlerTable*>(&g_bus);
  InterfaceRef first = table->Resolve({0x80000777, 1});
  auto* older = static_cast<ImportEntry*>(static_cast<Surrogate*>(first.Object()));
  older->keepMemory = true;
  first.Reset();  // gone: the next resolution makes a new import
  InterfaceRef second = table->Resolve({0x80000777, 1});
  ASSERT_FALSE(second.Empty());
  // The older entry's end forgets its own node only.
  table->ForgetImport({0x777, 1}, older);
  EXPECT_EQ(table->Resolve({0x777, 1}).Object(), second.Object());
  EXPECT_EQ(g_bus.resolveCalls, 2);
  older->Free();
}

}  // namespace
}  // namespace Processor
