#include "bus/object_registry.h"

#include <atomic>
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
    return MakePooled(exported, key);
  }

  // A key entry for the keys of the owner registered under ownerId in
  // `registry`, which it counts (by a plain reference) until it is parked.
  static ResultRef<PooledRegistration> MakeKeys(ExportedObject& exported, uint32_t ownerId,
                                                ObjectRegistry* registry) {
    ResultRef<PooledRegistration> made = MakePooled(exported, ownerId);
    made->keysOwner_ = ownerId;
    Processor::AddRefTo(registry);
    made->keysOf_ = registry;
    return made;
  }

  // Whether the entry shares itself between keys.
  bool ServesKeys() const noexcept { return keysOf_ != nullptr; }
  // Whether a key entry points where a new one made now would.
  bool Matches(const ExportedObject* target, const HandlerTable* table) noexcept {
    return GetHandlerTable() == table && PeekTarget() == static_cast<const void*>(target);
  }

  void Destroy() noexcept override {
    const GCHandle handle = CollectorHandle();
    if (handle != 0 && GCReleaseObject(handle, 0) == 0) return;
    // A key entry leaves its owner's node first: past this no key can take
    // it any more (a taker promotes under the node's lock, and the count is
    // 0 by now).
    ObjectRegistry* keysOf = std::exchange(keysOf_, nullptr);
    if (keysOf != nullptr) keysOf->ForgetKeys(std::exchange(keysOwner_, 0), this);
    Pool* pool = std::exchange(pool_, nullptr);
    if (pool == nullptr) {
      DeleteSelf();
      Processor::ReleaseOf(keysOf);
      return;
    }
    // The target goes before the entry is parked: its release may register
    // again and so take a parked entry.
    Park();
    if (!pool->Give(this)) DeleteSelf();
    // Last, and without touching the entry: the pool's end deletes what it
    // holds, this entry included.
    pool->Release();
    Processor::ReleaseOf(keysOf);
  }

 private:
  static ResultRef<PooledRegistration> MakePooled(ExportedObject& exported, uint32_t key) {
    ResultRef<Pool> pool = Pool::Get();
    PooledRegistration* reused = pool->Take();
    if (reused == nullptr) {
      return ResultRef<PooledRegistration>::Adopt(new PooledRegistration(exported, key, pool.get()));
    }
    // Nobody else can reach a parked entry: its weak links were cleared
    // when its count fell to 0, and its registry node went before that.
    RefObject* base = reused;
    base->AddRef();
    if (const GCHandle handle = base->CollectorHandle(); handle != 0) GCReuseObject(handle);
    ResultRef<PooledRegistration> revived = ResultRef<PooledRegistration>::Adopt(reused);
    reused->pool_ = pool.Detach();
    reused->Revive(exported, key);  // a raise releases the entry, which parks it again
    return revived;
  }

  Pool* pool_ = nullptr;
  // A key entry's registry (counted) and the owner id whose node remembers
  // it; null and 0 for an entry of one id.
  ObjectRegistry* keysOf_ = nullptr;
  uint32_t keysOwner_ = 0;
};

}  // namespace

ResultRef<RegisteredObjectWrapper> RegisteredObjectWrapper::Create(ExportedObject& exported,
                                                                   uint32_t key) {
  return PooledRegistration::Make(exported, key);
}

const void* RegisteredObjectWrapper::PeekTarget() const noexcept { return target_.PeekObject(); }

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
  ~Node() { Processor::ReleaseOf(held); }
  uint32_t id = 0;
  Processor::MemberRefPtr<RefObject> entry;  // keeps the object alive for the collector
  // A key entry's node holds it by a plain reference instead (rooted all
  // the same: the collector counts it as held from outside).
  RefObject* held = nullptr;
  Processor::InterfacePair ref;  // as inserted; the link (or `held`) holds the reference
  // An owner's node: the entry its keys share now, uncounted (it forgets
  // itself here before it is parked). Read and written under the lock.
  RegisteredObjectWrapper* keys = nullptr;
  Node* next = nullptr;

  // The node's object with a reference for the caller; the empty pair when
  // it is gone. Under the chain's lock. The counted link's own reference
  // keeps its target while the node is in its chain (only a holder of the
  // lock takes a node out, and the link is reset after that), and the
  // collector never breaks a link of a registry somebody still holds, so
  // the stored pointer is read and counted without asking the collector:
  // a resolve there takes the member's spin lock, whose record shares a
  // cache line with its neighbours', and readers of different ids on
  // different threads would meet on it.
  InterfaceRef Take() const noexcept {
    RefObject* object = held != nullptr ? held : entry.Stored();
    if (object == nullptr) return {};
    // The reference added here is the RefObject part of ref's object, so
    // ref's metaclass releases it.
    object->AddRef();
    return InterfaceRef::Adopt(ref.object, ref.metaclass);
  }
};

IdTable::IdTable(RefObject* owner) : owner_(owner), stripes_(new Stripe[kStripes]) {}

IdTable::~IdTable() {
  // Nobody else can reach the table any more; the nodes' links release
  // their objects as the nodes go.
  Node* all = nullptr;
  auto take = [&all](Node*& head) {
    while (head != nullptr) {
      Node* node = head;
      head = node->next;
      node->next = all;
      all = node;
    }
  };
  for (uint32_t i = 0; i < kStripes; ++i) take(stripes_[i].free);
  for (Node*& head : chains_) take(head);
  while (all != nullptr) {
    Node* next = all->next;
    delete all;
    all = next;
  }
  delete[] stripes_;
}

IdTable::Node* IdTable::NewNode() {
  Node* node = new (std::nothrow) Node(owner_);
  if (node == nullptr) throw Common::Error(OutOfMemoryError());
  __atomic_add_fetch(&made_, 1, __ATOMIC_RELAXED);
  return node;
}

IdTable::Node* IdTable::MakeNode(uint32_t id) {
  {
    Stripe& stripe = StripeOf(id);
    std::lock_guard<std::mutex> guard(stripe.lock);
    if (Node* node = stripe.free; node != nullptr) {
      stripe.free = node->next;
      return node;
    }
  }
  return NewNode();
}

void IdTable::RecycleNode(uint32_t id, Node* node) noexcept {
  // A key's node never bound its member.
  if (node->held == nullptr) node->entry.Reset();
  Processor::ReleaseOf(std::exchange(node->held, nullptr));
  node->ref = {};
  node->keys = nullptr;
  node->id = 0;
  Stripe& stripe = StripeOf(id);
  std::lock_guard<std::mutex> guard(stripe.lock);
  node->next = stripe.free;
  stripe.free = node;
}

InterfaceRef IdTable::Find(uint32_t id) const noexcept {
  std::lock_guard<std::mutex> guard(LockOf(id));
  for (Node* node = ChainOf(id); node != nullptr; node = node->next) {
    if (node->id == id) return node->Take();
  }
  return {};
}

InterfaceRef IdTable::FindWithKeys(uint32_t id, ResultRef<RegisteredObjectWrapper>& keys) const
    noexcept {
  std::lock_guard<std::mutex> guard(LockOf(id));
  for (Node* node = ChainOf(id); node != nullptr; node = node->next) {
    if (node->id != id) continue;
    RegisteredObjectWrapper* shared = node->keys;
    // A count already at 0 is an entry on its way to the pool.
    if (shared != nullptr && static_cast<RefObject*>(shared)->TryAddRef()) {
      keys = ResultRef<RegisteredObjectWrapper>::Adopt(shared);
    }
    return node->Take();
  }
  return {};
}

void IdTable::RememberKeys(uint32_t id, const void* object, RegisteredObjectWrapper* keys) noexcept {
  std::lock_guard<std::mutex> guard(LockOf(id));
  for (Node* node = ChainOf(id); node != nullptr; node = node->next) {
    if (node->id != id) continue;
    if (node->ref.object == object) node->keys = keys;
    return;
  }
}

void IdTable::ForgetKeys(uint32_t id, const RegisteredObjectWrapper* keys) noexcept {
  std::lock_guard<std::mutex> guard(LockOf(id));
  // Any node of the id: the one that remembered it may no longer be the newest.
  for (Node* node = ChainOf(id); node != nullptr; node = node->next) {
    if (node->id == id && node->keys == keys) node->keys = nullptr;
  }
}

void IdTable::InsertKey(uint32_t id, RegisteredObjectWrapper* entry) {
  RegistryEntry* face = entry;
  RefObject* root = entry;
  const Processor::InterfacePair pair{static_cast<void*>(face),
                                      Processor::MetaClassOf<RegistryEntry>()};
  Stripe& stripe = StripeOf(id);
  Node* made = nullptr;
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(stripe.lock);
      Node* node = made;
      if (node == nullptr && (node = stripe.free) != nullptr) stripe.free = node->next;
      if (node != nullptr) {
        root->AddRef();
        node->id = id;
        node->held = root;
        node->ref = pair;
        Node*& head = ChainOf(id);
        node->next = head;
        head = node;
        return;
      }
    }
    made = NewNode();
  }
}

bool IdTable::ReplaceKey(uint32_t id, const RegisteredObjectWrapper* entry, InterfaceRef ref) {
  if (ref.Empty()) return false;
  Node* node = MakeNode(id);
  node->id = id;
  node->entry.Assign(ref.Meta() != nullptr ? ref.Meta()->GetRefObject(ref.Object()) : nullptr);
  node->ref = ref.Pair();
  Node* replaced = nullptr;
  {
    std::lock_guard<std::mutex> guard(LockOf(id));
    for (Node** link = &ChainOf(id); *link != nullptr; link = &(*link)->next) {
      if ((*link)->id != id) continue;
      if ((*link)->held == static_cast<const RefObject*>(entry)) {
        replaced = *link;
        node->next = replaced->next;
        *link = node;
      }
      break;
    }
  }
  RecycleNode(id, replaced != nullptr ? replaced : node);
  return replaced != nullptr;
}

void IdTable::Insert(uint32_t id, InterfaceRef ref) {
  if (ref.Empty()) return;
  Node* node = MakeNode(id);
  // The node is nobody else's until it is in its chain.
  node->id = id;
  node->entry.Assign(ref.Meta() != nullptr ? ref.Meta()->GetRefObject(ref.Object()) : nullptr);
  node->ref = ref.Pair();
  {
    std::lock_guard<std::mutex> guard(LockOf(id));
    Node*& head = ChainOf(id);
    node->next = head;
    head = node;
  }
  // `ref` goes here, after the lock: its reference was the caller's.
}

bool IdTable::Remove(uint32_t id) noexcept {
  Node* node = nullptr;
  RefObject* held = nullptr;
  {
    Stripe& stripe = StripeOf(id);
    std::lock_guard<std::mutex> guard(stripe.lock);
    for (Node** link = &ChainOf(id); *link != nullptr; link = &(*link)->next) {
      if ((*link)->id != id) continue;
      node = *link;
      *link = node->next;
      break;
    }
    // A key's node holds no member: it is emptied and freed here, and only
    // its reference goes after the lock.
    if (node != nullptr && node->held != nullptr) {
      held = std::exchange(node->held, nullptr);
      node->ref = {};
      node->keys = nullptr;
      node->id = 0;
      node->next = stripe.free;
      stripe.free = node;
    }
  }
  if (node == nullptr) return false;
  // Outside every lock: the release may destroy the object, whose destructor
  // may call back into the registry.
  if (held != nullptr) {
    held->Release();
  } else {
    RecycleNode(id, node);
  }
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
        std::lock_guard<std::mutex> guard(LockOf(chain));
        std::swap(taken, chains_[chain]);
      }
      if (taken == nullptr) break;
      while (taken != nullptr) {
        Node* node = taken;
        taken = node->next;
        RecycleNode(chain, node);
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

namespace {

// The registry that Instance hands out without the singleton's lock, and
// the readers between their look at it and their promotion. Every export
// asks for the registry, and the singleton's lock and weak self link cost
// more than the rest of a key's registration.
std::atomic<ObjectRegistry*> g_published{nullptr};
std::atomic<uint32_t> g_readers{0};

}  // namespace

ResultRef<ObjectRegistry> ObjectRegistry::Instance() {
  g_readers.fetch_add(1, std::memory_order_seq_cst);
  ObjectRegistry* seen = g_published.load(std::memory_order_seq_cst);
  // A count at 0 is a registry on its way out: the slow road decides.
  const bool taken = seen != nullptr && static_cast<RefObject*>(seen)->TryAddRef();
  g_readers.fetch_sub(1, std::memory_order_seq_cst);
  if (taken) {
    KESTHUB_HAPPENS_AFTER(&g_published);
    return ResultRef<ObjectRegistry>::Adopt(seen);
  }
  ResultRef<ObjectRegistry> registry = Get();
  if (!registry) ThrowNullReference();
  // Published while this reference holds it, so before its Destroy can
  // take the pointer back.
  KESTHUB_HAPPENS_BEFORE(&g_published);
  g_published.store(registry.get(), std::memory_order_seq_cst);
  return registry;
}

void ObjectRegistry::Destroy() noexcept {
  // The count is 0: no reader can promote it any more. Readers that saw the
  // pointer before it went are waited for, so none touches freed memory.
  ObjectRegistry* self = this;
  g_published.compare_exchange_strong(self, nullptr, std::memory_order_seq_cst);
  while (g_readers.load(std::memory_order_seq_cst) != 0) Sleep(0);
  Singleton<ObjectRegistry>::Destroy();
}

uint32_t ObjectRegistry::RegisterNew(InterfaceRef ref) {
  const uint32_t id = DrawId();
  Insert(id, std::move(ref));
  return id;
}

void ObjectRegistry::RegisterKey(uint32_t ownerId, uint32_t key) {
  ResultRef<RegisteredObjectWrapper> keys;
  InterfaceRef found = table_.FindWithKeys(ownerId, keys);
  if (found.Empty()) ThrowUnknownObjectId(kRegisterObjectLineTag, ownerId);
  const void* ownerObject = found.Object();
  ResultRef<ExportableObject> exported = Processor::InterfaceCast<ExportableObject>(std::move(found));
  if (!exported) {
    char token[16];
    std::snprintf(token, sizeof token, "0x%x", ownerId);
    throw Common::Error(MakeModuleError(
        LineTagA(kRegisterObjectLineTag), LineTagB(kRegisterObjectLineTag),
        kErrorNotExportedObject, u"Object handle does not name an exported object.", nullptr,
        token));
  }
  // The shared entry serves while the owner would give a new one the same
  // target and table (a face bound since makes the next keys a new entry;
  // the keys before it keep what they were registered with).
  auto* shared = static_cast<PooledRegistration*>(keys.get());
  if (shared == nullptr ||
      !shared->Matches(ExportTargetOf(*exported).get(), exported->GetHandlerTable())) {
    ResultRef<PooledRegistration> made = PooledRegistration::MakeKeys(*exported, ownerId, this);
    table_.RememberKeys(ownerId, ownerObject, made.get());
    keys = std::move(made);
  }
  table_.InsertKey(key, keys.get());
}

void ObjectRegistry::Rebind(uint32_t id) {
  ResultRef<RegistryEntry> entry = LookupEntry(id);
  ResultRef<ExportedObject> target = entry->TakeTarget();
  if (!target) ThrowNullReference();
  ResultRef<ExportedObject> bound = target->GetBoundObject();
  auto* shared = dynamic_cast<PooledRegistration*>(entry.get());
  if (shared == nullptr || !shared->ServesKeys()) {
    entry->SetTarget(bound.get());
    return;
  }
  // The other keys keep the shared entry; this id gets one of its own.
  ResultRef<RegisteredObjectWrapper> own = RegisteredObjectWrapper::Create(*target, id);
  own->SetTarget(bound.get());
  RegistryEntry* face = own.Detach();
  table_.ReplaceKey(id, shared,
                    InterfaceRef::Adopt(static_cast<void*>(face),
                                        Processor::MetaClassOf<RegistryEntry>()));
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

void RebindRegisteredObject(uint32_t id) { ObjectRegistry::Instance()->Rebind(id); }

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

bool RegisterObjectKeyWith(ObjectRegistry& registry, uint32_t existingId, uint32_t newId,
                           KestrumTaggedBlock** errorOut) noexcept {
  return ReportExportErrors(errorOut, false, [&] {
    registry.RegisterKey(existingId, newId);
    return true;
  });
}

bool UnregisterObjectKeyWith(ObjectRegistry& registry, uint32_t id,
                             KestrumTaggedBlock** errorOut) noexcept {
  return ReportExportErrors(errorOut, false, [&] { return registry.Remove(id); });
}

KESTHUB_API bool KestrumRegisterObject(uint32_t existingId, uint32_t newId,
                                       KestrumTaggedBlock** errorOut) {
  return ReportExportErrors(errorOut, false, [&] {
    ObjectRegistry::Instance()->RegisterKey(existingId, newId);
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
