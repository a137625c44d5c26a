/*
 * Wraps small counted test objects in Variants through MakeInterfaceVariant, then copies,
 * converts, compares or clears those Variants and checks the tag, the error code or the object's
 * reference count. The count is the main probe: a test keeps one reference of its own, so a count
 * back at 1 proves that the Variants let go. Two pieces of state outlive a single test, the pool
 * of free holders and the process-wide converter, so pool checks must hold whatever earlier tests
 * left there, and a test that installs a converter has to remove it. The last part calls
 * Variant-filling getters through plain handlers and member pointers.
 */
#include "interfaces/interface_variant.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/error.h"
#include "interfaces/interface_test_support.h"
#include "interfaces/reflection_record.h"
#include "interfaces/value_interfaces.h"
#include "interfaces/variant_getters.h"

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
    // One reference is the test's own and one is the holder's; the temporary InterfaceRef gave its
    // reference back at the end of the statement above. The copy below gets a holder with a
    // reference of its own, which makes three.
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

// Gives the code of the error that `act` raises, or 0 when it returns normally; exceptions of
// other types pass through. The parameter is a plain function pointer, so a lambda given here
// cannot capture, and the Variants it works on must be static or made inside it.
uint32_t RaisedCode(void (*act)()) {
  try {
    act();
  } catch (const Common::Error& error) {
    return error.Code();
  }
  return 0;
}

TEST(InterfaceVariant, TheEmptyPairGivesTEmptyAndAnotherTagRaisesTheTypeCheckError) {
  EXPECT_EQ(MakeInterfaceVariant(InterfaceRef()).Tag(), static_cast<uint32_t>(TEmpty));
  EXPECT_TRUE(VariantInterface(Variant()).Empty());
  EXPECT_EQ(RaisedCode([] { VariantInterface(Variant(int32_t{4})); }), kErrorVariantTypeCheck);
  EXPECT_EQ(RaisedCode([] { VariantInterface(Variant(u"text")); }), kErrorVariantTypeCheck);
}

TEST(InterfaceVariant, ACopyWithAnOwnerLinksFromTheOwner) {
  auto thing = ResultRef<TestThing>::Adopt(new TestThing());
  auto owner = ResultRef<TestThing>::Adopt(new TestThing());
  Variant value = MakeInterfaceVariant(MakeInterfaceRef<TestBase>(thing.get()));
  Variant owned = Variant::CopyWithOwner(value, owner.get());
  EXPECT_EQ(owned.Holder()->Owner(), static_cast<RefObject*>(owner.get()));
  EXPECT_EQ(VariantInterface(owned).Id(), TestBase::kInterfaceId);
  // Both Variants are cleared by hand, because the count can only be checked while `thing` is
  // still in scope.
  owned.Clear();
  value.Clear();
  EXPECT_EQ(thing->RefCount(), 1u);
}

TEST(InterfaceVariant, FreeHoldersAreReusedAndLetGoOfTheirObject) {
  auto first = ResultRef<TestThing>::Adopt(new TestThing());
  auto second = ResultRef<TestThing>::Adopt(new TestThing());
  {
    Variant value = MakeInterfaceVariant(MakeInterfaceRef<TestBase>(first.get()));
    // Kept for its address alone: after the Clear below the holder belongs to the pool, so it is
    // compared but not read through.
    const InterfaceHolder* held = value.Holder();
    value.Clear();
    // Pooled, the holder keeps no reference on what it held.
    EXPECT_EQ(first->RefCount(), 1u);
    // Stops the test on an empty pool, where `pooled - 1` would wrap around, the count being
    // unsigned.
    ASSERT_GE(PooledInterfaceHolders(), 1u);
    // Measured rather than assumed, since earlier tests in the same process may have left holders
    // in the pool.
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
    // All twelve are alive together, so clearing them offers the pool twelve holders, two more
    // than it keeps. The result is ten however many were waiting before.
    for (int i = 0; i < 12; ++i) {
      values.push_back(MakeInterfaceVariant(MakeInterfaceRef<TestBase>(thing.get())));
    }
    values.clear();
  }
  EXPECT_EQ(PooledInterfaceHolders(), 10u);
  // Takes one holder out, leaving nine. Clearing `value` brings the count back to ten, which also
  // shows that the copy with an owner drew none from the pool.
  Variant value = MakeInterfaceVariant(MakeInterfaceRef<TestBase>(thing.get()));
  Variant owned = Variant::CopyWithOwner(value, owner.get());
  value.Clear();
  EXPECT_EQ(PooledInterfaceHolders(), 10u);
  owned.Clear();
  EXPECT_EQ(PooledInterfaceHolders(), 10u) << "a holder with an owner is deleted, not pooled";
  EXPECT_EQ(thing->RefCount(), 1u);
}

// A value object: converts, compares and orders by its number.
class Number final : public ValueConvertible, public ComparableObject {
 public:
  explicit Number(int32_t value, bool honest = true) noexcept : value_(value), honest_(honest) {}
  // Asks the two faces in turn; an id that neither knows ends as the empty pair of the second
  // cast.
  InterfaceRef GetInterface(uint32_t id) override {
    InterfaceRef answer = OwnCast<ValueConvertible>(this, id);
    if (answer.Empty()) answer = OwnCast<ComparableObject>(this, id);
    return answer;
  }
  Variant GetValue(uint32_t tag) override {
    // A dishonest one answers a TString whatever was asked.
    return honest_ ? Variant(value_).ConvertTo(tag) : Variant(u"7");
  }
  uint32_t CompareWith(RefObject* other) override {
    const int32_t theirs = Value(other);
    return value_ < theirs ? kCompareBefore : value_ == theirs ? kCompareEqual : kCompareAfter;
  }

 private:
  // Null and objects of another class count as -1, below the numbers used in these tests, so a
  // Number of 3 comes after such an object and is not equal to it.
  static int32_t Value(RefObject* other) {
    auto* number = dynamic_cast<Number*>(other);
    return number != nullptr ? number->value_ : -1;
  }
  int32_t value_;
  bool honest_;
};

// The local reference ends on return, which leaves the Variant as the only owner of the new
// Number.
Variant NumberVariant(int32_t value, bool honest = true) {
  auto number = ResultRef<Number>::Adopt(new Number(value, honest));
  return MakeInterfaceVariant(MakeInterfaceRef<ValueConvertible>(number.get()));
}

TEST(InterfaceVariant, ConversionsOfAHeldObjectGoThroughValueConvertible) {
  const Variant seven = NumberVariant(7);
  EXPECT_EQ(seven.ToLong(), 7);
  EXPECT_EQ(seven.ToDouble(), 7.0);
  EXPECT_EQ(seven.ToLong64(), 7);
  EXPECT_EQ(seven.ToIdentifier(), "7");
  // Static so that the captureless lambda can reach it. The same goes for `plain`, and both are
  // cleared at the end because they would otherwise hold their objects until the process exits.
  static Variant dishonest;
  dishonest = NumberVariant(7, false);
  EXPECT_EQ(RaisedCode([] { (void)dishonest.ToLong(); }), kErrorVariantTypeCheck)
      << "the answer must carry the tag asked for";
  static Variant plain;
  auto thing = ResultRef<TestThing>::Adopt(new TestThing());
  plain = MakeInterfaceVariant(MakeInterfaceRef<TestOther>(thing.get()));
  EXPECT_EQ(RaisedCode([] { (void)plain.ToLong(); }), kErrorVariantConversion)
      << "an object that does not convert";
  dishonest.Clear();
  plain.Clear();
}

TEST(InterfaceVariant, ComparersOfTheHeldObjectDecideEqualityAndOrder) {
  const Variant three = NumberVariant(3);
  // A second object with the same number: the pointers differ, so equality has to come from
  // CompareWith, the only comparison Number defines. It answers kCompareEqual for 3 against 3 and
  // kCompareBefore for 3 against 5.
  const Variant otherThree = NumberVariant(3);
  const Variant five = NumberVariant(5);
  EXPECT_TRUE(three == otherThree) << "two objects, one value";
  EXPECT_FALSE(three == five);
  EXPECT_TRUE(three < five);
  EXPECT_FALSE(five < three);
  EXPECT_FALSE(three < otherThree);
  // Held as its comparer itself: the comparer answers directly.
  auto number = ResultRef<Number>::Adopt(new Number(3));
  const Variant asComparer = MakeInterfaceVariant(MakeInterfaceRef<EquatableObject>(number.get()));
  EXPECT_TRUE(asComparer == otherThree);
  // Without comparers, the interface pointers decide.
  auto thing = ResultRef<TestThing>::Adopt(new TestThing());
  const Variant a = MakeInterfaceVariant(MakeInterfaceRef<TestOther>(thing.get()));
  const Variant b = MakeInterfaceVariant(MakeInterfaceRef<TestOther>(thing.get()));
  EXPECT_TRUE(a == b);
}

InterfaceRef ConvertToOther(const Variant& value, uint32_t iid) {
  // Made once and kept for the whole process. Being a different object from the one under test, it
  // shows by its address whether the converter or the cast gave an answer.
  static TestThing* fallback = new TestThing();
  if (iid != TestOther::kInterfaceId || value.Tag() == TEmpty) return {};
  return MakeInterfaceRef<TestOther>(fallback);
}

TEST(InterfaceVariant, ConvertVariantToInterfaceCastsTheHeldObjectThenAsksTheConverter) {
  auto thing = ResultRef<TestThing>::Adopt(new TestThing());
  const Variant held = MakeInterfaceVariant(MakeInterfaceRef<TestBase>(thing.get()));
  // The object is held as TestBase but asked for as TestOther, so the answer needs a real cast. No
  // converter is installed yet, so nothing else could have given it.
  InterfaceRef other = ConvertVariantToInterface(held, TestOther::kInterfaceId);
  EXPECT_EQ(other.Id(), TestOther::kInterfaceId);
  EXPECT_EQ(QueryInterface<TestOther>(other)->OtherValue(), 3);
  EXPECT_TRUE(ConvertVariantToInterface(Variant(int32_t{1}), TestOther::kInterfaceId).Empty())
      << "no converter installed";
  SetVariantInterfaceConverter(&ConvertToOther);
  InterfaceRef converted = ConvertVariantToInterface(Variant(int32_t{1}), TestOther::kInterfaceId);
  InterfaceRef direct = ConvertVariantToInterface(held, TestOther::kInterfaceId);
  // Removed before the results are checked, since the setting is process-wide and would change
  // what later tests see. The two InterfaceRefs keep their own references and stay usable.
  SetVariantInterfaceConverter(nullptr);
  EXPECT_EQ(converted.Id(), TestOther::kInterfaceId) << "every other tag goes to the converter";
  // Had the converter been asked for `held` as well, `direct` would hold the fallback object
  // instead of `thing`.
  EXPECT_EQ(direct.Object(), other.Object()) << "a cast that answers is not handed on";
}

// An interface whose first two operations fill Variants, as a pair's Key
// and Value do.
class TestPair : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x11110009;
  virtual void Key(Variant& result) = 0;
  virtual void Value(Variant& result) = 0;
  // The slot getters are given only the interface type, so these constants tie slot 0 to Key and
  // slot 1 to Value.
  static constexpr VariantGetter<TestPair> kVariantSlot0 = &TestPair::Key;
  static constexpr VariantGetter<TestPair> kVariantSlot1 = &TestPair::Value;
};

// TestOther comes first among the bases so that the TestPair part lies at an offset inside the
// object; the getter test depends on this order.
class PairThing final : public TestOther, public TestPair {
 public:
  InterfaceRef GetInterface(uint32_t id) override { return OwnCast<TestPair>(this, id); }
  int OtherValue() override { return 0; }
  void Key(Variant& result) override { result = Variant(u"key"); }
  void Value(Variant& result) override { result = Variant(int32_t{42}); }
};

TEST(InterfaceVariant, GenericGettersCallTheFirstAndSecondOperation) {
  auto pair = ResultRef<PairThing>::Adopt(new PairThing());
  // A record handler's object is the interface it describes: here not at
  // the object's own address.
  TestPair* face = pair.get();
  // Compared as untyped addresses, because comparing typed pointers would adjust them to the same
  // base and hide the offset.
  ASSERT_NE(static_cast<void*>(face), static_cast<void*>(static_cast<TestOther*>(pair.get())));
  const PropertyGetterHandler handlers[] = {&VariantGetterSlot0<TestPair>,
                                            &VariantGetterSlot1<TestPair>};
  Variant key;
  Variant value;
  // The handler fills the Variant it is given and returns that same pointer.
  EXPECT_EQ(handlers[0](&key, face), &key);
  handlers[1](&value, face);
  EXPECT_TRUE(key == Variant(u"key"));
  EXPECT_EQ(value.ToLong(), 42);
  EXPECT_EQ(CallVariantGetter(face, &TestPair::Value).ToLong(), 42);
  EXPECT_EQ(CallVariantGetter<PairThing>(pair.get(), &PairThing::Value).ToLong(), 42)
      << "a member pointer that adjusts the object pointer";
}

}  // namespace
}  // namespace Processor
