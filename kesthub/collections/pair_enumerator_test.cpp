#include "collections/pair_enumerator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collections/collection_impl.h"
#include "collections/collection_test_support.h"
#include "enumerators/typed_test_support.h"
#include "interfaces/interface_test_support.h"
#include "interfaces/interface_variant.h"

namespace Kestrum {
namespace {

using Processor::InterfaceRef;
using Processor::ResultRef;
using Processor::Variant;
using testing::Text;

Variant S(const char16_t* v) { return Variant(v); }

// The pair an enumerator's Value holds.
ResultRef<Pair> PairOf(const Variant& value) {
  return Processor::QueryInterface<Pair>(Processor::VariantInterface(value));
}

std::string PairText(Pair& pair) { return Text(pair.Key()) + '=' + Text(pair.Value()); }

// "key=value ..." from where `pairs` stands to its end.
std::string Pairs(Enumerator* pairs) {
  std::string out;
  for (const Variant& value : testing::Walk(pairs)) {
    if (!out.empty()) out += ' ';
    ResultRef<Pair> pair = PairOf(value);
    out += pair ? PairText(*pair) : "?";
  }
  return out;
}

// A collection of two entries whose first key sorts after the second's.
class PairEnumeratorTest : public ::testing::Test {
 protected:
  PairEnumeratorTest() {
    c_->Add(Variant(1), S(u"b"));
    c_->Add(Variant(2), S(u"a"));
  }
  testing::BuiltinRegistryScope registry_;
  testing::SeamScope seams_;
  ResultRef<CollectionImpl> c_ = CollectionImpl::Make();
};

TEST_F(PairEnumeratorTest, EdgesOfTheWalk) {
  struct Case {
    const char* name;
    std::function<void(CollectionImpl&)> check;
  } cases[] = {
      {"an empty collection: not valid, Value raises 0x470001",
       [](CollectionImpl& c) {
         c.Clear();
         ResultRef<Enumerator> pairs = c.GetPairsEnumerator();
         EXPECT_FALSE(pairs->IsValid());
         EXPECT_EQ(testing::CodeOf([&] { pairs->Value(); }), kErrorEnumeratorInvalid);
       }},
      {"insertion order, whatever the keys",
       [](CollectionImpl& c) { EXPECT_EQ(Pairs(c.GetPairsEnumerator().get()), "b=1 a=2"); }},
      {"two Values at one position: two pairs, equal contents",
       [](CollectionImpl& c) {
         ResultRef<Enumerator> pairs = c.GetPairsEnumerator();
         ResultRef<Pair> first = PairOf(pairs->Value());
         ResultRef<Pair> second = PairOf(pairs->Value());
         ASSERT_TRUE(first && second);
         EXPECT_NE(first.get(), second.get());
         EXPECT_EQ(PairText(*first), PairText(*second));
       }},
      {"a pair keeps its key and value after its entry is removed",
       [](CollectionImpl& c) {
         ResultRef<Enumerator> pairs = c.GetPairsEnumerator();
         ResultRef<Pair> taken = PairOf(pairs->Value());
         c.RemoveByKey(S(u"b"));
         ASSERT_TRUE(taken);
         EXPECT_EQ(PairText(*taken), "b=1");
         pairs->Next();
         EXPECT_EQ(Pairs(pairs.get()), "a=2");
       }},
      {"Sort by Key orders by key and leaves the source at its end",
       [](CollectionImpl& c) {
         ResultRef<Enumerator> pairs = c.GetPairsEnumerator();
         auto sorter = Processor::QueryInterface<EnumeratorSorter>(Processor::MakeInterfaceRef(pairs.get()));
         ASSERT_TRUE(sorter);
         ResultRef<Enumerator> sorted = sorter->Sort(testing::KeysOf({{"Key", true}}));
         EXPECT_EQ(Pairs(sorted.get()), "a=2 b=1");
         EXPECT_FALSE(pairs->IsValid());
       }},
      {"a Slice of a bound enumerator yields bound pairs",
       [](CollectionImpl& c) {
         ResultRef<Enumerator> bound = c.CreateBoundPairsEnumerator();
         auto slicer = Processor::QueryInterface<EnumeratorSlicer>(Processor::MakeInterfaceRef(bound.get()));
         ASSERT_TRUE(slicer);
         ResultRef<Enumerator> slice = slicer->Slice(1, OptionalULong::Of(1), OptionalULong::None());
         ASSERT_TRUE(slice->IsValid());
         ResultRef<Pair> pair = PairOf(slice->Value());
         ASSERT_TRUE(pair);
         EXPECT_NE(dynamic_cast<BoundPair*>(pair.get()), nullptr);
         EXPECT_EQ(Pairs(slice.get()), "a=2");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResultRef<CollectionImpl> fresh = CollectionImpl::Make();
    fresh->Add(Variant(1), S(u"b"));
    fresh->Add(Variant(2), S(u"a"));
    c.check(*fresh);
  }
}

TEST_F(PairEnumeratorTest, SortsByKeyOrValueEitherWay) {
  ResultRef<CollectionImpl> c = CollectionImpl::Make();
  c->Add(Variant(2), S(u"c"));
  c->Add(Variant(3), S(u"a"));
  c->Add(Variant(1), S(u"b"));
  struct Case {
    const char* path;
    bool ascending;
    bool bound;
    const char* sorted;
  } cases[] = {
      {"Key", true, false, "a=3 b=1 c=2"},
      {"Key", false, false, "c=2 b=1 a=3"},
      {"Value", true, false, "b=1 c=2 a=3"},
      {"Value", false, true, "a=3 c=2 b=1"},
  };
  for (const Case& k : cases) {
    ResultRef<Enumerator> pairs = k.bound ? c->CreateBoundPairsEnumerator() : c->GetPairsEnumerator();
    auto sorter = Processor::QueryInterface<EnumeratorSorter>(Processor::MakeInterfaceRef(pairs.get()));
    ASSERT_TRUE(sorter);
    ResultRef<Enumerator> sorted = sorter->Sort(testing::KeysOf({{k.path, k.ascending}}));
    EXPECT_EQ(Pairs(sorted.get()), k.sorted) << k.path << (k.ascending ? " up" : " down");
  }
}

TEST_F(PairEnumeratorTest, PairsShareTheirSourcesPosition) {
  ResultRef<KeyEnumerator> keys = c_->Enumerator();
  auto first = PairEnumerator::Make(keys.get());
  auto second = PairEnumerator::Make(keys.get());
  first->Next();
  EXPECT_EQ(Pairs(second.get()), "a=2");
  EXPECT_EQ(testing::CodeOf([&] { first->Value(); }), kErrorEnumeratorInvalid);
}

TEST_F(PairEnumeratorTest, APairKeepsAnObjectValueAliveUntilItGoes) {
  std::atomic<int> deleted{0};
  auto thing = ResultRef<Processor::testing::TestThing>::Adopt(
      new Processor::testing::TestThing(&deleted));
  c_->Add(Processor::MakeInterfaceVariant(
             Processor::MakeInterfaceRef<Processor::testing::TestDerived>(thing.get())), S(u"t"));
  thing = {};
  ResultRef<Enumerator> pairs = c_->GetPairsEnumerator();
  pairs->Next();
  pairs->Next();
  ResultRef<Pair> pair = PairOf(pairs->Value());
  ASSERT_TRUE(pair);
  pairs = {};
  c_->Clear();
  c_ = {};
  EXPECT_EQ(deleted.load(), 0);
  EXPECT_EQ(pair->Value().Tag(), Processor::TInterface);
  pair = {};
  EXPECT_EQ(deleted.load(), 1);
}

// Both roads to a pair (the walk's Value, and Current, which a Sort
// reads), over the collection's own key enumerator and over a key
// enumerator of another kind: the same contents, and an object value held
// through the pair itself, bound to no collection, so that it outlives
// the collection and goes with the pair.
TEST_F(PairEnumeratorTest, PairsOfEitherSourceHoldTheirOwnCopies) {
  struct Case {
    const char* name;
    bool ownSource;
    bool current;
  };
  for (const Case& k : {Case{"own source, Value", true, false}, Case{"own source, Current", true, true},
                        Case{"bound source, Value", false, false},
                        Case{"bound source, Current", false, true}}) {
    SCOPED_TRACE(k.name);
    std::atomic<int> deleted{0};
    ResultRef<CollectionImpl> c = CollectionImpl::Make();
    {
      auto thing = ResultRef<Processor::testing::TestThing>::Adopt(
          new Processor::testing::TestThing(&deleted));
      c->Add(Variant(1), S(u"n"));
      c->Add(Processor::MakeInterfaceVariant(
                 Processor::MakeInterfaceRef<Processor::testing::TestDerived>(thing.get())),
             S(u"t"));
    }
    ResultRef<KeyEnumerator> keys = k.ownSource ? c->Enumerator() : c->CreateBoundKeyEnumerator();
    ResultRef<TypedEnumeratorBase<PairElements>> pairs = PairEnumerator::Make(keys.get());
    auto read = [&] { return k.current ? pairs->Current() : PairOf(pairs->Value()); };
    EXPECT_EQ(PairText(*read()), "n=1");
    pairs->Next();
    ResultRef<Pair> pair = read();
    pairs->Next();
    EXPECT_FALSE(pairs->IsValid());
    EXPECT_EQ(testing::CodeOf([&] { read(); }), kErrorEnumeratorInvalid);
    pairs = {};
    keys = {};
    c->Clear();
    c = {};
    ASSERT_TRUE(pair);
    EXPECT_EQ(Text(pair->Key()), "t");
    EXPECT_NE(Processor::VariantInterface(pair->Value()).Object(), nullptr);
    EXPECT_EQ(deleted.load(), 0);
    pair = {};
    EXPECT_EQ(deleted.load(), 1);
  }
}

// A pair let go is parked and made again: the revived pair has only its
// new contents, lets the object its old value held go at once, is never
// handed out while its old self is still held, and is not reached by a
// weak link to its old self.
TEST(PairPool, ARevivedPairKeepsNothingOfItsOldSelf) {
  Processor::testing::FakeRegistryScope registry;
  std::atomic<int> deleted{0};
  auto thing = ResultRef<Processor::testing::TestThing>::Adopt(
      new Processor::testing::TestThing(&deleted));
  Variant held = Processor::MakeInterfaceVariant(
      Processor::MakeInterfaceRef<Processor::testing::TestDerived>(thing.get()));
  thing = {};

  // The weak link's owner: any counted object.
  auto owner = ResultRef<Processor::testing::TestThing>::Adopt(new Processor::testing::TestThing());
  Processor::MemberRefPtr<Pair, Processor::kMemberWeak> weak(owner.get());

  ResultRef<Pair> first = PairImpl::Make(S(u"old"), held);
  weak.Assign(first.get());
  ASSERT_TRUE(weak.Resolve());
  ResultRef<Pair> kept = PairImpl::Make(S(u"kept"), Variant(1));
  Pair* const firstAddress = first.get();
  const ResultRef<PairImpl::Pool> pool = PairImpl::Pool::Get();
  const bool room = pool->Kept() < PairImpl::kPoolMaxKept;
  first = {};
  EXPECT_FALSE(weak.Resolve());
  // The held object goes with its last holder: the parked pair holds it no
  // more.
  held = Variant();
  EXPECT_EQ(deleted.load(), 1);

  ResultRef<Pair> second = PairImpl::Make(Variant(2), S(u"new"));
  EXPECT_NE(second.get(), kept.get());
  EXPECT_EQ(PairText(*second), "2=new");
  EXPECT_EQ(PairText(*kept), "kept=1");
  EXPECT_FALSE(weak.Resolve());
  EXPECT_EQ(Processor::QueryInterface<Pair>(Processor::MakeInterfaceRef(second.get())).get(),
            second.get());
  // The pool served again (the last pair parked is the first taken).
  if (room) {
    EXPECT_EQ(second.get(), firstAddress);
  }
}

// Pairs let go one after another push each other out of the place of the
// pair parked last into the pool: every one made again has only its new
// contents, and none is handed out twice.
TEST(PairPool, PairsParkedInTurnComeBackEmptied) {
  Processor::testing::FakeRegistryScope registry;
  std::vector<ResultRef<Pair>> pairs;
  for (int i = 0; i < 4; i++) pairs.push_back(PairImpl::Make(Variant(i), S(u"old")));
  pairs.clear();
  for (int i = 0; i < 4; i++) pairs.push_back(PairImpl::Make(Variant(10 + i), Variant(i)));
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(PairText(*pairs[i]), std::to_string(10 + i) + '=' + std::to_string(i));
    for (int j = 0; j < i; j++) EXPECT_NE(pairs[i].get(), pairs[j].get());
  }
}

// Pairs made on one thread and let go on another: the pool takes and parks
// them from both at once, and every pair read on the far side holds what it
// was made with.
TEST(PairPool, PairsLetGoOnAnotherThread) {
  Processor::testing::FakeRegistryScope registry;
  constexpr int kPairs = 400;
  // Handed over under a lock, as the threads of the library hand objects
  // on; the reader lets each pair go.
  std::mutex lock;
  std::condition_variable handedOn;
  std::deque<ResultRef<Pair>> handed;
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    for (int i = 0; i < kPairs; i++) {
      ResultRef<Pair> pair;
      {
        std::unique_lock<std::mutex> guard(lock);
        handedOn.wait(guard, [&] { return !handed.empty(); });
        pair = std::move(handed.front());
        handed.pop_front();
      }
      if (pair->Key().ToLong() != i || pair->Value().ToLong() != -i) wrong++;
    }
  });
  for (int i = 0; i < kPairs; i++) {
    // A pair made and let go here too, so that both threads park.
    ResultRef<Pair> local = PairImpl::Make(Variant(i), Variant(i));
    ResultRef<Pair> pair = PairImpl::Make(Variant(i), Variant(-i));
    {
      std::lock_guard<std::mutex> guard(lock);
      handed.push_back(std::move(pair));
      handedOn.notify_one();
    }
    if (local->Key().ToLong() != i) wrong++;
  }
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The walk's Variants hold their pairs through the pairs' own holders:
// each is a pair of its own that keeps what it was made with past the next
// Next, a Reset and the end of the walk, copies and owned copies of it hold
// the pair as well, and it outlives the enumerator and the collection.
TEST_F(PairEnumeratorTest, AWalksValuesOutliveTheWalk) {
  ResultRef<Enumerator> pairs = c_->GetPairsEnumerator();
  Variant first = pairs->Value();
  Variant again = pairs->Value();
  pairs->Next();
  Variant second = pairs->Value();
  pairs->Reset();
  Variant third = pairs->Value();
  EXPECT_NE(PairOf(first).get(), PairOf(again).get());
  EXPECT_NE(PairOf(first).get(), PairOf(third).get());

  // A copy and a copy owned by another object hold the pair apart from
  // the Variant they were made of.
  const Variant copy = first;
  auto owner = ResultRef<Processor::testing::TestThing>::Adopt(new Processor::testing::TestThing());
  const Variant owned = Variant::CopyWithOwner(again, owner.get());
  Pair* const firstPair = PairOf(first).get();
  first = Variant();
  again = Variant();
  EXPECT_EQ(PairOf(copy).get(), firstPair);

  pairs = {};
  c_->Clear();
  c_ = {};
  EXPECT_EQ(PairText(*PairOf(copy)), "b=1");
  EXPECT_EQ(PairText(*PairOf(owned)), "b=1");
  EXPECT_EQ(PairText(*PairOf(second)), "a=2");
  EXPECT_EQ(PairText(*PairOf(third)), "b=1");
}

// A Variant let go lets its pair go: a weak link to the pair resolves no
// more, and the pair made next (the parked one, when the pool has room)
// has only its new contents.
TEST_F(PairEnumeratorTest, APairLetGoThroughItsValueIsGone) {
  ResultRef<Enumerator> pairs = c_->GetPairsEnumerator();
  auto owner = ResultRef<Processor::testing::TestThing>::Adopt(new Processor::testing::TestThing());
  Processor::MemberRefPtr<Pair, Processor::kMemberWeak> weak(owner.get());
  Variant value = pairs->Value();
  weak.Assign(PairOf(value).get());
  ASSERT_TRUE(weak.Resolve());
  value = Variant();
  EXPECT_FALSE(weak.Resolve());
  pairs->Next();
  value = pairs->Value();
  EXPECT_FALSE(weak.Resolve());
  EXPECT_EQ(PairText(*PairOf(value)), "a=2");
}

// The walk's Variants handed to another thread and let go there, while
// this thread walks on: each holds its own pair, read right on the far
// side.
TEST(PairPool, WalkValuesLetGoOnAnotherThread) {
  Processor::testing::FakeRegistryScope registry;
  constexpr int kEntries = 200;
  ResultRef<CollectionImpl> c = CollectionImpl::Make();
  for (int i = 0; i < kEntries; i++) c->Add(Variant(-i), Variant(i));  // key i, value -i
  std::mutex lock;
  std::condition_variable handedOn;
  std::deque<Variant> handed;
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    for (int i = 0; i < kEntries; i++) {
      Variant value;
      {
        std::unique_lock<std::mutex> guard(lock);
        handedOn.wait(guard, [&] { return !handed.empty(); });
        value = std::move(handed.front());
        handed.pop_front();
      }
      ResultRef<Pair> pair = PairOf(value);
      if (!pair || pair->Key().ToLong() != i || pair->Value().ToLong() != -i) wrong++;
    }
  });
  ResultRef<Enumerator> pairs = c->GetPairsEnumerator();
  for (; pairs->IsValid(); pairs->Next()) {
    // One let go here as well, so that both threads give pairs back.
    if (PairOf(pairs->Value())->Key().ToLong() < 0) wrong++;
    Variant value = pairs->Value();
    std::lock_guard<std::mutex> guard(lock);
    handed.push_back(std::move(value));
    handedOn.notify_one();
  }
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The walk's own pair comes back to Value once its Variant is let go:
// whatever the pattern of Variants kept and let go, a kept one holds its
// own step's contents while the walk goes on, and past the end of the
// walk and of the collection (string values on the heap, so that a kept
// pair refilled or freed under its Variant shows, under ASan as well).
TEST(PairWalk, KeptValuesKeepTheirContentsWhileTheWalkGoesOn) {
  Processor::testing::FakeRegistryScope registry;
  constexpr int kEntries = 9;
  struct Case {
    const char* name;
    bool (*keep)(int step);
  };
  const Case cases[] = {
      {"none", [](int) { return false; }},
      {"all", [](int) { return true; }},
      {"every other", [](int step) { return step % 2 == 0; }},
      {"every third", [](int step) { return step % 3 == 2; }},
      {"the first", [](int step) { return step == 0; }},
      {"the last", [](int step) { return step == kEntries - 1; }},
  };
  auto text = [](int step) {
    return std::to_string(step) + "=value of a length past any short store " + std::to_string(step);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResultRef<CollectionImpl> collection = CollectionImpl::Make();
    for (int i = 0; i < kEntries; i++) {
      const std::string value = text(i).substr(2);
      const std::u16string wide(value.begin(), value.end());
      collection->Add(Variant(wide.c_str()), Variant(i));
    }
    std::vector<std::pair<int, Variant>> kept;
    {
      ResultRef<Enumerator> pairs = collection->GetPairsEnumerator();
      for (int step = 0; pairs->IsValid(); pairs->Next(), step++) {
        Variant value = pairs->Value();
        ASSERT_TRUE(PairOf(value));
        EXPECT_EQ(PairText(*PairOf(value)), text(step));
        // A second read at one position while the first is held is a pair
        // of its own, with the same contents.
        if (step == 4) {
          const Variant again = pairs->Value();
          EXPECT_NE(PairOf(again).get(), PairOf(value).get());
          EXPECT_EQ(PairText(*PairOf(again)), text(step));
        }
        if (c.keep(step)) kept.emplace_back(step, std::move(value));
        for (const auto& [at, held] : kept) EXPECT_EQ(PairText(*PairOf(held)), text(at));
      }
    }
    collection->Clear();
    collection = {};
    for (const auto& [at, held] : kept) EXPECT_EQ(PairText(*PairOf(held)), text(at));
  }
}

// The walk's own pair, let go and waiting for the next step, holds no
// value: the objects the walk went over go with the collection's last
// hold on them while the enumerator still stands past the end.
TEST(PairWalk, TheWalksOwnPairLetGoHoldsNoObject) {
  Processor::testing::FakeRegistryScope registry;
  std::atomic<int> deleted{0};
  ResultRef<CollectionImpl> collection = CollectionImpl::Make();
  for (int i = 0; i < 3; i++) {
    auto thing = ResultRef<Processor::testing::TestThing>::Adopt(
        new Processor::testing::TestThing(&deleted));
    collection->Add(Processor::MakeInterfaceVariant(
                        Processor::MakeInterfaceRef<Processor::testing::TestDerived>(thing.get())),
                    Variant(i));
  }
  ResultRef<Enumerator> pairs = collection->GetPairsEnumerator();
  int steps = 0;
  for (; pairs->IsValid(); pairs->Next(), steps++) {
    const Variant value = pairs->Value();
    ASSERT_TRUE(PairOf(value));
    EXPECT_FALSE(Processor::VariantInterface(PairOf(value)->Value()).Empty());
  }
  EXPECT_EQ(steps, 3);
  collection->Clear();
  EXPECT_EQ(deleted.load(), 3);
  pairs = {};
  EXPECT_EQ(deleted.load(), 3);
}

// The walk's Variants handed one at a time to another thread, which reads
// and lets each go while this thread steps on: the walk's own pair comes
// back from the far side (or is still held there, and the walk takes
// another), and every pair read there holds its own step's contents.
TEST(PairPool, TheWalksOwnPairLetGoOnAnotherThread) {
  Processor::testing::FakeRegistryScope registry;
  constexpr int kEntries = 40;
  ResultRef<CollectionImpl> c = CollectionImpl::Make();
  for (int i = 0; i < kEntries; i++) {
    const std::string value = "value " + std::to_string(i) + " of a length past any short store";
    const std::u16string wide(value.begin(), value.end());
    c->Add(Variant(wide.c_str()), Variant(i));
  }
  std::mutex lock;
  std::condition_variable changed;
  std::deque<Variant> handed;
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    for (int i = 0; i < kEntries; i++) {
      Variant value;
      {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return !handed.empty(); });
        value = std::move(handed.front());
        handed.pop_front();
        changed.notify_all();
      }
      // Read and let go outside the lock: nothing but the pair's own
      // hand-over orders the release before the walk's refill.
      ResultRef<Pair> pair = PairOf(value);
      const std::string expected = "value " + std::to_string(i) + " of a length past any short store";
      if (!pair || pair->Key().ToLong() != i || Text(pair->Value()) != expected) wrong++;
    }
  });
  ResultRef<Enumerator> pairs = c->GetPairsEnumerator();
  for (; pairs->IsValid(); pairs->Next()) {
    Variant value = pairs->Value();
    std::unique_lock<std::mutex> guard(lock);
    handed.push_back(std::move(value));
    changed.notify_all();
    changed.wait(guard, [&] { return handed.empty(); });
  }
  reader.join();
  pairs = {};
  EXPECT_EQ(wrong.load(), 0);
}

// A pair walk while another thread removes entries, the one the walk
// stands on first among them: every pair holds a key with its own value,
// the keys come in insertion order, and the walk ends.
TEST(PairPool, AWalkWhileAnotherThreadRemovesTheCurrentEntry) {
  Processor::testing::FakeRegistryScope registry;
  constexpr int kEntries = 100;
  ResultRef<CollectionImpl> c = CollectionImpl::Make();
  for (int i = 0; i < kEntries; i++) c->Add(Variant(-i), Variant(i));
  std::atomic<int> at{0};
  // A bounded run of removals, no waiting: the entry the walk stands on
  // (nothing when it is gone already) and the odd keys.
  std::thread remover([&] {
    for (int odd = 1; odd < kEntries; odd += 2) {
      c->RemoveByKey(Variant(at.load()));
      c->RemoveByKey(Variant(odd));
    }
  });
  int wrong = 0;
  int last = -1;
  int steps = 0;
  for (ResultRef<Enumerator> pairs = c->GetPairsEnumerator(); pairs->IsValid(); pairs->Next()) {
    const Variant value = pairs->Value();
    const ResultRef<Pair> pair = PairOf(value);
    const int key = pair ? pair->Key().ToLong() : -1;
    if (!pair || pair->Value().ToLong() != -key || key <= last) wrong++;
    last = key;
    steps++;
    at.store(key);
  }
  remover.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GE(steps, 1);
  EXPECT_LE(steps, kEntries);
  // What the remover took is gone, the rest stays in order.
  int count = 0;
  last = -1;
  for (ResultRef<Enumerator> pairs = c->GetPairsEnumerator(); pairs->IsValid(); pairs->Next()) {
    const int key = PairOf(pairs->Value())->Key().ToLong();
    EXPECT_GT(key, last);
    last = key;
    count++;
  }
  EXPECT_EQ(static_cast<uint32_t>(count), c->Count());
}

TEST_F(PairEnumeratorTest, APairAnswersItsOwnInterfaceAndNoEnumerator) {
  ResultRef<Pair> pair = PairImpl::Make(S(u"k"), Variant(5));
  Processor::RefObject* root = pair.get();
  struct Case {
    uint32_t id;
    bool answered;
  } cases[] = {
      {Pair::kInterfaceId, true},
      {Processor::kMemberDispatcherId, true},
      {Processor::kInterfaceLookupId, true},
      {Enumerator::kInterfaceId, false},
      {Processor::kSurrogateId, false},
      {KeyEnumerator::kInterfaceId, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!root->GetInterface(c.id).Empty(), c.answered) << std::hex << c.id;
  }
  EXPECT_EQ(root->GetInterface(Pair::kInterfaceId).Object(), static_cast<void*>(pair.get()));
  EXPECT_EQ(pair->GetMetaClass()->GetName(), std::string("Kestrum.Pair"));
}

TEST_F(PairEnumeratorTest, TheTypedFaceIsOfObjectElements) {
  ResultRef<Enumerator> pairs = c_->GetPairsEnumerator();
  auto typed = PairTableOf(pairs);
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed.get(), dynamic_cast<TypedEnumeratorBase<PairElements>*>(pairs.get()));
  EXPECT_EQ(typed->GetType().type, Processor::TInterface);
  EXPECT_EQ(typed->GetType().interfaceId, 0u);
  const InterfaceRef value = typed->TypedValue();
  EXPECT_EQ(value.Id(), Pair::kInterfaceId);
}

}  // namespace
}  // namespace Kestrum
