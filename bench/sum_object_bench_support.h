// The served object of the remoting benchmarks: Sum(a, b) over two TLong
// parameters, described by its record and answering InterfaceLookup with a
// description bound to itself, so that the serving side can invoke it by
// member id or by name. One per benchmark fixture; any thread.
#pragma once

#include <cstdint>

#include "interfaces/interface_description.h"
#include "interfaces/interface_metaclass.h"
#include "interfaces/member_info.h"
#include "interfaces/reflection_record.h"

namespace bench_sum {

inline Processor::Variant* SumHandler(Processor::Variant* r, void*, const Processor::Variant* args) {
  *r = Processor::Variant(int32_t{args[0].ToLong() + args[1].ToLong()});
  return r;
}
constexpr Processor::ParameterRecord kSumParameters[] = {
    {"a", Processor::TLong, 0, 0, nullptr}, {"b", Processor::TLong, 0, 0, nullptr}};
constexpr Processor::MethodRecord kSumMethods[] = {
    {"Sum", 0x63000010, Processor::TLong, 0, &SumHandler, kSumParameters, 2}};
constexpr Processor::InterfaceRecord kSumRecord = {nullptr, 0, kSumMethods, 1,
                                                   nullptr, 0, "Bench.Sum"};
static_assert(Processor::RecordIsWellFormed(kSumRecord));
constexpr uint32_t kSumId = 0x63000001;

class Sum : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = kSumId;
};
class SumObject final : public Sum {
 public:
  Processor::InterfaceRef GetInterface(uint32_t id) override {
    if (id == Processor::kInterfaceLookupId) {
      static Processor::InterfaceDescription* const description =
          Processor::MakeRecordDescription(kSumId, kSumRecord).Detach();
      Processor::ResultRef<Processor::InterfaceLookup> lookup = description->BindToObject(this);
      return Processor::InterfaceRef::Adopt(lookup.Detach(),
                                            Processor::MetaClassOf<Processor::InterfaceLookup>());
    }
    return Processor::OwnCast<Sum>(this, id);
  }
  Processor::MetaClass* GetMetaClass() const override { return Processor::MetaClassOf<Sum>(); }
};

}  // namespace bench_sum
