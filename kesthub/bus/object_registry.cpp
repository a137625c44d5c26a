#include "bus/object_registry.h"

#include <cstdio>
#include <memory>
#include <new>
#include <utility>

#include "boundary/block_readers.h"
#include "boundary/error_block.h"
#include "boundary/reply_block.h"
#include "boundary/tagged_block_writer.h"
#include "core/chain_pool.h"
#include "core/library_startup.h"
#include "interfaces/builtin_interfaces.h"
#include "interfaces/interface_cast.h"
#include "kesthub/kesthub.h"
#include "siblings/memhost/memhost.h"

using Processor::InterfaceRef;
using Processor::RefObject;
using Processor::ResultRef;

namespace {

constinit ObjectIdSource g_idSource = nullptr;
constinit ThreadHandleFlush g_threadHandleFlush = nullptr;

uint32_t DrawId() {
  ObjectIdSource source = __atomic_load_n(&g_idSource, __ATOMIC_ACQUIRE);
  uint32_t id = 0;
  const uint32_t drawn = source != nullptr ? source(&id, 1) : KestrumAllocHandles(&id, 1);
  if (drawn != 1 || id == 0 || id > KESTRUM_OBJECT_ID_KEY_MASK) {
    throw Common::Error(MakeModuleError(LineTagA(kIdsExhaustedLineTag),
                                        LineTagB(kIdsExhaustedLineTag), kErrorObjectIdsExhausted,
                                        u"Every object id is in use.", nullptr, ""));
  }
  return id;
}

const KestrumTaggedBlock* AsBlock(const TaggedBlockWriter& writer) {
  return reinterpret_cast<const KestrumTaggedBlock*>(writer.Data());
}

// Sends AddReference for `id` through entry 11; the reply's error is raised
// whatever the entry answered.
bool AddReferenceThrough(ReferenceHandler entry, uint32_t id) {
  if (entry == nullptr) return false;
  TaggedBlockWriter request = MakeAddReferenceRequest(id);
  ReplyBlock reply;
  const bool counted = entry(AsBlock(request), reply.Slot());
  ThrowIfErrorReply(reply.Block());
  return counted;
}

}  // namespace

[[noreturn]] void ThrowUnknownObjectId(uint64_t lineTag, uint32_t id) {
  char token[16];
  std::snprintf(token, sizeof token, "0x%x", id);
  throw Common::Error(MakeModuleError(LineTagA(lineTag), LineTagB(lineTag), kErrorUnknownObjectId,
                                      u"Object handle is not registered.", nullptr, token));
}

[[noreturn]] void ThrowHandlerTableMissing() { ThrowStorageHandleNotRegistered(); }

ErrorRecordRef CurrentForeignError() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return OutOfMemoryError();
  } catch (...) {
    return MakeModuleError(LineTagA(kRegisterObjectLineTag), LineTagB(kRegisterObjectLineTag),
                           kErrorForeignException,
                           u"An unexpected exception reached the library's boundary.", nullptr,
                           "");
  }
}

void SetObjectIdSourceForTest(ObjectIdSource source) noexcept {
  __atomic_store_n(&g_idSource, source, __ATOMIC_RELEASE);
}

void SetThreadHandleFlush(ThreadHandleFlush flush) noexcept {
  __atomic_store_n(&g_threadHandleFlush, flush, __ATOMIC_RELEASE);
}

// --- RegisteredObjectWrapper --------------------------------------------------

namespace {
ResultRef<ExportedObject> ExportTargetOf(ExportedObject& exported) {
  return exported.GetExportTarget();
}
}  // namespace

RegisteredObjectWrapper::RegisteredObjectWrapper(ExportedObject& exported, uint32_t key)
    : target_(this, Processor::MakeInterfaceRef<ExportedObject>(ExportTargetOf(exported).get()), key) {
  __atomic_store_n(&handlers_, exported.GetHandlerTable(), __ATOMIC_RELEASE);
}

RegisteredObjectWrapper::~RegisteredObjectWrapper() = default;

namespace {

// The entries KestrumRegisterObject makes: most live for one round trip of
// an export, and a new collector object per registration costs more than
// the rest of it, so the final release parks the entry (emptied) for the
// next registration. A live entry counts its pool by a plain reference (no
// cycle can run through the pool, and a collector member would cost two
// collector calls per registration); a parked one holds none. Owned like
// every entry; a parked one by its pool. Any thread.
class PooledRegistration final : public RegisteredObjectWrapper, public Processor::PooledChain {
 public:
  using Pool = Processor::ChainPool<PooledRegistration>;
  PooledRegistration(ExportedObject& exported, uint32_t key, Pool* pool)
      : RegisteredObjectWrapper(exported, key), pool_(pool) {
    Processor::AddRefTo(pool_);
  }
  ~PooledRegistration() override { Processor::ReleaseOf(std::exchange(pool_, nullptr)); }

  static ResultRef<RegisteredObjectWrapper> Make(ExportedObject& exported, uint32_t key) {
    ResultRef<Pool> pool = Pool::Get();
    PooledRegistration* reused = pool->Take();
    if (reused == nullptr) {
      return ResultRef<RegisteredObjectWrapper>::Adopt(
          new PooledRegistration(exported, key, pool.get()));
    }
    // Nobody else can reach a parked entry: its weak links were cleared
    // when its count fell to 0, and its registry node went before that.
    RefObject* base = reused;
    base->AddRef();
    if (const GCHandle handle = base->CollectorHandle(); handle != 0) GCReuseObject(handle);
    ResultRef<RegisteredObjectWrapper> revived =
        ResultRef<RegisteredObjectWrapper>::Adopt(reused);
    reused->pool_ = pool.Detach();
    reused->Revive(exported, key);  // a raise releases the entry, which parks it again
    return revived;
  }

  void Destroy() noexcept override {
    const GCHandle handle = CollectorHandle();
    if (handle != 0 && GCReleaseObject(handle, 0) == 0) return;
    Pool* pool = std::exchange(pool_, nullptr);
    if (pool == nullptr) {
      DeleteSelf();
      return;
    }
    // The target goes before the entry is parked: its release may register
    // again and so take a parked entry.
    Park();
    if (!pool->Give(this)) DeleteSelf();
    // Last, and without touching the entry: the pool's end deletes what it
    // holds, this entry included.
    pool->Release();
  }

 private:
  Pool* pool_ = nullptr;
};

}  // namespace

ResultRef<RegisteredObjectWrapper> RegisteredObjectWrapper::Create(ExportedObject& exported,
                                                                   uint32_t key) {
  return PooledRegistration::Make(exported, key);
}

void RegisteredObjectWrapper::Park() noexcept {
  __atomic_store_n(&handlers_, nullptr, __ATOMIC_RELEASE);
  target_.Reset();
  target_.SetKey(0);
}

void RegisteredObjectWrapper::Revive(ExportedObject& exported, uint32_t key) {
  target_.Assign(Processor::MakeInterfaceRef<ExportedObject>(ExportTargetOf(exported).get()));
  target_.SetKey(key);
  __atomic_store_n(&handlers_, exported.GetHandlerTable(), __ATOMIC_RELEASE);
}

InterfaceRef RegisteredObjectWrapper::GetInterface(uint32_t id) {
  if (id != RegistryEntry::kInterfaceId) return {};
  return Processor::MakeInterfaceRef<RegistryEntry>(this);
}

Processor::MetaClass* RegisteredObjectWrapper::GetMetaClass() const {
  return Processor::MetaClassOf<RegistryEntry>();
}

const HandlerTable* RegisteredObjectWrapper::GetHandlerTable() noexcept {
  return __atomic_load_n(&handlers_, __ATOMIC_ACQUIRE);
}

uint32_t RegisteredObjectWrapper::GetContext() {
  ResultRef<ExportedObject> target = Processor::TakeAnswer<ExportedObject>(target_.Resolve());
  if (!target) ThrowNullReference();
  return target->GetContext();
}

ResultRef<ExportedObject> RegisteredObjectWrapper::TakeTarget() noexcept {
  return Processor::TakeAnswer<ExportedObject>(target_.Resolve());
}

void RegisteredObjectWrapper::SetTarget(ExportedObject* target) {
  const HandlerTable* table = target != nullptr ? target->GetHandlerTable() : nullptr;
  target_.Assign(Processor::MakeInterfaceRef<ExportedObject>(target));
  __atomic_store_n(&handlers_, table, __ATOMIC_RELEASE);
}

// --- IdTable -------------------------------------------------------------------

struct IdTable::Node {
  explicit Node(RefObject* owner) noexcept : entry(owner) {}
  uint32_t id = 0;
  Processor::MemberRefPtr<RefObject> entry;  // keeps the object alive for the collector
  Processor::InterfacePair ref;             // as inserted; the link holds the reference
  Node* next = nullptr;
};

IdTable::IdTable(RefObject* owner) noexcept : owner_(owner) {}

IdTable::~IdTable() {
  // Nobody else can reach the table any more; the nodes' links release
  // their objects as the nodes go.
  Node* all = free_;
  free_ = nullptr;
  for (Node*& head : chains_) {
    while (head != nullptr) {
      Node* node = head;
      head = node->next;
      node->next = all;
      all = node;
    }
  }
  while (all != nullptr) {
    Node* next = all->next;
    delete all;
    all = next;
  }
}

IdTable::Node* IdTable::TakeFreeNode() noexcept {
  Processor::CriticalSectionGuard guard(freeLock_);
  Node* node = free_;
  if (node != nullptr) free_ = node->next;
  return node;
}

void IdTable::PushFreeNode(Node* node) noexcept {
  Processor::CriticalSectionGuard guard(freeLock_);
  node->next = free_;
  free_ = node;
}

InterfaceRef IdTable::Find(uint32_t id) const noexcept {
  Processor::CriticalSectionGuard guard(LockOf(id));
  for (Node* node = ChainOf(id); node != nullptr; node = node->next) {
    if (node->id != id) continue;
    ResultRef<RefObject> object = node->entry.Resolve();
    if (!object) return {};
    // The reference the link added is the RefObject part of ref's object, so
    // ref's metaclass releases it.
    object.Detach();
    return InterfaceRef::Adopt(node->ref.object, node->ref.metaclass);
  }
  return {};
}

void IdTable::Insert(uint32_t id, InterfaceRef ref) {
  if (ref.Empty()) return;
  Node* node = TakeFreeNode();
  if (node == nullptr) {
    node = new (std::nothrow) Node(owner_);
    if (node == nullptr) throw Common::Error(OutOfMemoryError());
    __atomic_add_fetch(&made_, 1, __ATOMIC_RELAXED);
  }
  // The node is nobody else's until it is in its chain.
  node->id = id;
  node->entry.Assign(ref.Meta() != nullptr ? ref.Meta()->GetRefObject(ref.Object()) : nullptr);
  node->ref = ref.Pair();
  {
    Processor::CriticalSectionGuard guard(LockOf(id));
    Node*& head = ChainOf(id);
    node->next = head;
    head = node;
  }
  // `ref` goes here, after the lock: its reference was the caller's.
}

bool IdTable::Remove(uint32_t id) noexcept {
  Node* node = nullptr;
  {
    Processor::CriticalSectionGuard guard(LockOf(id));
    for (Node** link = &ChainOf(id); *link != nullptr; link = &(*link)->next) {
      if ((*link)->id != id) continue;
      node = *link;
      *link = node->next;
      break;
    }
  }
  if (node == nullptr) return false;
  // Outside every lock: the release may destroy the object, whose destructor
  // may call back into the registry.
  node->entry.Reset();
  node->ref = {};
  node->id = 0;
  PushFreeNode(node);
  return true;
}

uint32_t IdTable::Clear() noexcept {
  uint32_t cleared = 0;
  for (uint32_t chain = 0; chain < kChains; ++chain) {
    // A release may register again (a destructor that calls back), so each
    // chain is taken until it stays empty.
    for (;;) {
      Node* taken = nullptr;
      {
        Processor::CriticalSectionGuard guard(LockOf(chain));
        std::swap(taken, chains_[chain]);
      }
      if (taken == nullptr) break;
      while (taken != nullptr) {
        Node* node = taken;
        taken = node->next;
        node->entry.Reset();
        node->ref = {};
        node->id = 0;
        PushFreeNode(node);
        ++cleared;
      }
    }
  }
  return cleared;
}

// --- ObjectRegistry -----------------------------------------------------------

namespace {

// The unload step of the registry: every registration left (storages,
// aliases, stubs that nobody unregistered) goes, so that the registry and
// what it holds are reclaimed with the collector's last collection instead
// of staying behind in the process.
void ClearRegistryAtUnload() {
  ObjectRegistry* current = ObjectRegistry::Current();
  if (current == nullptr) return;
  const ResultRef<ObjectRegistry> hold(current);
  current->ClearForUnload();
}

}  // namespace

ObjectRegistry::ObjectRegistry() : table_(this) {
  // Once per copy of the library: a later registry (after the last one went)
  // is cleared by the same step.
  static bool unloadStepRegistered = false;
  if (!__atomic_exchange_n(&unloadStepRegistered, true, __ATOMIC_ACQ_REL)) {
    Processor::RegisterUnloadStep("object registry", &ClearRegistryAtUnload);
  }
  Processor::RegisterBuiltinInterfaces();
}

ResultRef<ObjectRegistry> ObjectRegistry::Instance() {
  ResultRef<ObjectRegistry> registry = Get();
  if (!registry) ThrowNullReference();
  return registry;
}

uint32_t ObjectRegistry::RegisterNew(InterfaceRef ref) {
  const uint32_t id = DrawId();
  Insert(id, std::move(ref));
  return id;
}

ResultRef<RegistryEntry> ObjectRegistry::Lookup(uint64_t lineTag, uint32_t id) {
  ResultRef<ObjectRegistry> registry = Instance();
  ResultRef<RegistryEntry> entry =
      Processor::InterfaceCast<RegistryEntry>(registry->Find(id & KESTRUM_OBJECT_ID_KEY_MASK));
  if (!entry) ThrowUnknownObjectId(lineTag, id);
  return entry;
}

ResultRef<RegistryEntry> ObjectRegistry::LookupEntry(uint32_t id) {
  ResultRef<ObjectRegistry> registry = Instance();
  ResultRef<RegistryEntry> entry = Processor::InterfaceCast<RegistryEntry>(registry->Find(id));
  if (!entry) ThrowUnknownObjectId(kLookupEntryLineTag, id);
  return entry;
}

const HandlerTable* ObjectRegistry::GetHandlerTable(uint64_t lineTag, uint32_t id) {
  ResultRef<RegistryEntry> entry = Lookup(lineTag, id);
  const HandlerTable* table = entry->GetHandlerTable();
  if (table == nullptr) ThrowHandlerTableMissing();
  return table;
}

// --- Operations on registered ids -----------------------------------------------

void RebindRegisteredObject(uint32_t id) {
  ResultRef<RegistryEntry> entry = ObjectRegistry::LookupEntry(id);
  ResultRef<ExportedObject> target = entry->TakeTarget();
  if (!target) ThrowNullReference();
  ResultRef<ExportedObject> bound = target->GetBoundObject();
  entry->SetTarget(bound.get());
}

void ReleaseRegisteredObject(const HandlerTable* table, KestrumObjectRef id, uint32_t count) {
  if (table == nullptr) ThrowNullReference();
  TaggedBlockWriter request = MakeReleaseReferenceRequest(id, count);
  ReplyBlock reply;
  const bool unregister = table->releaseReference != nullptr &&
                          table->releaseReference(AsBlock(request), reply.Slot());
  if (unregister) ObjectRegistry::Instance()->Remove(id.id);
  ThrowIfErrorReply(reply.Block());
}

void MarshalObjectId(uint32_t& id, RefObject* handedObject) {
  ThreadHandleFlush flush = __atomic_load_n(&g_threadHandleFlush, __ATOMIC_ACQUIRE);
  if (flush != nullptr) flush(handedObject);
  if ((id & KESTRUM_OBJECT_ID_COUNTED) != 0) return;
  if ((id & KESTRUM_OBJECT_ID_LAST_PEER_REFERENCE) != 0) {
    id = (id & KESTRUM_OBJECT_ID_KEY_MASK) | KESTRUM_OBJECT_ID_COUNTED;
    return;
  }
  const HandlerTable* table = ObjectRegistry::GetHandlerTable(kMarshalObjectIdLineTag, id);
  if (!IsReferenceEntrySet(table->addReference)) return;
  if (AddReferenceThrough(table->addReference, id)) id |= KESTRUM_OBJECT_ID_COUNTED;
}

void MarshalObjectIdForPeer(const PeerContext& peer, uint32_t& id) {
  if ((id & KESTRUM_OBJECT_ID_COUNTED) != 0) {
    if (peer.table == nullptr) ThrowNullReference();
    id = peer.table->Export(id & KESTRUM_OBJECT_ID_KEY_MASK, peer.peer) | KESTRUM_OBJECT_ID_COUNTED;
    return;
  }
  // Any other id names an object of this process: the peer reaches only
  // what it holds.
  if (peer.table == nullptr) ThrowNullReference();
  const uint32_t key = id & KESTRUM_OBJECT_ID_KEY_MASK;
  if ((id & KESTRUM_OBJECT_ID_LAST_PEER_REFERENCE) != 0) {
    // The peer hands over one reference it holds.
    if (!peer.table->TakeImported(key, 1)) ThrowUnknownObjectId(kMarshalForPeerLineTag, key);
    id = key | KESTRUM_OBJECT_ID_COUNTED;
    return;
  }
  if (peer.table->ImportedCount(key) == 0) ThrowUnknownObjectId(kMarshalForPeerLineTag, key);
  const HandlerTable* table = ObjectRegistry::GetHandlerTable(kMarshalForPeerLineTag, id);
  // Only a counted reference may be marked: the peer releases what it marks.
  if (AddReferenceThrough(table->addReference, id)) id |= KESTRUM_OBJECT_ID_COUNTED;
}

bool SendAddReference(ReferenceHandler entry, KestrumObjectRef ref) {
  if (!IsReferenceEntrySet(entry)) return false;
  TaggedBlockWriter request = MakeAddReferenceRequest(ref.id & ~KESTRUM_OBJECT_ID_COUNTED);
  StoreU32(request.MutableData() + 24, ref.high);
  ReplyBlock reply;
  if (entry(AsBlock(request), reply.Slot())) return true;
  ThrowIfErrorReply(reply.Block());
  return false;
}

bool SendQueryInterface(const HandlerTable* table, KestrumObjectRef ref, uint32_t interfaceId,
                           KestrumObjectRef& answer) {
  if (table == nullptr || table->queryInterface == nullptr) return false;
  const KestrumObjectRef named{ref.id & ~KESTRUM_OBJECT_ID_COUNTED, ref.high};
  TaggedBlockWriter request(KESTRUM_REQUEST_QUERY_INTERFACE);
  request.AddObjectRef(named);
  request.AddU32(KESTRUM_TAG_INTERFACE_ID, interfaceId);
  ReplyBlock reply;
  table->queryInterface(AsBlock(request), reply.Slot());
  if (reply.Block() == nullptr) return false;
  // Every element is walked before the first ref is taken, so a reply cut
  // short past its ref is refused rather than half read.
  TaggedBlockReader reader(reply.Block());
  RequireSoundBlock(reader);
  TaggedElementView e;
  bool found = false;
  while (!found && reader.Next(e)) {
    if (e.tag != KESTRUM_TAG_OBJECT_REF) continue;
    answer = {e.PayloadU32(0), e.PayloadU32(4)};
    found = true;
  }
  if (!found) {
    ThrowIfErrorReply(reply.Block());
    return false;
  }
  const bool sameObject =
      (answer.id & KESTRUM_OBJECT_ID_KEY_MASK) == (named.id & KESTRUM_OBJECT_ID_KEY_MASK);
  if (sameObject && (answer.id & KESTRUM_OBJECT_ID_COUNTED) == 0) {
    if (!SendAddReference(table->addReference, named)) return false;
    answer.id |= KESTRUM_OBJECT_ID_COUNTED;
  }
  return true;
}

// --- The exports ------------------------------------------------------------------

namespace {
// Runs an export's body; every error, of any type, goes to errorOut (the
// trace when null) and the export answers `failed`.
template <typename R, typename F>
R ReportExportErrors(KestrumTaggedBlock** errorOut, R failed, F&& body) noexcept {
  try {
    return body();
  } catch (const Common::Error& error) {
    ReportError(KESTRUM_REPLY_ERROR, error, errorOut);
  } catch (...) {
    ErrorRecordRef error = CurrentForeignError();
    ReportError(KESTRUM_REPLY_ERROR, error.get(), errorOut);
  }
  return failed;
}
}  // namespace

KESTHUB_API bool KestrumRegisterObject(uint32_t existingId, uint32_t newId,
                                       KestrumTaggedBlock** errorOut) {
  return ReportExportErrors(errorOut, false, [&] {
    ResultRef<ObjectRegistry> registry = ObjectRegistry::Instance();
    InterfaceRef found = registry->Find(existingId);
    if (found.Empty()) ThrowUnknownObjectId(kRegisterObjectLineTag, existingId);
    ResultRef<ExportableObject> exported =
        Processor::InterfaceCast<ExportableObject>(std::move(found));
    if (!exported) {
      char token[16];
      std::snprintf(token, sizeof token, "0x%x", existingId);
      throw Common::Error(MakeModuleError(
          LineTagA(kRegisterObjectLineTag), LineTagB(kRegisterObjectLineTag),
          kErrorNotExportedObject, u"Object handle does not name an exported object.", nullptr,
          token));
    }
    ResultRef<RegisteredObjectWrapper> wrapper = RegisteredObjectWrapper::Create(*exported, newId);
    RegistryEntry* entry = wrapper.Detach();
    registry->Insert(newId, InterfaceRef::Adopt(static_cast<void*>(entry),
                                                Processor::MetaClassOf<RegistryEntry>()));
    return true;
  });
}

KESTHUB_API const KestrumHandlerTable* KestrumResolveObject(uint32_t id, uint32_t* contextOut,
                                                            KestrumTaggedBlock** errorOut) {
  return ReportExportErrors(errorOut, static_cast<const HandlerTable*>(nullptr), [&] {
    ResultRef<ObjectRegistry> registry = ObjectRegistry::Instance();
    ResultRef<RegistryEntry> entry = Processor::InterfaceCast<RegistryEntry>(registry->Find(id));
    if (!entry) ThrowUnknownObjectId(kResolveObjectLineTag, id);
    if (contextOut != nullptr) *contextOut = entry->GetContext();
    const HandlerTable* table = entry->GetHandlerTable();
    if (table == nullptr) ThrowHandlerTableMissing();
    return table;
  });
}

KESTHUB_API bool KestrumUnregisterObject(uint32_t /*reserved*/, uint32_t id,
                                         KestrumTaggedBlock** errorOut) {
  return ReportExportErrors(errorOut, false,
                            [&] { return ObjectRegistry::Instance()->Remove(id); });
}
