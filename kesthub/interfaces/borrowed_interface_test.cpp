/*
 * Checks that casts between interfaces reach the right part of an object and take a reference only
 * when they must. The borrow tests compare reference counts and deletions around Borrow, for
 * answers from the holder's own object and for objects made on request. The metaclass tests cast
 * through classes of differing layout, first on one thread and then on eight at once, so that what
 * a metaclass remembers about one class cannot be applied to another unnoticed. Each test object
 * knows its own number, which exposes a cast that lands in the wrong place.
 */
#include "interfaces/borrowed_interface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "interfaces/interface_test_support.h"

namespace Processor {
namespace {

using testing::TestBase;
using testing::TestDerived;
using testing::TestOther;
using testing::TestThing;

// A borrow cannot be kept past its scope, nor made from a temporary holder.
template <typename H>
constexpr bool kBorrowable = requires(H&& holder) { Borrow<TestBase>(std::forward<H>(holder)); };
// Lvalue holders bind to the const reference overload, while a temporary prefers the deleted
// rvalue one, which makes the requires expression false instead of stopping the build.
static_assert(kBorrowable<const InterfaceRef&>);
static_assert(kBorrowable<InterfaceRef&>);
static_assert(!kBorrowable<InterfaceRef>);
static_assert(!std::is_copy_constructible_v<Borrowed<TestBase>>);
static_assert(!std::is_move_constructible_v<Borrowed<TestBase>>);
static_assert(!std::is_copy_assignable_v<Borrowed<TestBase>>);

TEST(Borrow, AnswersOfTheHoldersOwnObjectTakeNoReference) {
  auto thing = ResultRef<TestThing>::Adopt(new TestThing());
  const InterfaceRef derived = MakeInterfaceRef<TestDerived>(thing.get());
  const InterfaceRef other = MakeInterfaceRef<TestOther>(thing.get());
  // Taken after both holders exist, so their references are already counted and a later difference
  // could only come from a borrow.
  const uint32_t count = thing->RefCount();
  struct Case {
    const char* name;
    const InterfaceRef& holder;
    TestBase* expected;
  };
  const Case cases[] = {
      {"its own interface's base", derived, static_cast<TestBase*>(thing.get())},
      {"another interface of the object", other, static_cast<TestBase*>(thing.get())},
  };
  for (const Case& c : cases) {
    Borrowed<TestBase> base = Borrow<TestBase>(c.holder);
    ASSERT_TRUE(base) << c.name;
    EXPECT_EQ(&*base, c.expected) << c.name;
    EXPECT_FALSE(base.Counted()) << c.name;
    EXPECT_EQ(base->BaseValue(), 1) << c.name;
    EXPECT_EQ(thing->RefCount(), count) << c.name;
  }
  // The ids are equal here, so Borrow returns the holder's own pointer without looking for a base
  // or querying the object.
  Borrowed<TestDerived> same = Borrow<TestDerived>(derived);
  EXPECT_EQ(&*same, static_cast<TestDerived*>(thing.get()));
  EXPECT_EQ(thing->RefCount(), count);
}

// An interface the object makes per request: the borrow holds it, so it
// outlives the holder's release for as long as the borrow lives.
class TearOff final : public TestOther {
 public:
  explicit TearOff(std::atomic<int>* deleted) noexcept : deleted_(deleted) {}
  ~TearOff() override { deleted_->fetch_add(1); }
  InterfaceRef GetInterface(uint32_t id) override { return OwnCast<TestOther>(this, id); }
  int OtherValue() override { return 7; }

 private:
  std::atomic<int>* deleted_;
};

// Answers TestBase itself but makes a fresh TearOff for each TestOther request, which forces
// Borrow onto its counted road.
class MakesTearOffs final : public TestBase {
 public:
  explicit MakesTearOffs(std::atomic<int>* deleted) noexcept : deleted_(deleted) {}
  InterfaceRef GetInterface(uint32_t id) override {
    if (id == TestOther::kInterfaceId) {
      auto made = ResultRef<TearOff>::Adopt(new TearOff(deleted_));
      // The InterfaceRef stores an untyped address, so the pointer must already be that of the
      // TestOther part. Detach passes on the reference that the new object was created with.
      return InterfaceRef::Adopt(static_cast<TestOther*>(made.Detach()), MetaClassOf<TestOther>());
    }
    return OwnCast<TestBase>(this, id);
  }
  int BaseValue() override { return 1; }

 private:
  std::atomic<int>* deleted_;
};

TEST(Borrow, AnswerOfAnotherObjectIsKeptCountedPastTheHolder) {
  std::atomic<int> deleted{0};
  // Declared outside the block so that it outlives `maker`; after the block it has the only
  // reference to the object.
  InterfaceRef holder;
  {
    auto maker = ResultRef<MakesTearOffs>::Adopt(new MakesTearOffs(&deleted));
    holder = MakeInterfaceRef<TestBase>(maker.get());
  }
  {
    Borrowed<TestOther> other = Borrow<TestOther>(holder);
    ASSERT_TRUE(other);
    EXPECT_TRUE(other.Counted());
    // This releases the maker, yet the TearOff survives through the reference inside the borrow.
    // The deletion count therefore stays 0 here and becomes 1 only when the inner scope ends.
    holder.Reset();
    EXPECT_EQ(deleted.load(), 0);
    EXPECT_EQ(other->OtherValue(), 7);
  }
  EXPECT_EQ(deleted.load(), 1);
}

// Classes whose TestBase part lies at different distances from their
// RefObject part: more classes than the metaclass remembers, queried in
// turn, must each resolve to their own part.
struct Padding {
  virtual ~Padding() = default;
  char bytes[20] = {};
};
// The one class here without TestOther, with no padding ahead of its TestBase part.
class BaseFirst final : public TestBase {
 public:
  InterfaceRef GetInterface(uint32_t id) override { return OwnCast<TestBase>(this, id); }
  int BaseValue() override { return 11; }
};
class BaseAfterPadding final : public Padding, public TestOther, public TestBase {
 public:
  InterfaceRef GetInterface(uint32_t id) override {
    InterfaceRef answer = OwnCast<TestBase>(this, id);
    // OwnCast gives an empty answer for an id outside the named interface and its bases, so the
    // second interface is tried only then.
    if (answer.Empty()) answer = OwnCast<TestOther>(this, id);
    return answer;
  }
  int BaseValue() override { return 12; }
  int OtherValue() override { return 2; }
};
// TestBase is not a direct base here; it is reached through TestDerived, so the cast has one more
// step to get right.
class BaseBehindDerived final : public Padding, public TestDerived, public TestOther {
 public:
  InterfaceRef GetInterface(uint32_t id) override {
    InterfaceRef answer = OwnCast<TestDerived>(this, id);
    if (answer.Empty()) answer = OwnCast<TestOther>(this, id);
    return answer;
  }
  int BaseValue() override { return 13; }
  int DerivedValue() override { return 3; }
  int OtherValue() override { return 4; }
};

TEST(MetaClassFindTarget, ObjectsOfManyLayoutsResolveToTheirOwnPart) {
  auto a = ResultRef<BaseFirst>::Adopt(new BaseFirst());
  auto b = ResultRef<BaseAfterPadding>::Adopt(new BaseAfterPadding());
  auto c = ResultRef<BaseBehindDerived>::Adopt(new BaseBehindDerived());
  auto d = ResultRef<TestThing>::Adopt(new TestThing());
  struct Case {
    TestBase* base;
    RefObject* own;
    int value;
  };
  const Case cases[] = {{a.get(), a.get(), 11}, {b.get(), b.get(), 12}, {c.get(), c.get(), 13},
                        {d.get(), d.get(), 1}};
  MetaClass* meta = MetaClassOf<TestBase>();
  // The first round meets each class for the first time; later rounds return to classes whose
  // remembered entry may have been replaced by another's in between.
  for (int round = 0; round < 50; ++round) {
    for (const Case& k : cases) {
      ASSERT_EQ(meta->FindTarget(k.base), k.own) << "value " << k.value << " round " << round;
      const InterfaceRef holder = MakeInterfaceRef<TestBase>(k.base);
      // Casting back to the interface the holder already has must give the same pointer, not
      // merely some TestBase of the object.
      ResultRef<TestBase> again = QueryInterface<TestBase>(holder);
      ASSERT_EQ(again.get(), k.base);
      ResultRef<TestOther> other = QueryInterface<TestOther>(holder);
      // Value 11 is BaseFirst, which does not implement TestOther; the other three must answer
      // with a part of the same object.
      if (k.value != 11) {
        ASSERT_TRUE(other) << "value " << k.value;
        EXPECT_EQ(static_cast<RefObject*>(other.get()), k.own);
      }
    }
  }
}

// An interface only the next test uses, so that its metaclass remembers
// its first tables while eight threads resolve through it.
class RaceFace : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x22220011;
  virtual int Which() = 0;
};
template <int N>
class RaceThing final : public Padding, public TestOther, public RaceFace {
 public:
  InterfaceRef GetInterface(uint32_t id) override {
    InterfaceRef answer = OwnCast<RaceFace>(this, id);
    if (answer.Empty()) answer = OwnCast<TestOther>(this, id);
    return answer;
  }
  int Which() override { return N; }
  int OtherValue() override { return N; }
  // The size grows with N, to 8, 16 and 24 bytes for the three classes used, so that they do not
  // share one layout.
  char more[N * 8] = {};
};

// Eight threads, released at once, each cast `rounds` holders of the faces
// in turn; answers how many casts `check` refused. The gate is one the
// threads sleep at: spinning ones starve under the thread check.
template <typename Face, size_t N, typename Check>
int CastsRacingOnEightThreads(Face* (&faces)[N], int rounds, Check check) {
  // The threads block on the latch until all eight have been created, so that their first casts
  // fall close together.
  std::latch go(1);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop changes it while the threads are running; the rest
    // is shared by reference and stays alive until the joins.
    threads.emplace_back([&, t] {
      go.wait();
      for (int i = 0; i < rounds; ++i) {
        // Each thread starts at a different offset: with three faces, thread 0 goes 0, 1, 2 and
        // thread 1 goes 1, 2, 0, so different classes are cast at the same moment.
        const int k = (i + t) % static_cast<int>(N);
        if (!check(MakeInterfaceRef<Face>(faces[k]), k)) wrong.fetch_add(1);
      }
    });
  }
  go.count_down();
  // Joining comes before the read of `wrong`, so each refusal is in the total.
  for (auto& thread : threads) thread.join();
  return wrong.load();
}

TEST(MetaClassFindTarget, ThreadsRememberingTablesAtOnceResolveRight) {
  auto one = ResultRef<RaceThing<1>>::Adopt(new RaceThing<1>());
  auto two = ResultRef<RaceThing<2>>::Adopt(new RaceThing<2>());
  auto three = ResultRef<RaceThing<3>>::Adopt(new RaceThing<3>());
  RaceFace* faces[] = {one.get(), two.get(), three.get()};
  RefObject* owns[] = {one.get(), two.get(), three.get()};
  // Made before the threads start: the race is over the remembered tables.
  ASSERT_NE(MetaClassOf<RaceFace>(), nullptr);
  ASSERT_NE(MetaClassOf<TestOther>(), nullptr);
  // Face k belongs to the class with N = k + 1, so OtherValue must be k + 1. A wrongly remembered
  // offset would show up as a foreign owner or number.
  EXPECT_EQ(CastsRacingOnEightThreads(faces, 2000, [&](const InterfaceRef& holder, int k) {
              ResultRef<TestOther> other = QueryInterface<TestOther>(holder);
              return other && static_cast<RefObject*>(other.get()) == owns[k] && other->OtherValue() == k + 1;
            }),
            0);
}

// An interface only the next test uses: eight threads make the first
// casts of its tables at once, of classes that name their parts and of
// classes that do not, so the hint each table gets is raced for as well.
class HintFace : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x22220040;
};
template <int N>
class HintThing final : public Padding, public TestOther, public HintFace {
 public:
  // Even numbers name their parts: classes 2 and 4 answer through FindInterface, while 1 and 3
  // return null there and have to be asked through GetInterface.
  static constexpr bool kNames = N % 2 == 0;
  InterfaceRef GetInterface(uint32_t id) override {
    InterfaceRef answer = OwnCast<HintFace>(this, id);
    if (answer.Empty()) answer = OwnCast<TestOther>(this, id);
    return answer;
  }
  void* FindInterface(uint32_t id) noexcept override {
    if (!kNames) return nullptr;
    if (void* part = OwnFind<HintFace>(this, id)) return part;
    return OwnFind<TestOther>(this, id);
  }
  int OtherValue() override { return N; }
  char more[N * 8] = {};
};

TEST(MetaClassFindTarget, ThreadsLearningWhetherClassesNameTheirPartsCastRight) {
  auto one = ResultRef<HintThing<1>>::Adopt(new HintThing<1>());
  auto two = ResultRef<HintThing<2>>::Adopt(new HintThing<2>());
  auto three = ResultRef<HintThing<3>>::Adopt(new HintThing<3>());
  auto four = ResultRef<HintThing<4>>::Adopt(new HintThing<4>());
  HintFace* faces[] = {one.get(), two.get(), three.get(), four.get()};
  RefObject* owns[] = {one.get(), two.get(), three.get(), four.get()};
  ASSERT_NE(MetaClassOf<HintFace>(), nullptr);
  ASSERT_NE(MetaClassOf<TestOther>(), nullptr);
  EXPECT_EQ(CastsRacingOnEightThreads(faces, 500, [&](const InterfaceRef& holder, int k) {
              ResultRef<TestOther> other = QueryInterface<TestOther>(holder);
              // The holder is a named parameter here, so it can be borrowed from. The borrow must
              // be uncounted for both kinds of class: a named part needs no reference, and a
              // queried answer from the same object gives its reference back.
              Borrowed<TestOther> borrowed = Borrow<TestOther>(holder);
              return other && static_cast<RefObject*>(other.get()) == owns[k] && other->OtherValue() == k + 1 &&
                     borrowed && &*borrowed == other.get() && !borrowed.Counted();
            }),
            0);
  // Only the four references above remain once the threads are joined, so a count other than 1
  // means that a cast leaked a reference or released one too many.
  for (RefObject* own : owns) EXPECT_EQ(own->RefCount(), 1u);
}

TEST(Borrow, UnsupportedAndEmptyHoldersAnswerNull) {
  auto base = ResultRef<BaseFirst>::Adopt(new BaseFirst());
  const InterfaceRef holder = MakeInterfaceRef<TestBase>(base.get());
  // No base of the holder's interface matches and the object's own answer is empty, so the borrow
  // is null. The empty holder below is turned away earlier, before its metaclass would be used.
  EXPECT_FALSE(Borrow<TestOther>(holder));
  const InterfaceRef empty;
  EXPECT_FALSE(Borrow<TestBase>(empty));
}

}  // namespace
}  // namespace Processor
