/*
 * Checks CollectionImpl from outside: its insertion order, its key order, its count and its
 * lookups must agree after edits. A table of edit sequences covers the plain cases, and separate
 * tests cover close or mixed keys, arguments that are enumerators or other objects, and
 * enumerators that outlive the entries they stand on. The last part runs very long chains on a
 * small stack and uses several threads, where readers take no lock. Insertion order is read by
 * walking the list and key order through the index, so a difference between the two structures
 * shows up.
 */
#include "collections/collection_impl.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include "collections/collection_test_support.h"
#include "collections/entry_list_enumerator.h"
#include "core/error.h"
#include "enumerators/enumerator_test_support.h"
#include "interfaces/interface_test_support.h"
#include "interfaces/interface_variant.h"

namespace Kestrum {
namespace {

using Processor::MakeInterfaceRef;
using Processor::MakeInterfaceVariant;
using Processor::ResultRef;
using Processor::Variant;
using testing::CodeOf;
using testing::InsertionOrder;
using testing::KeyOrder;
using testing::Text;
using testing::VectorEnumerator;

Variant L(int32_t v) { return Variant(v); }
Variant S(const char16_t* v) { return Variant(v); }

// The local reference ends on return, so the Variant must keep the enumerator alive by itself.
Variant EnumeratorOf(std::vector<Variant> values) {
  ResultRef<VectorEnumerator> e = VectorEnumerator::Make(std::move(values));
  return MakeInterfaceVariant(MakeInterfaceRef<Enumerator>(e.get()));
}

// The registry scope is declared first, so it is in place before the collection is made and goes
// after it.
class CollectionTest : public ::testing::Test {
 protected:
  Processor::testing::FakeRegistryScope registry_;
  ResultRef<CollectionImpl> c_ = CollectionImpl::Make();
};

using Op = std::function<void(CollectionImpl&)>;
// The arguments are captured by copy, because the operation is stored in the table and runs long
// after this call has returned.
Op Add(Variant value, Variant key = Variant()) {
  return [=](CollectionImpl& c) { c.Add(value, key); };
}
// The enumerator is made when the operation runs, so each run starts with one that has not been
// read yet.
Op AddAll(std::vector<Variant> values, Variant key) {
  return [=](CollectionImpl& c) { c.Add(EnumeratorOf(values), key); };
}
Op Remove(Variant value) {
  return [=](CollectionImpl& c) { c.Remove(value); };
}
Op RemoveByKey(Variant key) {
  return [=](CollectionImpl& c) { c.RemoveByKey(key); };
}
Op Clear() {
  return [](CollectionImpl& c) { c.Clear(); };
}

// The expected insertion order lists key=value items and the key order lists keys alone, with "-"
// for a TEmpty key. The probe is looked up with Value after the last operation, and "-" there
// means that nothing was found.
struct Case {
  const char* name;
  std::vector<Op> ops;
  const char* insertionOrder;
  const char* keyOrder;
  uint32_t count;
  Variant probe;
  const char* valueOfProbe;
};

TEST_F(CollectionTest, OperationsGiveBothOrdersCountAndValue) {
  // Two cases show which entry wins. With 7 under "z" and then under "a", Remove walks the keys in
  // order, meets "a" first and leaves "z=7", although that one is older. With 1 and then 2 under
  // "k", RemoveByKey takes the 1, the earliest of the equal keys, and Value then gives 2.
  const Case cases[] = {
      {"empty", {}, "", "", 0, S(u"k"), "-"},
      {"three elements under one key after an entry",
       {Add(L(0), S(u"a")), AddAll({L(1), L(2), L(3)}, S(u"k"))},
       "a=0 k=1 k=2 k=3", "a k k k", 4, S(u"k"), "1"},
      {"a plain value is one entry", {Add(S(u"abc"), S(u"k"))}, "k=abc", "k", 1, S(u"k"), "abc"},
      {"key omitted: TEmpty keys, earliest found",
       {Add(L(1)), Add(L(2))}, "-=1 -=2", "- -", 2, Variant(), "1"},
      {"an enumerator at its end adds nothing", {AddAll({}, S(u"k"))}, "", "", 0, S(u"k"), "-"},
      {"a present key: second entry, older found and removed first",
       {Add(L(1), S(u"k")), Add(L(2), S(u"k")), RemoveByKey(S(u"k"))},
       "k=2", "k", 1, S(u"k"), "2"},
      {"one value under two keys: Remove takes the smaller key's",
       {Add(L(7), S(u"z")), Add(L(7), S(u"a")), Remove(L(7))}, "z=7", "z", 1, S(u"a"), "-"},
      {"remove the tail, then append after the new tail",
       {Add(L(1), S(u"a")), Add(L(2), S(u"b")), RemoveByKey(S(u"b")), Add(L(3), S(u"c"))},
       "a=1 c=3", "a c", 2, S(u"c"), "3"},
      {"remove the only entry, then append",
       {Add(L(1), S(u"a")), Remove(L(1)), Add(L(2), S(u"b"))}, "b=2", "b", 1, S(u"a"), "-"},
      {"absent value and key change nothing",
       {Add(L(1), S(u"a")), Remove(L(9)), RemoveByKey(S(u"x"))}, "a=1", "a", 1, S(u"a"), "1"},
      {"keys of another group are not found", {Add(L(1), S(u"5"))}, "5=1", "5", 1, L(5), "-"},
      {"clear empties both orders",
       {Add(L(1), S(u"a")), Add(L(2), S(u"b")), Clear()}, "", "", 0, S(u"a"), "-"},
      {"appends after a clear",
       {Add(L(1), S(u"a")), Clear(), Add(L(2), S(u"b"))}, "b=2", "b", 1, S(u"b"), "2"},
      {"the key order is not the insertion order",
       {Add(L(1), S(u"c")), Add(L(2), S(u"a")), Add(L(3), S(u"b"))},
       "c=1 a=2 b=3", "a b c", 3, S(u"b"), "3"},
  };
  for (const Case& c : cases) {
    ResultRef<CollectionImpl> collection = CollectionImpl::Make();
    for (const Op& op : c.ops) op(*collection);
    EXPECT_EQ(InsertionOrder(*collection), c.insertionOrder) << c.name;
    EXPECT_EQ(KeyOrder(*collection), c.keyOrder) << c.name;
    EXPECT_EQ(collection->Count(), c.count) << c.name;
    EXPECT_EQ(Text(collection->Value(c.probe)), c.valueOfProbe) << c.name;
  }
}

TEST_F(CollectionTest, ContainsMatchesValuesAndKeys) {
  c_->Add(L(1), S(u"key"));
  EXPECT_TRUE(c_->Contains(L(1)));
  EXPECT_TRUE(c_->Contains(S(u"key")));
  EXPECT_TRUE(c_->Contains(S(u"1")));  // Variant equality, unlike the key order
  EXPECT_FALSE(c_->Contains(L(2)));
}

// Keys within epsilon are equal to == but apart in the key order:
// RemoveByKey must take exactly the entry its node names.
TEST_F(CollectionTest, RemoveByKeyTakesTheEntryTheIndexNames) {
  c_->Add(S(u"first"), Variant(2e-17));
  c_->Add(S(u"second"), Variant(1e-17));
  // An equality search of the list would meet 2e-17 first and unlink "first", while the index
  // dropped the node of "second". The checks below read both the index and the list to see that
  // they name the same survivor.
  c_->RemoveByKey(Variant(1e-17));
  EXPECT_EQ(c_->Count(), 1u);
  EXPECT_EQ(Text(c_->Value(Variant(2e-17))), "first");
  EXPECT_EQ(Text(c_->Value(Variant(1e-17))), "-");
  auto e = c_->GetEnumerator();
  ASSERT_TRUE(e->IsValid());
  EXPECT_EQ(Text(e->Value()), "first");
  c_->RemoveByKey(Variant(2e-17));  // the node left must name a live entry
  EXPECT_EQ(c_->Count(), 0u);
  EXPECT_EQ(KeyOrder(*c_), "");
}

TEST_F(CollectionTest, KeysAcrossGroupsAreFoundAndOrderedTheSameEachRun) {
  const double nan = std::nan("");
  const uint8_t bytes[] = {1, 2, 3};
  ResultRef<CollectionImpl> object = CollectionImpl::Make();
  // Each key is stored with its own position as value, so a lookup tells which entry was found.
  // NaN is included because it must be found again, though it is not equal to itself under the
  // usual comparison.
  const std::vector<Variant> keys = {
      Variant(), S(u"b"), L(2), Variant(2.0), S(u"10"), Variant(nan), Variant(true),
      Variant::FromDate(86400000.0), Variant(Processor::BinaryBuffer::Copy(bytes, 3)),
      Variant(Processor::BinaryBuffer::Copy(bytes, 3)),
      MakeInterfaceVariant(MakeInterfaceRef<Collection>(object.get()))};
  // 2.0 is the key 2 and the second binary the first one: each finds the
  // value of the earliest equivalent key.
  const int32_t found[] = {0, 1, 2, 2, 4, 5, 6, 7, 8, 8, 10};
  std::string orders[2];
  // The collection is built anew in each round from the same keys, so an order that depended on
  // where entries lie in memory could differ between the two.
  for (std::string& order : orders) {
    ResultRef<CollectionImpl> c = CollectionImpl::Make();
    for (size_t i = 0; i < keys.size(); i++) c->Add(L(static_cast<int32_t>(i)), keys[i]);
    ASSERT_EQ(c->Count(), keys.size());
    for (size_t i = 0; i < keys.size(); i++) {
      EXPECT_EQ(c->Value(keys[i]).ToLong(), found[i]) << "key " << i;
    }
    for (const Variant& key : c->KeysInKeyOrder()) {
      for (size_t i = 0; i < keys.size(); i++) {
        // Writes the first position whose key is equivalent, so 2 and 2.0 both print as 2, and the
        // two binaries both print as 8.
        if (Processor::CompareKeys(key, keys[i]) == 0) {
          order += std::to_string(i) + ' ';
          break;
        }
      }
    }
  }
  // Read by position: TEmpty, the two numbers, NaN, the boolean, the date, the texts "10" and "b",
  // the two binaries, and the object last.
  EXPECT_EQ(orders[0], "0 2 2 5 6 7 4 1 8 8 10 ");
  EXPECT_EQ(orders[0], orders[1]);
}

// Add reads the source to its end before it appends, so the walk sees 1, 2 and 3 and stops. The
// three values then go in again under "k", which makes six entries.
TEST_F(CollectionTest, AddOfItsOwnEnumeratorDoublesIt) {
  for (int32_t i = 1; i <= 3; i++) c_->Add(L(i), L(i));
  ResultRef<KeyEnumerator> own = c_->GetEnumerator();
  c_->Add(MakeInterfaceVariant(MakeInterfaceRef<KeyEnumerator>(own.get())), S(u"k"));
  EXPECT_EQ(c_->Count(), 6u);
  EXPECT_EQ(InsertionOrder(*c_), "1=1 2=2 3=3 k=1 k=2 k=3");
  // The enumerator had passed the last entry before the new ones were linked, and growth of the
  // list does not bring it back.
  EXPECT_FALSE(own->IsValid());  // left at its end
}

// Fails on its third element.
class FailingEnumerator final : public VectorEnumerator {
 public:
  FailingEnumerator() : VectorEnumerator({L(1), L(2), L(3)}) {}
  Variant Value() override {
    // Positions count from 0, so the values 1 and 2 are read and the third read throws.
    if (Position() == 2) throw Common::Error(1, 2, 0x1234);
    return VectorEnumerator::Value();
  }
};

TEST_F(CollectionTest, AddArgumentsThatAreNoPlainValues) {
  auto failing = ResultRef<FailingEnumerator>::Adopt(new FailingEnumerator());
  // Add keeps the error, appends the 1 and 2 already read under key 0, and only then rethrows, so
  // both the code and the two entries can be checked.
  EXPECT_EQ(CodeOf([&] {
              c_->Add(MakeInterfaceVariant(MakeInterfaceRef<Enumerator>(failing.get())), L(0));
            }),
            0x1234u);
  EXPECT_EQ(InsertionOrder(*c_), "0=1 0=2") << "what was read stays";

  // An object that is no enumerator is one element.
  ResultRef<CollectionImpl> other = CollectionImpl::Make();
  // A collection does not answer the Enumerator interface, so it is stored as one value and its
  // elements are not taken over.
  const Variant object = MakeInterfaceVariant(MakeInterfaceRef<Collection>(other.get()));
  c_->Add(object, L(1));
  EXPECT_EQ(c_->Count(), 3u);
  EXPECT_TRUE(c_->Value(L(1)) == object);
  EXPECT_TRUE(c_->Contains(object));
  c_->Remove(object);
  EXPECT_EQ(c_->Count(), 2u);
}

TEST_F(CollectionTest, EnumeratorOverAnEmptyCollectionIsInvalid) {
  ResultRef<KeyEnumerator> e = c_->GetEnumerator();
  EXPECT_FALSE(e->IsValid());
  // Value, Key and Next must each refuse with the same error, since there is no entry to stand on.
  for (const auto& step : std::vector<std::function<void()>>{
           [&] { e->Value(); }, [&] { e->Key(); }, [&] { e->Next(); }}) {
    EXPECT_EQ(CodeOf(step), kErrorEnumeratorInvalid);
  }
}

TEST_F(CollectionTest, EnumeratorOnARemovedEntryGoesOnPastRemovedOnes) {
  for (int32_t i = 1; i <= 4; i++) c_->Add(L(i * 10), L(i));
  ResultRef<KeyEnumerator> e = c_->GetEnumerator();
  // The enumerator stands on the entry with key 1 and keeps it alive, so its value 10 and its key
  // stay readable after the removal.
  c_->RemoveByKey(L(1));
  c_->RemoveByKey(L(2));
  c_->RemoveByKey(L(3));
  ASSERT_TRUE(e->IsValid());
  EXPECT_EQ(Text(e->Value()), "10");
  EXPECT_EQ(Text(e->Key()), "1");
  // The entries for 2 and 3 are also gone from the list, so one step must pass both of them and
  // land on 4.
  e->Next();
  ASSERT_TRUE(e->IsValid());
  EXPECT_EQ(Text(e->Key()), "4");
  e->Next();
  EXPECT_FALSE(e->IsValid());
}

TEST_F(CollectionTest, EnumeratorAcrossClearKeepsTheOldEntries) {
  c_->Add(L(1), L(1));
  c_->Add(L(2), L(2));
  ResultRef<KeyEnumerator> e = c_->GetEnumerator();
  // The enumerator holds the first old entry, and through it the rest of the old chain. The 3
  // added afterwards belongs to a new chain, so the walk gives "12" and stops.
  c_->Clear();
  c_->Add(L(3), L(3));
  std::string seen;
  for (; e->IsValid(); e->Next()) seen += Text(e->Value());
  EXPECT_EQ(seen, "12");
  // Reset starts from the list as it is now, which holds only the 3.
  e->Reset();
  ASSERT_TRUE(e->IsValid());
  EXPECT_EQ(Text(e->Value()), "3");
  EXPECT_EQ(c_->Count(), 1u);
}

// Runs `body` on a thread with a 128 KiB stack, which nested destruction
// of a long chain would overflow.
void OnSmallStack(const std::function<void()>& body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 128 * 1024);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer that pthread_create takes, so
  // the body travels through the void argument.
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // Passing the address of body is sound because the join below waits for the thread before this
  // function returns. If the thread cannot be made, the assertion leaves the function and nothing
  // is joined.
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// The small stack has 131072 bytes, less than one byte for each of these entries, so freeing them
// by nested calls could not fit.
constexpr int32_t kLongChain = 1000000;

TEST_F(CollectionTest, LongChainsAreFreedWithoutNesting) {
  OnSmallStack([] {
    ResultRef<CollectionImpl> c = CollectionImpl::Make();
    for (int32_t i = 0; i < kLongChain; i++) c->Add(L(i), L(i));
    // No enumerator is open here, so the old chain loses its last reference inside Clear and is
    // freed on the small stack.
    c->Clear();
    EXPECT_EQ(c->Count(), 0u);

    // An enumerator parked on the first of a run of removed entries holds
    // the whole run; its release frees it.
    for (int32_t i = 0; i < kLongChain; i++) c->Add(L(i), L(i));
    ResultRef<KeyEnumerator> parked = c->GetEnumerator();
    // Removal goes from the front in list order. Each removed entry stays linked to the next, so
    // the enumerator on the first one holds the whole million.
    for (int32_t i = 0; i < kLongChain; i++) c->RemoveByKey(L(i));
    EXPECT_EQ(c->Count(), 0u);
    parked.Reset();
  });
}

// One thread walks, counts and asks Contains while another adds, removes
// and clears. Also run under DRD.
TEST_F(CollectionTest, ReadersWithoutTheLockDuringWrites) {
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int32_t round = 0; round < 200; round++) {
      // Twenty values go under five keys, four to a key. The loop below takes the earliest entry
      // of each key and Remove takes one 7, so a round leaves 20 - 5 - 1 = 14 entries, and they
      // pile up until the clear in every tenth round.
      for (int32_t i = 0; i < 20; i++) c_->Add(L(i), L(i % 5));
      for (int32_t i = 0; i < 5; i++) c_->RemoveByKey(L(i));
      c_->Remove(L(7));
      if (round % 10 == 9) c_->Clear();
    }
    done = true;
  });
  size_t walked = 0;
  while (!done) {
    for (ResultRef<KeyEnumerator> e = c_->GetEnumerator(); e->IsValid(); e->Next()) {
      // The entry may be removed while the walk stands on it, but its value must still read as the
      // number that was stored.
      EXPECT_EQ(e->Value().Tag(), Processor::TLong);
      walked++;
    }
    // The bound is the 4000 additions of the whole run. A count that dropped below zero would wrap
    // to a huge unsigned number and fail here.
    EXPECT_LE(c_->Count(), 200u * 20u);
    (void)c_->Contains(L(3));
  }
  writer.join();
  // The last round is number 199, and 199 % 10 is 9, so the writer ends with a clear.
  EXPECT_EQ(InsertionOrder(*c_), "");
  (void)walked;
}

// Writers on several threads at once, each adding under keys of its own
// and taking half of them away again by key, some of the entries still
// carrying an object whose last reference is the chain's: the count is
// exact afterwards, and the walk, the count and the key order agree.
TEST_F(CollectionTest, WritersOnSeveralThreadsKeepTheCountExact) {
  constexpr int32_t kThreads = 4;
  constexpr int32_t kEach = 200;
  std::atomic<int> deleted{0};
  // The process's first object Variant is made here, before the threads:
  // its holder pool is a lazily made static.
  (void)MakeInterfaceVariant(MakeInterfaceRef<Processor::testing::TestDerived>(
      ResultRef<Processor::testing::TestThing>::Adopt(new Processor::testing::TestThing()).get()));
  std::vector<std::thread> writers;
  for (int32_t t = 0; t < kThreads; t++) {
    writers.emplace_back([&, t] {
      for (int32_t i = 0; i < kEach; i++) {
        // Thread t owns the keys from t * 200 to t * 200 + 199, so no thread can remove an entry
        // that another one added.
        const Variant key = L(t * kEach + i);
        if (i % 4 == 0) {
          auto thing = ResultRef<Processor::testing::TestThing>::Adopt(
              new Processor::testing::TestThing(&deleted));
          c_->Add(MakeInterfaceVariant(
                      MakeInterfaceRef<Processor::testing::TestDerived>(thing.get())),
                  key);
        } else {
          c_->Add(key, key);
        }
      }
      // Takes the even positions, 100 per thread, and these include every multiple of 4, where the
      // objects are.
      for (int32_t i = 0; i < kEach; i += 2) c_->RemoveByKey(L(t * kEach + i));
    });
  }
  for (std::thread& writer : writers) writer.join();
  // Each of the four threads keeps 100 of its 200 entries, so 400 remain. The 50 objects per
  // thread were all among the removed entries, so 200 must have been deleted by now.
  EXPECT_EQ(c_->Count(), static_cast<uint32_t>(kThreads * kEach / 2));
  EXPECT_EQ(deleted.load(), kThreads * kEach / 4);
  uint32_t walked = 0;
  for (ResultRef<KeyEnumerator> e = c_->GetEnumerator(); e->IsValid(); e->Next()) {
    // t * 200 is even, so an odd position always gives an odd key, and an even key here would be
    // an entry that should have been removed.
    EXPECT_EQ(e->Key().ToLong() % 2, 1);
    walked++;
  }
  EXPECT_EQ(walked, c_->Count());
  EXPECT_EQ(c_->KeysInKeyOrder().size(), static_cast<size_t>(walked));
}

// Each answer must carry the address of the subobject for the interface asked for, which is why
// the expected pointers are converted to that interface before they become void pointers. An
// interface that the collection does not have gives an empty answer.
TEST_F(CollectionTest, AnswersItsInterfaces) {
  Collection* collection = c_.get();
  EXPECT_EQ(c_->GetInterface(Collection::kInterfaceId).Object(), static_cast<void*>(collection));
  EXPECT_EQ(c_->GetInterface(CollectionReadonly::kInterfaceId).Object(),
            static_cast<void*>(static_cast<CollectionReadonly*>(collection)));
  EXPECT_TRUE(c_->GetInterface(Processor::kSurrogateId).Empty());
  ResultRef<KeyEnumerator> e = c_->GetEnumerator();
  EXPECT_EQ(e->GetInterface(Enumerator::kInterfaceId).Object(),
            static_cast<void*>(static_cast<Enumerator*>(e.get())));
  // The metaclass names the most derived interface, KeyEnumerator, although the object also
  // answers for its base Enumerator.
  EXPECT_EQ(e->GetMetaClass()->Id(), KeyEnumerator::kInterfaceId);
  EXPECT_EQ(c_->GetMetaClass()->Id(), Collection::kInterfaceId);
}

}  // namespace
}  // namespace Kestrum
