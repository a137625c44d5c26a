/*
 * Walks plain cursors over small enumerators and checks what object an element becomes: itself,
 * null, or a wrapper with one member. PlainCursor asks for the plain interface as an outside
 * caller would and drops the adaptor on return, so the later steps depend on the cursor alone. The
 * position and the counters of VectorEnumerator show when the shared enumerator was reset or
 * moved. Tests that use an enumerator declare the registry scope first, so that it is destroyed
 * last.
 */
#include "enumerators/plain_enumerator_adaptor.h"

#include <gtest/gtest.h>

#include "enumerators/enumerator_test_support.h"
#include "enumerators/typed_test_support.h"
#include "interfaces/interface_test_support.h"
#include "interfaces/interface_variant.h"

namespace Kestrum::testing {
namespace {

using Processor::InfoCursorPtr;
using Processor::InterfaceRef;
using Processor::RefObject;
using Processor::ResultRef;
using Processor::Variant;
using Processor::testing::FakeRegistryScope;
using Processor::testing::TestThing;

// A missing plain interface fails the test here but still returns null, because the ASSERT macros
// cannot be used in a function that returns a value.
InfoCursorPtr PlainCursor(Enumerator* enumerator, uint32_t kind = 0) {
  ResultRef<Processor::PlainInterface> plain = Processor::InterfaceCast<Processor::PlainInterface>(
      enumerator->GetInterface(Processor::kPlainInterfaceId));
  EXPECT_TRUE(plain);
  return plain ? plain->CreateCursor(kind) : nullptr;
}

TEST(PlainEnumeratorAdaptor, TextElementsAreValueObjectsWithOneMember) {
  FakeRegistryScope registry;
  auto enumerator = VectorEnumerator::Make({Variant(u"one"), Variant(u"two")});
  enumerator->Next();  // a new cursor starts from the first element
  // Kind 1 is refused before any cursor is made, so nothing is reset and the enumerator still
  // stands on "two" for the next call.
  EXPECT_EQ(PlainCursor(enumerator.get(), 1), nullptr);
  InfoCursorPtr cursor = PlainCursor(enumerator.get());
  ASSERT_TRUE(cursor);
  std::vector<std::string> texts;
  for (; cursor->IsValid(); cursor->Next()) {
    ResultRef<RefObject> item = cursor->CurrentItem();
    ResultRef<Processor::InterfaceLookup> lookup =
        Processor::QueryObject<Processor::InterfaceLookup>(item.get());
    ASSERT_TRUE(lookup);
    struct Case {
      const char* name;
      ResultRef<Processor::RemoteProxy> member;
      bool found;
    };
    // The queries run while the table is built; the loop below only compares the answers. "Values"
    // tells a match of the whole name from a match of its beginning.
    const Case cases[] = {
        {"by its name", lookup->QueryMemberByName("Value", false), true},
        {"in another case when asked to ignore it", lookup->QueryMemberByName("vALUE", true),
         true},
        {"in another case when asked exactly", lookup->QueryMemberByName("vALUE", false), false},
        {"another name", lookup->QueryMemberByName("Values", true), false},
        {"by its id", lookup->QueryMemberById(5), true},
        {"another id", lookup->QueryMemberById(6), false},
    };
    for (const Case& c : cases) EXPECT_EQ(static_cast<bool>(c.member), c.found) << c.name;
    ResultRef<Processor::RemoteProxyExtension2> value =
        Processor::QueryObject<Processor::RemoteProxyExtension2>(item.get());
    ASSERT_TRUE(value);
    EXPECT_EQ(value->GetType().type, static_cast<uint32_t>(Processor::TString));
    EXPECT_EQ(value->GetName(), "Value");
    EXPECT_EQ(lookup->GetId(), 5u);
    texts.push_back(value->Get().ToIdentifier());
  }
  // Without the reset in the cursor's constructor the walk would start at the second element and
  // give only "two".
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two"}));
}

TEST(PlainEnumeratorAdaptor, ObjectElementsAreThemselvesAndAGoneOneIsNull) {
  FakeRegistryScope registry;
  auto thing = ResultRef<TestThing>::Adopt(new TestThing());
  Variant present = Processor::MakeInterfaceVariant(
      Processor::MakeInterfaceRef<Processor::testing::TestOther>(thing.get()));
  // An element that refers to no object (its target went).
  Variant gone = Processor::MakeInterfaceVariant(
      Processor::MakeInterfaceRef<Processor::testing::TestOther>(thing.get()));
  // Empties what the holder refers to but leaves the variant's tag at TInterface, so CurrentItem
  // takes its object branch. An element tagged TEmpty would be wrapped here, as this enumerator is
  // not a typed one.
  const_cast<Processor::InterfaceHolder*>(gone.Holder())->Repoint(nullptr, {});
  auto enumerator = VectorEnumerator::Make({present, gone});
  InfoCursorPtr cursor = PlainCursor(enumerator.get());
  ASSERT_TRUE(cursor && cursor->IsValid());
  // Compares addresses: a wrapper around the thing would be another object and fail.
  EXPECT_EQ(cursor->CurrentItem().get(), static_cast<RefObject*>(thing.get()));
  cursor->Next();
  // A null item does not mean the end, so a caller has to ask IsValid to tell the two apart.
  ASSERT_TRUE(cursor->IsValid());
  EXPECT_FALSE(cursor->CurrentItem());
}

TEST(PlainEnumeratorAdaptor, AnEmptyElementOfATypedObjectEnumeratorIsANullItem) {
  FakeRegistryScope registry;
  auto thing = ResultRef<TestThing>::Adopt(new TestThing());
  using Objects = ObjectElements<AnyObject>;
  // The empty second reference comes out of the typed list as TEmpty, which makes CurrentItem ask
  // for the element type.
  auto objects = ListOf<Objects>({ResultRef<RefObject>(thing.get()), ResultRef<RefObject>()});
  InfoCursorPtr cursor = PlainCursor(objects.get());
  ASSERT_TRUE(cursor && cursor->IsValid());
  EXPECT_EQ(cursor->CurrentItem().get(), static_cast<RefObject*>(thing.get()));
  cursor->Next();
  ASSERT_TRUE(cursor->IsValid());
  EXPECT_FALSE(cursor->CurrentItem()) << "an object element that refers to nothing";

  // An empty value of a Variant enumerator is a value, shown as one.
  auto values = VectorEnumerator::Make({Variant()});
  InfoCursorPtr other = PlainCursor(values.get());
  ASSERT_TRUE(other && other->IsValid());
  // The temporary item lives to the end of the full expression, so the borrowed pointer is good
  // for the query.
  EXPECT_TRUE(Processor::QueryObject<Processor::InterfaceLookup>(other->CurrentItem().get()));
}

TEST(PlainEnumeratorAdaptor, TheItemStaysTheSameUntilTheCursorMoves) {
  FakeRegistryScope registry;
  auto enumerator = VectorEnumerator::Make({Variant(int32_t{1}), Variant(int32_t{2})});
  InfoCursorPtr cursor = PlainCursor(enumerator.get());
  // Held on purpose: while this reference lives, a new wrapper cannot be given the same address,
  // so the comparison after StepBack is meaningful.
  ResultRef<RefObject> first = cursor->CurrentItem();
  EXPECT_EQ(cursor->CurrentItem().get(), first.get());
  cursor->StepBack();  // forgets the item; the enumerator stays
  ResultRef<RefObject> again = cursor->CurrentItem();
  EXPECT_NE(again.get(), first.get());
  // Still 0 after two different wrappers: the second was made by reading the same element again.
  EXPECT_EQ(enumerator->Position(), 0u);
  cursor->Next();
  EXPECT_NE(cursor->CurrentItem().get(), again.get());
  EXPECT_EQ(enumerator->Position(), 1u);
}

TEST(PlainEnumeratorAdaptor, ACursorKeepsItsEnumeratorAfterTheAdaptorGoes) {
  FakeRegistryScope registry;
  auto enumerator = VectorEnumerator::Make({Variant(int32_t{1})});
  InfoCursorPtr cursor = PlainCursor(enumerator.get());
  // The one reset comes from making the cursor; the enumerator itself was not moved by the test.
  EXPECT_EQ(enumerator->resets, 1);
  // After the local reference goes, this pointer is good only while the cursor lives, since the
  // cursor's link then holds the enumerator.
  VectorEnumerator* raw = enumerator.get();
  enumerator.Reset();
  ASSERT_TRUE(cursor->IsValid());
  cursor->Next();
  EXPECT_FALSE(cursor->IsValid());
  EXPECT_EQ(raw->nexts, 1);
}

TEST(SingleItemSource, NextLeavesTheItemAndStepBackReturnsToIt) {
  auto value = ResultRef<VariantValueObject>::Adopt(new VariantValueObject(Variant(true)));
  struct Case {
    const char* name;
    int nexts;
    bool stepBack;
    bool valid;
  };
  // The last row takes two Nexts and a single StepBack. The source keeps a flag, not a count, so
  // one step is enough; a counting cursor would still be past the item.
  const Case cases[] = {
      {"a new source stands on its item", 0, false, true},
      {"one Next passes it", 1, false, false},
      {"a second Next does not bring it back", 2, false, false},
      {"StepBack brings it back", 2, true, true},
  };
  for (const Case& c : cases) {
    // A new source for each row, so no row starts from the state another left.
    InfoCursorPtr source = value->CreateSingleItemSource();
    for (int i = 0; i < c.nexts; i++) source->Next();
    if (c.stepBack) source->StepBack();
    EXPECT_EQ(source->IsValid(), c.valid) << c.name;
    ResultRef<RefObject> item = source->CurrentItem();
    EXPECT_EQ(item.get() != nullptr, c.valid) << c.name;
    if (c.valid) {
      // Goes to RefObject through the lookup face, the same way CreateSingleItemSource passes the
      // item, so the addresses can be compared.
      EXPECT_EQ(item.get(), static_cast<RefObject*>(static_cast<Processor::InterfaceLookup*>(
                                value.get())));
    }
  }
  // The value object's member list is that source.
  InfoCursorPtr members = value->ListMembers(nullptr);
  // The null argument is harmless because ListMembers ignores it.
  ASSERT_TRUE(members && members->IsValid());
  members->Next();
  EXPECT_FALSE(members->IsValid());
}

}  // namespace
}  // namespace Kestrum::testing
