#include "interfaces/interface_variant.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace Processor
