// (tests, benchmarks) A catalogue of records {Id, Name, Size} with readable
// properties, so that a condition such as "Size > 10" and a sort by Size
// evaluate against them, served as an object enumerator by the host of the
// enumerator tests (remote_enumerators_host.cpp); and an endless one whose
// elements come slowly, for a host killed in the middle of a walk.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "enumerators/list_enumerator.h"
#include "enumerators/typed_enumerators.h"
#include "interfaces/interface_cast.h"
#include "interfaces/interface_description.h"
#include "interfaces/interface_variant.h"
#include "interfaces/reflection_record.h"

namespace Processor::testing {

class CatalogueRecord : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x55550077;
  static constexpr const char kInterfaceName[] = "Test.CatalogueRecord";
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
    kCatalogueProperties, 3, nullptr, 0, nullptr, 0, "Test.CatalogueRecord"};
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

// Never ends; each Next takes `pause`. One reader thread.
class EndlessCatalogue final : public Kestrum::TypedEnumeratorImpl<CatalogueElements> {
 public:
  explicit EndlessCatalogue(std::chrono::milliseconds pause) : pause_(pause) {}
  bool IsValid() override { return true; }
  void Next() override {
    std::this_thread::sleep_for(pause_);
    ++at_;
  }
  void Reset() override { at_ = 1; }
  Native Current() override {
    ResultRef<CatalogueRecord> record = CatalogueRecordObject::Make(at_, "endless", at_);
    return ResultRef<RefObject>(static_cast<RefObject*>(record.get()));
  }

 private:
  std::chrono::milliseconds pause_;
  uint32_t at_ = 1;
};

// Unsigned numbers 1, 2, ... that fail with `code` and `text` when asked to
// step past `last`. One reader thread.
class FailingNumbers final : public Kestrum::TypedEnumeratorImpl<Kestrum::Elements<TULong>> {
 public:
  static constexpr uint32_t kCode = 0x470008;
  static constexpr const char16_t kText[] = u"the producer's own failure";
  explicit FailingNumbers(uint32_t last = 2) : last_(last) {}
  bool IsValid() override { return true; }
  void Next() override {
    if (at_ == last_) throw Common::Error(0x4e554d42, 0x45525331, kCode, kText);
    ++at_;
  }
  void Reset() override { at_ = 1; }
  Native Current() override { return at_; }
  // The values before the last by the block; the last one, whose Next
  // fails, one step at a time.
  uint32_t TakeReady(uint32_t* values, uint32_t count) override {
    uint32_t n = 0;
    for (; n < count && at_ < last_; ++n) values[n] = at_++;
    return n;
  }

 private:
  uint32_t last_;
  uint32_t at_ = 1;
};

}  // namespace Processor::testing
