#include "interfaces/interface_cast.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "core/error.h"
#include "interfaces/borrowed_interface.h"
#include "interfaces/bound_metaclass.h"
#include "interfaces/interface_test_support.h"

namespace Processor {
namespace {

using testing::TestBase;
using testing::TestDerived;
using testing::TestOther;
using testing::TestThing;

int ListCount(const MetaClass* wanted) {
  int count = 0;
  for (MetaClass* m = MetaClass::ListHead(); m != nullptr; m = m->Next()) {
    if (m == wanted) count++;
  }
  return count;
}

// Interfaces used by one test each, so that their metaclass is new there.
class RaceProbe : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x22220001;
};
class AllocationProbe : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x22220002;
};

TEST(InterfaceMetaClass, SixteenThreadsRacingFirstInstanceGetOneListedOnce) {
  ASSERT_EQ(InterfaceMetaClass<RaceProbe>::Current(), nullptr);
  constexpr int kThreads = 16;
  std::vector<MetaClass*> seen(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      while (!go.load()) {
      }
      seen[i] = InterfaceMetaClass<RaceProbe>::Instance();
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; i++) EXPECT_EQ(seen[i], seen[0]) << "thread " << i;
  EXPECT_EQ(ListCount(seen[0]), 1);
  EXPECT_EQ(seen[0]->GetId(), 0x22220001u);
}

TEST(InterfaceMetaClass, FailedAllocationLeavesNoNullSingletonBehind) {
  ASSERT_EQ(InterfaceMetaClass<AllocationProbe>::Current(), nullptr);
  FailMetaClassAllocationsForTest(1);
  try {
    InterfaceMetaClass<AllocationProbe>::Instance();
    FAIL() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), 0xfff2u);
  }
  EXPECT_EQ(InterfaceMetaClass<AllocationProbe>::Current(), nullptr);
  MetaClass* made = InterfaceMetaClass<AllocationProbe>::Instance();
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(InterfaceMetaClass<AllocationProbe>::Instance(), made);
  EXPECT_EQ(ListCount(made), 1);
}

TEST(InterfaceMetaClass, NamesAndIds) {
  EXPECT_STREQ(InterfaceMetaClass<TestDerived>::Instance()->GetName(), "Test.Derived");
  EXPECT_STREQ(InterfaceMetaClass<TestOther>::Instance()->GetName(), "");
  EXPECT_EQ(InterfaceMetaClass<RefObject>::Instance()->GetId(), 0u);
  EXPECT_EQ(InterfaceMetaClass<TestDerived>::Instance()->Id(), TestDerived::kInterfaceId);
  EXPECT_EQ(BoundMetaClass::Instance()->Id(), kSurrogateId);
}

TEST(InterfaceMetaClass, CastAndCastByIdTable) {
  auto thing = ResultRef<TestThing>::Adopt(new TestThing());
  TestDerived* derived = thing.get();
  MetaClass* meta = InterfaceMetaClass<TestDerived>::Instance();
  struct Case {
    const char* name;
    bool byId;
    uint32_t id;
    bool nullObject;
    uint32_t wantId;  // 0: the empty pair
    bool wantNullObjectWithMeta;
  };
  const Case cases[] = {
      {"Cast own id", false, TestDerived::kInterfaceId, false, TestDerived::kInterfaceId, false},
      {"Cast base id", false, TestBase::kInterfaceId, false, TestBase::kInterfaceId, false},
      {"Cast foreign id", false, TestOther::kInterfaceId, false, TestOther::kInterfaceId, false},
      {"Cast unknown id", false, 0x7777, false, 0, false},
      {"Cast null object", false, TestDerived::kInterfaceId, true, 0, false},
      {"CastById own id", true, TestDerived::kInterfaceId, false, TestDerived::kInterfaceId, false},
      {"CastById base id", true, TestBase::kInterfaceId, false, 0, false},
      {"CastById foreign id", true, TestOther::kInterfaceId, false, 0, false},
      {"CastById null object", true, TestDerived::kInterfaceId, true, 0, true},
  };
  for (const Case& c : cases) {
    const uint32_t before = thing->RefCount();
    void* object = c.nullObject ? nullptr : static_cast<void*>(derived);
    {
      InterfaceRef answer = c.byId ? meta->CastById(c.id, object) : meta->Cast(c.id, object);
      if (c.wantId == 0) {
        EXPECT_TRUE(answer.Empty()) << c.name;
        EXPECT_EQ(answer.Meta() == meta, c.wantNullObjectWithMeta) << c.name;
        EXPECT_EQ(thing->RefCount(), before) << c.name;
      } else {
        ASSERT_FALSE(answer.Empty()) << c.name;
        EXPECT_EQ(answer.Id(), c.wantId) << c.name;
        EXPECT_EQ(thing->RefCount(), before + 1) << c.name;
        EXPECT_EQ(answer.Meta()->ResolveTarget(answer.Object()), static_cast<RefObject*>(derived))
            << c.name;
      }
    }
    EXPECT_EQ(thing->RefCount(), before) << c.name << ": released";
  }
}

TEST(InterfaceMetaClass, RootMetaClassAnswersIdZeroAndAsksTheObject) {
  auto thing = ResultRef<TestThing>::Adopt(new TestThing());
  RefObject* root = thing.get();
  MetaClass* meta = InterfaceMetaClass<RefObject>::Instance();
  InterfaceRef self = meta->Cast(0, root);
  EXPECT_EQ(self.Object(), root);
  EXPECT_EQ(self.Meta(), meta);
  InterfaceRef other = meta->Cast(TestOther::kInterfaceId, root);
  EXPECT_EQ(other.Id(), TestOther::kInterfaceId);
  EXPECT_TRUE(meta->CastById(TestOther::kInterfaceId, root).Empty());
  EXPECT_EQ(InterfaceRef::ToRefObject(self).get(), root);
}

// Stays in memory when its count reaches 0, as a dying object does while
// its Destroy runs.
class Lingering final : public TestOther {
 public:
  void Destroy() noexcept override { destroyed = true; }
  int OtherValue() override { return 0; }
  void Free() { DeleteSelf(); }
  bool destroyed = false;
};

TEST(InterfaceMetaClass, TryAddRefAtCountZeroFails) {
  auto* object = new Lingering();
  TestOther* other = object;
  MetaClass* meta = InterfaceMetaClass<TestOther>::Instance();
  EXPECT_TRUE(meta->TryAddRef(other));
  EXPECT_EQ(object->RefCount(), 2u);
  meta->Release(other);
  EXPECT_FALSE(meta->TryAddRef(nullptr));
  meta->Release(other);
  ASSERT_TRUE(object->destroyed);
  ASSERT_EQ(object->RefCount(), 0u);
  EXPECT_FALSE(meta->TryAddRef(other));
  EXPECT_EQ(object->RefCount(), 0u);
  object->Free();
}

TEST(InterfaceMetaClass, VisitBasesWalksTheChain) {
  auto thing = ResultRef<TestThing>::Adopt(new TestThing());
  struct Collect final : BaseVisitor {
    bool Visit(InterfacePair base) override {
      ids.push_back(base.metaclass->GetId());
      return false;
    }
    std::vector<uint32_t> ids;
  } collect;
  EXPECT_FALSE(InterfaceMetaClass<TestDerived>::Instance()->VisitBases(
      static_cast<TestDerived*>(thing.get()), collect));
  EXPECT_EQ(collect.ids, std::vector<uint32_t>{TestBase::kInterfaceId});
}

// Counts every call made of it.
class CountingMeta final : public MetaClass {
 public:
  CountingMeta() noexcept : MetaClass(0x33330001) {}
  uint32_t GetId() const noexcept override { return Count(0x33330001); }
  InterfaceRef Cast(uint32_t, void*) const override { return Count(InterfaceRef()); }
  InterfaceRef CastById(uint32_t, void*) const override { return Count(InterfaceRef()); }
  RefObject* ResolveTarget(void*) const noexcept override { return Count(nullptr); }
  RefObject* GetRefObject(void*) const noexcept override { return Count(nullptr); }
  bool VisitBases(void*, BaseVisitor&) const override { return Count(false); }
  void AddRef(void*) const noexcept override { calls++; }
  bool TryAddRef(void*) const noexcept override { return Count(false); }
  void Release(void*) const noexcept override { calls++; }
  template <typename T>
  T Count(T value) const {
    calls++;
    return value;
  }
  mutable int calls = 0;
};
CountingMeta* countingMeta = nullptr;

TEST(InterfaceRef, EmptyPairMakesNoMetaClassCall) {
  CountingMeta* meta = CreateMetaClassOnce(&countingMeta);
  meta->calls = 0;
  {
    InterfaceRef empty = InterfaceRef::Adopt(nullptr, meta);
    InterfaceRef copy = empty;
    EXPECT_TRUE(copy.Empty());
    EXPECT_FALSE(QueryInterface<TestBase>(copy));
    EXPECT_FALSE(InterfaceCast<TestBase>(std::move(copy)));
    EXPECT_FALSE(InterfaceRef::ToRefObject(empty));
  }
  EXPECT_EQ(meta->calls, 0);
  EXPECT_TRUE(kEmptyInterfaceRef.Empty());
  EXPECT_EQ(kEmptyInterfaceRef.Meta(), nullptr);
}

// The borrowed target is the counted one without the count: for every view
// of an object (its own RefObject part through the root metaclass, each
// interface, the second object of a class answered from the remembered
// offset) and for the empty pair.
TEST(InterfaceRef, BorrowTargetIsToRefObjectWithoutAReference) {
  auto first = ResultRef<TestThing>::Adopt(new TestThing());
  auto second = ResultRef<TestThing>::Adopt(new TestThing());
  for (TestThing* thing : {first.get(), second.get()}) {
    RefObject* root = thing;
    const struct {
      const char* name;
      InterfaceRef view;
    } cases[] = {
        {"root", InterfaceMetaClass<RefObject>::Instance()->Cast(0, root)},
        {"base", MakeInterfaceRef<TestBase>(thing)},
        {"derived", MakeInterfaceRef<TestDerived>(thing)},
        {"other", MakeInterfaceRef<TestOther>(thing)},
    };
    for (const auto& c : cases) {
      const uint32_t count = root->RefCount();
      EXPECT_EQ(c.view.BorrowTarget(), root) << c.name;
      EXPECT_EQ(root->RefCount(), count) << c.name << ": a reference was added";
      EXPECT_EQ(InterfaceRef::ToRefObject(c.view).get(), c.view.BorrowTarget()) << c.name;
    }
  }
  EXPECT_EQ(InterfaceRef().BorrowTarget(), nullptr);
}

class Unknown : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x44440001;
};

TEST(InterfaceCasts, QueryInterfaceForms) {
  auto thing = ResultRef<TestThing>::Adopt(new TestThing());
  InterfaceRef ref = MakeInterfaceRef<TestOther>(thing.get());
  EXPECT_EQ(thing->RefCount(), 2u);
  ResultRef<TestOther> same = QueryInterface<TestOther>(ref);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->OtherValue(), 3);
  ResultRef<TestBase> base = QueryInterface<TestBase>(ref);
  ASSERT_TRUE(base);
  EXPECT_EQ(base->BaseValue(), 1);
  EXPECT_FALSE(QueryInterface<Unknown>(ref));
  EXPECT_EQ(thing->RefCount(), 4u);
  same.Reset();
  base.Reset();
  ResultRef<TestDerived> consumed = InterfaceCast<TestDerived>(std::move(ref));
  ASSERT_TRUE(consumed);
  EXPECT_TRUE(ref.Empty());
  EXPECT_EQ(thing->RefCount(), 2u);
  consumed.Reset();
  EXPECT_EQ(thing->RefCount(), 1u);

  InterfaceRef nullRef = MakeInterfaceRef<TestOther>(nullptr);
  EXPECT_TRUE(nullRef.Empty());
  EXPECT_EQ(nullRef.Meta(), InterfaceMetaClass<TestOther>::Instance());
}

TEST(InterfaceCasts, ConsumingCastOfTheOwnIdTakesTheReferenceOver) {
  auto thing = ResultRef<TestThing>::Adopt(new TestThing());
  InterfaceRef ref = MakeInterfaceRef<TestDerived>(thing.get());
  ResultRef<TestDerived> taken = InterfaceCast<TestDerived>(std::move(ref));
  EXPECT_EQ(thing->RefCount(), 2u);
}

// Unload: every metaclass goes, newest first. In a child process, since
// nothing may use a metaclass afterwards.
TEST(InterfaceMetaClassDeathTest, DestroyAllMetaClassesEmptiesTheList) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  InterfaceMetaClass<TestBase>::Instance();
  EXPECT_EXIT(
      {
        DestroyAllMetaClasses();
        std::_Exit(MetaClass::ListHead() == nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_NE(MetaClass::ListHead(), nullptr);
}

// Casts to a part the class names take it with one reference of the
// cast's own and never ask GetInterface; what it does not name still goes
// there. Each case casts from the TestOther face.
TEST(FindInterface, CastsTakeANamedPartCountedOnceWithoutGetInterface) {
  using testing::NamedPartsThing;
  auto thing = ResultRef<NamedPartsThing>::Adopt(new NamedPartsThing());
  const InterfaceRef other = MakeInterfaceRef<TestOther>(thing.get());
  RefObject* object = thing.get();
  struct Case {
    const char* name;
    std::function<void*()> cast;  // holds the answer, null when none
    void* expected;
    int answers;  // GetInterface calls
  };
  ResultRef<TestBase> base;
  ResultRef<TestDerived> derived;
  ResultRef<RaceProbe> probe;
  const Case cases[] = {
      {"a base of another face", [&] { return (base = QueryInterface<TestBase>(other)).get(); },
       static_cast<TestBase*>(thing.get()), 0},
      {"another face", [&] { return (derived = QueryInterface<TestDerived>(other)).get(); },
       static_cast<TestDerived*>(thing.get()), 0},
      {"from the object", [&] { return (derived = QueryObject<TestDerived>(object)).get(); },
       static_cast<TestDerived*>(thing.get()), 0},
      {"not a part", [&] { return static_cast<void*>((probe = QueryInterface<RaceProbe>(other)).get()); },
       nullptr, 1},
  };
  for (const Case& c : cases) {
    const int answers = thing->answers.load();
    const uint32_t count = object->RefCount();
    void* answer = c.cast();
    EXPECT_EQ(answer, c.expected) << c.name;
    EXPECT_EQ(thing->answers.load() - answers, c.answers) << c.name;
    EXPECT_EQ(object->RefCount(), count + (c.expected != nullptr ? 1 : 0)) << c.name;
    base.Reset();
    derived.Reset();
    EXPECT_EQ(object->RefCount(), count) << c.name;
  }
  // A borrow of a named part adds nothing at all.
  const uint32_t count = object->RefCount();
  {
    Borrowed<TestBase> borrowed = Borrow<TestBase>(other);
    ASSERT_TRUE(borrowed);
    EXPECT_FALSE(borrowed.Counted());
    EXPECT_EQ(borrowed->BaseValue(), 1);
    EXPECT_EQ(object->RefCount(), count);
  }
  EXPECT_EQ(thing->answers.load(), 1);
}

// The part a cast found is counted for the caller: it keeps the object
// after every other reference is gone (a cast that forgot its reference
// would read freed memory here under ASan).
TEST(FindInterface, ANamedPartOutlivesItsHolder) {
  using testing::NamedPartsThing;
  std::atomic<int> deleted{0};
  ResultRef<TestBase> base;
  {
    auto thing = ResultRef<NamedPartsThing>::Adopt(new NamedPartsThing(&deleted));
    InterfaceRef other = MakeInterfaceRef<TestOther>(thing.get());
    base = QueryInterface<TestBase>(other);
  }
  ASSERT_TRUE(base);
  EXPECT_EQ(deleted.load(), 0);
  EXPECT_EQ(base->BaseValue(), 1);
  base.Reset();
  EXPECT_EQ(deleted.load(), 1);
}

TEST(FindInterface, TheTestObjectsAgreeWithTheirGetInterface) {
  auto named = ResultRef<testing::NamedPartsThing>::Adopt(new testing::NamedPartsThing());
  auto plain = ResultRef<TestThing>::Adopt(new TestThing());
  const std::vector<uint32_t> ids = {TestBase::kInterfaceId, TestDerived::kInterfaceId,
                                     TestOther::kInterfaceId, RaceProbe::kInterfaceId,
                                     kRootInterfaceId, kSurrogateId};
  EXPECT_EQ(testing::FindAgreement(named.get(), ids, true), "");
  EXPECT_EQ(testing::FindAgreement(plain.get(), ids, false), "");
  // The check catches parts left unnamed, and a part named that
  // GetInterface does not answer.
  EXPECT_EQ(testing::FindAgreement(plain.get(), ids, true), "11110001");
  class Misnamed final : public TestDerived, public TestOther {
   public:
    InterfaceRef GetInterface(uint32_t id) override { return OwnCast<TestDerived>(this, id); }
    void* FindInterface(uint32_t id) noexcept override {
      if (void* part = OwnFind<TestDerived>(this, id)) return part;
      return OwnFind<TestOther>(this, id);
    }
    int BaseValue() override { return 1; }
    int DerivedValue() override { return 2; }
    int OtherValue() override { return 3; }
  };
  auto misnamed = ResultRef<Misnamed>::Adopt(new Misnamed());
  EXPECT_EQ(testing::FindAgreement(misnamed.get(), ids, false), "11110003");
}

}  // namespace
}  // namespace Processor
