// Reflected "person" objects for the tests and benchmarks of property
// reads, queries and sorts: Name, Age, City and Address (another person)
// as readable properties and one method, Greet, looked up through the
// record's InterfaceLookup. Tests and benchmarks only.
#pragma once

#include <cstdint>
#include <string>

#include "core/variant.h"
#include "interfaces/interface_cast.h"
#include "interfaces/interface_description.h"
#include "interfaces/interface_variant.h"
#include "interfaces/reflection_record.h"

namespace Processor::testing {

class TestPerson : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x55550010;
  static constexpr const char kInterfaceName[] = "Test.Person";
  std::string name;
  Variant age;  // any value, so that keys of mixed types can be tested
  std::string city;
  ResultRef<TestPerson> address;
  int reads = 0;  // property reads of this object
};

inline TestPerson* PersonOf(void* object) { return static_cast<TestPerson*>(object); }
inline Variant* GetPersonName(Variant* result, void* object) {
  PersonOf(object)->reads++;
  *result = Variant(PersonOf(object)->name);
  return result;
}
inline Variant* GetPersonAge(Variant* result, void* object) {
  PersonOf(object)->reads++;
  *result = PersonOf(object)->age;
  return result;
}
inline Variant* GetPersonCity(Variant* result, void* object) {
  PersonOf(object)->reads++;
  *result = Variant(PersonOf(object)->city);
  return result;
}
inline Variant* GetPersonAddress(Variant* result, void* object) {
  PersonOf(object)->reads++;
  *result = MakeInterfaceVariant(MakeInterfaceRef(PersonOf(object)->address.get()));
  return result;
}
inline Variant* GreetHandler(Variant* result, void*, const Variant*) {
  *result = Variant();
  return result;
}

inline constexpr PropertyRecord kPersonProperties[] = {
    {"Address", 0x60000001, 0, TInterface, TestPerson::kInterfaceId, &GetPersonAddress, nullptr,
     0},
    {"Age", 0x60000002, 0, TVariant, 0, &GetPersonAge, nullptr, 0},
    {"City", 0x60000003, 0, TIdentifier, 0, &GetPersonCity, nullptr, 0},
    {"Name", 0x60000004, 0, TIdentifier, 0, &GetPersonName, nullptr, 0},
};
inline constexpr MethodRecord kPersonMethods[] = {
    {"Greet", 0x60000010, TEmpty, 0, &GreetHandler, nullptr, 0},
};
inline constexpr InterfaceRecord kPersonRecord = {
    kPersonProperties, 4, kPersonMethods, 1, nullptr, 0, "Test.Person"};
static_assert(RecordIsWellFormed(kPersonRecord));

// Answers its own interface and its lookup over the record.
class TestPersonObject final : public TestPerson {
 public:
  static ResultRef<TestPerson> Make(std::string name, Variant age, std::string city = {}) {
    auto person = ResultRef<TestPerson>::Adopt(new TestPersonObject());
    person->name = std::move(name);
    person->age = std::move(age);
    person->city = std::move(city);
    return person;
  }
  InterfaceRef GetInterface(uint32_t id) override {
    if (id == kInterfaceLookupId) {
      ResultRef<InterfaceLookup> lookup =
          MakeRecordDescription(kInterfaceId, kPersonRecord)->BindToObject(this);
      return InterfaceRef::Adopt(lookup.Detach(), MetaClassOf<InterfaceLookup>());
    }
    return OwnCast<TestPerson>(this, id);
  }
  MetaClass* GetMetaClass() const override { return MetaClassOf<TestPerson>(); }
};

// The person as a TInterface Variant.
inline Variant PersonVariant(const ResultRef<TestPerson>& person) {
  return MakeInterfaceVariant(MakeInterfaceRef(person.get()));
}

}  // namespace Processor::testing
