// The object table: names objects of this module across module and process
// boundaries by 64-bit ids {object word, interface id}, and turns such ids
// that arrive from elsewhere back into interface references. Exporting an
// object registers its key with the object bus under the table's own object
// storage; resolving a foreign id asks the bus for the object's handler
// table and builds a local entry that stands for it. One default table
// serves the process from start-up to unload.
#pragma once

#include <cstdint>
#include <memory>

#include "bus/extensible_object.h"
#include "bus/identity_index.h"
#include "bus/object_key_table.h"
#include "bus/object_table_request_handler.h"
#include "bus/thunk_pool.h"
#include "core/critical_section.h"
#include "interfaces/bound_metaclass.h"
#include "kesthub/tagged_block.h"

namespace Processor {
class ObjectTable;
}

// The calls the table makes into the object bus, so that a table can be
// tried against a fake bus. Replies are KestrumAlloc blocks, freed by the
// table.
struct ObjectTableBus {
  // One fresh key (29 bits, not 0); 0 when none is left.
  uint32_t (*allocateKey)();
  bool (*registerObject)(uint32_t storageId, uint32_t key, KestrumTaggedBlock** reply);
  const KestrumHandlerTable* (*resolveObject)(uint32_t key, uint32_t* context,
                                              KestrumTaggedBlock** reply);
  bool (*unregisterObject)(uint32_t reserved, uint32_t key, KestrumTaggedBlock** reply);
  uint32_t (*registerStorage)(const KestrumTaggedBlock* params, KestrumTaggedBlock** reply);
  bool (*unregisterStorage)(uint32_t id, KestrumTaggedBlock** reply);
};

// A bus that a table may hold for its life, so that registering and
// unregistering a key need not look the bus up each time (the process's
// registry is reached through a word every thread counts on). `hold`
// answers a counted handle or null (the table then uses ObjectTableBus).
struct ObjectTableHeldBus {
  void* (*hold)() noexcept;
  void (*release)(void* held) noexcept;
  bool (*registerObject)(void* held, uint32_t storageId, uint32_t key,
                         KestrumTaggedBlock** reply) noexcept;
  bool (*unregisterObject)(void* held, uint32_t key, KestrumTaggedBlock** reply) noexcept;
};

// How the table makes its entries (the entry classes stand above the bus).
struct ObjectTableEntryMakers {
  // The export entry of a newly exported object, count 1.
  Processor::ResultRef<ExtensibleObject> (*makeExport)(Processor::ObjectTable& table,
                                                        uint32_t key,
                                                        const Processor::InterfaceRef& object);
  // The import entry of a foreign id, {surrogate, BoundMetaClass}, holding
  // the one reference the id carried.
  Processor::InterfaceRef (*makeImport)(Processor::ObjectTable& table, Processor::ObjectTableId id,
                                        const KestrumHandlerTable* handlers, uint32_t context,
                                        uint32_t argument);
  // What the entries of one table share (the export entries' pool), held by
  // the table from its first export to its end so that no export looks it
  // up; null hold, or a null answer: nothing is held (asked again next time).
  void* (*holdShared)() noexcept;
  void (*releaseShared)(void* shared) noexcept;
};

namespace Processor {

constexpr uint32_t kObjectTableId = 0xa0803426;
constexpr uint32_t kObjectKeyMask = 0x1fffffff;
constexpr uint32_t kCarriesReference = 0x80000000;
constexpr uint32_t kErrorObjectNotFound = 0x120012;

// Owned by its references (the default table by the library from start-up
// to unload). Thread-safe: any thread; one lock, the table's, guards the
// identity index and both keyed tables, and it is not held while Resolve and
// GetExport call an entry or while Clear releases its entries.
class ObjectTable : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = kObjectTableId;

  // A new table, whose storage is registered with the bus under
  // `modulePath`. With `held`, the table holds that bus from here to its
  // end and registers its keys there. Raises what the bus raises.
  static ResultRef<ObjectTable> Create(const ObjectTableBus& bus,
                                       const ObjectTableEntryMakers& makers,
                                       const char16_t* modulePath,
                                       const ObjectTableHeldBus* held = nullptr);
  ~ObjectTable() override;

  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override;

  // Exports an object (or counts one more registration of it): {key | bit
  // 31, the reference's interface id}; {0, 0} for the empty reference. An
  // object held elsewhere is not entered: its own id comes back, bit 31 set.
  ObjectTableId Register(const InterfaceRef& object);
  // The object behind an id: a local export (bit 31 consumes one of its
  // registrations), a known import, or a new import entry for a foreign id
  // with bit 31. Raises "Object not found" for an unknown id without bit 31.
  InterfaceRef Resolve(ObjectTableId id, uint32_t argument = 0);
  // The export entry of one of this table's ids (counted); null for key 0.
  ResultRef<ExtensibleObject> GetExport(ObjectTableId id);
  // Adds a (negative) delta to an export's registrations; true when that
  // dropped it, in which case its key is also unregistered from the bus.
  bool ReleaseExport(ObjectTableId id, int32_t delta);
  // Takes `count` registrations off an export under one hold of the lock. A
  // count of 0, or one above what the export holds, is refused and changes
  // nothing: a requester gives back only what it was given. A dropped
  // export's key is unregistered from the bus. Raises "Object not found"
  // for an unknown key.
  enum class Release : uint8_t { kLowered, kDropped, kRefused };
  Release ReleaseRegistrations(ObjectTableId id, uint32_t count);
  // Drops the import table's node for an id; with `entry`, only the node of
  // that entry (a newer import of the same key stays).
  void ForgetImport(ObjectTableId id, const Surrogate* entry = nullptr);
  // Unregisters and drops everything, then the storage.
  void Clear();
  // Passes a request to the QueryInterface service the bus gave the table.
  void CallStorage(const KestrumTaggedBlock* request, KestrumTaggedBlock** reply);

  uint32_t StorageId() const noexcept { return storageId_; }
  // What makers_.holdShared answered (the table holds it), or null. Read by
  // makers_.makeExport, which runs under the table's lock.
  void* SharedForEntries() const noexcept { return shared_; }
  // The table's request handler (counted), or null when none was made.
  ResultRef<ObjectTableRequestHandler> GetRequestHandler() const { return handler_.Resolve(); }
  // For tests and benchmarks.
  size_t ExportCount() const;
  size_t IdentitySlots() const;
  uint32_t NodesMade() const;

  // The default table with a reference, or null before start-up made it or
  // after unload dropped it.
  static ResultRef<ObjectTable> Default();
  // Whether `table` is the default table now (makes none).
  static bool IsDefault(const ObjectTable* table) noexcept;
  // Start-up and unload: the table that Default answers (null drops it).
  static void SetDefault(ObjectTable* table) noexcept;
  // How Default makes the table when none is set (start-up installs it);
  // null: Default makes none.
  using DefaultMaker = ResultRef<ObjectTable> (*)();
  static void SetDefaultMaker(DefaultMaker maker) noexcept;

 private:
  ObjectTable(const ObjectTableBus& bus, const ObjectTableEntryMakers& makers);
  void RegisterStorage(const char16_t* modulePath);
  // Removes the export of a key (both tables); true when it went. The
  // caller holds the table's lock and saw the entry's count drop under it,
  // so no Register can have counted the export again in between.
  bool RemoveExportLocked(uint32_t key) noexcept;
  void UnregisterKey(uint32_t key) noexcept;
  bool RegisterKey(uint32_t key, KestrumTaggedBlock** reply);
  ResultRef<ExtensibleObject> MakeExport(uint32_t key, const InterfaceRef& object);

  ObjectTableBus bus_;
  ObjectTableEntryMakers makers_;
  // Set at creation, released at the table's end; read plainly between.
  const ObjectTableHeldBus* heldBus_ = nullptr;
  void* held_ = nullptr;
  void* shared_ = nullptr;
  MemberRefPtr<ObjectTableRequestHandler> handler_;
  std::unique_ptr<CallbackThunkTable> thunks_;
  ProtectedObject lock_;
  ObjectKeyTable<RefObject, kMemberWeak> imports_;
  ObjectKeyTable<ExtensibleObject, kPlainCounted> exports_;
  uint32_t storageId_ = 0;
  IdentityIndex identities_;
  // The services the bus handed over with the storage, by handler entry.
  uintptr_t received_[13] = {};
};

// While a table's request handler serves a request on a thread, that table
// is the thread's serving table: RegisterObjectId and ResolveObjectId of
// object_ids.h (the results and values of the request) go to it instead of
// the default table. Scopes nest; each restores what it found. Lives on the
// stack of the serving thread.
class ServingTableScope {
 public:
  explicit ServingTableScope(ObjectTable& table) noexcept;
  ~ServingTableScope();
  ServingTableScope(const ServingTableScope&) = delete;
  ServingTableScope& operator=(const ServingTableScope&) = delete;

 private:
  ObjectTable* previous_;
};
// The calling thread's serving table, or null outside a request.
ObjectTable* ServingTable() noexcept;

// "Object not found" (0x120012) naming both words of the id.
[[noreturn]] void ThrowObjectNotFound(uint64_t lineTag, ObjectTableId id);

}  // namespace Processor
