/*
 * Checks ObjectCollection through its public operations, using three fixture objects and a text
 * form of the contents such as "k:o0 k:o1". The table tests compare the error code raised as well
 * as the result, and the edge cases each start from a new collection, so no case sees another's
 * entries. The later tests read the objects back through the bound enumerators, and race key
 * lookups against a writer thread.
 */
#include "collections/object_collection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "collections/collection_test_support.h"
#include "core/variant.h"
#include "enumerators/enumerator_test_support.h"
#include "enumerators/typed_test_support.h"
#include "interfaces/interface_test_support.h"
#include "interfaces/interface_variant.h"

namespace Kestrum {
namespace {

using Processor::InterfaceRef;
using Processor::ResultRef;
using Processor::Variant;
using Processor::testing::TestDerived;
using Processor::testing::TestThing;
using testing::VectorEnumerator;

Variant S(const char16_t* v) { return Variant(v); }

class ObjectCollectionTest : public ::testing::Test {
 protected:
  // Each new object is adopted: the array slot takes over the reference the object was created
  // with, so the fixture's destruction releases it.
  ObjectCollectionTest() {
    for (auto& thing : things_) thing = ResultRef<TestThing>::Adopt(new TestThing());
  }
  InterfaceRef Ref(int i) const { return Processor::MakeInterfaceRef<TestDerived>(things_[i].get()); }
  Variant Obj(int i) const { return Processor::MakeInterfaceVariant(Ref(i)); }
  // The local reference ends with this call, so the returned Variant is what keeps the enumerator
  // alive while Add reads it.
  Variant EnumeratorOf(std::vector<Variant> values) const {
    ResultRef<VectorEnumerator> e = VectorEnumerator::Make(std::move(values));
    return Processor::MakeInterfaceVariant(Processor::MakeInterfaceRef<Enumerator>(e.get()));
  }
  // "k:o1 k:o2", in insertion order, by which fixture object each entry
  // holds ("?" for another).
  std::string Entries(ObjectCollection& c) const {
    std::string out;
    // The enumerator follows the entry chain, so the text shows the order of adding even where the
    // index sorts the keys differently.
    for (auto e = c.GetEnumerator(); e->IsValid(); e->Next()) {
      if (!out.empty()) out += ' ';
      out += testing::Text(e->Key()) + ':' + Which(e->Value());
    }
    return out;
  }
  // Gives "-" for TEmpty and "o0" to "o2" for the fixture's objects. Both sides of the comparison
  // are root pointers: ToInterface gives the value's root, and the cast takes the fixture object
  // to its RefObject base.
  std::string Which(const Variant& value) const {
    if (value.Tag() == Processor::TEmpty) return "-";
    const Processor::ObjectRef root = value.ToInterface();
    for (int i = 0; i < 3; i++) {
      if (root.get() == static_cast<Processor::RefObject*>(things_[i].get())) {
        return "o" + std::to_string(i);
      }
    }
    return "?";
  }

  // Declared before the objects, so the registry is set up before they are made and is taken down
  // after they are released.
  testing::BuiltinRegistryScope registry_;
  ResultRef<TestThing> things_[3];
};

TEST_F(ObjectCollectionTest, EdgesOfItsOperations) {
  struct Case {
    const char* name;
    std::function<void(ObjectCollection&)> run;
    const char* entries;
    uint32_t count;
    uint32_t raised;
  } cases[] = {
      {"three objects under k, in enumeration order",
       [&](ObjectCollection& c) { c.Add(EnumeratorOf({Obj(0), Obj(1), Obj(2)}), S(u"k")); },
       "k:o0 k:o1 k:o2", 3, 0},
      {"one object is one entry", [&](ObjectCollection& c) { c.Add(Obj(1), S(u"k")); }, "k:o1", 1, 0},
      {"an enumerator at its end adds nothing",
       [&](ObjectCollection& c) {
         // Stepping past the single element makes IsValid false before Add sees the enumerator.
         // Add's reading loop then never runs, and the result is neither an entry nor an error.
         ResultRef<VectorEnumerator> e = VectorEnumerator::Make({Obj(0)});
         e->Next();
         c.Add(Processor::MakeInterfaceVariant(Processor::MakeInterfaceRef<Enumerator>(e.get())),
               S(u"k"));
       },
       "", 0, 0},
      {"a TEmpty element: those before it added, then 0x10001",
       [&](ObjectCollection& c) { c.Add(EnumeratorOf({Obj(0), Variant(), Obj(2)}), S(u"k")); },
       "k:o0", 1, 0x10001},
      {"a non-zero plain element: the conversion error",
       [&](ObjectCollection& c) { c.Add(EnumeratorOf({Obj(0), Variant(5)}), S(u"k")); }, "k:o0", 1,
       Processor::kErrorVariantConversion},
      {"under b then a: Remove takes the entry under a",
       [&](ObjectCollection& c) {
         // RemoveObject goes through the index, where the keys stand as a, b, c. It meets object 0
         // under a first and stops there, so the entry under b stays although it was added
         // earlier.
         c.Add(Obj(0), S(u"b"));
         c.Add(Obj(1), S(u"c"));
         c.Add(Obj(0), S(u"a"));
         c.Remove(Obj(0));
       },
       "b:o0 c:o1", 2, 0},
      {"Remove of an object not held does nothing",
       [&](ObjectCollection& c) {
         c.Add(Obj(0), S(u"a"));
         c.Remove(Obj(2));
       },
       "a:o0", 1, 0},
      {"Remove of TEmpty: 0x10001", [&](ObjectCollection& c) { c.Remove(Variant()); }, "", 0,
       0x10001},
      {"its own enumerator read first: the entries double",
       [&](ObjectCollection& c) {
         // Add reads two elements before it appends any, so 2 entries become 4. Were it to append
         // while reading, the enumerator would keep reaching the new entries and the call would
         // not end.
         c.Add(Obj(0), S(u"a"));
         c.Add(Obj(1), S(u"b"));
         c.Add(Processor::MakeInterfaceVariant(
                   Processor::MakeInterfaceRef<Enumerator>(c.GetEnumerator().get())),
               S(u"c"));
       },
       "a:o0 b:o1 c:o0 c:o1", 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResultRef<ObjectCollection> oc = ObjectCollection::Make();
    // The contents are checked after a raise too, because Add keeps what it added before the
    // failing element.
    EXPECT_EQ(testing::CodeOf([&] { c.run(*oc); }), c.raised);
    EXPECT_EQ(Entries(*oc), c.entries);
    EXPECT_EQ(oc->Count(), c.count);
  }
}

TEST_F(ObjectCollectionTest, LookupsByKeyAndMembership) {
  ResultRef<ObjectCollection> oc = ObjectCollection::Make();
  oc->Add(EnumeratorOf({Obj(0), Obj(1)}), S(u"k"));
  // Two entries share the key k here, and both kinds of lookup must answer the one added first,
  // object 0.
  EXPECT_EQ(Which(oc->Value(S(u"k"))), "o0");
  EXPECT_EQ(oc->ObjectByKey(S(u"k")).Object(), Ref(0).Object());
  EXPECT_EQ(oc->Value(S(u"absent")).Tag(), Processor::TEmpty);
  EXPECT_TRUE(oc->ObjectByKey(S(u"absent")).Empty());
  struct Case {
    const char* name;
    Variant argument;
    bool contained;
    uint32_t raised;
  } cases[] = {
      {"an object held", Obj(1), true, 0},
      {"an object not held", Obj(2), false, 0},
      {"5", Variant(5), false, Processor::kErrorVariantConversion},
      {"TEmpty", Variant(), false, 0x10001},
  };
  for (const Case& c : cases) {
    bool contained = false;
    // When Contains raises, the assignment is not reached, so contained keeps its false and the
    // raising cases expect false as well.
    EXPECT_EQ(testing::CodeOf([&] { contained = oc->Contains(c.argument); }), c.raised) << c.name;
    EXPECT_EQ(contained, c.contained) << c.name;
  }
  EXPECT_TRUE(oc->ContainsObject(Ref(0)));
  EXPECT_FALSE(oc->ContainsObject(Ref(2)));
  EXPECT_TRUE(oc->ContainsKey(S(u"k")));
  EXPECT_FALSE(oc->ContainsKey(S(u"absent")));
}

TEST_F(ObjectCollectionTest, ItsBoundViewsGiveTheObjects) {
  ResultRef<ObjectCollection> oc = ObjectCollection::Make();
  oc->Add(EnumeratorOf({Obj(0), Obj(1)}), Variant());
  ResultRef<KeyEnumerator> keys = oc->CreateBoundKeyEnumerator();
  // typed is a second, uncounted view of the object that keys holds. It is valid only as long as
  // keys is, and keys->Next() moves what typed->Current() gives.
  auto* typed = dynamic_cast<TypedEnumeratorBase<ObjectElements<AnyObject>>*>(keys.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->Current().get(), static_cast<Processor::RefObject*>(things_[0].get()));
  keys->Next();
  EXPECT_EQ(typed->Current().get(), static_cast<Processor::RefObject*>(things_[1].get()));

  ResultRef<Enumerator> pairs = oc->CreateBoundPairsEnumerator();
  ResultRef<Pair> pair =
      Processor::QueryInterface<Pair>(Processor::VariantInterface(pairs->Value()));
  ASSERT_TRUE(pair);
  EXPECT_EQ(Which(pair->Value()), "o0");
}

// Key lookups search the index under the lock while writers rebalance it.
TEST_F(ObjectCollectionTest, ContainsKeyRacesWritersSafely) {
  ResultRef<ObjectCollection> oc = ObjectCollection::Make();
  // Key 0 is added before the writer starts, and the writer removes only entries of object 1. Each
  // lookup below must therefore find it, and a miss would mean the search met the index in the
  // middle of a change.
  oc->AddObject(Ref(0), Variant(0));
  constexpr int kRounds = 200;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 1; i <= kRounds; i++) {
      oc->AddObject(Ref(1), Variant(i));
      // Three additions precede each removal, so there is an entry of object 1 to take every time.
      if (i % 3 == 0) oc->RemoveObject(Ref(1));
    }
    stop.store(true);
  });
  int misses = 0;
  while (!stop.load()) {
    if (!oc->ContainsKey(Variant(0))) misses++;
    std::this_thread::yield();
  }
  // Count takes no lock, so it is read only after the join, when all the writer's changes are
  // visible.
  writer.join();
  EXPECT_EQ(misses, 0);
  // 1 first entry + 200 added - 66 removed (200 / 3 in whole numbers) = 135.
  EXPECT_EQ(oc->Count(), 1u + kRounds - kRounds / 3);
}

}  // namespace
}  // namespace Kestrum
