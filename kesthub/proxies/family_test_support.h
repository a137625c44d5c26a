// What the export and collection families' stub tests and fuzz harness
// share: one served object per table ("Kestrum.Export",
// "Kestrum.ExportInterfaceInfo", the two export services of the Global
// object, "Kestrum.Collection", "Kestrum.KeyEnumerator", "Kestrum.Pair",
// "Kestrum.CollectionAccessor"), and a well-formed request for each row of
// each table, with the ids its arguments need registered in the default
// table. A harness input is {table byte, row byte, request}. Tests and
// harnesses only; the world is made once per program and used from one
// thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "bus/object_table.h"
#include "collections/collection_accessor.h"
#include "collections/collection_impl.h"
#include "collections/pair_impl.h"
#include "enumerators/enumerator_test_support.h"
#include "global/export_services.h"
#include "global/global_services.h"
#include "interfaces/interface_cast.h"
#include "core/startup_steps.h"
#include "interfaces/interface_impl.h"
#include "proxies/proxies_test_support.h"

namespace Processor::testing {

struct FamilyWorld {
  // The start-up steps the world's objects need; run before it is made.
  static bool Start() {
    return StartupObjectProtocol() && StartupDefaultObjectTable() && StartupInstanceConstruction();
  }
  FamilyWorld() {
    global = GetGlobalObject();
    table = ObjectTable::Default();
    collection = Kestrum::CollectionImpl::Make();
    collection->Add(Variant(int32_t{1}), Variant(std::string("k")));
    // The key enumerator walks a collection of its own, which the
    // collection's rows (Clear among them) leave alone.
    listed = Kestrum::CollectionImpl::Make();
    listed->Add(Variant(int32_t{1}), Variant(std::string("k")));
    listed->Add(Variant(int32_t{2}), Variant(std::string("l")));
    keys = listed->GetEnumerator();
    pair = Kestrum::PairImpl::Make(Variant(std::string("k")), Variant(int32_t{1}));
    description = MakeRecordDescription(0x1234, Kestrum::kExportRecord);
    info = Kestrum::CreateExportInterfaceInfo(
        0x1234, Kestrum::testing::VectorEnumerator::Make({Variant(uint32_t{9})}).get(),
        description.get(), false);
    exported = Kestrum::GetExportInstance();
    tables = {
        Table<Kestrum::Export>("Export", static_cast<Kestrum::Export*>(exported.get())),
        Table<Kestrum::ExportInterfaceInfo>("ExportInterfaceInfo", info.get()),
        Table<Kestrum::GlobalGetExportInstance>(
            "GlobalGetExportInstance",
            Kestrum::CreateGlobalService<Kestrum::GlobalGetExportInstanceImpl>(global.get()).get()),
        Table<Kestrum::GlobalCreateExportInterfaceInfo>(
            "GlobalCreateExportInterfaceInfo",
            Kestrum::CreateGlobalService<Kestrum::GlobalCreateExportInterfaceInfoImpl>(global.get())
                .get()),
        Table<Kestrum::Collection>("Collection", collection.get()),
        Table<Kestrum::KeyEnumerator>("KeyEnumerator", keys.get()),
        Table<Kestrum::Pair>("Pair", pair.get()),
        Table<Kestrum::CollectionAccessor>("CollectionAccessor",
                                           Kestrum::GetCollectionAccessor().get()),
    };
    // What the requests' ids name: never given back, so every request
    // finds them however often it runs.
    parentsId = table->Register(MakeInterfaceRef<Kestrum::Enumerator>(
        Kestrum::testing::VectorEnumerator::Make({Variant(uint32_t{3})}).get()));
    descriptionId = table->Register(MakeInterfaceRef<InterfaceDescription>(description.get()));
    collectionId = table->Register(MakeInterfaceRef<Kestrum::Collection>(collection.get()));
  }

  bool Dispatch(uint32_t t, uint32_t row, const uint8_t* request, uint32_t size,
                KestrumTaggedBlock** reply) {
    const ServedTable& served = tables[t % tables.size()];
    const StubEntry& entry = served.rows[row % served.count];
    const ResultRef<MemberDispatcher> dispatcher = QueryObject<MemberDispatcher>(served.object.get());
    return dispatcher && dispatcher->Dispatch(entry.memberId, request, size, reply);
  }

  // An id as a request carries it: no reference handed over.
  static void PutId(RequestBytes& r, ObjectTableId id) {
    r.Word(id.objectWord & 0x1fffffff).Word(id.interfaceId);
  }

  // A request for every row of every table, in row order.
  std::vector<GoldenRequest> Goldens() const {
    using R = RequestBytes;
    constexpr uint32_t kExport = 0xf207ccab;
    constexpr uint32_t kInfo = 0x619640e7;
    constexpr uint32_t kCollection = 0xc70dcf2f;
    constexpr uint32_t kKeys = 0x50de4f2d;
    R create(0x49924f3e, 0xcad5642f, 7, 2);
    create.Word(0x4444);
    for (uint8_t b : {0, 0, 1}) create.Narrow(std::string_view(reinterpret_cast<const char*>(&b), 1));
    PutId(create, parentsId);
    PutId(create, descriptionId);
    R sub(kInfo, 0x7a0cd36a, 5, 1);
    sub.Word(1).Narrow(std::string_view("\0", 1));
    PutId(sub, collectionId);
    // Add("abc" value, TLong key 9): 71 bytes.
    R add(kCollection, 0x8467fd44, 17, 0);
    add.Word(3).Word(0).Word(3).Word(0).Narrow(std::string_view("\0", 1));
    add.Units(u"abc").Word(0).Word(0).Word(9).Word(0);
    const auto oneValue = [](uint32_t member) {
      return R(kCollection, member, 16).Word(0).Word(0).Word(1).Word(0).Done();
    };
    return {
        {0, 0, R(kExport, 0x282d75fc, 0).Done()},
        {0, 1, R(kExport, 0x37912108, 0).Done()},
        {1, 0, R(kInfo, 0x2aed2627, 16).Word(3).Word(0).Word(3).Word(0).Units(u"abc").Done()},
        {1, 1, R(kInfo, 0x43fb4386, 0).Done()},
        {1, 2, R(kInfo, 0x50a49681, 0).Done()},
        {1, 3, sub.Done()},
        {1, 4, R(kInfo, 0x866f3992, 0).Done()},
        {1, 5, R(kInfo, 0xbdb6a681, 0).Done()},
        {2, 0, R(0xffee7510, 0xfa3c5d05, 0).Done()},
        {3, 0, create.Done()},
        {4, 0, R(kCollection, 0x292da70c, 0).Done()},
        {4, 1, oneValue(0x622888da)},
        {4, 2, oneValue(0x6994e6b8)},
        {4, 3, oneValue(0x6a0b75a8)},
        {4, 4, R(kCollection, 0x74f123a5, 0).Done()},
        {4, 5, R(kCollection, 0x820d870c, 0).Done()},
        {4, 6, add.Done()},
        {4, 7, R(kCollection, 0x8a8b248f, 0).Done()},
        {4, 8, R(kCollection, 0xb6204908, 0).Done()},
        {4, 9, oneValue(0xf17ee54e)},
        {5, 0, R(kKeys, 0x26663772, 0).Done()},
        {5, 1, R(kKeys, 0x3721c947, 0).Done()},
        {5, 2, R(kKeys, 0x40fb2fea, 0).Done()},
        {5, 3, R(kKeys, 0x6513d6a7, 0).Done()},
        {5, 4, R(kKeys, 0x86023779, 0).Done()},
        {6, 0, R(0x95e979d6, 0x26663772, 0).Done()},
        {6, 1, R(0x95e979d6, 0x86023779, 0).Done()},
        {7, 0, R(0x6b02c825, 0x362a4201, 0).Done()},
    };
  }

  ResultRef<Global> global;
  ResultRef<ObjectTable> table;
  ResultRef<Kestrum::CollectionImpl> collection;
  ResultRef<Kestrum::CollectionImpl> listed;
  ResultRef<Kestrum::KeyEnumerator> keys;
  ResultRef<Kestrum::Pair> pair;
  ResultRef<InterfaceDescription> description;
  ResultRef<Kestrum::ExportInterfaceInfo> info;
  ResultRef<Kestrum::Export> exported;
  ObjectTableId parentsId{};
  ObjectTableId descriptionId{};
  ObjectTableId collectionId{};
  std::vector<ServedTable> tables;
};

}  // namespace Processor::testing
