/*
 * Checks how metaclasses are made and listed, how an InterfaceRef pairs an object pointer with a
 * metaclass, and what the casts do to reference counts. A metaclass is made by the first Instance
 * call for its interface and linked into one process-wide list, so tests that need a new one bring
 * interfaces of their own. The cast tests compare an object's RefCount before and after each step.
 * The FindInterface tests use objects that count their GetInterface and FindInterface calls, which
 * shows the path a cast took.
 */
#include "interfaces/interface_cast.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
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

// Goes through the whole list instead of stopping at the first hit, so that absent, listed once
// and listed more than once can be told apart.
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
  // Had the metaclass been made earlier, the threads would only read a finished pointer and no
  // race would be tested.
  ASSERT_EQ(InterfaceMetaClass<RaceProbe>::Current(), nullptr);
  constexpr int kThreads = 16;
  // One slot per thread, so the writes need no lock; the joins make them visible to the checks.
  std::vector<MetaClass*> seen(kThreads);
  // A gate the threads sleep at: spinning ones starve under the thread check.
  std::latch go(1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      go.wait();
      seen[i] = InterfaceMetaClass<RaceProbe>::Instance();
    });
  }
  go.count_down();
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; i++) EXPECT_EQ(seen[i], seen[0]) << "thread " << i;
  EXPECT_EQ(ListCount(seen[0]), 1);
  EXPECT_EQ(seen[0]->GetId(), 0x22220001u);
}

// A failed first Instance call must raise and leave the slot null. Anything else stored there
// would be handed out by later calls, which then could never make the metaclass.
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
  // The injected failure is used up, so the same call now succeeds, and the one after it returns
  // the same pointer.
  MetaClass* made = InterfaceMetaClass<AllocationProbe>::Instance();
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(InterfaceMetaClass<AllocationProbe>::Instance(), made);
  EXPECT_EQ(ListCount(made), 1);
}

TEST(InterfaceMetaClass, NamesAndIds) {
  EXPECT_STREQ(InterfaceMetaClass<TestDerived>::Instance()->GetName(), "Test.Derived");
  // An interface without a name answers the empty string and not null; EXPECT_STREQ tells the two
  // apart.
  EXPECT_STREQ(InterfaceMetaClass<TestOther>::Instance()->GetName(), "");
  // Id 0 is the root interface's real id, not a sign that an id is missing.
  EXPECT_EQ(InterfaceMetaClass<RefObject>::Instance()->GetId(), 0u);
  // The cast templates compare Id(), so it has to match the interface's constant just as GetId()
  // does.
  EXPECT_EQ(InterfaceMetaClass<TestDerived>::Instance()->Id(), TestDerived::kInterfaceId);
  EXPECT_EQ(BoundMetaClass::Instance()->Id(), kSurrogateId);
}

// Cast also answers for bases and for the object's other interfaces, while CastById answers for
// the metaclass's own id alone. From the TestDerived view, Cast to TestBase succeeds and CastById
// to TestBase gives the empty pair.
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
    // True where the answer is empty but still carries the metaclass: CastById under the own id
    // with a null object. Cast on a null object gives a pair without it.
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
    // The address must be that of the TestDerived view, because the metaclass takes the void
    // pointer for one. A TestThing pointer made void directly may be another address, as the
    // interfaces are virtual bases.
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
        // An answer owns exactly one reference. It ends with the inner scope, which the check
        // after the scope confirms.
        EXPECT_EQ(thing->RefCount(), before + 1) << c.name;
        // Whichever view answered, its metaclass must lead back to the same RefObject part; a
        // pointer paired with the wrong metaclass would not.
        EXPECT_EQ(answer.Meta()->ResolveTarget(answer.Object()), static_cast<RefObject*>(derived))
            << c.name;
      }
    }
    EXPECT_EQ(thing->RefCount(), before) << c.name << ": released";
  }
}

// The root metaclass answers id 0 with the pointer it was given. For another id, Cast asks the
// object, so TestOther is found, while CastById does not ask and gives the empty pair.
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
  // To be called once, after the count has reached 0: Destroy no longer frees the object, so
  // without this call it would leak.
  void Free() { DeleteSelf(); }
  bool destroyed = false;
};

// The count starts at 1, goes to 2, and two releases bring it to 0. From there TryAddRef must
// refuse and leave the 0 untouched: a reference given now would point to an object already being
// destroyed, and releasing it could run Destroy again.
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

// Neither the starting interface nor the root is reported: the walk from TestDerived yields one
// id, that of TestBase.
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
  // Mutable because the overrides that count are const. A plain int is enough, as one thread uses
  // it.
  mutable int calls = 0;
};
CountingMeta* countingMeta = nullptr;

// Copying, both casts, ToRefObject and the destructors must look at the null object before they
// touch the metaclass. QueryInterface, for one, returns at ref.Empty() before it reads the
// metaclass's id.
TEST(InterfaceRef, EmptyPairMakesNoMetaClassCall) {
  CountingMeta* meta = CreateMetaClassOnce(&countingMeta);
  // Calls made while the metaclass was being created do not count.
  meta->calls = 0;
  {
    InterfaceRef empty = InterfaceRef::Adopt(nullptr, meta);
    InterfaceRef copy = empty;
    EXPECT_TRUE(copy.Empty());
    EXPECT_FALSE(QueryInterface<TestBase>(copy));
    EXPECT_FALSE(InterfaceCast<TestBase>(std::move(copy)));
    EXPECT_FALSE(InterfaceRef::ToRefObject(empty));
  }
  // Read after the block, so that releases made by the destructors would show as well.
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
      // Taken while all four views are alive: what matters is that the borrow does not change the
      // number, not its size.
      const uint32_t count = root->RefCount();
      EXPECT_EQ(c.view.BorrowTarget(), root) << c.name;
      EXPECT_EQ(root->RefCount(), count) << c.name << ": a reference was added";
      EXPECT_EQ(InterfaceRef::ToRefObject(c.view).get(), c.view.BorrowTarget()) << c.name;
    }
  }
  EXPECT_EQ(InterfaceRef().BorrowTarget(), nullptr);
}

// An interface that TestThing does not implement, for the cast that must fail.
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
  // `thing`, `ref`, `same` and `base` hold one reference each, which makes 4; the failed cast to
  // Unknown has left none behind.
  EXPECT_EQ(thing->RefCount(), 4u);
  same.Reset();
  base.Reset();
  // `ref` stands for TestOther, so the cast has to query for TestDerived and then release what it
  // consumed: the count goes from 2 to 3 and back to 2.
  ResultRef<TestDerived> consumed = InterfaceCast<TestDerived>(std::move(ref));
  ASSERT_TRUE(consumed);
  EXPECT_TRUE(ref.Empty());
  EXPECT_EQ(thing->RefCount(), 2u);
  consumed.Reset();
  EXPECT_EQ(thing->RefCount(), 1u);

  InterfaceRef nullRef = MakeInterfaceRef<TestOther>(nullptr);
  EXPECT_TRUE(nullRef.Empty());
  // A null pointer adds no reference, yet the empty pair still carries the metaclass of the
  // interface asked for.
  EXPECT_EQ(nullRef.Meta(), InterfaceMetaClass<TestOther>::Instance());
}

// Here the ids match, so TakeAnswer detaches the pointer together with its reference. The count
// stays at 2, one for `thing` and one for `taken`, without a query.
TEST(InterfaceCasts, ConsumingCastOfTheOwnIdTakesTheReferenceOver) {
  auto thing = ResultRef<TestThing>::Adopt(new TestThing());
  InterfaceRef ref = MakeInterfaceRef<TestDerived>(thing.get());
  ResultRef<TestDerived> taken = InterfaceCast<TestDerived>(std::move(ref));
  EXPECT_EQ(thing->RefCount(), 2u);
}

// Unload: every metaclass goes, newest first. In a child process, since
// nothing may use a metaclass afterwards.
TEST(InterfaceMetaClassDeathTest, DestroyAllMetaClassesEmptiesTheList) {
  // In this style the child runs the test binary anew instead of going on from a fork, which is
  // unreliable once a process has had threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs the test from its start, so this fills the list there too. Otherwise an empty
  // list afterwards would prove nothing.
  InterfaceMetaClass<TestBase>::Instance();
  // _Exit skips static destructors and exit handlers, which might still use a metaclass. The exit
  // code carries the result to the parent.
  EXPECT_EXIT(
      {
        DestroyAllMetaClasses();
        std::_Exit(MetaClass::ListHead() == nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The child emptied its own copy of the list; the parent's metaclasses are still there for the
  // tests that follow.
  EXPECT_NE(MetaClass::ListHead(), nullptr);
}

// Interfaces of the FindInterface tests only, so that their metaclasses
// remember these tests' tables (two a metaclass) whatever ran before.
class FindBase : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x22220030;
  virtual int BaseValue() = 0;
};
class FindDerived : public virtual FindBase {
 public:
  static constexpr uint32_t kInterfaceId = 0x22220031;
  using Bases = InterfaceBases<FindBase>;
};
class FindOther : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x22220032;
};

// Answers FindDerived (so FindBase) and FindOther, counting both hooks'
// calls; names its parts when kNames (a class does or does not).
template <bool kNames>
class PartsThingOf final : public FindDerived, public FindOther {
 public:
  // `deleted` may be null when the end of the object is of no interest; when set, it must outlive
  // the object.
  explicit PartsThingOf(std::atomic<int>* deleted = nullptr) noexcept : deleted_(deleted) {}
  ~PartsThingOf() override {
    if (deleted_ != nullptr) deleted_->fetch_add(1);
  }
  InterfaceRef GetInterface(uint32_t id) override {
    answers++;
    InterfaceRef answer = OwnCast<FindDerived>(this, id);
    if (answer.Empty()) answer = OwnCast<FindOther>(this, id);
    return answer;
  }
  void* FindInterface(uint32_t id) noexcept override {
    // Counted before the kNames check, so that a needless question to a class that names nothing
    // shows up.
    finds++;
    if (!kNames) return nullptr;
    // Covers the same interfaces as GetInterface. A part named here but refused there would make
    // the result of a cast depend on the path it takes.
    if (void* part = OwnFind<FindDerived>(this, id)) return part;
    return OwnFind<FindOther>(this, id);
  }
  int BaseValue() override { return 1; }
  int answers = 0;
  int finds = 0;

 private:
  std::atomic<int>* deleted_;
};
using PartsThing = PartsThingOf<true>;
using PlainPartsThing = PartsThingOf<false>;

// Casts to a part the class names take it with one reference of the cast's
// own and never ask GetInterface; what it does not name still goes there,
// and so does every cast of a class that names nothing, which is not asked
// FindInterface again once its table is known. Each case casts from the
// FindOther face; the first cast of a table learns what the class does.
TEST(FindInterface, CastsTakeANamedPartCountedOnceAndSpareAClassThatNamesNone) {
  // `made` carries kNames as a type: std::true_type runs the body with PartsThing, std::false_type
  // with PlainPartsThing. `names` then selects the expected call counts.
  const auto run = [](auto made) {
    using Thing = PartsThingOf<decltype(made)::value>;
    constexpr bool names = decltype(made)::value;
    auto thing = ResultRef<Thing>::Adopt(new Thing());
    const InterfaceRef other = MakeInterfaceRef<FindOther>(thing.get());
    RefObject* object = thing.get();
    // Done before any counter is read, so that the calls spent on learning the class do not show
    // up in the first case.
    ASSERT_TRUE(QueryInterface<FindBase>(other));
    struct Case {
      const char* name;
      std::function<void*()> cast;  // holds the answer, null when none
      void* expected;
      int answers;  // GetInterface calls of a class that names its parts
      int finds;    // its FindInterface calls; a plain class: 1 and 0
    };
    // Declared outside the lambdas so that an answer is still held when the count is read; the
    // loop lets go of it afterwards.
    ResultRef<FindBase> base;
    ResultRef<FindDerived> derived;
    ResultRef<RaceProbe> probe;
    // QueryObject has no metaclass that could tell whether parts are named, so even a naming class
    // gets one GetInterface call and no FindInterface call. An interface that is not a part costs
    // a naming class both: FindInterface gives null, then GetInterface is asked.
    const Case cases[] = {
        {"a base of another face", [&] { return (base = QueryInterface<FindBase>(other)).get(); },
         static_cast<FindBase*>(thing.get()), 0, 1},
        {"another face", [&] { return (derived = QueryInterface<FindDerived>(other)).get(); },
         static_cast<FindDerived*>(thing.get()), 0, 1},
        {"from the object, which asks", [&] { return (derived = QueryObject<FindDerived>(object)).get(); },
         static_cast<FindDerived*>(thing.get()), 1, 0},
        {"not a part", [&] { return static_cast<void*>((probe = QueryInterface<RaceProbe>(other)).get()); },
         nullptr, 1, 1},
    };
    for (const Case& c : cases) {
      const int answers = thing->answers;
      const int finds = thing->finds;
      const uint32_t count = object->RefCount();
      void* answer = c.cast();
      EXPECT_EQ(answer, c.expected) << c.name << names;
      EXPECT_EQ(thing->answers - answers, names ? c.answers : 1) << c.name << names;
      EXPECT_EQ(thing->finds - finds, names ? c.finds : 0) << c.name << names;
      // A cast that succeeds holds exactly one more reference on either path, and one that fails
      // holds none.
      EXPECT_EQ(object->RefCount(), count + (c.expected != nullptr ? 1 : 0)) << c.name << names;
      // `probe` needs no reset, as the only case that sets it leaves it null.
      base.Reset();
      derived.Reset();
      EXPECT_EQ(object->RefCount(), count) << c.name << names;
    }
    // A borrow of a named part adds nothing at all.
    const uint32_t count = object->RefCount();
    const int answers = thing->answers;
    {
      Borrowed<FindBase> borrowed = Borrow<FindBase>(other);
      ASSERT_TRUE(borrowed);
      EXPECT_FALSE(borrowed.Counted());
      EXPECT_EQ(borrowed->BaseValue(), 1);
      EXPECT_EQ(object->RefCount(), count);
    }
    // The plain class names nothing to borrow, so GetInterface is asked once, yet the count
    // checked above is unchanged for it too.
    EXPECT_EQ(thing->answers - answers, names ? 0 : 1) << names;
  };
  run(std::true_type{});
  run(std::false_type{});
}

// The part a cast found is counted for the caller: it keeps the object
// after every other reference is gone (a cast that forgot its reference
// would read freed memory here under ASan).
TEST(FindInterface, ANamedPartOutlivesItsHolder) {
  std::atomic<int> deleted{0};
  ResultRef<FindBase> base;
  {
    auto warm = ResultRef<PartsThing>::Adopt(new PartsThing());
    // Spends the first cast, the one that learns the class, on another object, so that the cast
    // under test already goes the short way.
    ASSERT_TRUE(QueryInterface<FindBase>(MakeInterfaceRef<FindOther>(warm.get())));
    auto thing = ResultRef<PartsThing>::Adopt(new PartsThing(&deleted));
    InterfaceRef other = MakeInterfaceRef<FindOther>(thing.get());
    base = QueryInterface<FindBase>(other);
    // Zero shows that the part came from FindInterface, which does not count: the reference held
    // by `base` was added by the cast itself.
    EXPECT_EQ(thing->answers, 0);
  }
  ASSERT_TRUE(base);
  // `thing`, `other` and `base` held 3 references inside the block. Two ended with it, so the one
  // in `base` alone keeps the object.
  EXPECT_EQ(deleted.load(), 0);
  EXPECT_EQ(base->BaseValue(), 1);
  base.Reset();
  EXPECT_EQ(deleted.load(), 1);
}

// FindAgreement compares what both hooks answer for each id and returns an empty text when they
// agree. Its last argument tells whether the class is expected to name its parts, so a class that
// names none passes with false.
TEST(FindInterface, TheTestObjectsAgreeWithTheirGetInterface) {
  auto named = ResultRef<PartsThing>::Adopt(new PartsThing());
  auto plain = ResultRef<PlainPartsThing>::Adopt(new PlainPartsThing());
  auto test = ResultRef<TestThing>::Adopt(new TestThing());
  const std::vector<uint32_t> ids = {FindBase::kInterfaceId,  FindDerived::kInterfaceId,
                                     FindOther::kInterfaceId, TestBase::kInterfaceId,
                                     RaceProbe::kInterfaceId, kRootInterfaceId,
                                     kSurrogateId};
  EXPECT_EQ(testing::FindAgreement(named.get(), ids, true), "");
  EXPECT_EQ(testing::FindAgreement(plain.get(), ids, false), "");
  EXPECT_EQ(testing::FindAgreement(test.get(), ids, false), "");
  // The check catches parts left unnamed, and a part named that
  // GetInterface does not answer.
  EXPECT_EQ(testing::FindAgreement(plain.get(), ids, true), "22220030");
  // Names TestOther although its GetInterface answers only for TestDerived and its bases, so the
  // two hooks contradict each other for TestOther's id.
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
  // Reported even with false: leaving a part unnamed is allowed, but naming one that GetInterface
  // refuses is not.
  EXPECT_EQ(testing::FindAgreement(misnamed.get(), {TestOther::kInterfaceId}, false), "11110003");
}

}  // namespace
}  // namespace Processor
