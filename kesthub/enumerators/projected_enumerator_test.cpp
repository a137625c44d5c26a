#include "enumerators/projected_enumerator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "enumerators/enumerator_test_support.h"
#include "enumerators/typed_test_support.h"
#include "interfaces/person_test_support.h"
#include "interfaces/property_path.h"

namespace Kestrum::testing {
namespace {

using Processor::InterfaceRef;
using Processor::ResultRef;
using Processor::Variant;
using Processor::testing::PersonVariant;
using Processor::testing::TestPerson;
using Processor::testing::TestPersonObject;
using Objects = ObjectElements<AnyObject>;

// The values as text (numbers and names alike), "-" for TEmpty.
std::vector<std::string> Texts(Enumerator* enumerator) {
  std::vector<std::string> texts;
  for (const Variant& value : Walk(enumerator)) {
    texts.push_back(value.Tag() == Processor::TEmpty ? "-" : value.ToIdentifier());
  }
  return texts;
}

using Strings = std::vector<std::string>;

class Projection : public ::testing::Test {
 protected:
  Projection() {
    first = TestPersonObject::Make("ann", Variant(int32_t{30}));
    second = TestPersonObject::Make("bob", Variant(int32_t{40}));
    people = ListOf<Objects>({ResultRef<Processor::RefObject>(first.get()),
                              ResultRef<Processor::RefObject>(second.get())});
  }
  BuiltinRegistryScope registry;
  SeamScope seams;
  ResultRef<TestPerson> first;
  ResultRef<TestPerson> second;
  ResultRef<SortedListEnumerator<Objects>> people;
};

TEST_F(Projection, YieldsEachPathOfEachElementReadingEachElementOnce) {
  // The typed level's Project goes to the registry's generic projector.
  ResultRef<Enumerator> projected = people->Project(PathsOf({"Name", "Age"}));
  ASSERT_NE(dynamic_cast<ProjectedEnumerator*>(projected.get()), nullptr);
  EXPECT_EQ(Texts(projected.get()), (Strings{"ann", "30", "bob", "40"}));
  EXPECT_EQ(first->reads, 2);
  EXPECT_EQ(second->reads, 2);
  // At the end: invalid, and Value is TEmpty without an error.
  EXPECT_FALSE(projected->IsValid());
  EXPECT_EQ(projected->Value().Tag(), Processor::TEmpty);
  // Reset resets the source and starts at the first element's first path.
  projected->Reset();
  EXPECT_TRUE(people->IsValid());
  EXPECT_EQ(Texts(projected.get()), (Strings{"ann", "30", "bob", "40"}));
}

TEST_F(Projection, StartsWhereTheSourceStands) {
  people->Next();
  ResultRef<Enumerator> projected = people->Project(PathsOf({"Name"}));
  EXPECT_EQ(Texts(projected.get()), (Strings{"bob"}));
}

TEST_F(Projection, ElementsThatAreNoObjectsGiveEmptyValues) {
  auto source = VectorEnumerator::Make({Variant(int32_t{5}), Variant()});
  ResultRef<Enumerator> projected =
      CastReference<EnumeratorProjector>(source.get())->Project(PathsOf({"Name", "Age"}));
  EXPECT_EQ(Texts(projected.get()), (Strings{"-", "-", "-", "-"}));
}

TEST_F(Projection, WithoutPathsItIsNeverValid) {
  ResultRef<Enumerator> projected = people->Project(PathsOf({}));
  EXPECT_FALSE(projected->IsValid());
  EXPECT_EQ(projected->Value().Tag(), Processor::TEmpty);
  projected->Reset();
  EXPECT_FALSE(projected->IsValid());
  EXPECT_EQ(first->reads, 0);
  // Without a field list nothing is made.
  EXPECT_EQ(CodeOf([&] { people->Project({}); }), 0x10001u);
}

TEST_F(Projection, ARowWhosePathFailsIsNeverServed) {
  first->address = TestPersonObject::Make("first's home", Variant());
  auto third = TestPersonObject::Make("cid", Variant());
  third->address = TestPersonObject::Make("third's home", Variant());
  auto source = ListOf<Objects>({ResultRef<Processor::RefObject>(first.get()),
                                 ResultRef<Processor::RefObject>(second.get()),
                                 ResultRef<Processor::RefObject>(third.get())});
  ResultRef<Enumerator> projected = source->Project(PathsOf({"Name", "Address.Name"}));
  EXPECT_EQ(projected->Value().ToIdentifier(), "ann");
  projected->Next();
  EXPECT_EQ(projected->Value().ToIdentifier(), "first's home");
  projected->Next();

  // bob has no address: the row fails, and so does every Value of it.
  EXPECT_EQ(CodeOf([&] { projected->Value(); }), Processor::kErrorIncompatibleObject);
  const int readsAfterFirstTry = second->reads;
  EXPECT_EQ(CodeOf([&] { projected->Value(); }), Processor::kErrorIncompatibleObject);
  EXPECT_GT(second->reads, readsAfterFirstTry);  // read anew
  // Next steps to bob's second path; once bob has an address the row is
  // read again, and no value of ann's row is served as his.
  projected->Next();
  EXPECT_TRUE(projected->IsValid());
  second->address = TestPersonObject::Make("bob's home", Variant());
  EXPECT_EQ(projected->Value().ToIdentifier(), "bob's home");
  projected->Next();
  EXPECT_EQ(Texts(projected.get()), (Strings{"cid", "third's home"}));
}

TEST_F(Projection, PositionsAreValuesForEveryCaller) {
  ResultRef<Enumerator> projected = people->Project(PathsOf({"Name", "Age"}));
  // Next without Value steps to the next path of the same element.
  projected->Next();
  EXPECT_EQ(projected->Value().ToIdentifier(), "30");
  EXPECT_EQ(first->reads, 2);  // the row still read in one pass

  // A slice of a projection counts values.
  ResultRef<Enumerator> fresh = people->Project(PathsOf({"Name", "Age"}));
  fresh->Reset();
  ResultRef<Enumerator> slice = CastReference<EnumeratorSlicer>(fresh.get())
                                    ->Slice(1, OptionalULong::Of(2), OptionalULong::None());
  EXPECT_EQ(Texts(slice.get()), (Strings{"30", "bob"}));
}

TEST_F(Projection, TheProjectorJoinsItsMembersWithTheEnumerators) {
  ResultRef<EnumeratorProjector> projector = CastReference<EnumeratorProjector>(
      static_cast<Enumerator*>(VectorEnumerator::Make({}).get()));
  ASSERT_NE(dynamic_cast<GenericProjector*>(projector.get()), nullptr);
  Processor::RefObject* root = static_cast<EnumeratorProjector*>(projector.get());
  ResultRef<Processor::InterfaceLookup> lookup =
      Processor::InterfaceCast<Processor::InterfaceLookup>(
          root->GetInterface(Processor::kInterfaceLookupId));
  ASSERT_TRUE(lookup);
  EXPECT_TRUE(lookup->QueryMemberByName("Project", false));
  EXPECT_TRUE(lookup->QueryMemberByName("Next", false));
  EXPECT_TRUE(root->GetInterface(Processor::kSurrogateId).Empty());
  EXPECT_FALSE(root->GetInterface(Processor::kMemberDispatcherId).Empty());
}

}  // namespace
}  // namespace Kestrum::testing
