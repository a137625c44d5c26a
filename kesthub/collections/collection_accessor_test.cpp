/*
 * Checks how the accessor lives and dies, and how collections are built through the registered
 * records. The first two tests hold and release accessor references directly and tell instances
 * apart by serial number. The later ones run on a fixture that fills a fresh process registry with
 * the collection rows, so the Global object and the registry can answer for them. They then call
 * constructor, method and property handlers through records looked up by name, passing arguments
 * and results as Variants.
 */
#include "collections/collection_accessor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "collections/collection_impl.h"
#include "collections/collection_records.h"
#include "collections/collection_test_support.h"
#include "core/error.h"
#include "enumerators/enumerator_test_support.h"
#include "interfaces/builtin_interfaces.h"
#include "interfaces/interface_variant.h"
#include "interfaces/registry_test_support.h"

namespace Kestrum {
namespace {

using Processor::MakeInterfaceRef;
using Processor::MakeInterfaceVariant;
using Processor::ResultRef;
using Processor::Variant;
using testing::CodeOf;
using testing::InsertionOrder;
using testing::VectorEnumerator;

// The cast must be dynamic because CollectionAccessor is a virtual base, from which static_cast
// cannot go down. The reference must hold a CollectionAccessorImpl, since the cast's result is
// used unchecked.
uint32_t SerialOf(const ResultRef<CollectionAccessor>& accessor) {
  return dynamic_cast<CollectionAccessorImpl*>(accessor.get())->Serial();
}

// Both references must go before Current() turns null, as either one keeps the instance. The third
// getter is judged by its serial and not by its address, because a new object may be placed where
// the old one was.
TEST(CollectionAccessor, OneInstanceWhileHeldANewOneAfterRelease) {
  ResultRef<CollectionAccessor> first = GetCollectionAccessor();
  ResultRef<CollectionAccessor> second = GetCollectionAccessor();
  EXPECT_EQ(first.get(), second.get());
  const uint32_t serial = SerialOf(first);
  first.Reset();
  second.Reset();
  EXPECT_EQ(CollectionAccessorImpl::Current(), nullptr);
  ResultRef<CollectionAccessor> third = GetCollectionAccessor();
  EXPECT_GT(SerialOf(third), serial);
  ResultRef<Collection> made = third->CreateCollection();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->Count(), 0u);
}

// The last release waits in Destroy (the test holds the singleton's lock)
// while a getter asks: the getter must not take the dying instance back.
TEST(CollectionAccessor, AGetterDuringAPausedDestroyGetsANewInstance) {
  ResultRef<CollectionAccessor> held = GetCollectionAccessor();
  const uint32_t serial = SerialOf(held);
  // A plain pointer adds no reference, so the count can still fall to 0 when held is reset.
  CollectionAccessorImpl* dying = CollectionAccessorImpl::Current();
  CollectionAccessorImpl::Lock().Enter();
  // The count drops to 0 before Destroy waits for the lock, so the loop below ends. Reading the
  // count through dying is possible because the object is not deleted until the lock is left.
  std::thread releaser([&] { held.Reset(); });
  while (dying->RefCount() != 0) std::this_thread::yield();
  ResultRef<CollectionAccessor> got;
  std::thread getter([&] { got = GetCollectionAccessor(); });
  // Gives the getter time to ask while the count is 0 and the old object still exists. The checks
  // below hold for a getter that starts later too.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Must come before the joins: the releaser waits for this lock, and joining it first would block
  // for good.
  CollectionAccessorImpl::Lock().Leave();
  releaser.join();
  getter.join();
  ASSERT_TRUE(got);
  EXPECT_NE(SerialOf(got), serial);
  // Both sides are compared as void pointers, so the answer must carry the address of the
  // CollectionAccessor subobject and not of another base.
  EXPECT_EQ(got->GetInterface(CollectionAccessor::kInterfaceId).Object(),
            static_cast<void*>(got.get()));
}

// Members are built before the constructor's body runs, so fresh_ is in place when the rows are
// registered, and it goes only after the test has ended.
class ConstructionTest : public ::testing::Test {
 protected:
  ConstructionTest() { Processor::RegisterBuiltinInterfaces(Processor::CollectionBuiltinRows()); }
  Processor::testing::FreshProcessRegistry fresh_;
};

// Asks the Global object by interface id, the way ConstructCollection reaches the accessor, and
// expects the same object that the getter gives.
TEST_F(ConstructionTest, TheGlobalObjectAnswersTheAccessor) {
  ResultRef<Processor::Global> global = Processor::GetGlobalObject();
  Processor::InterfaceRef answer = global->GetInterface(CollectionAccessor::kInterfaceId);
  ASSERT_FALSE(answer.Empty());
  EXPECT_EQ(answer.Id(), CollectionAccessor::kInterfaceId);
  ResultRef<CollectionAccessor> accessor = GetCollectionAccessor();
  EXPECT_EQ(answer.Object(), static_cast<void*>(accessor.get()));
  EXPECT_STREQ(answer.Meta()->GetName(), "Kestrum.CollectionAccessor");
}

TEST_F(ConstructionTest, TheRowsGiveBasesAndDescriptions) {
  ResultRef<Processor::GlobalInterfaceRegistry> registry = Processor::GetProcessInterfaceRegistry();
  struct Case {
    uint32_t id;
    uint32_t base;  // 0: none
    const char* name;
  };
  const Case cases[] = {
      {KeyEnumerator::kInterfaceId, Enumerator::kInterfaceId, "Kestrum.KeyEnumerator"},
      {CollectionReadonly::kInterfaceId, 0, "Kestrum.CollectionReadonly"},
      {Collection::kInterfaceId, CollectionReadonly::kInterfaceId, "Kestrum.Collection"},
  };
  for (const Case& c : cases) {
    Processor::BaseIdList bases;
    const uint32_t count = registry->GetBaseIds(c.id, &bases);
    EXPECT_EQ(count, c.base == 0 ? 0u : 1u) << c.name;
    // The slot is read only when a base was reported, so a wrong count shows as a failed
    // expectation without reading an entry that was not filled.
    if (count == 1) {
      EXPECT_EQ(bases.ids[0], c.base) << c.name;
    }
    ResultRef<Processor::InterfaceDescription> description =
        registry->GetDescriptionChain(c.id);
    ASSERT_TRUE(description) << c.name;
    EXPECT_EQ(description->GetName(), c.name);
  }
}

TEST_F(ConstructionTest, TheConstructorFillsFromAnEnumeratorAndResetsIt) {
  struct Case {
    std::vector<Variant> values;
    const char* entries;
  };
  // The repeated 2 shows that equal values stay separate entries. In the expected text "-" stands
  // for the TEmpty key given to each element.
  const Case cases[] = {
      {{Variant(int32_t{1}), Variant(int32_t{2}), Variant(int32_t{2})}, "-=1 -=2 -=2"},
      {{}, ""},
  };
  const Processor::ConstructorRecord* constructor =
      Processor::FindConstructorByName(kCollectionRecord, "CreateByEnumerator");
  ASSERT_NE(constructor, nullptr);
  for (const Case& c : cases) {
    ResultRef<VectorEnumerator> source = VectorEnumerator::Make(c.values);
    // In the first case this leaves the source on its second element, so without the reset at the
    // start the result would be "-=2 -=2".
    source->Next();  // the constructor starts from a reset
    Variant arguments[1] = {MakeInterfaceVariant(MakeInterfaceRef<Enumerator>(source.get()))};
    Variant result;
    constructor->handler(&result, arguments);
    ResultRef<Collection> made =
        Processor::QueryInterface<Collection>(Processor::VariantInterface(result));
    ASSERT_TRUE(made);
    EXPECT_EQ(InsertionOrder(*made), c.entries);
    EXPECT_EQ(source->Position(), 0u) << "left reset";
  }
  // An empty Variant holds no enumerator, so the handler must raise an error and not build an
  // empty collection.
  Variant none[1];
  Variant result;
  EXPECT_EQ(CodeOf([&] { constructor->handler(&result, none); }), 0x10001u);
}

// Follows two entries, 5 without a key and then 6 under "k", through the handlers of four records.
// Each handler writes its answer to the same result, so each answer is checked or taken out before
// the next call that overwrites it.
TEST_F(ConstructionTest, HandlersReachTheOperations) {
  ResultRef<CollectionImpl> c = CollectionImpl::Make();
  Collection* collection = c.get();
  Variant result;
  Variant add[2] = {Variant(int32_t{5}), Variant()};  // the key omitted
  Processor::FindMethodByName(kCollectionRecord, "Add", false)->handler(&result, collection, add);
  Variant addKeyed[2] = {Variant(int32_t{6}), Variant(u"k")};
  Processor::FindMethodByName(kCollectionRecord, "Add", false)
      ->handler(&result, collection, addKeyed);
  // Handlers of the read-only record work on the CollectionReadonly subobject, which may lie at
  // another address than the Collection, so the pointer is converted first.
  auto* readonly = static_cast<CollectionReadonly*>(collection);
  Processor::FindPropertyByName(kCollectionReadonlyRecord, "Count", false)
      ->getter(&result, readonly);
  EXPECT_EQ(result.Tag(), Processor::TULong);
  EXPECT_EQ(result.ToLong(), 2);
  Variant key[1] = {Variant(u"k")};
  Processor::FindMethodByName(kCollectionReadonlyRecord, "Value", false)
      ->handler(&result, readonly, key);
  EXPECT_EQ(result.ToLong(), 6);
  Processor::FindPropertyByName(kCollectionReadonlyRecord, "Enumerator", false)
      ->getter(&result, readonly);
  ResultRef<KeyEnumerator> e =
      Processor::QueryInterface<KeyEnumerator>(Processor::VariantInterface(result));
  ASSERT_TRUE(e);
  Processor::FindPropertyByName(kKeyEnumeratorRecord, "Key", false)
      ->getter(&result, static_cast<KeyEnumerator*>(e.get()));
  // A new enumerator stands on the first entry, the 5 that was added without a key.
  EXPECT_EQ(result.Tag(), Processor::TEmpty);
  Processor::FindMethodByName(kCollectionReadonlyRecord, "GetPairsEnumerator", false)
      ->handler(&result, readonly, nullptr);
  ResultRef<Enumerator> pairs =
      Processor::QueryInterface<Enumerator>(Processor::VariantInterface(result));
  ASSERT_TRUE(pairs);
  ASSERT_TRUE(pairs->IsValid());
  ResultRef<Pair> pair = Processor::QueryInterface<Pair>(Processor::VariantInterface(pairs->Value()));
  ASSERT_TRUE(pair);
  Processor::FindPropertyByName(kPairRecord, "Value", false)
      ->getter(&result, static_cast<Pair*>(pair.get()));
  // Both enumerators still stand on the first entry, so the pair's value and the key enumerator's
  // value are the same 5.
  EXPECT_TRUE(result == e->Value());
  Variant removeKey[1] = {Variant(u"k")};
  Processor::FindMethodByName(kCollectionRecord, "RemoveByKey", false)
      ->handler(&result, collection, removeKey);
  // Removing "k" takes the 6 and leaves the 5.
  EXPECT_EQ(c->Count(), 1u);
}

}  // namespace
}  // namespace Kestrum
