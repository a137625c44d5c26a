// Reflection records: the static tables that describe each public interface
// (properties, methods, constructors, parameters, and the plain handler
// functions that carry each member out), their lookups by name and id, and
// the compile-time checks every record passes. Read by the member-info
// objects (interface_description.h) and, later, the interface registry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/variant.h"

namespace Processor {

// Handlers: plain functions over Variants. `object` points at the interface
// the record describes. Failures are thrown as Common::Error; the invoker
// catches them. `arguments` holds one element per parameter, in order; an
// omitted argument is TEmpty (or its default). A method handler only reads
// them: when every argument is given they are the caller's own values.
using PropertyGetterHandler = Variant* (*)(Variant* result, void* object);
using PropertySetterHandler = void (*)(void* object, const Variant& value);
using MethodHandler = Variant* (*)(Variant* result, void* object, const Variant* arguments);
using ConstructorHandler = Variant* (*)(Variant* result, Variant* arguments);
using DefaultValueFunction = Variant* (*)(Variant* result);

struct ParameterRecord {
  const char* name;
  uint32_t valueType;    // a Variant tag
  uint32_t interfaceId;  // for TInterface: the expected interface, 0 any
  uint32_t optional;     // 1: may be omitted (low byte read)
  DefaultValueFunction defaultValue;  // null: TEmpty
};
static_assert(sizeof(ParameterRecord) == 20);

// Flag values of a property record. kPropertyDefault marks the default
// property of an interface.
constexpr uint32_t kPropertyDefault = 1;

struct PropertyRecord {
  const char* name;
  uint32_t getterId;
  uint32_t setterId;  // 0: cannot be written
  uint32_t valueType;
  uint32_t interfaceId;
  PropertyGetterHandler getter;  // every property of the library has one
  PropertySetterHandler setter;  // null when setterId is 0
  uint32_t flag;
};
static_assert(sizeof(PropertyRecord) == 32);

struct MethodRecord {
  const char* name;
  uint32_t id;
  uint32_t resultType;  // TEmpty: no result
  uint32_t resultInterfaceId;
  MethodHandler handler;
  const ParameterRecord* parameters;
  uint32_t parameterCount;
};
static_assert(sizeof(MethodRecord) == 28);

struct ConstructorRecord {
  ConstructorHandler handler;
  uint32_t id;
  const ParameterRecord* parameters;
  uint32_t parameterCount;  // 0: the default constructor
};
static_assert(sizeof(ConstructorRecord) == 16);

// Property and method lists are sorted by name byte by byte (unsigned), and
// no two members of a record share an id; constructors carry no order.
struct InterfaceRecord {
  const PropertyRecord* properties;
  uint32_t propertyCount;
  const MethodRecord* methods;
  uint32_t methodCount;
  const ConstructorRecord* constructors;
  uint32_t constructorCount;
  const char* name;
};
static_assert(sizeof(InterfaceRecord) == 28);
static_assert(offsetof(InterfaceRecord, name) == 24);

// Byte order of names as unsigned characters; negative, 0 or positive.
constexpr int CompareNames(std::string_view a, std::string_view b) noexcept {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; i++) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Same length and equal bytes after ASCII upper-casing (a to z only).
constexpr bool NamesEqualIgnoringCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i];
    char y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// What a record must satisfy for the lookups to hold. Used in
// static_assert beside every record and by the tests.
constexpr bool RecordListsSorted(const InterfaceRecord& r) noexcept {
  for (uint32_t i = 1; i < r.propertyCount; i++) {
    if (CompareNames(r.properties[i - 1].name, r.properties[i].name) >= 0) return false;
  }
  for (uint32_t i = 1; i < r.methodCount; i++) {
    if (CompareNames(r.methods[i - 1].name, r.methods[i].name) >= 0) return false;
  }
  return true;
}

constexpr bool RecordIdsUnique(const InterfaceRecord& r) noexcept {
  // Every id of the record in one pass: method ids, getter ids, non-zero
  // setter ids and constructor ids.
  auto idAt = [&r](uint32_t k, bool* present) -> uint32_t {
    *present = true;
    if (k < r.methodCount) return r.methods[k].id;
    k -= r.methodCount;
    if (k < r.propertyCount) return r.properties[k].getterId;
    k -= r.propertyCount;
    if (k < r.propertyCount) {
      *present = r.properties[k].setterId != 0;
      return r.properties[k].setterId;
    }
    k -= r.propertyCount;
    return r.constructors[k].id;
  };
  const uint32_t total = r.methodCount + 2 * r.propertyCount + r.constructorCount;
  for (uint32_t i = 0; i < total; i++) {
    bool pi = false;
    const uint32_t a = idAt(i, &pi);
    if (!pi) continue;
    for (uint32_t j = i + 1; j < total; j++) {
      bool pj = false;
      const uint32_t b = idAt(j, &pj);
      if (pj && a == b) return false;
    }
  }
  return true;
}

// Every property has a getter; a setter exactly when the setter id is set.
// Checked at run time (the tests walk every record): under the sanitizers a
// function's address is not a constant expression.
inline bool RecordHandlersPresent(const InterfaceRecord& r) noexcept {
  for (uint32_t i = 0; i < r.propertyCount; i++) {
    const PropertyRecord& p = r.properties[i];
    if (p.getter == nullptr) return false;
    if ((p.setterId != 0) != (p.setter != nullptr)) return false;
  }
  for (uint32_t i = 0; i < r.methodCount; i++) {
    if (r.methods[i].handler == nullptr) return false;
  }
  return true;
}

// What every record asserts at compile time beside its definition.
constexpr bool RecordIsWellFormed(const InterfaceRecord& r) noexcept {
  return RecordListsSorted(r) && RecordIdsUnique(r);
}

// Lookups. Exact names by binary search over the sorted list; ignoreCase
// walks the list in record order (first match wins). Ids find the first
// method of the id in record order. Null when not found.
const MethodRecord* FindMethodByName(const InterfaceRecord& record, std::string_view name,
                                     bool ignoreCase) noexcept;
const PropertyRecord* FindPropertyByName(const InterfaceRecord& record, std::string_view name,
                                         bool ignoreCase) noexcept;
// Through the record's hashed table (made on first use, any thread).
const MethodRecord* FindMethodByIdInTable(const InterfaceRecord& record, uint32_t id) noexcept;
// Inline: every late-bound call by id starts here. A short list is walked;
// a longer one goes through its table, whose search costs about what a walk
// of a list of kMethodIdWalk methods costs on average (half of it).
constexpr uint32_t kMethodIdWalk = 16;
inline const MethodRecord* FindMethodById(const InterfaceRecord& record, uint32_t id) noexcept {
  if (record.methodCount > kMethodIdWalk) return FindMethodByIdInTable(record, id);
  for (uint32_t i = 0; i < record.methodCount; i++) {
    if (record.methods[i].id == id) return &record.methods[i];
  }
  return nullptr;
}
// By getter id or setter id.
const PropertyRecord* FindPropertyById(const InterfaceRecord& record, uint32_t id) noexcept;
// "CreateBy" + parameter names (exact case, each consumed as a prefix, the
// rest not examined; constructors without parameters skipped), or
// "CreateInstance": the first constructor without parameters.
const ConstructorRecord* FindConstructorByName(const InterfaceRecord& record,
                                               std::string_view name) noexcept;
// "CreateInstance" or "CreateBy" followed by every parameter name.
std::string ConstructorName(const ConstructorRecord& constructor);

// The getter of a property that must never disclose its value (a password):
// it keeps the record's shape (every property has a getter) but answers the
// write-only error, whoever asks, remote callers included.
Variant* WriteOnlyPropertyGetter(Variant* result, void* object);
constexpr uint32_t kErrorWriteOnlyProperty = 0x10010;
// "The property is write-only." as Processor::Error kErrorWriteOnlyProperty.
[[noreturn]] void ThrowWriteOnlyProperty();

// The record of "Kestrum.ClassMethod" (interface id 0x5627de8f), whose
// members are carried out by the class objects themselves: its handlers
// raise the null-reference error when reached through the record alone.
extern const InterfaceRecord kClassMethodRecord;

}  // namespace Processor
