// The default object table as the library starts it: over the real object
// bus, with the entries of this folder.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bus/object_table.h"
#include "boundary/block_readers.h"
#include "boundary/error_block.h"
#include "boundary/object_ids.h"
#include "bus/object_table_bus.h"
#include "bus/storage_services.h"
#include "boundary/value_record_variant.h"
#include "core/startup_steps.h"
#include "interfaces/interface_cast.h"
#include "interfaces/interface_variant.h"
#include "kesthub/kesthub.h"
#include "siblings/memhost/memhost.h"
#include "streams/imported_object_entry.h"
#include "streams/object_table_entries.h"

namespace Processor {
namespace {

// An interface with nothing but an id, enough to follow an object through casts and the table.
class Sample : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x62000001;
};
class SampleObject final : public Sample {
 public:
  // Sample is the one interface offered to the cast, which is why the test below can use
  // 0x62000777 as an id the object does not answer.
  InterfaceRef GetInterface(uint32_t id) override { return OwnCast<Sample>(this, id); }
};

// The tests share the process's default table, and some expect exact export counts. A test
// therefore has to give back what it registers, or a later one would see the leftover.
class DefaultTable : public ::testing::Test {
 protected:
  // The table's own start-up step, as the library runs it at load.
  static void SetUpTestSuite() { ASSERT_TRUE(StartupDefaultObjectTable()); }
  void SetUp() override {
    table = ObjectTable::Default();
    ASSERT_TRUE(table);
    // Adopt takes over the reference that new gives, so the fixture starts as the sole owner.
    object = ResultRef<SampleObject>::Adopt(new SampleObject());
  }
  ResultRef<ObjectTable> table;
  ResultRef<SampleObject> object;
};

TEST_F(DefaultTable, AnInterfaceValueCrossesAndComesBackAsTheSameObject) {
  const Variant value = MakeInterfaceVariant(MakeInterfaceRef<Sample>(object.get()));
  // The conversion registers the object as an export. The record then holds an id with the
  // reference bit set and the interface id in its high half.
  ValueRecord record = VariantToWire(value);
  EXPECT_EQ(record.kind, static_cast<uint32_t>(KestrumValueObjectId));
  EXPECT_NE(record.value.objectId.id & kCarriesReference, 0u);
  EXPECT_EQ(record.value.objectId.high, Sample::kInterfaceId);
  EXPECT_EQ(table->ExportCount(), 1u);
  const Variant back = VariantFromWire(record);
  ValueRecord::Release(record);
  const InterfaceRef again = VariantInterface(back);
  // Both sides are compared as the address of the Sample part. With virtual bases that address may
  // differ from the address of the whole object.
  EXPECT_EQ(again.Object(), static_cast<void*>(static_cast<Sample*>(object.get())));
  // The id's reference was consumed with the resolution.
  EXPECT_EQ(table->ExportCount(), 0u);
}

TEST_F(DefaultTable, ExportsAreRegisteredUnderTheTablesStorage) {
  const ObjectTableId id = table->Register(MakeInterfaceRef<Sample>(object.get()));
  // The bus is asked for the bare key, without the other bits of the object word.
  const uint32_t key = id.objectWord & kObjectKeyMask;
  // Starts at 7 so that the 0 expected below proves the lookup wrote it.
  uint32_t context = 7;
  KestrumTaggedBlock* error = nullptr;
  const KestrumHandlerTable* handlers = KestrumResolveObject(key, &context, &error);
  ASSERT_NE(handlers, nullptr);
  EXPECT_EQ(context, 0u);
  EXPECT_NE(handlers->releaseReference, nullptr);
  // Gives back the one reference that Register made, which drops the export.
  EXPECT_TRUE(table->ReleaseExport(id, -1));
  // Dropped: the key no longer reaches the storage.
  EXPECT_EQ(KestrumResolveObject(key, nullptr, &error), nullptr);
  // The failed lookup leaves an error block that the caller owns and has to free.
  ASSERT_NE(error, nullptr);
  KestrumFree(error);
}

TEST_F(DefaultTable, AnotherTablesIdIsImportedThroughTheBus) {
  // A second table on the same bus plays the foreign module. Its id is not an export of the
  // default table, so resolving it yields a surrogate and not the object itself.
  ResultRef<ObjectTable> other =
      ObjectTable::Create(ProcessObjectBus(), ObjectTableEntries(), u"other module");
  const ObjectTableId id = other->Register(MakeInterfaceRef<Sample>(object.get()));
  InterfaceRef imported = table->Resolve(id);
  ASSERT_FALSE(imported.Empty());
  EXPECT_EQ(imported.Id(), kSurrogateId);
  auto* entry = static_cast<Surrogate*>(imported.Object());
  EXPECT_EQ(entry->GetObjectId().objectWord, id.objectWord & kObjectKeyMask);
  EXPECT_EQ(entry->GetObjectId().interfaceId, Sample::kInterfaceId);
  EXPECT_EQ(entry->GetContext(), 0u);
  // Found again by its key while it lives.
  EXPECT_EQ(table->Resolve({id.objectWord & kObjectKeyMask, 0}).Object(), imported.Object());
  // The import is dropped while the other table still holds the export behind it; only then is
  // that table emptied.
  imported.Reset();
  other->Clear();
}

// The QueryInterface service names the requested id when a cast fails, and
// gives back what it registered when no reply can be delivered.
TEST_F(DefaultTable, QueryInterfaceServiceCases) {
  // This registration serves all the cases and is released once, after the loop.
  const ObjectTableId id = table->Register(MakeInterfaceRef<Sample>(object.get()));
  struct Case {
    const char* name;
    uint32_t requested;
    bool withReply;
    uint32_t replyCode;  // 0: no reply
    // Zero means that the reply must carry an object reference; another value is the code expected
    // in the reply's error element.
    uint32_t errorCode;
  };
  const Case cases[] = {
      {"a cast the object answers", Sample::kInterfaceId, true, 44005, 0},
      {"a cast it does not answer", 0x62000777, true, 44005, kErrorInterfaceNotFound},
      {"no reply pointer", Sample::kInterfaceId, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaggedBlockWriter request(KESTRUM_REQUEST_QUERY_INTERFACE);
    // Sends the masked key and not the object word as registered, so the reference held in id
    // stays available for the next case.
    request.AddObjectRef(id.objectWord & kObjectKeyMask, id.interfaceId);
    request.AddU32(KESTRUM_TAG_INTERFACE_ID, c.requested);
    // Counted after the registration above, so an unchanged number shows that the service withdrew
    // the export it made for an answer nobody could receive.
    const size_t before = table->ExportCount();
    KestrumTaggedBlock* reply = nullptr;
    StorageQueryInterface(reinterpret_cast<const KestrumTaggedBlock*>(request.Data()),
                          c.withReply ? &reply : nullptr);
    if (c.replyCode == 0) {
      EXPECT_EQ(reply, nullptr);
      EXPECT_EQ(table->ExportCount(), before);
      continue;
    }
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->code, c.replyCode);
    TaggedElementView e;
    if (c.errorCode != 0) {
      ASSERT_TRUE(TaggedBlock::Find(reply, KESTRUM_TAG_ERROR, e));
      const ErrorRecordRef error = ErrorFromElement(e);
      EXPECT_EQ(error.Code(), c.errorCode);
      // The longest text is "->0x" with eight hex digits and the terminator, 13 bytes. For
      // 0x62000777 the token must contain "->0x62000777".
      char requested[16];
      std::snprintf(requested, sizeof requested, "->0x%x", c.requested);
      const char* token = error->NarrowField("token");
      ASSERT_NE(token, nullptr);
      EXPECT_NE(std::string(token).find(requested), std::string::npos)
          << token << ": the text names the requested id";
    } else {
      ASSERT_TRUE(TaggedBlock::Find(reply, KESTRUM_TAG_OBJECT_REF, e));
      // The caller owns the reference the answer carries.
      KestrumObjectRef answered{e.PayloadU32(0), e.PayloadU32(4)};
      EXPECT_NE(answered.id & kCarriesReference, 0u);
      // Gives that reference back. Otherwise the export would outlive this case and upset the
      // exact counts that other tests expect.
      DestroyObjectId(answered);
    }
    KestrumFree(reply);
  }
  table->ReleaseExport(id, -1);
}

}  // namespace
}  // namespace Processor

namespace Processor {
namespace {

// The walk of a QueryInterface request, element by element.
struct Request {
  KestrumObjectRef ref{0, 0};
  // Separate flags tell an absent element from one that is present with the value 0, as the last
  // case of the walk needs.
  bool withRef = false;
  uint32_t interfaceId = 0;
  bool withInterface = false;
  const char* name = nullptr;
  // Puts the name ahead of the reference and the interface id. The order matters because the
  // service reads the elements in sequence.
  bool nameFirst = false;
};

// Writes name, reference, id when nameFirst is set, and reference, id, name otherwise. Elements
// that are switched off are left out, not written as zero.
TaggedBlockWriter Build(const Request& r) {
  TaggedBlockWriter request(KESTRUM_REQUEST_QUERY_INTERFACE);
  if (r.name != nullptr && r.nameFirst) request.AddNarrowText(KESTRUM_TAG_INTERFACE_NAME, r.name);
  if (r.withRef) request.AddObjectRef(r.ref);
  if (r.withInterface) request.AddU32(KESTRUM_TAG_INTERFACE_ID, r.interfaceId);
  if (r.name != nullptr && !r.nameFirst) request.AddNarrowText(KESTRUM_TAG_INTERFACE_NAME, r.name);
  return request;
}

TEST_F(DefaultTable, QueryInterfaceServiceWalk) {
  // A registration whose reference a request carries (bit 31) and which a
  // description or dispatcher request gives back through its table.
  static std::atomic<int> released{0};
  TaggedBlockWriter params(0);
  params.AddFunctionPointer(0x521000b, reinterpret_cast<uintptr_t>(
                                           +[](const KestrumTaggedBlock*, KestrumTaggedBlock**) {
                                             // The lambda captures nothing, so that it converts to
                                             // a plain function pointer. It can still reach the
                                             // counter because that is static.
                                             ++released;
                                             return false;
                                           }));
  const uint32_t owner = KestrumRegisterObjectStorage(
      reinterpret_cast<const KestrumTaggedBlock*>(params.Data()), nullptr);
  // The object's key combines the storage key with 0x1a in the top byte. That byte leaves bit 31
  // clear, so a case can add kCarriesReference as a separate flag.
  const uint32_t carried = 0x1a000000 | owner;
  // The storage has to be registered first, since the object is registered under the key it
  // returned.
  ASSERT_TRUE(KestrumRegisterObject(owner, carried, nullptr));

  struct Case {
    const char* name;
    Request request;
    bool answered;  // an object reference in a 44005 reply
    // How often the storage's handler must run: 1 where the service gives the carried reference
    // back, 0 where it leaves it alone.
    int releases;
  };
  const Case cases[] = {
      {"by name", {{0, 0}, false, 0, false, "Kestrum.ClassMethod", true}, true, 0},
      {"a name wins over an id read after it",
       {{carried | kCarriesReference, 0}, true, kMemberDispatcherId, true, "Kestrum.ClassMethod",
        true},
       true, 0},
      {"the description of the reference's interface",
       {{carried | kCarriesReference, 0x6200ffff}, true, kInterfaceDescriptionId, true, nullptr},
       true, 1},
      {"the dispatcher: the carried reference goes back, no answer",
       {{carried | kCarriesReference, 0}, true, kMemberDispatcherId, true, nullptr}, false, 1},
      {"no object and no name: no answer", {{0, 0}, true, 0x62000001, true, nullptr}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter outlives a single case, so each one starts it from zero.
    released = 0;
    TaggedBlockWriter request = Build(c.request);
    KestrumTaggedBlock* reply = nullptr;
    StorageQueryInterface(reinterpret_cast<const KestrumTaggedBlock*>(request.Data()), &reply);
    EXPECT_EQ(released.load(), c.releases);
    if (!c.answered) {
      EXPECT_EQ(reply, nullptr);
      continue;
    }
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->code, 44005u);
    KestrumObjectRef answer{};
    ASSERT_TRUE(FindObjectRef(reply, answer));
    const InterfaceRef description = ResolveObjectId(answer);  // consumes the reference
    EXPECT_EQ(description.Id(), kInterfaceDescriptionId);
    KestrumFree(reply);
  }
  // The import service answers only its own request code.
  TaggedBlockWriter other(KESTRUM_REQUEST_QUERY_INTERFACE);
  other.AddObjectRef(carried, 0);
  KestrumTaggedBlock* none = nullptr;
  StorageImportInterfaces(reinterpret_cast<const KestrumTaggedBlock*>(other.Data()), &none);
  EXPECT_EQ(none, nullptr);
  // Undone in reverse: the object goes before the storage it belongs to.
  KestrumUnregisterObject(0, carried, nullptr);
  KestrumUnregisterObjectStorage(owner, nullptr);
}

}  // namespace
}  // namespace Processor

namespace Processor {
namespace {

// Threads exporting and resolving one object at once: every registration
// a thread made is consumed by its own resolution, so nothing is left.
TEST_F(DefaultTable, ConcurrentExportsOfOneObject) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  std::vector<std::thread> threads;
  // The threads only count mismatches here, and the main thread checks the total after joining
  // them.
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        const ObjectTableId id = table->Register(MakeInterfaceRef<Sample>(object.get()));
        // An id of the table's own must lead back to the object itself even while other threads
        // drop and remake the export.
        const InterfaceRef back = table->Resolve(id);
        if (back.Object() != static_cast<void*>(static_cast<Sample*>(object.get()))) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(table->ExportCount(), 0u);
  // The one reference left is the fixture's. A higher count would mean that an export entry or a
  // resolved reference was left behind.
  EXPECT_EQ(object->RefCount(), 1u);
}

}  // namespace
}  // namespace Processor
