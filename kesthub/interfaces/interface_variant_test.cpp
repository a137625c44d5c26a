#include "interfaces/interface_variant.h"

#include <gtest/gtest.h>

#include <vector>

#include "interfaces/interface_test_support.h"

namespace Processor {
namespace {

using testing::TestBase;
using testing::TestOther;
using testing::TestThing;

TEST(InterfaceVariant, HoldsCopiesAndReleasesTheReference) {
  auto thing = ResultRef<TestThing>::Adopt(new TestThing());
  {
    Variant value = MakeInterfaceVariant(MakeInterfaceRef<TestOther>(thing.get()));
    EXPECT_EQ(value.Tag(), static_cast<uint32_t>(TInterface));
    EXPECT_EQ(thing->RefCount(), 2u);
    Variant copy = value;
    EXPECT_EQ(thing->RefCount(), 3u);
    EXPECT_TRUE(copy == value) << "the same interface pointer";
    InterfaceRef back = VariantInterface(copy);
    EXPECT_EQ(back.Id(), TestOther::kInterfaceId);
    EXPECT_EQ(QueryInterface<TestOther>(back)->OtherValue(), 3);
    EXPECT_EQ(value.ToObject().get(), static_cast<RefObject*>(thing.get()));
  }
  EXPECT_EQ(thing->RefCount(), 1u);
}

TEST(InterfaceVariant, TheEmptyPairAndOtherTagsGiveNothing) {
  EXPECT_EQ(MakeInterfaceVariant(InterfaceRef()).Tag(), static_cast<uint32_t>(TEmpty));
  EXPECT_TRUE(VariantInterface(Variant(int32_t{4})).Empty());
  EXPECT_TRUE(VariantInterface(Variant()).Empty());
}

TEST(InterfaceVariant, ACopyWithAnOwnerLinksFromTheOwner) {
  auto thing = ResultRef<TestThing>::Adopt(new TestThing());
  auto owner = ResultRef<TestThing>::Adopt(new TestThing());
  Variant value = MakeInterfaceVariant(MakeInterfaceRef<TestBase>(thing.get()));
  Variant owned = Variant::CopyWithOwner(value, owner.get());
  EXPECT_EQ(owned.Holder()->Owner(), static_cast<RefObject*>(owner.get()));
  EXPECT_EQ(VariantInterface(owned).Id(), TestBase::kInterfaceId);
  owned.Clear();
  value.Clear();
  EXPECT_EQ(thing->RefCount(), 1u);
}

TEST(InterfaceVariant, FreeHoldersAreReusedAndLetGoOfTheirObject) {
  auto first = ResultRef<TestThing>::Adopt(new TestThing());
  auto second = ResultRef<TestThing>::Adopt(new TestThing());
  {
    Variant value = MakeInterfaceVariant(MakeInterfaceRef<TestBase>(first.get()));
    const InterfaceHolder* held = value.Holder();
    value.Clear();
    // Pooled, the holder keeps no reference on what it held.
    EXPECT_EQ(first->RefCount(), 1u);
    ASSERT_GE(PooledInterfaceHolders(), 1u);
    const size_t pooled = PooledInterfaceHolders();
    Variant next = MakeInterfaceVariant(MakeInterfaceRef<TestOther>(second.get()));
    EXPECT_EQ(next.Holder(), held) << "the pooled holder is taken again";
    EXPECT_EQ(PooledInterfaceHolders(), pooled - 1);
    EXPECT_EQ(VariantInterface(next).Id(), TestOther::kInterfaceId);
    EXPECT_EQ(second->RefCount(), 2u);
  }
  EXPECT_EQ(second->RefCount(), 1u);
}

TEST(InterfaceVariant, ThePoolKeepsTenAndNeverAHolderWithAnOwner) {
  auto thing = ResultRef<TestThing>::Adopt(new TestThing());
  auto owner = ResultRef<TestThing>::Adopt(new TestThing());
  {
    std::vector<Variant> values;
    for (int i = 0; i < 12; ++i) {
      values.push_back(MakeInterfaceVariant(MakeInterfaceRef<TestBase>(thing.get())));
    }
    values.clear();
  }
  EXPECT_EQ(PooledInterfaceHolders(), 10u);
  Variant value = MakeInterfaceVariant(MakeInterfaceRef<TestBase>(thing.get()));
  Variant owned = Variant::CopyWithOwner(value, owner.get());
  value.Clear();
  EXPECT_EQ(PooledInterfaceHolders(), 10u);
  owned.Clear();
  EXPECT_EQ(PooledInterfaceHolders(), 10u) << "a holder with an owner is deleted, not pooled";
  EXPECT_EQ(thing->RefCount(), 1u);
}

}  // namespace
}  // namespace Processor
