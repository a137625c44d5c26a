// The serving object-table handler against the work it wraps: a
// QueryMemberByName of one member of 30 (request in, reply out, and the
// release of the member object it handed out, so that the table does not
// grow) against RecordLookup::QueryMemberByName alone; and a QueryMembers of
// 30 (with the releases) against a TaggedBlockWriter writing the same bytes.
// The goals: 4 and 3 times. Ratios are printed at the end.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_baseline.h"
#include "remoting/element_writers.h"
#include "remoting/object_protocol.h"
#include "remoting/remoting_test_support.h"

namespace {

using namespace Processor;

Variant* ReadMember(Variant* result, void*) {
  *result = Variant(int32_t{1});
  return result;
}

#define P(n) {"P" #n, 0x62000000 + n, 0, TLong, 0, &ReadMember, nullptr, 0}
constexpr PropertyRecord kThirty[] = {
    P(10), P(11), P(12), P(13), P(14), P(15), P(16), P(17), P(18), P(19),
    P(20), P(21), P(22), P(23), P(24), P(25), P(26), P(27), P(28), P(29),
    P(30), P(31), P(32), P(33), P(34), P(35), P(36), P(37), P(38), P(39),
};
#undef P
constexpr InterfaceRecord kThirtyRecord = {kThirty, 30, nullptr, 0, nullptr, 0, "Bench.Thirty"};
static_assert(RecordIsWellFormed(kThirtyRecord));
constexpr uint32_t kThirtyId = 0x62000001;

class Thirty : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = kThirtyId;
};
class ThirtyObject final : public Thirty {
 public:
  InterfaceRef GetInterface(uint32_t id) override {
    if (id == kInterfaceLookupId) {
      // Kept, as the interface registry keeps the descriptions it hands out.
      static InterfaceDescription* const description =
          MakeRecordDescription(kThirtyId, kThirtyRecord).Detach();
      ResultRef<InterfaceLookup> lookup = description->BindToObject(this);
      return InterfaceRef::Adopt(lookup.Detach(), MetaClassOf<InterfaceLookup>());
    }
    return OwnCast<Thirty>(this, id);
  }
  MetaClass* GetMetaClass() const override { return MetaClassOf<Thirty>(); }
};

// A table over a bus that does nothing, its handler and one served object.
struct Served {
  Served() {
    SetObjectTableRequestHandlerMaker(&MakeObjectTableHandler);
    static const ObjectTableBus quiet = {
        [] {
          static uint32_t next = 0;
          next = (next + 1) & 0x1fffffff;
          return next == 0 ? ++next : next;
        },
        [](uint32_t, uint32_t, KestrumTaggedBlock**) { return true; },
        [](uint32_t, uint32_t*, KestrumTaggedBlock**) -> const KestrumHandlerTable* {
          return nullptr;
        },
        [](uint32_t, uint32_t, KestrumTaggedBlock**) { return true; },
        [](const KestrumTaggedBlock*, KestrumTaggedBlock**) -> uint32_t { return 1; },
        [](uint32_t, KestrumTaggedBlock**) { return true; },
    };
    table = ObjectTable::Create(quiet, ObjectTableEntries(), u"bench");
    object = ResultRef<ThirtyObject>::Adopt(new ThirtyObject());
    id = table->Register(MakeInterfaceRef<Thirty>(object.get()));
  }
  ~Served() {
    table->Clear();
    SetObjectTableRequestHandlerMaker(nullptr);
  }
  ObjectTableHandler& Handler() { return testing::HandlerOf(table); }
  // Gives back every member object a reply handed out.
  void ReleaseMembers(const KestrumTaggedBlock* reply) {
    TaggedBlockReader walk(reply);
    TaggedElementView e;
    while (walk.Next(e)) {
      if (e.tag == Protocol::kTagMemberObject) table->ReleaseExport({e.PayloadU32(), 0}, -1);
    }
  }
  ResultRef<ObjectTable> table;
  ResultRef<ThirtyObject> object;
  ObjectTableId id{};
};

void BM_RecordLookupQueryMemberByName(benchmark::State& state) {
  auto object = ResultRef<ThirtyObject>::Adopt(new ThirtyObject());
  ResultRef<InterfaceLookup> lookup =
      MakeRecordDescription(kThirtyId, kThirtyRecord)->BindToObject(object.get());
  for (auto _ : state) benchmark::DoNotOptimize(lookup->QueryMemberByName("P25", false));
}
BENCHMARK(BM_RecordLookupQueryMemberByName);

void BM_ServeQueryMemberByName(benchmark::State& state) {
  Served served;
  const testing::Words request =
      testing::Words(43005).Ref(served.id.objectWord, kThirtyId).Text(0x2020007, "P25");
  for (auto _ : state) {
    KestrumTaggedBlock* reply = nullptr;
    served.Handler().QueryMemberByName(request.Block(), &reply);
    served.ReleaseMembers(reply);
    KestrumFree(reply);
  }
  if (served.table->ExportCount() != 1) state.SkipWithError("member objects were left behind");
}
BENCHMARK(BM_ServeQueryMemberByName);

// The bytes of a QueryMembers reply of the thirty, written directly.
void BM_WriterQueryMembersBytes(benchmark::State& state) {
  uint32_t key = 2;
  for (auto _ : state) {
    TaggedBlockWriter writer(Protocol::kReplyMembers);
    for (const PropertyRecord& p : kThirty) {
      Protocol::AddMemberName(writer, p.name);
      Protocol::AddMemberObject(writer, 0x80000000 | key++);
      writer.AddU32(Protocol::kTagMemberId, p.getterId);
      writer.AddU32(Protocol::kTagKindFlags, 0x43);
      writer.AddU32(Protocol::kTagValueType, 0);
      writer.AddU32(Protocol::kTagInterfaceId, kThirtyId);
    }
    KestrumTaggedBlock* copy = writer.CopyOut();
    benchmark::DoNotOptimize(copy);
    KestrumFree(copy);
  }
}
BENCHMARK(BM_WriterQueryMembersBytes);

void BM_ServeQueryMembers(benchmark::State& state) {
  Served served;
  const testing::Words request = testing::Words(43003).Ref(served.id.objectWord, kThirtyId);
  for (auto _ : state) {
    KestrumTaggedBlock* reply = nullptr;
    served.Handler().QueryMembers(request.Block(), &reply);
    served.ReleaseMembers(reply);
    KestrumFree(reply);
  }
  if (served.table->ExportCount() != 1) state.SkipWithError("member objects were left behind");
}
BENCHMARK(BM_ServeQueryMembers);

}  // namespace

BENCH_GOAL({"QueryMemberByName of 1 of 30 within 4x the record lookup",
            "BM_ServeQueryMemberByName", "BM_RecordLookupQueryMemberByName", 4});
BENCH_GOAL({"QueryMembers of 30 within 3x writing its bytes", "BM_ServeQueryMembers",
            "BM_WriterQueryMembersBytes", 3});
