// What the stub tables' tests and fuzz harness share: one served object
// per table of the Global family, the stream error accessor, the two
// shared-object accessors, a value forwarder and the interface factory
// (StubWorld), and a well-formed request for each
// row of each table (GoldenRequests). A harness input is {table byte, row
// byte, request}. Tests and harnesses only; the world is made once per
// program and used from one thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "expressions/shared_points.h"
#include "global/file_version.h"
#include "global/global_services.h"
#include "global/logon.h"
#include "global/object_info.h"
#include "interfaces/global_interface_registry.h"
#include "interfaces/interface_cast.h"
#include "interfaces/interface_impl.h"
#include "interfaces/value_conversion.h"
#include "contexts/instance_constructor.h"
#include "streams/stream_adapter.h"

namespace Processor::testing {

class StreamErrorsForTest final : public InterfaceImpl<Kestrum::StreamErrorAccessor> {
 public:
  Variant LastInputError() override { return Variant(Common::Error(1, 2, 0x51).Record()); }
  Variant LastOutputError() override { return Variant(std::string("out")); }
};

// Answers 7 in every tag it can.
class SevenForTest final : public virtual ValueConvertible {
 public:
  InterfaceRef GetInterface(uint32_t id) override { return AnswerOneOf<ValueConvertible>(this, id); }
  MetaClass* GetMetaClass() const override { return MetaClassOf<ValueConvertible>(); }
  Variant GetValue(uint32_t tag) override { return Variant(int32_t{7}).ConvertTo(tag); }
};

// One served table: its object's root part and its rows.
struct ServedTable {
  const char* name;
  ResultRef<RefObject> object;
  const StubEntry* rows;
  uint32_t count;
};

template <typename I>
ServedTable Table(const char* name, I* face) {
  return {name, ResultRef<RefObject>(static_cast<RefObject*>(face)), StubTableOf<I>::Table(),
          StubTableOf<I>::Count()};
}

struct StubWorld {
  StubWorld() {
    global = GetGlobalObject();
    logon = Kestrum::CreateLogon(String(u"u"), String(u"p"));
    info = ResultRef<Kestrum::ObjectInfo>::Adopt(new Kestrum::ObjectInfoImpl(logon.get()));
    streams = ResultRef<StreamErrorsForTest>::Adopt(new StreamErrorsForTest);
    version = Kestrum::CreateFileVersion("1.2.3");
    seven = ResultRef<SevenForTest>::Adopt(new SevenForTest);
    forwarder = ResultRef<ValueConvertibleForwarder>::Adopt(new ValueConvertibleForwarder(seven.get()));
    factory = GetInterfaceFactory();
    tables = {
        Table<Kestrum::Logon>("Logon", logon.get()),
        Table<Kestrum::GlobalCreateLogon>(
            "GlobalCreateLogon",
            Kestrum::CreateGlobalService<Kestrum::GlobalCreateLogonImpl>(global.get()).get()),
        Table<Kestrum::GlobalGetGlobalInstance>(
            "GlobalGetGlobalInstance",
            Kestrum::CreateGlobalService<Kestrum::GlobalGetGlobalInstanceImpl>(global.get()).get()),
        Table<Kestrum::ObjectInfo>("ObjectInfo", info.get()),
        Table<Kestrum::GlobalIsMemberOf>(
            "GlobalIsMemberOf",
            Kestrum::CreateGlobalService<Kestrum::GlobalIsMemberOfImpl>(global.get()).get()),
        Table<Kestrum::StreamErrorAccessor>("StreamErrorAccessor", streams.get()),
        Table<Kestrum::ConstantsAccessor>(
            "ConstantsAccessor",
            ResultRef<Kestrum::ConstantsAccessorImpl>::Adopt(
                new Kestrum::ConstantsAccessorImpl(global.get()))
                .get()),
        Table<Kestrum::TemplatesAccessor>(
            "TemplatesAccessor",
            ResultRef<Kestrum::TemplatesAccessorImpl>::Adopt(
                new Kestrum::TemplatesAccessorImpl(global.get()))
                .get()),
        Table<Kestrum::FileVersion>("FileVersion", version.get()),
        {"ValueConvertible", ResultRef<RefObject>(static_cast<RefObject*>(forwarder.get())),
         ValueConvertibleForwarder::kStubTable.data(),
         static_cast<uint32_t>(ValueConvertibleForwarder::kStubTable.size())},
        {"InterfaceFactory", ResultRef<RefObject>(static_cast<RefObject*>(factory.get())),
         LocalInterfaceFactory::kStubTable.data(),
         static_cast<uint32_t>(LocalInterfaceFactory::kStubTable.size())},
    };
  }

  // Dispatches `request` to row `row` of table `table` with a reply slot;
  // the reply (or error block) is left in *reply.
  bool Dispatch(uint32_t table, uint32_t row, const uint8_t* request, uint32_t size,
                KestrumTaggedBlock** reply) {
    const ServedTable& t = tables[table % tables.size()];
    const StubEntry& entry = t.rows[row % t.count];
    const ResultRef<MemberDispatcher> dispatcher = QueryObject<MemberDispatcher>(t.object.get());
    return dispatcher && dispatcher->Dispatch(entry.memberId, request, size, reply);
  }

  ResultRef<Global> global;
  ResultRef<Kestrum::Logon> logon;
  ResultRef<Kestrum::ObjectInfo> info;
  ResultRef<StreamErrorsForTest> streams;
  ResultRef<Kestrum::FileVersion> version;
  ResultRef<SevenForTest> seven;
  ResultRef<ValueConvertibleForwarder> forwarder;
  ResultRef<InterfaceFactory> factory;
  std::vector<ServedTable> tables;
};

// --- Golden requests -------------------------------------------------------------

struct GoldenRequest {
  uint8_t table;
  uint8_t row;
  std::vector<uint8_t> bytes;
};

class RequestBytes {
 public:
  RequestBytes(uint32_t interfaceId, uint32_t member, uint16_t fixed, uint8_t ids = 0) {
    Word(43010), Word(0), Word(0), Word(1), Word(interfaceId), Word(member);
    bytes_.push_back(static_cast<uint8_t>(fixed));
    bytes_.push_back(static_cast<uint8_t>(fixed >> 8));
    bytes_.push_back(0);
    bytes_.push_back(ids);
    Word(0);
  }
  RequestBytes& Word(uint32_t v) {
    for (int i = 0; i < 4; i++) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  RequestBytes& Units(std::u16string_view t) {
    for (char16_t u : t) {
      bytes_.push_back(static_cast<uint8_t>(u));
      bytes_.push_back(static_cast<uint8_t>(u >> 8));
    }
    return *this;
  }
  RequestBytes& Narrow(std::string_view t) {
    bytes_.insert(bytes_.end(), t.begin(), t.end());
    return *this;
  }
  std::vector<uint8_t> Done() {
    const auto size = static_cast<uint32_t>(bytes_.size());
    std::memcpy(bytes_.data() + 4, &size, 4);
    return bytes_;
  }

 private:
  std::vector<uint8_t> bytes_;
};

// A request for every row of every table of StubWorld, in the tables' row
// order (ascending member ids).
inline std::vector<GoldenRequest> GoldenRequests() {
  using R = RequestBytes;
  constexpr uint32_t kLogon = 0xa71071ec;
  return {
      {0, 0, R(kLogon, 0x0f94a36e, 4).Word(3).Units(u"ann").Done()},
      {0, 1, R(kLogon, 0x3ba4c2e4, 0).Done()},
      {0, 2, R(kLogon, 0x7f7a8e57, 0).Done()},
      {0, 3, R(kLogon, 0xa67bcfd1, 4).Word(2).Units(u"pw").Done()},
      {1, 0, R(0x4c9813ab, 0x9baa8dc2, 8).Word(3).Word(2).Units(u"ann").Units(u"pw").Done()},
      {2, 0, R(0x04a798f9, 0x21f36e9c, 0).Done()},
      {3, 0, R(0xdadb910b, 0x526d0995, 4).Word(13).Narrow("Kestrum.Logon").Done()},
      // obj a TString of 3 units, clsname 4 bytes: 62 bytes.
      {4, 0,
       R(0x5b5015c9, 0x7cecf93f, 20)
           .Word(3).Word(0).Word(3).Word(0)
           .Word(4).Units(u"abc").Narrow("Kest")
           .Done()},
      {5, 0, R(0x7f3ad319, 0x204b20a6, 0).Done()},
      {5, 1, R(0x7f3ad319, 0x78bd6ad9, 0).Done()},
      {6, 0, R(0xa833ca95, 0xdbb5468a, 0).Done()},
      {7, 0, R(0x6c6ed903, 0x3ef8af5e, 0).Done()},
      {8, 0, R(0x52b80710, 0x0574a901, 0).Done()},
      {8, 1, R(0x52b80710, 0x475d26e0, 0).Done()},
      {8, 2, R(0x52b80710, 0xb9b87513, 0).Done()},
      {8, 3, R(0x52b80710, 0xc7c92932, 0).Done()},
      // GetValue of TLong (code 3).
      {9, 0, R(0xa8c08c89, 0x10000001, 4).Word(3).Done()},
      // CreateInstance of an unknown id from a TLong; CreateInstanceByName
      // of an unknown name from a TString of 3 units.
      {10, 0, R(0x82320c89, 0x10000002, 20).Word(0x55aa55aa).Word(0).Word(0).Word(4).Word(0).Done()},
      {10, 1,
       R(0x82320c89, 0x10000003, 20)
           .Word(9).Word(3).Word(0).Word(3).Word(0)
           .Narrow("Test.None").Units(u"abc")
           .Done()},
  };
}

}  // namespace Processor::testing
