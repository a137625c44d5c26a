/*
 * Runs the property reads over reflected person objects: paths that succeed, paths that fail at
 * different segments, a null object, an unset address, and values that have no lookup. Ann's
 * address is itself a person, so Address.City crosses from one object to another. Failures are
 * told apart by error code, since an unknown name and an unreadable member share their wording.
 */
#include "interfaces/property_path.h"

#include <gtest/gtest.h>

#include <string>

#include "core/error.h"
#include "interfaces/person_test_support.h"

namespace {

using Processor::InterfaceLookup;
using Processor::ResultRef;
using Processor::Variant;
using Processor::testing::PersonVariant;
using Processor::testing::TestPerson;
using Processor::testing::TestPersonObject;

std::string TextOf(const Common::Error& e) {
  std::string text;
  e.get()->Text().toUTF8String(text);
  return text;
}

ResultRef<TestPerson> Ann() {
  ResultRef<TestPerson> ann = TestPersonObject::Make("Ann", Variant(int32_t{30}));
  ann->address = TestPersonObject::Make("home", Variant(), "Oslo");
  return ann;
}

TEST(PropertyPath, WalksADottedPathThroughTheLookupOfEachValue) {
  ResultRef<TestPerson> ann = Ann();
  ResultRef<InterfaceLookup> lookup = Processor::ToInterfaceLookup(PersonVariant(ann));
  ASSERT_TRUE(lookup);
  EXPECT_EQ(Processor::GetPropertyPath(lookup.get(), "Address.City").IdentifierRef(), "Oslo");
  EXPECT_EQ(Processor::GetPropertyPath(lookup.get(), "Name").IdentifierRef(), "Ann");
  EXPECT_EQ(Processor::GetProperty(lookup.get(), "Age").ToLong(), 30);
}

TEST(PropertyPath, FailuresNameTheSegmentThatFailed) {
  // Age holds the number 30, which has no lookup, so the step to City is incompatible. Greet is
  // found but is a method, hence its own code. In Address..City the empty middle segment is looked
  // up as a name, which leaves nothing between "method " and the full stop.
  struct Case {
    const char* path;
    uint32_t code;
    const char* text;
  } cases[] = {
      {"Age.City", 0xe00d5, "Incompatible object type."},
      {"Nope", 0xe00d4, "Object does not support this property or method Nope."},
      {"Address.Nope", 0xe00d4, "Object does not support this property or method Nope."},
      {"Greet", 0xe00d6, "Object does not support this property or method Greet."},
      {"Address..City", 0xe00d4, "Object does not support this property or method ."},
  };
  ResultRef<TestPerson> ann = Ann();
  ResultRef<InterfaceLookup> lookup = Processor::ToInterfaceLookup(PersonVariant(ann));
  for (const Case& c : cases) {
    try {
      Processor::GetPropertyPath(lookup.get(), c.path);
      // Reached only when nothing was thrown; without it the case would pass unnoticed, since the
      // checks are in the catch block.
      ADD_FAILURE() << c.path << " did not fail";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), c.code) << c.path;
      EXPECT_EQ(TextOf(e), c.text) << c.path;
    }
  }
}

TEST(PropertyPath, ANullObjectOrAnEmptyAddressIsIncompatible) {
  ResultRef<TestPerson> nobody = TestPersonObject::Make("Bo", Variant());
  ResultRef<InterfaceLookup> lookup = Processor::ToInterfaceLookup(PersonVariant(nobody));
  // Two routes to one code: the null object fails at the first segment, while Bo's unset address
  // gives a value without a lookup and fails at City.
  for (InterfaceLookup* object : {static_cast<InterfaceLookup*>(nullptr), lookup.get()}) {
    try {
      Processor::GetPropertyPath(object, "Address.City");
      ADD_FAILURE();
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), Processor::kErrorIncompatibleObject);
    }
  }
}

TEST(PropertyPath, OnlyObjectsHaveALookup) {
  const Variant values[] = {Variant(), Variant(int32_t{7}), Variant(u"text"),
                            Variant(std::string("id"))};
  for (const Variant& value : values) {
    EXPECT_FALSE(Processor::ToInterfaceLookup(value)) << Variant::TypeName(value.Tag());
  }
  // A value that already holds a lookup is that lookup.
  ResultRef<TestPerson> ann = Ann();
  ResultRef<InterfaceLookup> lookup = Processor::ToInterfaceLookup(PersonVariant(ann));
  // Wraps the lookup itself and not the person, so comparing the pointers shows that the same
  // lookup comes back.
  Variant held = Processor::MakeInterfaceVariant(Processor::MakeInterfaceRef(lookup.get()));
  EXPECT_EQ(Processor::ToInterfaceLookup(held).get(), lookup.get());
}

}  // namespace
