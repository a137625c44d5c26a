// The object the example serves: a counter with a property and two
// methods, described by a reflection record so that a client in another
// process lists and calls its members by name.
#pragma once

#include <atomic>
#include <string>

#include "interfaces/interface_cast.h"
#include "interfaces/interface_description.h"
#include "interfaces/reflection_record.h"

namespace Example {

using namespace Processor;

// Keeps one atomic number and the free functions that read or change it through an untyped object
// pointer. The constexpr tables pair member names and ids with those functions, and kRecord joins
// the tables. CounterObject answers a request for the lookup with one made from kRecord and bound
// to itself, so a member called by name acts on that object's value.
class Counter : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x7e5a0001;
  static constexpr const char kInterfaceName[] = "Example.Counter";
  std::atomic<int32_t> value{0};
};

inline Counter* CounterOf(void* object) { return static_cast<Counter*>(object); }
inline Variant* GetValue(Variant* r, void* o) {
  *r = Variant(CounterOf(o)->value.load());
  return r;
}
inline void SetValue(void* o, const Variant& v) { CounterOf(o)->value = v.ToLong(); }
// The atomic += yields the sum this call made, so concurrent calls each return their own: 5 on 40
// returns 45.
inline Variant* Add(Variant* r, void* o, const Variant* arguments) {
  *r = Variant(CounterOf(o)->value += arguments[0].ToLong());
  return r;
}
// Returns what it cleared: at 42 the caller gets 42 and value becomes 0, in one atomic step.
inline Variant* Reset(Variant* r, void* o, const Variant*) {
  *r = Variant(CounterOf(o)->value.exchange(0));
  return r;
}

inline constexpr ParameterRecord kAddParameters[] = {{"By", TLong, 0, 0, nullptr}};
inline constexpr PropertyRecord kProperties[] = {
    {"Value", 0x7e5a0101, 0x7e5a0102, TLong, 0, &GetValue, &SetValue, 0},
};
inline constexpr MethodRecord kMethods[] = {
    {"Add", 0x7e5a0201, TLong, 0, &Add, kAddParameters, 1},
    {"Reset", 0x7e5a0202, TLong, 0, &Reset, nullptr, 0},
};
// The counts 1 and 2 are the lengths of the two tables and must change with them.
inline constexpr InterfaceRecord kRecord = {kProperties, 1, kMethods, 2, nullptr, 0, "Example.Counter"};
static_assert(RecordIsWellFormed(kRecord));

class CounterObject final : public Counter {
 public:
  InterfaceRef GetInterface(uint32_t id) override {
    if (id == kInterfaceLookupId) {
      ResultRef<InterfaceLookup> lookup = MakeRecordDescription(kInterfaceId, kRecord)->BindToObject(this);
      return InterfaceRef::Adopt(lookup.Detach(), MetaClassOf<InterfaceLookup>());
    }
    return OwnCast<Counter>(this, id);
  }
  MetaClass* GetMetaClass() const override { return MetaClassOf<Counter>(); }
};

}  // namespace Example
