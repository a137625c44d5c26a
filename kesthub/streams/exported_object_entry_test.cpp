#include "streams/exported_object_entry.h"

#include <gtest/gtest.h>

#include "bus/object_table.h"
#include "core/startup_steps.h"
#include "interfaces/interface_cast.h"
#include "streams/object_table_entries.h"

namespace Processor {
namespace {

class Plain : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x65000001;
};

// An exported object that serves its own members.
class Served final : public Plain, public MemberDispatcher {
 public:
  InterfaceRef GetInterface(uint32_t id) override {
    if (id == MemberDispatcher::kInterfaceId) return MakeInterfaceRef<MemberDispatcher>(this);
    return OwnCast<Plain>(this, id);
  }
  bool Dispatch(uint32_t, const void*, uint32_t, KestrumTaggedBlock**) noexcept override {
    return true;
  }
};

// An exported object with no dispatcher.
class Quiet final : public Plain {
 public:
  InterfaceRef GetInterface(uint32_t id) override { return OwnCast<Plain>(this, id); }
};

// What holds a weak link to an entry in the tests.
class Holder final : public virtual Interface {
 public:
  explicit Holder(ExportedObjectEntry* entry) : weak(this, entry) {}
  MemberRefPtr<ExportedObjectEntry, kMemberWeak> weak;
};

class ExportedEntries : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(StartupDefaultObjectTable()); }
  void SetUp() override {
    table = ObjectTable::Default();
    ASSERT_TRUE(table);
    ExportedObjectEntry::Pool::Get()->Drain();
  }
  ResultRef<ObjectTable> table;
};

// A parked entry keeps nothing of its last life: not the object, not its
// dispatcher, not its count, and no weak link of that life reaches it again.
TEST_F(ExportedEntries, ARevivedEntryServesOnlyItsNewObject) {
  auto served = ResultRef<Served>::Adopt(new Served());
  auto quiet = ResultRef<Quiet>::Adopt(new Quiet());
  ResultRef<ExportedObjectEntry> first =
      ExportedObjectEntry::Make(*table, MakeInterfaceRef<Plain>(served.get()));
  EXPECT_FALSE(first->GetInterface(MemberDispatcher::kInterfaceId).Empty());
  first->AdjustCount(+2);
  auto holder = ResultRef<Holder>::Adopt(new Holder(first.get()));
  ExportedObjectEntry* const address = first.get();
  first.Reset();
  EXPECT_EQ(ExportedObjectEntry::Pool::Current()->Kept(), 1);
  EXPECT_EQ(served->RefCount(), 1u);
  EXPECT_FALSE(holder->weak.Resolve());

  ResultRef<ExportedObjectEntry> second =
      ExportedObjectEntry::Make(*table, MakeInterfaceRef<Plain>(quiet.get()));
  ASSERT_EQ(second.get(), address);
  EXPECT_EQ(second->Count(), 1);
  EXPECT_EQ(second->GetObject().Object(), MakeInterfaceRef<Plain>(quiet.get()).Object());
  EXPECT_TRUE(second->GetInterface(MemberDispatcher::kInterfaceId).Empty());
  EXPECT_FALSE(holder->weak.Resolve());
  EXPECT_TRUE(second->AdjustCount(-1));
  second.Reset();
  EXPECT_EQ(quiet->RefCount(), 1u);
}

// The table's round trip takes its entries from the pool once warm.
TEST_F(ExportedEntries, RoundTripsThroughTheTableReuseOneEntry) {
  auto quiet = ResultRef<Quiet>::Adopt(new Quiet());
  const InterfaceRef view = MakeInterfaceRef<Plain>(quiet.get());
  for (int i = 0; i < 5; ++i) {
    const ObjectTableId id = table->Register(view);
    EXPECT_EQ(table->Resolve(id).Object(), view.Object());
    EXPECT_EQ(ExportedObjectEntry::Pool::Current()->Kept(), 1) << i;
  }
  EXPECT_EQ(quiet->RefCount(), 2u);  // its own and the view's
}

// An exported object whose destructor exports another: it runs when the
// entry's final release lets go of it, before the entry is parked, so the
// new export gets an entry of its own and the table's lock is free.
class Reexporting final : public Plain {
 public:
  Reexporting(ObjectTable& table, Quiet& next, ObjectTableId& out)
      : table_(table), next_(next), out_(out) {}
  ~Reexporting() override { out_ = table_.Register(MakeInterfaceRef<Plain>(&next_)); }
  InterfaceRef GetInterface(uint32_t id) override { return OwnCast<Plain>(this, id); }

 private:
  ObjectTable& table_;
  Quiet& next_;
  ObjectTableId& out_;
};

TEST_F(ExportedEntries, AnObjectReleasedByItsEntryMayExportAgain) {
  auto quiet = ResultRef<Quiet>::Adopt(new Quiet());
  ObjectTableId later{0, 0};
  ObjectTableId first{0, 0};
  {
    auto object = ResultRef<Reexporting>::Adopt(new Reexporting(*table, *quiet, later));
    first = table->Register(MakeInterfaceRef<Plain>(object.get()));
  }
  // The entry holds the only reference: the release ends the object.
  EXPECT_TRUE(table->ReleaseExport(first, -1));
  ASSERT_NE(later.objectWord, 0u);
  EXPECT_NE(later.objectWord & kObjectKeyMask, first.objectWord & kObjectKeyMask);
  EXPECT_EQ(table->Resolve(later).Object(), MakeInterfaceRef<Plain>(quiet.get()).Object());
  EXPECT_EQ(quiet->RefCount(), 1u);
  EXPECT_EQ(ExportedObjectEntry::Pool::Current()->Kept(), 2);
}

// A bus that registers everything and knows nothing foreign.
const ObjectTableBus kQuietBus = {
    [] {
      static uint32_t next = 0x100000;
      return ++next;
    },
    [](uint32_t, uint32_t, KestrumTaggedBlock**) { return true; },
    [](uint32_t, uint32_t*, KestrumTaggedBlock**) -> const KestrumHandlerTable* { return nullptr; },
    [](uint32_t, uint32_t, KestrumTaggedBlock**) { return true; },
    [](const KestrumTaggedBlock*, KestrumTaggedBlock**) -> uint32_t { return 5; },
    [](uint32_t, KestrumTaggedBlock**) { return true; },
};

// A table holds the pool its entries park in, but an entry its caller
// still holds may outlive the table: its final release parks it in the
// same pool, and another table revives it for its own object.
TEST_F(ExportedEntries, AnEntryOutlivingItsTableParksAndServesAnotherTable) {
  auto first = ResultRef<Quiet>::Adopt(new Quiet());
  auto second = ResultRef<Quiet>::Adopt(new Quiet());
  ResultRef<ExtensibleObject> kept;
  {
    ResultRef<ObjectTable> own = ObjectTable::Create(kQuietBus, ObjectTableEntries(), u"own");
    kept = own->GetExport(own->Register(MakeInterfaceRef<Plain>(first.get())));
    ASSERT_TRUE(kept);
    EXPECT_EQ(own->ExportCount(), 0u);
  }
  EXPECT_EQ(kept->GetObject().Object(), MakeInterfaceRef<Plain>(first.get()).Object());
  ExtensibleObject* const address = kept.get();
  kept.Reset();
  EXPECT_EQ(first->RefCount(), 1u);
  EXPECT_EQ(ExportedObjectEntry::Pool::Current()->Kept(), 1);

  const ObjectTableId id = table->Register(MakeInterfaceRef<Plain>(second.get()));
  const ResultRef<ExtensibleObject> revived = table->GetExport({id.objectWord & kObjectKeyMask, 0});
  EXPECT_EQ(revived.get(), address);
  EXPECT_EQ(revived->GetObject().Object(), MakeInterfaceRef<Plain>(second.get()).Object());
  EXPECT_EQ(table->Resolve(id).Object(), MakeInterfaceRef<Plain>(second.get()).Object());
  EXPECT_EQ(table->ExportCount(), 0u);
}

}  // namespace
}  // namespace Processor
