// The example's catalogue: records {Id, Name, Size} whose properties the
// library reads by name, so that a condition such as "Size > 500" and a
// sort by Size evaluate against them where they are. Served by
// query_server as one object enumerator.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "enumerators/list_enumerator.h"
#include "enumerators/typed_enumerators.h"
#include "interfaces/interface_cast.h"
#include "interfaces/interface_description.h"
#include "interfaces/interface_variant.h"
#include "interfaces/reflection_record.h"

namespace Example {

using namespace Processor;


class CatalogueRecord : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x55570077;
  static constexpr const char kInterfaceName[] = "Example.CatalogueRecord";
  uint32_t id = 0;
  std::string name;
  uint32_t size = 0;
};

inline CatalogueRecord* RecordOf(void* object) { return static_cast<CatalogueRecord*>(object); }
inline Variant* GetRecordId(Variant* result, void* object) {
  *result = Variant(RecordOf(object)->id);
  return result;
}
inline Variant* GetRecordName(Variant* result, void* object) {
  *result = Variant(RecordOf(object)->name);
  return result;
}
inline Variant* GetRecordSize(Variant* result, void* object) {
  *result = Variant(RecordOf(object)->size);
  return result;
}

inline constexpr PropertyRecord kCatalogueProperties[] = {
    // The default property: a record as a value is its id.
    {"Id", 0x60000101, 0, TULong, 0, &GetRecordId, nullptr, kPropertyDefault},
    {"Name", 0x60000102, 0, TIdentifier, 0, &GetRecordName, nullptr, 0},
    {"Size", 0x60000103, 0, TULong, 0, &GetRecordSize, nullptr, 0},
};
inline constexpr InterfaceRecord kCatalogueRecord = {
    kCatalogueProperties, 3, nullptr, 0, nullptr, 0, "Example.CatalogueRecord"};
static_assert(RecordIsWellFormed(kCatalogueRecord));

// Answers its own interface and its lookup over the record; owned by its
// references, read-only once made.
class CatalogueRecordObject final : public CatalogueRecord {
 public:
  static ResultRef<CatalogueRecord> Make(uint32_t id, std::string name, uint32_t size) {
    auto record = ResultRef<CatalogueRecord>::Adopt(new CatalogueRecordObject());
    record->id = id;
    record->name = std::move(name);
    record->size = size;
    return record;
  }
  InterfaceRef GetInterface(uint32_t id) override {
    if (id == kInterfaceLookupId) {
      ResultRef<InterfaceLookup> lookup =
          MakeRecordDescription(kInterfaceId, kCatalogueRecord)->BindToObject(this);
      return InterfaceRef::Adopt(lookup.Detach(), MetaClassOf<InterfaceLookup>());
    }
    return OwnCast<CatalogueRecord>(this, id);
  }
  MetaClass* GetMetaClass() const override { return MetaClassOf<CatalogueRecord>(); }
};

using CatalogueElements = Kestrum::ObjectElements<Kestrum::AnyObject>;

// Size of the record with id i (1-based) of a catalogue: a mix that no
// sort by id would give, with one record per size.
inline uint32_t CatalogueSize(uint32_t i, uint32_t count) { return (i * 7919u) % (count + 1u); }

// Records 1..count named "record-<id>".
inline ResultRef<Kestrum::Enumerator> MakeCatalogue(uint32_t count) {
  std::vector<ResultRef<RefObject>> items;
  items.reserve(count);
  for (uint32_t i = 1; i <= count; ++i) {
    ResultRef<CatalogueRecord> record =
        CatalogueRecordObject::Make(i, "record-" + std::to_string(i), CatalogueSize(i, count));
    items.push_back(ResultRef<RefObject>(static_cast<RefObject*>(record.get())));
  }
  auto list = Kestrum::SortedListEnumerator<CatalogueElements>::Make(items);
  return ResultRef<Kestrum::Enumerator>(static_cast<Kestrum::Enumerator*>(list.get()));
}

}  // namespace Example
