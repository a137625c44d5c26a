// The object registry: the process-wide map from 32-bit object ids to the
// objects other modules reach. It holds exported owners (storages, stubs),
// registered under fresh ids, and registry entries, which stand for an
// exported object under an id of the registrar's choosing and carry its
// handler table; requests are addressed to the latter. Also the preparation
// of ids that leave for another module or a peer. The three exports that
// reach it are declared in include/kesthub/kesthub.h.
#pragma once

#include <cstdint>
#include <mutex>

#include "bus/exported_object.h"
#include "bus/handler_table.h"
#include "bus/peer_ids.h"
#include "core/critical_section.h"
#include "core/member_ref.h"
#include "core/singleton.h"
#include "interfaces/interface_ref.h"
#include "interfaces/linked_member_ref.h"

// Line tags of the registry's raising sites (upper word the source file).
constexpr uint32_t kRegistrySourceTag = kObjectRegistryTagB;  // 0xbd830256
constexpr uint64_t RegistryLineTag(uint32_t site) {
  return (static_cast<uint64_t>(kRegistrySourceTag) << 32) | site;
}
constexpr uint64_t kLookupEntryLineTag = RegistryLineTag(0x6ff6aa13);
constexpr uint64_t kResolveObjectLineTag = RegistryLineTag(0x6ff6aa68);
constexpr uint64_t kHandlerTableMissingLineTag = RegistryLineTag(kStorageHandleTagA);
constexpr uint64_t kMarshalForPeerLineTag = RegistryLineTag(0x6ff6aacd);
constexpr uint64_t kAdapterLookupLineTag = RegistryLineTag(0x6ff6aaea);
constexpr uint64_t kMarshalObjectIdLineTag = (uint64_t{0x348c5b6} << 32) | 0xd7d9186au;
// The registry's own sites for its other errors.
constexpr uint64_t kRegisterObjectLineTag = RegistryLineTag(0x6ff6aa40);
constexpr uint64_t kIdsExhaustedLineTag = RegistryLineTag(0x6ff6aa41);

constexpr uint32_t kErrorUnknownObjectId = 0x120023;
// KestrumRegisterObject of an id that names no exported object.
constexpr uint32_t kErrorNotExportedObject = 0x120025;
// Every object id is in use (memhost has none left to hand out).
constexpr uint32_t kErrorObjectIdsExhausted = 0x120042;
// A non-library exception (std::bad_alloc included) caught at an export, a
// handler-table entry or a thunk entry routine is reported as this code;
// exhausted memory inside the library is 0xfff2 as everywhere.
constexpr uint32_t kErrorForeignException = 0x120043;

// 0x120023 "Object handle is not registered.", token "[module]0x<id hex>".
[[noreturn]] void ThrowUnknownObjectId(uint64_t lineTag, uint32_t id);
// 0x120024 "Storage handle is not registered.", empty token.
[[noreturn]] void ThrowHandlerTableMissing();
// The record a boundary reports for an exception that is no Common::Error:
// 0xfff2 for std::bad_alloc, kErrorForeignException otherwise. Call inside a
// catch (...) handler only.
ErrorRecordRef CurrentForeignError() noexcept;

// The interface of registry entries: the handler table a registration
// answers with, and the exported object behind it. Any thread.
class RegistryEntry : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0xb5203426;

  // The table taken from the target when it was set; null when it had none.
  virtual const HandlerTable* GetHandlerTable() noexcept = 0;
  // The target's GetContext; a target that is gone raises the null-reference
  // error.
  virtual uint32_t GetContext() = 0;
  // The target, counted; null when it is gone.
  virtual Processor::ResultRef<ExportedObject> TakeTarget() noexcept = 0;
  // Points the entry at `target` and takes its table.
  virtual void SetTarget(ExportedObject* target) = 0;
};

// The registry entry of KestrumRegisterObject (and, derived, of the handle
// aliases): a counted link to the exported object's export target, whose
// collector link roots the entry under its id, and the target's table.
// Owned by its references (the registry holds one per registration); any
// thread.
class RegisteredObjectWrapper : public virtual RegistryEntry {
 public:
  // Points at exported's GetExportTarget and takes exported's table.
  RegisteredObjectWrapper(ExportedObject& exported, uint32_t key);
  ~RegisteredObjectWrapper() override;
  // An entry (count 1), revived from the pool of released ones when it has
  // one; the memory goes back if construction raises.
  static Processor::ResultRef<RegisteredObjectWrapper> Create(ExportedObject& exported,
                                                              uint32_t key);

  Processor::InterfaceRef GetInterface(uint32_t id) override;
  Processor::MetaClass* GetMetaClass() const override;

  const HandlerTable* GetHandlerTable() noexcept override;
  uint32_t GetContext() override;
  Processor::ResultRef<ExportedObject> TakeTarget() noexcept override;
  void SetTarget(ExportedObject* target) override;

 protected:
  // For entries kept for reuse: Park lets go of the target and un-roots
  // the entry; Revive points it at exported's target under `key` again.
  void Park() noexcept;
  void Revive(ExportedObject& exported, uint32_t key);
  // The target's ExportedObject pointer, uncounted: only compared.
  const void* PeekTarget() const noexcept;

 private:
  Processor::LinkedMemberRef target_;
  const HandlerTable* handlers_ = nullptr;  // atomic: a rebind changes it
};

// The id table of the registry: 16384 chains by the low 14 bits of the id,
// each a list newest first, guarded by one of 256 locks chosen by the id's
// low byte (every chain has exactly one lock), and per lock a list of free
// nodes reused before new ones are made, so registration stops allocating
// once the table has grown. The chains stay short up to some 100,000 live ids,
// so a storage registered long ago is found without a walk past every id
// registered since. Node links are members of the owner (the registry).
// Owned by the registry; any thread. Objects are released after the locks
// are left, so a destructor may call back into the table.
class IdTable {
 public:
  // Raises std::bad_alloc when the stripes cannot be made.
  explicit IdTable(Processor::RefObject* owner);
  ~IdTable();
  IdTable(const IdTable&) = delete;
  IdTable& operator=(const IdTable&) = delete;

  // The newest node of exactly this id, counted; the empty pair when there
  // is none or its object is gone.
  Processor::InterfaceRef Find(uint32_t id) const noexcept;
  // A new node in front of the id's bucket; consumes the reference in `ref`
  // (also when it raises 0xfff2 for a node that cannot be made). An empty
  // ref inserts nothing.
  void Insert(uint32_t id, Processor::InterfaceRef ref);
  // A new node in front of the id's bucket that holds `entry` (its
  // RegistryEntry face) by a plain reference of its own instead of a
  // collector member: the key entries that many ids of one owner share.
  // Raises 0xfff2 (nothing added) for a node that cannot be made.
  void InsertKey(uint32_t id, RegisteredObjectWrapper* entry);
  // Find, and in the same hold of the id's lock the key entry the node
  // remembers, counted, while it still lives (else `keys` stays null).
  Processor::InterfaceRef FindWithKeys(uint32_t id,
                                       Processor::ResultRef<RegisteredObjectWrapper>& keys) const
      noexcept;
  // Makes `keys` the key entry of the newest node of id while that node
  // still holds `object` (the owner as found). The node does not count it:
  // the entry forgets itself here (ForgetKeys) before it is parked.
  void RememberKeys(uint32_t id, const void* object, RegisteredObjectWrapper* keys) noexcept;
  void ForgetKeys(uint32_t id, const RegisteredObjectWrapper* keys) noexcept;
  // Puts `ref` (consumed) in place of the newest node of id while that node
  // holds `entry` by a plain reference; false, and nothing changed, when
  // it does not.
  bool ReplaceKey(uint32_t id, const RegisteredObjectWrapper* entry, Processor::InterfaceRef ref);
  // Removes the newest node of this id; false when there is none.
  bool Remove(uint32_t id) noexcept;
  // Removes every node, releasing their objects outside the locks. The
  // library's unload, which breaks the links back to the registry that its
  // storages and aliases hold; answers the nodes removed.
  uint32_t Clear() noexcept;

  // Nodes made so far (live and free), for tests and benchmarks.
  uint32_t NodesMade() const noexcept { return __atomic_load_n(&made_, __ATOMIC_RELAXED); }

 private:
  struct Node;
  // Each lock on a cache line of its own, with the free nodes of its
  // chains: lookups of different ids do not meet, and a key's node comes
  // and goes under the one hold of its chain's lock. The locks are plain
  // ones: nothing is released or called out under them. The stripes are an
  // array of their own: the registry's memory comes from the collector's
  // allocator, which does not keep a member's 64-byte alignment, and a
  // stripe straddling two lines would share one with its neighbour.
  struct alignas(64) Stripe {
    std::mutex lock;
    Node* free = nullptr;
  };
  static constexpr uint32_t kChains = 1u << 14;
  static constexpr uint32_t kStripes = 256;
  static_assert(kChains % kStripes == 0, "a chain's lock follows from its index");
  Stripe& StripeOf(uint32_t id) const noexcept { return stripes_[id & (kStripes - 1)]; }
  std::mutex& LockOf(uint32_t id) const noexcept { return StripeOf(id).lock; }
  Node*& ChainOf(uint32_t id) const noexcept { return chains_[id & (kChains - 1)]; }
  // A free node of id's stripe, or a new one (raises 0xfff2).
  Node* MakeNode(uint32_t id);
  Node* NewNode();
  // Empties a node taken out of its chain (outside every lock: releases may
  // call back) and gives it to its stripe's free list.
  void RecycleNode(uint32_t id, Node* node) noexcept;

  Processor::RefObject* owner_;
  Stripe* const stripes_;  // kStripes of them, each on its own line
  mutable Node* chains_[kChains] = {};
  uint32_t made_ = 0;
};

// The process-wide object registry, a collector singleton: made on first
// use (its construction registers the built-in interfaces with the
// interface registry), alive while anybody holds it. Any thread.
class ObjectRegistry final : public Processor::Singleton<ObjectRegistry> {
 public:
  // A counted reference, the registry made when absent. The live registry
  // is taken without the singleton's lock: it is published for readers,
  // and its Destroy waits for readers in flight before it may delete it.
  static Processor::ResultRef<ObjectRegistry> Instance();

  Processor::InterfaceRef Find(uint32_t id) const noexcept { return table_.Find(id); }
  void Insert(uint32_t id, Processor::InterfaceRef ref) { table_.Insert(id, std::move(ref)); }
  bool Remove(uint32_t id) noexcept { return table_.Remove(id); }
  // A key entry going: its owner's node no longer remembers it.
  void ForgetKeys(uint32_t ownerId, const RegisteredObjectWrapper* keys) noexcept {
    table_.ForgetKeys(ownerId, keys);
  }
  // Inserts `ref` (consumed) under a fresh id and answers the id. Every id
  // in use raises kErrorObjectIdsExhausted.
  uint32_t RegisterNew(Processor::InterfaceRef ref);
  // KestrumRegisterObject: an entry under `key` that points at the export
  // target of the exported owner registered under ownerId and answers with
  // the owner's table. Keys registered while that target and table stay
  // the same share one entry, which lives while one of them is registered.
  // Raises 0x120023 for an unknown owner, 0x120025 for one not exported.
  void RegisterKey(uint32_t ownerId, uint32_t key);
  // Re-points the entry of id at what its target's GetBoundObject gives
  // (RebindRegisteredObject); a shared entry is left to the other keys and
  // the id gets an entry of its own.
  void Rebind(uint32_t id);

  // The registry entry of id & 0x1fffffff; 0x120023 with `lineTag` when
  // there is none.
  static Processor::ResultRef<RegistryEntry> Lookup(uint64_t lineTag, uint32_t id);
  // The same for the id as given, with the registry's own line tag.
  static Processor::ResultRef<RegistryEntry> LookupEntry(uint32_t id);
  // The table of the entry of id & 0x1fffffff; 0x120023 when there is no
  // entry, 0x120024 when it has no table.
  static const HandlerTable* GetHandlerTable(uint64_t lineTag, uint32_t id);
  // The request adapters' form.
  static const HandlerTable* GetHandlerTable(uint32_t id) {
    return GetHandlerTable(kAdapterLookupLineTag, id);
  }

  const IdTable& Table() const noexcept { return table_; }
  // Every registration removed: the library's unload step (registered when
  // the first registry is made), or a test in a process of its own.
  uint32_t ClearForUnload() noexcept { return table_.Clear(); }

 private:
  friend class Processor::Singleton<ObjectRegistry>;
  ObjectRegistry();
  void Destroy() noexcept override;

  IdTable table_;
};

// Where RegisterNew draws ids: memhost's KestrumAllocHandles unless a test
// installs another (null: back to memhost). Answers the ids written.
using ObjectIdSource = uint32_t (*)(uint32_t* out, uint32_t count);
void SetObjectIdSourceForTest(ObjectIdSource source) noexcept;

// Re-points the entry of id at what its target's GetBoundObject gives.
void RebindRegisteredObject(uint32_t id);
// Sends ReleaseReference {43011} of `count` references for id through entry
// 12 of `table` and removes the id (its low word) when entry 12 answers
// true; then raises the error the reply carries. The reply is freed.
void ReleaseRegisteredObject(const HandlerTable* table, KestrumObjectRef id, uint32_t count = 1);
// Sends AddReference {43016} for `ref` (bit 31 cleared: the request names
// the object, it hands no reference over) through entry 11. True when the
// entry counted one; an unset entry counts nothing; an uncounted answer
// raises the error its reply carries. The reply is freed.
bool SendAddReference(ReferenceHandler entry, KestrumObjectRef ref);
// Sends QueryInterface {43004} for `ref` (named, as above) and `interfaceId`
// through entry 3. False for an unset entry, no reply, or a reply without a
// ref that carries no error (one that does raises it). The reply comes from
// the holder, so it is checked whole before it is read (0x120018). The
// answer is its first ref; when that is the asked object itself without a
// reference of its own (bit 31 clear), one is added for `ref` and bit 31 is
// set, so that a true answer always hands one reference over; false when
// none could be added.
bool SendQueryInterface(const HandlerTable* table, KestrumObjectRef ref, uint32_t interfaceId,
                           KestrumObjectRef& answer);

// KestrumRegisterObject and KestrumUnregisterObject against a registry the
// caller holds (an object table holds the one it registered its storage
// with): errors go to errorOut as there.
bool RegisterObjectKeyWith(ObjectRegistry& registry, uint32_t existingId, uint32_t newId,
                           KestrumTaggedBlock** errorOut) noexcept;
bool UnregisterObjectKeyWith(ObjectRegistry& registry, uint32_t id,
                             KestrumTaggedBlock** errorOut) noexcept;
// Prepares an id for another module of this process: an id with bit 31
// stays; bit 30 becomes bit 31 (the reference it stands for travels on); a
// plain id whose entry 11 is set has a reference added through it, the
// reply's error raised, and gets bit 31 when entry 11 answered true. Bit 31
// is set only on a reference really counted, since the receiver releases
// every id that carries it.
void MarshalObjectId(uint32_t& id, Processor::RefObject* handedObject);
// The same for an id that came from a peer connection: bit 31 (the peer's
// own object) goes through the peer table's Export. Any other id names an
// object of this process and must be one the peer holds (else 0x120023,
// nothing changed): bit 30 takes over one of the peer's references; a
// plain id has a reference added through entry 11 (set or not) and gets
// bit 31 when entry 11 answered true; a false answer raises the error its
// reply carries, or leaves the id plain. A null peer table is the
// null-reference error.
void MarshalObjectIdForPeer(const PeerContext& peer, uint32_t& id);

// The hand-over of thread handles that MarshalObjectId asks for first; the
// handle registry installs it (null: nothing to flush). Any thread.
using ThreadHandleFlush = void (*)(Processor::RefObject* handedObject);
void SetThreadHandleFlush(ThreadHandleFlush flush) noexcept;
