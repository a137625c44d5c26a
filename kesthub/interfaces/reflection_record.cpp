#include "interfaces/reflection_record.h"

#include "core/error.h"
#include "interfaces/interface_ids.h"

namespace Processor {
namespace {

constexpr std::string_view kCreateBy = "CreateBy";
constexpr std::string_view kCreateInstance = "CreateInstance";

// Lower bound of `name` in a list sorted by name, then an exact test.
template <typename R>
const R* FindSorted(const R* list, uint32_t count, std::string_view name) noexcept {
  uint32_t low = 0;
  uint32_t high = count;
  while (low < high) {
    const uint32_t middle = low + (high - low) / 2;
    if (CompareNames(list[middle].name, name) < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (low < count && CompareNames(list[low].name, name) == 0) return &list[low];
  return nullptr;
}

template <typename R>
const R* FindByName(const R* list, uint32_t count, std::string_view name, bool ignoreCase) noexcept {
  if (count == 0) return nullptr;
  if (!ignoreCase) return FindSorted(list, count, name);
  for (uint32_t i = 0; i < count; i++) {
    if (NamesEqualIgnoringCase(list[i].name, name)) return &list[i];
  }
  return nullptr;
}

Variant* ClassMethodUnbound(Variant*, void*, Variant*) { ThrowNullReference(); }

constexpr MethodRecord kClassMethodMethods[] = {
    {"Apply", 0xce334595, TVariant, 0, &ClassMethodUnbound, nullptr, 0},
    {"Cancel", 0xb6a4901a, TEmpty, 0, &ClassMethodUnbound, nullptr, 0},
    {"Init", 0xa74822ef, TEmpty, 0, &ClassMethodUnbound, nullptr, 0},
    {"Prepare", 0x274e8fb5, TEmpty, 0, &ClassMethodUnbound, nullptr, 0},
};

}  // namespace

constexpr InterfaceRecord kClassMethodRecord = {
    nullptr, 0, kClassMethodMethods, 4, nullptr, 0, "Kestrum.ClassMethod"};
static_assert(RecordIsWellFormed(kClassMethodRecord));

const MethodRecord* FindMethodByName(const InterfaceRecord& record, std::string_view name,
                                     bool ignoreCase) noexcept {
  return FindByName(record.methods, record.methodCount, name, ignoreCase);
}

const PropertyRecord* FindPropertyByName(const InterfaceRecord& record, std::string_view name,
                                         bool ignoreCase) noexcept {
  return FindByName(record.properties, record.propertyCount, name, ignoreCase);
}

const PropertyRecord* FindPropertyById(const InterfaceRecord& record, uint32_t id) noexcept {
  for (uint32_t i = 0; i < record.propertyCount; i++) {
    const PropertyRecord& p = record.properties[i];
    if (p.getterId == id || (p.setterId != 0 && p.setterId == id)) return &p;
  }
  return nullptr;
}

const ConstructorRecord* FindConstructorByName(const InterfaceRecord& record,
                                               std::string_view name) noexcept {
  if (name.substr(0, kCreateBy.size()) == kCreateBy) {
    const std::string_view rest = name.substr(kCreateBy.size());
    for (uint32_t i = 0; i < record.constructorCount; i++) {
      const ConstructorRecord& c = record.constructors[i];
      if (c.parameterCount == 0) continue;
      std::string_view left = rest;
      bool all = true;
      for (uint32_t k = 0; k < c.parameterCount; k++) {
        const std::string_view parameter = c.parameters[k].name;
        if (left.substr(0, parameter.size()) != parameter) {
          all = false;
          break;
        }
        left.remove_prefix(parameter.size());
      }
      if (all) return &c;
    }
    return nullptr;
  }
  if (name == kCreateInstance) {
    for (uint32_t i = 0; i < record.constructorCount; i++) {
      if (record.constructors[i].parameterCount == 0) return &record.constructors[i];
    }
  }
  return nullptr;
}

std::string ConstructorName(const ConstructorRecord& constructor) {
  if (constructor.parameterCount == 0) return std::string(kCreateInstance);
  std::string name(kCreateBy);
  for (uint32_t k = 0; k < constructor.parameterCount; k++) name += constructor.parameters[k].name;
  return name;
}

void ThrowWriteOnlyProperty() {
  throw Processor::Error(kSharedRaiserTagA, kSharedRaiserTagB, kErrorWriteOnlyProperty,
                         "The property is write-only.");
}

Variant* WriteOnlyPropertyGetter(Variant*, void*) { ThrowWriteOnlyProperty(); }

}  // namespace Processor
