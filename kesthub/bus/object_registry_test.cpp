#include "bus/object_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bus/object_bus_test_support.h"
#include "core/utf8_text.h"
#include "kesthub/kesthub.h"

namespace {

using bus_test::FakeExported;
using bus_test::FakePeerTable;
using bus_test::RecordingTable;
using Processor::ResultRef;

constexpr uint32_t kCounted = KESTRUM_OBJECT_ID_COUNTED;
constexpr uint32_t kLastPeer = KESTRUM_OBJECT_ID_LAST_PEER_REFERENCE;

class ObjectRegistryTest : public testing::Test {
 protected:
  void SetUp() override {
    bus_test::Reset();
    registry_ = ObjectRegistry::Instance();
  }
  void TearDown() override {
    for (uint32_t id : ids_) {
      while (registry_->Remove(id)) {
      }
    }
    SetObjectIdSourceForTest(nullptr);
  }
  // A fresh fake with a recording table; the test's reference is dropped at
  // the end of the test.
  FakeExported* Make(uint32_t context = 0) {
    auto* object = new FakeExported(RecordingTable(), context);
    held_.push_back(ResultRef<FakeExported>::Adopt(object));
    return object;
  }
  uint32_t Entry(FakeExported* object, uint32_t entryId) {
    const uint32_t owner = bus_test::RegisterWithEntry(object, entryId);
    ids_.push_back(owner);
    ids_.push_back(entryId);
    return owner;
  }
  // An id from the registry's id source, so that tests never meet.
  uint32_t FreshKey() {
    uint32_t id = 0;
    KestrumAllocHandles(&id, 1);
    ids_.push_back(id);
    return id;
  }

  ResultRef<ObjectRegistry> registry_;
  std::vector<ResultRef<FakeExported>> held_;
  std::vector<uint32_t> ids_;
};

std::string TokenOf(const KestrumTaggedBlock* block) {
  try {
    ThrowIfErrorReply(block);
  } catch (const Common::Error& e) {
    const char* token = e.get()->NarrowField("token");
    return token != nullptr ? token : "(none)";
  }
  return "(no error)";
}

TEST_F(ObjectRegistryTest, TheNewestRegistrationOfAnIdIsFoundAndOneRemoveUncoversTheOlder) {
  FakeExported* older = Make();
  FakeExported* newer = Make();
  const uint32_t id = FreshKey();
  registry_->Insert(id, bus_test::AsExportable(older));
  registry_->Insert(id, bus_test::AsExportable(newer));
  auto found = Processor::InterfaceCast<ExportableObject>(registry_->Find(id));
  EXPECT_EQ(found.get(), newer);
  EXPECT_TRUE(registry_->Remove(id));
  found = Processor::InterfaceCast<ExportableObject>(registry_->Find(id));
  EXPECT_EQ(found.get(), older);
  found.Reset();
  EXPECT_TRUE(registry_->Remove(id));
  EXPECT_TRUE(registry_->Find(id).Empty());
  EXPECT_FALSE(registry_->Remove(id));
}

// Ids that share a chain (equal low 14 bits) or only a lock (equal low byte)
// stay apart: each is found as itself, and removing one in any order leaves
// the others where they were.
TEST_F(ObjectRegistryTest, IdsSharingAChainOrALockStayApart) {
  const uint32_t base = 0x1f000123;
  const uint32_t ids[] = {base, base + (1u << 14), base + (2u << 14), base + 0x100,
                          base + (1u << 14) + 0x100};
  std::vector<FakeExported*> objects;
  for (uint32_t id : ids) {
    objects.push_back(Make());
    ids_.push_back(id);
    registry_->Insert(id, bus_test::AsExportable(objects.back()));
  }
  const size_t order[] = {2, 0, 4, 1, 3};
  std::vector<bool> removed(std::size(ids), false);
  for (size_t next : order) {
    for (size_t i = 0; i < std::size(ids); ++i) {
      auto found = Processor::InterfaceCast<ExportableObject>(registry_->Find(ids[i]));
      EXPECT_EQ(found.get(), removed[i] ? nullptr : objects[i]) << std::hex << ids[i];
    }
    EXPECT_TRUE(registry_->Remove(ids[next]));
    EXPECT_FALSE(registry_->Remove(ids[next]));
    removed[next] = true;
  }
}

// A released registration is kept for the next one: revived, it answers
// only under its new id, with its new target's table and context, and holds
// nothing of its old target.
TEST_F(ObjectRegistryTest, ARevivedRegistrationServesOnlyItsNewTarget) {
  FakeExported* first = Make(1);
  const uint32_t firstId = FreshKey();
  Entry(first, firstId);
  RegistryEntry* const parked = ObjectRegistry::LookupEntry(firstId).get();
  const uint32_t held = first->RefCount();
  EXPECT_TRUE(KestrumUnregisterObject(0, firstId, nullptr));
  EXPECT_EQ(first->RefCount(), held - 1);

  FakeExported* second = Make(2);
  const uint32_t secondId = FreshKey();
  Entry(second, secondId);
  EXPECT_EQ(ObjectRegistry::LookupEntry(secondId).get(), parked);
  uint32_t context = 0;
  EXPECT_EQ(KestrumResolveObject(secondId, &context, nullptr), &second->table_);
  EXPECT_EQ(context, 2u);
  KestrumTaggedBlock* error = nullptr;
  EXPECT_EQ(KestrumResolveObject(firstId, nullptr, &error), nullptr);
  EXPECT_EQ(bus_test::ErrorCodeOf(error), 0x120023u);
  KestrumFree(error);
  EXPECT_EQ(first->RefCount(), held - 1);
}

TEST_F(ObjectRegistryTest, RemovingTheLastRegistrationReleasesTheObject) {
  const int before = FakeExported::destroyed;
  auto* object = new FakeExported(RecordingTable());
  const uint32_t owner = registry_->RegisterNew(bus_test::AsExportable(object));
  object->Release();  // the registry's reference is the last
  EXPECT_EQ(FakeExported::destroyed, before);
  EXPECT_TRUE(KestrumUnregisterObject(0, owner, nullptr));
  EXPECT_EQ(FakeExported::destroyed, before + 1);
}

// The exports' edge cases, as a table: which id is asked, and what comes
// back through the return value and errorOut.
TEST_F(ObjectRegistryTest, ResolveObjectFindsOnlyEntriesUnderTheIdAsGiven) {
  FakeExported* object = Make(7);
  const uint32_t entryId = FreshKey();
  const uint32_t owner = Entry(object, entryId);
  struct Case {
    const char* name;
    uint32_t id;
    bool found;
    uint32_t error;
  } cases[] = {
      {"the entry's id", entryId, true, 0},
      {"bit 31 is not masked by the export", entryId | kCounted, false, 0x120023},
      {"an owner id names no entry", owner, false, 0x120023},
      {"an unknown id", FreshKey(), false, 0x120023},
  };
  for (const Case& c : cases) {
    KestrumTaggedBlock* error = nullptr;
    uint32_t context = 99;
    const HandlerTable* table = KestrumResolveObject(c.id, &context, &error);
    EXPECT_EQ(table != nullptr, c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(table, &object->table_) << c.name;
      EXPECT_EQ(context, 7u) << c.name;
    }
    EXPECT_EQ(bus_test::ErrorCodeOf(error), c.error) << c.name;
    if (error != nullptr) {
      EXPECT_EQ(error->code, KESTRUM_REPLY_ERROR) << c.name;
      char expected[16];
      std::snprintf(expected, sizeof expected, "]0x%x", c.id);
      const std::string token = TokenOf(error);
      EXPECT_EQ(token.front(), '[') << c.name;
      EXPECT_EQ(token.substr(token.size() - std::strlen(expected)), expected) << c.name;
    }
    KestrumFree(error);
  }
  // The registry's own lookups mask.
  EXPECT_EQ(ObjectRegistry::Lookup(kLookupEntryLineTag, entryId | kCounted)->GetHandlerTable(),
            &object->table_);
  EXPECT_EQ(ObjectRegistry::GetHandlerTable(entryId | kCounted | kLastPeer), &object->table_);
}

TEST_F(ObjectRegistryTest, ResolveObjectWithoutContextOutDoesNotAskTheTarget) {
  FakeExported* object = Make(3);
  const uint32_t entryId = FreshKey();
  Entry(object, entryId);
  EXPECT_EQ(KestrumResolveObject(entryId, nullptr, nullptr), &object->table_);
  EXPECT_EQ(object->contextCalls, 0);
}

TEST_F(ObjectRegistryTest, AnEntryWithoutATableIsReportedAsNotRegisteredStorage) {
  FakeExported* object = Make();
  object->hasTable = false;
  const uint32_t entryId = FreshKey();
  Entry(object, entryId);
  KestrumTaggedBlock* error = nullptr;
  EXPECT_EQ(KestrumResolveObject(entryId, nullptr, &error), nullptr);
  EXPECT_EQ(bus_test::ErrorCodeOf(error), 0x120024u);
  KestrumFree(error);
}

TEST_F(ObjectRegistryTest, RegisterObjectRefusesIdsThatNameNoExportedObject) {
  FakeExported* object = Make();
  const uint32_t entryId = FreshKey();
  Entry(object, entryId);
  struct Case {
    const char* name;
    uint32_t existing;
    uint32_t error;
  } cases[] = {
      {"an unknown id", FreshKey(), kErrorUnknownObjectId},
      {"an id registered as a plain entry", entryId, kErrorNotExportedObject},
  };
  for (const Case& c : cases) {
    KestrumTaggedBlock* error = nullptr;
    const uint32_t newId = FreshKey();
    EXPECT_FALSE(KestrumRegisterObject(c.existing, newId, &error)) << c.name;
    EXPECT_EQ(bus_test::ErrorCodeOf(error), c.error) << c.name;
    KestrumFree(error);
    EXPECT_TRUE(registry_->Find(newId).Empty()) << c.name;
  }
}

TEST_F(ObjectRegistryTest, UnregisteringAnUnknownIdAnswersFalseAndReportsNothing) {
  KestrumTaggedBlock* error = nullptr;
  EXPECT_FALSE(KestrumUnregisterObject(0, FreshKey(), &error));
  EXPECT_EQ(error, nullptr);
}

TEST_F(ObjectRegistryTest, RegisterNewWithEveryIdInUseRaisesAndReleasesTheReference) {
  SetObjectIdSourceForTest([](uint32_t*, uint32_t) -> uint32_t { return 0; });
  const int before = FakeExported::destroyed;
  auto* object = new FakeExported(RecordingTable());
  Processor::InterfaceRef ref = bus_test::AsExportable(object);
  object->Release();
  try {
    registry_->RegisterNew(std::move(ref));
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), kErrorObjectIdsExhausted);
  }
  EXPECT_EQ(FakeExported::destroyed, before + 1);
}

TEST_F(ObjectRegistryTest, RebindFollowsTheBoundObjectAndItsTable) {
  FakeExported* first = Make();
  FakeExported* second = Make();
  first->bound = second;
  const uint32_t entryId = FreshKey();
  Entry(first, entryId);
  RebindRegisteredObject(entryId);
  EXPECT_EQ(KestrumResolveObject(entryId, nullptr, nullptr), &second->table_);
  EXPECT_EQ(ObjectRegistry::LookupEntry(entryId)->TakeTarget().get(),
            static_cast<ExportedObject*>(second));
}

TEST_F(ObjectRegistryTest, ReleaseRegisteredObjectRemovesTheIdWhenEntry12AsksForIt) {
  for (bool answer : {true, false}) {
    bus_test::Reset();
    bus_test::TheRecorder().referenceAnswer = answer;
    FakeExported* object = Make();
    const uint32_t id = FreshKey();
    registry_->Insert(id, bus_test::AsExportable(object));
    ReleaseRegisteredObject(&object->table_, {id, 5});
    ASSERT_EQ(bus_test::TheRecorder().calls.size(), 1u);
    const auto& request = bus_test::TheRecorder().calls[0].request;
    EXPECT_EQ(request, bus_test::RequestFor(43011, id, 5));
    EXPECT_EQ(registry_->Find(id).Empty(), answer);
  }
}

// MarshalObjectId: which ids change, and what goes through entry 11.
TEST_F(ObjectRegistryTest, MarshalObjectIdMarksOnlyReferencesReallyCounted) {
  FakeExported* counting = Make();
  FakeExported* refusing = Make();
  auto* plain = new FakeExported(DefaultHandlerTable());
  held_.push_back(ResultRef<FakeExported>::Adopt(plain));
  const uint32_t countingId = FreshKey();
  const uint32_t refusingId = FreshKey();
  const uint32_t plainId = FreshKey();
  Entry(counting, countingId);
  Entry(refusing, refusingId);
  Entry(plain, plainId);
  struct Case {
    const char* name;
    uint32_t id;
    bool answer;
    uint32_t expected;
    size_t sent;
  } cases[] = {
      {"bit 31 stays", plainId | kCounted, true, plainId | kCounted, 0},
      {"bit 30 becomes bit 31", 7 | kLastPeer, true, 7 | kCounted, 0},
      {"a default entry 11 leaves the id and sends nothing", plainId, true, plainId, 0},
      {"a counted reference gets bit 31", countingId, true, countingId | kCounted, 1},
      {"a refused reference stays plain", refusingId, false, refusingId, 1},
  };
  for (const Case& c : cases) {
    bus_test::Reset();
    bus_test::TheRecorder().referenceAnswer = c.answer;
    uint32_t id = c.id;
    MarshalObjectId(id, nullptr);
    EXPECT_EQ(id, c.expected) << c.name;
    ASSERT_EQ(bus_test::TheRecorder().calls.size(), c.sent) << c.name;
    if (c.sent != 0) {
      EXPECT_EQ(bus_test::TheRecorder().calls[0].entry, kEntryAddReference) << c.name;
      EXPECT_EQ(bus_test::TheRecorder().calls[0].request, bus_test::RequestFor(43016, c.id))
          << c.name;
    }
  }
}

TEST_F(ObjectRegistryTest, MarshalObjectIdRaisesTheErrorEntry11Answers) {
  FakeExported* object = Make();
  const uint32_t id = FreshKey();
  Entry(object, id);
  bus_test::Reset();
  KestrumTaggedBlock* error = MakeErrorBlock(44016, MakeError(1, 2, 0x123456).get());
  bus_test::TheRecorder().reply.assign(reinterpret_cast<uint8_t*>(error),
                                       reinterpret_cast<uint8_t*>(error) + error->size);
  KestrumFree(error);
  uint32_t marshalled = id;
  try {
    MarshalObjectId(marshalled, nullptr);
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x123456u);
  }
  EXPECT_EQ(marshalled, id);
}

TEST_F(ObjectRegistryTest, MarshalObjectIdForPeerMarksOnlyCountedReferences) {
  FakeExported* counting = Make();
  FakeExported* refusing = Make();
  const uint32_t countingId = FreshKey();
  const uint32_t refusingId = FreshKey();
  Entry(counting, countingId);
  Entry(refusing, refusingId);
  struct Case {
    const char* name;
    uint32_t id;
    bool answer;
    uint32_t expected;
    const char* log;
  } cases[] = {
      {"bit 31 is exported", 0x45 | kCounted, true, (0x45 + 0x200) | kCounted, "export 0x45"},
      {"bit 30 gives back the import", 0x46 | kLastPeer, true, 0x46 | kCounted,
       "release imported 0x46 1"},
      {"a counted reference", countingId, true, countingId | kCounted, ""},
      {"a refused reference stays plain", refusingId, false, refusingId, ""},
  };
  for (const Case& c : cases) {
    bus_test::Reset();
    bus_test::TheRecorder().referenceAnswer = c.answer;
    FakePeerTable peer;
    uint32_t id = c.id;
    MarshalObjectIdForPeer({&peer, nullptr}, id);
    EXPECT_EQ(id, c.expected) << c.name;
    EXPECT_EQ(peer.log.empty() ? std::string() : peer.log[0], c.log) << c.name;
  }
  uint32_t id = 5 | kCounted;
  EXPECT_THROW(MarshalObjectIdForPeer({nullptr, nullptr}, id), Common::Error)
      << "no peer table";
}

TEST_F(ObjectRegistryTest, ExportsCatchEveryErrorIntoErrorOut) {
  // Registration under an entry whose construction fails: the target gives
  // no table and raises; the export reports and answers false.
  class Failing : public FakeExported {
   public:
    Failing() : FakeExported(RecordingTable()) {}
    Processor::ResultRef<ExportedObject> GetExportTarget() override {
      throw std::bad_alloc();
    }
  };
  auto* object = new Failing();
  held_.push_back(ResultRef<FakeExported>::Adopt(object));
  const uint32_t owner = registry_->RegisterNew(bus_test::AsExportable(object));
  ids_.push_back(owner);
  KestrumTaggedBlock* error = nullptr;
  EXPECT_FALSE(KestrumRegisterObject(owner, FreshKey(), &error));
  EXPECT_EQ(bus_test::ErrorCodeOf(error), kErrorCodeOutOfMemory);
  KestrumFree(error);
}

// --- Keys registered under one owner ------------------------------------------

// An owner whose export target the test moves, as a face that binds does.
class MovingTarget final : public FakeExported {
 public:
  MovingTarget() : FakeExported(RecordingTable()) {}
  Processor::ResultRef<ExportedObject> GetExportTarget() override {
    return Processor::ResultRef<ExportedObject>(target != nullptr ? target : this);
  }
  ExportedObject* target = nullptr;
};

bool Register(uint32_t owner, uint32_t key) {
  KestrumTaggedBlock* error = nullptr;
  const bool registered = KestrumRegisterObject(owner, key, &error);
  EXPECT_EQ(error, nullptr);
  KestrumFree(error);
  return registered;
}

// What a key resolves to now: its table, or the error code.
struct Resolved {
  const HandlerTable* table = nullptr;
  uint32_t error = 0;
};
Resolved ResolveKey(uint32_t key) {
  KestrumTaggedBlock* error = nullptr;
  Resolved r;
  r.table = KestrumResolveObject(key, nullptr, &error);
  r.error = bus_test::ErrorCodeOf(error);
  KestrumFree(error);
  return r;
}

// Keys of one owner share its entry, and one registered twice counts twice:
// each unregistration takes one, the others stay, and the last gives the
// owner's reference back.
TEST_F(ObjectRegistryTest, KeysOfOneOwnerShareAnEntryAndGoOneByOne) {
  FakeExported* object = Make();
  const uint32_t owner = registry_->RegisterNew(bus_test::AsExportable(object));
  ids_.push_back(owner);
  const uint32_t held = object->RefCount();
  const uint32_t first = FreshKey();
  const uint32_t second = FreshKey();
  ASSERT_TRUE(Register(owner, first));
  ASSERT_TRUE(Register(owner, second));
  ASSERT_TRUE(Register(owner, first));
  EXPECT_EQ(ObjectRegistry::LookupEntry(first).get(), ObjectRegistry::LookupEntry(second).get());
  EXPECT_TRUE(KestrumUnregisterObject(0, first, nullptr));
  EXPECT_EQ(ResolveKey(first).table, &object->table_);
  EXPECT_TRUE(KestrumUnregisterObject(0, first, nullptr));
  EXPECT_EQ(ResolveKey(first).error, 0x120023u);
  EXPECT_EQ(ResolveKey(second).table, &object->table_);
  EXPECT_GT(object->RefCount(), held);
  EXPECT_TRUE(KestrumUnregisterObject(0, second, nullptr));
  EXPECT_FALSE(KestrumUnregisterObject(0, second, nullptr));
  EXPECT_EQ(object->RefCount(), held);
}

// A key keeps the target and table its owner had when it was registered;
// keys registered after a change get the new ones.
TEST_F(ObjectRegistryTest, AKeyKeepsTheTargetAndTableItWasRegisteredWith) {
  auto* owner = new MovingTarget();
  held_.push_back(ResultRef<FakeExported>::Adopt(owner));
  FakeExported* face = Make(5);
  const uint32_t ownerId = registry_->RegisterNew(bus_test::AsExportable(owner));
  ids_.push_back(ownerId);
  const uint32_t before = FreshKey();
  const uint32_t after = FreshKey();
  const uint32_t untabled = FreshKey();
  ASSERT_TRUE(Register(ownerId, before));
  owner->target = face;
  ASSERT_TRUE(Register(ownerId, after));
  owner->hasTable = false;
  ASSERT_TRUE(Register(ownerId, untabled));
  EXPECT_EQ(ObjectRegistry::LookupEntry(before)->TakeTarget().get(),
            static_cast<ExportedObject*>(owner));
  EXPECT_EQ(ObjectRegistry::LookupEntry(after)->TakeTarget().get(),
            static_cast<ExportedObject*>(face));
  uint32_t context = 0;
  EXPECT_EQ(KestrumResolveObject(after, &context, nullptr), &owner->table_);
  EXPECT_EQ(context, 5u);
  EXPECT_EQ(ResolveKey(before).table, &owner->table_);
  EXPECT_EQ(ResolveKey(untabled).error, 0x120024u);
  owner->hasTable = true;
  owner->target = nullptr;
  const uint32_t again = FreshKey();
  ASSERT_TRUE(Register(ownerId, again));
  EXPECT_EQ(ObjectRegistry::LookupEntry(again)->TakeTarget().get(),
            static_cast<ExportedObject*>(owner));
}

// An owner unregistered while its keys stay (a storage that goes first)
// lives on behind them, and goes with the last.
TEST_F(ObjectRegistryTest, AnOwnerUnregisteredBeforeItsKeysGoesWithTheLast) {
  const int before = FakeExported::destroyed;
  auto* object = new FakeExported(RecordingTable());
  const uint32_t owner = registry_->RegisterNew(bus_test::AsExportable(object));
  const uint32_t first = FreshKey();
  const uint32_t second = FreshKey();
  ASSERT_TRUE(Register(owner, first));
  ASSERT_TRUE(Register(owner, second));
  object->Release();
  EXPECT_TRUE(KestrumUnregisterObjectStorage(owner, nullptr));
  EXPECT_EQ(ResolveKey(first).table, &object->table_);
  KestrumTaggedBlock* error = nullptr;
  EXPECT_FALSE(KestrumRegisterObject(owner, FreshKey(), &error));
  EXPECT_EQ(bus_test::ErrorCodeOf(error), 0x120023u);
  KestrumFree(error);
  EXPECT_TRUE(KestrumUnregisterObject(0, first, nullptr));
  EXPECT_EQ(FakeExported::destroyed, before);
  EXPECT_EQ(ResolveKey(second).table, &object->table_);
  EXPECT_TRUE(KestrumUnregisterObject(0, second, nullptr));
  EXPECT_EQ(FakeExported::destroyed, before + 1);
}

// An owner id drawn again after its owner went serves only the new owner:
// the old owner's keys keep theirs, and their going leaves the new owner's
// shared entry alone.
TEST_F(ObjectRegistryTest, AnOwnerIdDrawnAgainServesOnlyTheNewOwner) {
  static uint32_t drawn = 0;
  drawn = FreshKey();
  SetObjectIdSourceForTest([](uint32_t* out, uint32_t) -> uint32_t {
    *out = drawn;
    return 1;
  });
  FakeExported* old = Make();
  FakeExported* fresh = Make();
  const uint32_t ownerId = registry_->RegisterNew(bus_test::AsExportable(old));
  const uint32_t oldKey = FreshKey();
  ASSERT_TRUE(Register(ownerId, oldKey));
  EXPECT_TRUE(registry_->Remove(ownerId));
  EXPECT_EQ(registry_->RegisterNew(bus_test::AsExportable(fresh)), ownerId);
  const uint32_t newKey = FreshKey();
  ASSERT_TRUE(Register(ownerId, newKey));
  EXPECT_EQ(ResolveKey(oldKey).table, &old->table_);
  EXPECT_EQ(ResolveKey(newKey).table, &fresh->table_);
  EXPECT_NE(ObjectRegistry::LookupEntry(oldKey).get(), ObjectRegistry::LookupEntry(newKey).get());
  EXPECT_TRUE(KestrumUnregisterObject(0, oldKey, nullptr));
  const uint32_t laterKey = FreshKey();
  ASSERT_TRUE(Register(ownerId, laterKey));
  EXPECT_EQ(ObjectRegistry::LookupEntry(laterKey).get(), ObjectRegistry::LookupEntry(newKey).get());
  EXPECT_EQ(ResolveKey(laterKey).table, &fresh->table_);
}

// Rebinding one key of a shared entry moves that key only.
TEST_F(ObjectRegistryTest, RebindMovesOneKeyOfASharedEntryOnly) {
  FakeExported* first = Make();
  FakeExported* second = Make();
  first->bound = second;
  const uint32_t owner = registry_->RegisterNew(bus_test::AsExportable(first));
  ids_.push_back(owner);
  const uint32_t moved = FreshKey();
  const uint32_t stays = FreshKey();
  ASSERT_TRUE(Register(owner, moved));
  ASSERT_TRUE(Register(owner, stays));
  RebindRegisteredObject(moved);
  EXPECT_EQ(ResolveKey(moved).table, &second->table_);
  EXPECT_EQ(ResolveKey(stays).table, &first->table_);
  EXPECT_EQ(ObjectRegistry::LookupEntry(moved)->TakeTarget().get(),
            static_cast<ExportedObject*>(second));
  const uint32_t later = FreshKey();
  ASSERT_TRUE(Register(owner, later));
  EXPECT_EQ(ObjectRegistry::LookupEntry(later).get(), ObjectRegistry::LookupEntry(stays).get());
  EXPECT_TRUE(KestrumUnregisterObject(0, moved, nullptr));
  EXPECT_EQ(ResolveKey(moved).error, 0x120023u);
}

}  // namespace

namespace {

// Threads register, find and remove at once, on ids of their own and on one
// they share (so that they meet on one bucket and on the free list); every
// find answers the object registered under that id or nothing. Run under
// DRD as well as natively.
TEST_F(ObjectRegistryTest, ConcurrentRegistrationFindAndRemoveKeepIdsApart) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  const uint32_t shared = FreshKey();
  FakeExported* objects[kThreads];
  uint32_t own[kThreads];
  for (int t = 0; t < kThreads; ++t) {
    objects[t] = Make();
    own[t] = FreshKey();
  }
  // The metaclasses exist before the threads start, as after any first use.
  registry_->Insert(shared, bus_test::AsExportable(objects[0]));
  Processor::InterfaceCast<ExportableObject>(registry_->Find(shared));
  registry_->Remove(shared);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        registry_->Insert(own[t], bus_test::AsExportable(objects[t]));
        registry_->Insert(shared, bus_test::AsExportable(objects[t]));
        auto found = Processor::InterfaceCast<ExportableObject>(registry_->Find(own[t]));
        if (found.get() != objects[t]) ++wrong;
        found = Processor::InterfaceCast<ExportableObject>(registry_->Find(shared));
        if (!found) ++wrong;  // this thread's registration is still there
        if (!registry_->Remove(own[t])) ++wrong;
        if (!registry_->Remove(shared)) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(registry_->Find(shared).Empty());
}

// An exported object that only the registry holds, counting its
// destructions atomically: the last reference may go on either thread.
class RegistryHeldObject final : public virtual ExportableObject {
 public:
  explicit RegistryHeldObject(std::atomic<int>& destroyed) : destroyed_(destroyed) {}
  ~RegistryHeldObject() override { destroyed_.fetch_add(1); }
  Processor::InterfaceRef GetInterface(uint32_t id) override {
    return Processor::OwnCast<ExportableObject>(this, id);
  }
  Processor::MetaClass* GetMetaClass() const override {
    return Processor::MetaClassOf<ExportableObject>();
  }
  const HandlerTable* GetHandlerTable() override { return &table_; }
  ResultRef<ExportedObject> GetExportTarget() override { return ResultRef<ExportedObject>(this); }
  ResultRef<ExportedObject> GetBoundObject() override { return ResultRef<ExportedObject>(this); }
  uint32_t GetContext() override { return 7; }
  ResultRef<Processor::RefObject> GetProvider() override { return {}; }

 private:
  HandlerTable table_ = RecordingTable();
  std::atomic<int>& destroyed_;
};

// A lookup racing the removal that drops an object's last reference gets
// the live object, counted, or nothing: the reference is taken while the
// node is still in its chain, never from a node already let go (ASan sees
// a freed object touched; DRD a count changed outside the hand-over).
TEST_F(ObjectRegistryTest, AFindRacingTheLastRemoveAnswersTheObjectOrNothing) {
  constexpr int kRounds = 200;
  const uint32_t id = FreshKey();
  std::atomic<int> destroyed{0};
  std::atomic<int> wrong{0};
  // The metaclass exists before the threads start, as after any first use.
  {
    auto first = ResultRef<RegistryHeldObject>::Adopt(new RegistryHeldObject(destroyed));
    registry_->Insert(id, Processor::MakeInterfaceRef<ExportableObject>(first.get()));
    first.Reset();
    Processor::InterfaceCast<ExportableObject>(registry_->Find(id));
    registry_->Remove(id);
  }
  // A fixed share of lookups, never a wait on the other thread: under the
  // thread checker the two run one at a time.
  std::thread reader([&] {
    for (int look = 0; look < 2 * kRounds; ++look) {
      ResultRef<ExportableObject> found =
          Processor::InterfaceCast<ExportableObject>(registry_->Find(id));
      if (found && found->GetContext() != 7) ++wrong;
      if (look % 4 == 0) std::this_thread::yield();
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    {
      auto made = ResultRef<RegistryHeldObject>::Adopt(new RegistryHeldObject(destroyed));
      registry_->Insert(id, Processor::MakeInterfaceRef<ExportableObject>(made.get()));
    }
    std::this_thread::yield();
    if (!registry_->Remove(id)) ++wrong;
  }
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(destroyed.load(), kRounds + 1);
  EXPECT_TRUE(registry_->Find(id).Empty());
}

// Threads register keys of one owner, look up the key of their neighbour
// while it comes and goes, and unregister their own, so that the shared
// entry is parked and made again while others take it: a key answers its
// owner's table or nothing, and every reference comes back. Straight on the
// registry, as the exports call it. Run under DRD as well as natively.
TEST_F(ObjectRegistryTest, KeysOfOneOwnerComeAndGoOnManyThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  FakeExported* object = Make();
  const uint32_t owner = registry_->RegisterNew(bus_test::AsExportable(object));
  ids_.push_back(owner);
  const uint32_t held = object->RefCount();
  uint32_t keys[kThreads];
  for (uint32_t& key : keys) key = FreshKey();
  // The pool and the metaclasses exist before the threads start.
  registry_->RegisterKey(owner, keys[0]);
  registry_->Remove(keys[0]);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const uint32_t neighbour = keys[(t + 1) % kThreads];
      auto tableOf = [&](uint32_t key) -> const HandlerTable* {
        auto entry = Processor::InterfaceCast<RegistryEntry>(registry_->Find(key));
        return entry ? entry->GetHandlerTable() : nullptr;
      };
      for (int round = 0; round < kRounds; ++round) {
        registry_->RegisterKey(owner, keys[t]);
        if (tableOf(keys[t]) != &object->table_) ++wrong;
        const HandlerTable* seen = tableOf(neighbour);
        if (seen != nullptr && seen != &object->table_) ++wrong;
        if (!registry_->Remove(keys[t])) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(object->RefCount(), held);
}

// Threads take the registry and let it go, with nobody else holding it
// while no other test runs: it dies and is made again under them (some
// thousand times), and a reader never promotes one on its way out nor
// touches one freed (run under ASan). Kept out of the DRD runs: the
// singleton's own lock, which every new registry is made under, is
// contended here on every round.
TEST(ObjectRegistryLifetime, ThreadsTakeTheRegistryWhileItDiesAndComesBack) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        ResultRef<ObjectRegistry> registry = ObjectRegistry::Instance();
        if (!registry || registry->RefCount() == 0) ++wrong;
        if (!registry->Find(0x1ffffffe).Empty()) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The holder's QueryInterface answer for the fake table below, and what the
// holder was asked.
std::vector<uint8_t> g_queryAnswer;
std::vector<std::vector<uint8_t>> g_queryAsked;

void AnswerQuery(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) {
  g_queryAsked.emplace_back(reinterpret_cast<const uint8_t*>(request),
                            reinterpret_cast<const uint8_t*>(request) + request->size);
  if (g_queryAnswer.empty()) return;
  *replyOut = static_cast<KestrumTaggedBlock*>(KestrumAlloc(g_queryAnswer.size()));
  std::memcpy(*replyOut, g_queryAnswer.data(), g_queryAnswer.size());
}
bool CountAddReference(const KestrumTaggedBlock* request, KestrumTaggedBlock**) {
  g_queryAsked.emplace_back(reinterpret_cast<const uint8_t*>(request),
                            reinterpret_cast<const uint8_t*>(request) + request->size);
  return true;
}

// The answer comes from the holder: a reply is walked whole before its ref
// is taken, and only the asked object's own uncounted id gets a reference.
TEST(SendQueryInterface, TakesTheFirstRefOfASoundReplyOnly) {
  HandlerTable table{};
  table.queryInterface = &AnswerQuery;
  table.addReference = &CountAddReference;
  auto reply = [](std::initializer_list<KestrumObjectRef> refs, uint32_t size = 0) {
    TaggedBlockWriter w(44005);
    for (const KestrumObjectRef& r : refs) w.AddObjectRef(r);
    if (size != 0) w.SetSize(size);
    return std::vector<uint8_t>(w.Data(), w.Data() + w.Size());
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> answer;
    uint32_t error;
    bool found;
    KestrumObjectRef ref;
    size_t requests;
  };
  const Case cases[] = {
      {"no reply", {}, 0, false, {}, 1},
      {"another object", reply({{0x8000000a, 5}, {9, 6}}), 0, true, {0x8000000a, 5}, 1},
      {"the asked object, uncounted", reply({{9, 5}}), 0, true, {0x80000009, 5}, 2},
      {"the asked object, counted", reply({{0x80000009, 5}}), 0, true, {0x80000009, 5}, 1},
      {"a second ref past the end", reply({{0x8000000a, 5}, {9, 6}}, 40), 0x120018, false, {}, 1},
  };
  for (const Case& c : cases) {
    g_queryAnswer = c.answer;
    g_queryAsked.clear();
    KestrumObjectRef answer{};
    bool found = false;
    uint32_t error = 0;
    try {
      found = SendQueryInterface(&table, {0x80000009, 0x1234}, 0x5555, answer);
    } catch (const Common::Error& e) {
      error = e.Code();
    }
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_EQ(found, c.found) << c.what;
    if (c.found) {
      EXPECT_EQ(answer.id, c.ref.id) << c.what;
      EXPECT_EQ(answer.high, c.ref.high) << c.what;
    }
    ASSERT_EQ(g_queryAsked.size(), c.requests) << c.what;
    EXPECT_EQ(LoadU32(g_queryAsked[0].data() + 20), 9u) << c.what << ": the object is named";
    if (c.requests == 2) {
      EXPECT_EQ(LoadU32(g_queryAsked[1].data()), KESTRUM_REQUEST_ADD_REFERENCE) << c.what;
      EXPECT_EQ(LoadU32(g_queryAsked[1].data() + 20), 9u) << c.what;
      EXPECT_EQ(LoadU32(g_queryAsked[1].data() + 24), 0x1234u) << c.what;
    }
  }
}

}  // namespace
