#include "bus/object_table.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "boundary/block_readers.h"
#include "boundary/error_block.h"
#include "bus/handler_table.h"
#include "boundary/object_ids.h"
#include "boundary/reply_block.h"
#include "bus/request_adapters.h"
#include "boundary/tagged_block_writer.h"
#include "core/error_record.h"
#include "core/trace.h"
#include "interfaces/interface_cast.h"
#include "interfaces/interface_variant.h"
#include "siblings/memhost/memhost.h"
#include "win32/sync.h"

namespace Processor {
namespace {

constexpr uint32_t kTableSourceTag = 0xbf31fa2f;
constexpr uint64_t TableLineTag(uint32_t site) {
  return (static_cast<uint64_t>(kTableSourceTag) << 32) | site;
}
constexpr uint64_t kResolveLineTag = TableLineTag(0x9e352102);
constexpr uint64_t kGetExportLineTag = TableLineTag(0x9e35212c);
constexpr uint64_t kReleaseExportLineTag = TableLineTag(0x9e35215c);
constexpr uint32_t kRegisterStorageRequest = 43001;
constexpr int kQueryInterfaceEntry = 3;

// An error a reply carries, to the trace: failures to unregister do not
// stop a removal or a clear.
void TraceReplyError(const KestrumTaggedBlock* reply) noexcept {
  TaggedElementView e;
  if (!TaggedBlock::Find(reply, KESTRUM_TAG_ERROR, e)) return;
  const ErrorRecordRef record = ErrorFromElement(e);
  if (record) TraceMessage(4, record);
}

// The surrogate a bound reference stands for, as BoundMetaClass acts on it.
Surrogate* SurrogateOf(const InterfaceRef& view) noexcept {
  auto* meta = static_cast<BoundMetaClass*>(view.Meta());
  if (meta->Held() != nullptr) return meta->Held();
  return static_cast<Surrogate*>(view.Object());
}

// The default table. The critical section is zeroed static storage, usable
// before any constructor runs, as start-up needs.
CRITICAL_SECTION g_defaultLock;
ObjectTable* g_default = nullptr;
ObjectTable::DefaultMaker g_defaultMaker = nullptr;
bool g_makingDefault = false;

// What the value conversions reach through the default table.
KestrumObjectRef RegisterVariant(const Variant& value) {
  return RegisterObjectId(VariantInterface(value));
}
Variant ResolveVariant(KestrumObjectRef id) { return MakeInterfaceVariant(ResolveObjectId(id)); }
constexpr ObjectIdVariantHooks kTableHooks = {RegisterVariant, ResolveVariant};

void RegisterPacked(const InterfaceRef& ref, uint8_t out[8]) {
  const KestrumObjectRef id = RegisterObjectId(ref);
  std::memcpy(out, &id, sizeof id);
}

}  // namespace

[[noreturn]] void ThrowObjectNotFound(uint64_t lineTag, ObjectTableId id) {
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, "0x%x:0x%x", id.objectWord, id.interfaceId);
  throw Common::Error(MakeModuleError(static_cast<uint32_t>(lineTag),
                                      static_cast<uint32_t>(lineTag >> 32), kErrorObjectNotFound,
                                      u"Object not found", nullptr, suffix));
}

ObjectTable::ObjectTable(const ObjectTableBus& bus, const ObjectTableEntryMakers& makers)
    : bus_(bus), makers_(makers), handler_(this), imports_(this), exports_(this) {}

namespace {

constinit RequestHandlerMaker g_handlerMaker = nullptr;

// The thunks' trampolines: the owner is the request handler.
template <void (ObjectTableRequestHandler::*Op)(ObjectTableRequestHandler::Block,
                                                ObjectTableRequestHandler::Out) noexcept>
uint64_t CallHandler(void* owner, uintptr_t request, uintptr_t reply) noexcept {
  (static_cast<ObjectTableRequestHandler*>(owner)->*Op)(
      reinterpret_cast<const KestrumTaggedBlock*>(request),
      reinterpret_cast<KestrumTaggedBlock**>(reply));
  return 0;
}
template <bool (ObjectTableRequestHandler::*Op)(ObjectTableRequestHandler::Block,
                                                ObjectTableRequestHandler::Out) noexcept>
uint64_t AnswerHandler(void* owner, uintptr_t request, uintptr_t reply) noexcept {
  return (static_cast<ObjectTableRequestHandler*>(owner)->*Op)(
      reinterpret_cast<const KestrumTaggedBlock*>(request),
      reinterpret_cast<KestrumTaggedBlock**>(reply));
}
uint64_t DetachHandler(void* owner) noexcept {
  static_cast<ObjectTableRequestHandler*>(owner)->Detach();
  return 0;
}

}  // namespace

void SetObjectTableRequestHandlerMaker(RequestHandlerMaker maker) noexcept {
  __atomic_store_n(&g_handlerMaker, maker, __ATOMIC_RELEASE);
}

RequestHandlerMaker ObjectTableRequestHandlerMaker() noexcept {
  return __atomic_load_n(&g_handlerMaker, __ATOMIC_ACQUIRE);
}

ResultRef<ObjectTable> ObjectTable::Create(const ObjectTableBus& bus,
                                           const ObjectTableEntryMakers& makers,
                                           const char16_t* modulePath,
                                           const ObjectTableHeldBus* held) {
  auto table = ResultRef<ObjectTable>::Adopt(new ObjectTable(bus, makers));
  if (held != nullptr) {
    table->held_ = held->hold();
    if (table->held_ != nullptr) table->heldBus_ = held;
  }
  table->RegisterStorage(modulePath);
  return table;
}

ObjectTable::~ObjectTable() {
  Clear();
  identities_.FreeSlots();
  thunks_.reset();
  handler_.ReleaseMember();
  if (heldBus_ != nullptr) heldBus_->release(std::exchange(held_, nullptr));
  if (shared_ != nullptr) makers_.releaseShared(std::exchange(shared_, nullptr));
}

InterfaceRef ObjectTable::GetInterface(uint32_t id) {
  if (id == kInterfaceId) return MakeInterfaceRef<ObjectTable>(this);
  return {};
}

MetaClass* ObjectTable::GetMetaClass() const { return MetaClassOf<ObjectTable>(); }

void ObjectTable::RegisterStorage(const char16_t* modulePath) {
  TaggedBlockWriter block(kRegisterStorageRequest);
  // Without the object protocol's request handler the storage keeps the
  // bus's defaults for every entry.
  if (const RequestHandlerMaker maker = ObjectTableRequestHandlerMaker()) {
    const ResultRef<ObjectTableRequestHandler> handler = maker(*this);
    if (!handler) ThrowNullReference();
    handler_.Assign(handler.get());
    thunks_ = std::make_unique<CallbackThunkTable>(static_cast<void*>(handler.get()));
    using H = ObjectTableRequestHandler;
    const struct {
      int entry;
      Trampoline2 call;
    } rows[] = {
        {kEntryQueryClassInfo, &CallHandler<&H::QueryClassInfo>},
        {kEntryQueryMembers, &CallHandler<&H::QueryMembers>},
        {kEntryQueryInterface, &CallHandler<&H::QueryInterface>},
        {kEntryAddReference, &AnswerHandler<&H::AddReference>},
        {kEntryForwardRelease, &CallHandler<&H::Request>},
        {kEntryReleaseReference, &AnswerHandler<&H::ReleaseReference>},
        {kEntryQueryMemberByName, &CallHandler<&H::QueryMemberByName>},
        {kEntryQueryMemberInfo, &CallHandler<&H::QueryMemberInfo>},
        {kEntryQueryMethodParameters, &CallHandler<&H::QueryMethodParameters>},
        {kEntryInvoke, &CallHandler<&H::Invoke>},
        {kEntryQueryStream, &CallHandler<&H::QueryStream>},
    };
    for (const auto& row : rows) {
      block.AddFunctionPointer(kHandlerEntryTags[row.entry], RequireThunk(thunks_->Bind(row.call)));
    }
    block.AddFunctionPointer(kHandlerEntryTags[kEntryDetach],
                             RequireThunk(thunks_->BindAlt(&DetachHandler)));
  }
  block.AddWideText(KESTRUM_TAG_STORAGE_NAME, modulePath != nullptr ? modulePath : u"");
  ReplyBlock reply;
  storageId_ = bus_.registerStorage(reinterpret_cast<const KestrumTaggedBlock*>(block.Data()),
                                    reply.Slot());
  if (storageId_ == 0) ThrowIfErrorReply(reply.Block());
  // The reply comes from this library's own registration: its entries are
  // code of this process.
  TaggedBlockReader reader(reply.Block());
  TaggedElementView e;
  while (reader.Next(e)) {
    const int index = HandlerTableEntryForTag(e.tag);
    if (index >= 0) received_[index] = e.PayloadU32();
  }
}

ResultRef<ExtensibleObject> ObjectTable::MakeExport(uint32_t key, const InterfaceRef& object) {
  // An object that is its own entry (a bound face) counts one more.
  ResultRef<ExtensibleObject> own = QueryInterface<ExtensibleObject>(object);
  if (own) {
    own->AdjustCount(+1);
    return own;
  }
  if (makers_.makeExport == nullptr) ThrowNullReference();
  // Held from the first export on, under the table's lock like every read
  // of it: a table that never exports makes nothing shared.
  if (shared_ == nullptr && makers_.holdShared != nullptr) shared_ = makers_.holdShared();
  ResultRef<ExtensibleObject> made = makers_.makeExport(*this, key, object);
  if (!made) ThrowNullReference();
  return made;
}

ObjectTableId ObjectTable::Register(const InterfaceRef& object) {
  if (object.Empty()) return {0, 0};
  // Borrowed: the caller's reference keeps the object for the call.
  RefObject* const identity = object.BorrowTarget();
  if (identity == nullptr) ThrowNullReference();
  // An object held elsewhere gets the reference its id will carry from its
  // holder; the table keeps nothing of it.
  InterfaceRef bound =
      object.Id() == kSurrogateId ? object : identity->GetInterface(kSurrogateId);
  if (!bound.Empty()) {
    Surrogate* surrogate = SurrogateOf(bound);
    if (surrogate == nullptr) ThrowNullReference();
    surrogate->AddReference();
    ObjectTableId id = surrogate->GetObjectId();
    id.objectWord |= kCarriesReference;
    return id;
  }

  const uintptr_t address = reinterpret_cast<uintptr_t>(identity);
  const uint32_t interfaceId = object.Id();
  ProtectedObject::Guard guard(lock_);
  uint32_t key = identities_.Find(address);
  if (key != 0) {
    const auto found = exports_.FindHeld(key);
    if (!found.target) ThrowNullReference();
    found.target->AdjustCount(+1);
    return {key | kCarriesReference, interfaceId};
  }
  key = bus_.allocateKey() & kObjectKeyMask;
  if (key == 0) ThrowError(0xfff2, u"Every object id is in use.");
  identities_.Insert(address, key);
  try {
    const ResultRef<ExtensibleObject> entry = MakeExport(key, object);
    exports_.Insert(key, address, entry.get());
    ReplyBlock reply;
    if (!RegisterKey(key, reply.Slot())) {
      ThrowIfErrorReply(reply.Block());
      ThrowStorageHandleNotRegistered();
    }
  } catch (...) {
    // Nothing of a failed export stays behind to pin the object (the lock
    // is held: no other registration can have found it).
    exports_.Remove(key);
    identities_.Remove(address);
    throw;
  }
  return {key | kCarriesReference, interfaceId};
}

bool ObjectTable::RemoveExportLocked(uint32_t key) noexcept {
  uintptr_t address = 0;
  if (!exports_.Remove(key, &address)) return false;
  identities_.Remove(address, key);
  return true;
}

bool ObjectTable::RegisterKey(uint32_t key, KestrumTaggedBlock** reply) {
  if (heldBus_ != nullptr) return heldBus_->registerObject(held_, storageId_, key, reply);
  return bus_.registerObject(storageId_, key, reply);
}

void ObjectTable::UnregisterKey(uint32_t key) noexcept {
  ReplyBlock reply;
  const bool gone = heldBus_ != nullptr ? heldBus_->unregisterObject(held_, key, reply.Slot())
                                        : bus_.unregisterObject(storageId_, key, reply.Slot());
  if (!gone) TraceReplyError(reply.Block());
}

InterfaceRef ObjectTable::Resolve(ObjectTableId id, uint32_t argument) {
  const uint32_t key = id.objectWord & kObjectKeyMask;
  if (key == 0) return {};
  const bool carries = (id.objectWord & kCarriesReference) != 0;
  ResultRef<ExtensibleObject> entry;
  bool dropped = false;
  {
    ProtectedObject::Guard guard(lock_);
    auto imported = imports_.Find(key);
    if (imported.target) {
      auto* surrogate = reinterpret_cast<Surrogate*>(imported.value);
      // The incoming id carries a reference that the entry takes over.
      if (carries) surrogate->TakeReference();
      imported.target.Detach();
      return InterfaceRef::Adopt(surrogate, BoundMetaClass::Instance());
    }
    entry = std::move(exports_.FindHeld(key).target);
    // Consumed under the same lock: no Register can count the export again
    // between the release and the removal. The local reference keeps the
    // entry alive past the node's release.
    dropped = entry && carries && entry->AdjustCount(-1) && RemoveExportLocked(key);
  }
  if (entry) {
    if (dropped) UnregisterKey(key);
    return entry->GetObject();
  }
  if (!carries) ThrowObjectNotFound(kResolveLineTag, id);

  uint32_t context = 0;
  ReplyBlock reply;
  const KestrumHandlerTable* handlers = bus_.resolveObject(key, &context, reply.Slot());
  if (handlers == nullptr) {
    ThrowIfErrorReply(reply.Block());
    return {};
  }
  if (makers_.makeImport == nullptr) ThrowNullReference();
  InterfaceRef made = makers_.makeImport(*this, {key, id.interfaceId}, handlers, context, argument);
  if (made.Empty()) return {};
  Surrogate* surrogate = SurrogateOf(made);
  const ResultRef<RefObject> base = InterfaceRef::ToRefObject(made);
  ProtectedObject::Guard guard(lock_);
  imports_.Insert(key, reinterpret_cast<uintptr_t>(surrogate), base.get());
  return made;
}

ResultRef<ExtensibleObject> ObjectTable::GetExport(ObjectTableId id) {
  const uint32_t key = id.objectWord & kObjectKeyMask;
  if (key == 0) return {};
  ResultRef<ExtensibleObject> entry;
  bool dropped = false;
  {
    ProtectedObject::Guard guard(lock_);
    entry = std::move(exports_.FindHeld(key).target);
    dropped = entry && (id.objectWord & kCarriesReference) != 0 && entry->AdjustCount(-1) &&
              RemoveExportLocked(key);
  }
  if (!entry) ThrowObjectNotFound(kGetExportLineTag, id);
  if (dropped) UnregisterKey(key);
  return entry;
}

bool ObjectTable::ReleaseExport(ObjectTableId id, int32_t delta) {
  const uint32_t key = id.objectWord & kObjectKeyMask;
  if (key == 0) return false;
  ResultRef<ExtensibleObject> entry;
  bool dropped = false;
  {
    ProtectedObject::Guard guard(lock_);
    entry = std::move(exports_.FindHeld(key).target);
    dropped = entry && entry->AdjustCount(delta) && RemoveExportLocked(key);
  }
  if (!entry) ThrowObjectNotFound(kReleaseExportLineTag, id);
  if (!dropped) return false;
  // A dropped export must not stay reachable by its key through the bus.
  UnregisterKey(key);
  return true;
}

ObjectTable::Release ObjectTable::ReleaseRegistrations(ObjectTableId id, uint32_t count) {
  const uint32_t key = id.objectWord & kObjectKeyMask;
  if (key == 0) return Release::kLowered;
  ResultRef<ExtensibleObject> entry;
  bool dropped = false;
  {
    ProtectedObject::Guard guard(lock_);
    entry = std::move(exports_.FindHeld(key).target);
    if (!entry) ThrowObjectNotFound(kReleaseExportLineTag, id);
    if (count == 0 || count > static_cast<uint32_t>(INT32_MAX)) return Release::kRefused;
    // The entries answer only whether their count fell below 1, so the
    // bound is probed: taking all but one leaves nothing exactly when the
    // count is larger than what is held, and the probe is undone at once.
    // Every count change happens under this lock, so nobody sees it.
    const int32_t allButOne = static_cast<int32_t>(count - 1);
    if (allButOne != 0 && entry->AdjustCount(-allButOne)) {
      entry->AdjustCount(+allButOne);
      return Release::kRefused;
    }
    if (allButOne == 0 && entry->AdjustCount(0)) return Release::kRefused;
    dropped = entry->AdjustCount(-1) && RemoveExportLocked(key);
  }
  if (!dropped) return Release::kLowered;
  UnregisterKey(key);
  return Release::kDropped;
}

void ObjectTable::ForgetImport(ObjectTableId id, const Surrogate* entry) {
  const uint32_t key = id.objectWord & kObjectKeyMask;
  if (key == 0) return;
  ProtectedObject::Guard guard(lock_);
  imports_.Remove(key, nullptr, reinterpret_cast<uintptr_t>(entry));
}

void ObjectTable::Clear() {
  decltype(imports_)::Node* imports = nullptr;
  decltype(exports_)::Node* exports = nullptr;
  {
    ProtectedObject::Guard guard(lock_);
    imports = imports_.Drain();
    exports = exports_.Drain();
  }
  // The entries go without the lock: their objects' destructors may call
  // back into the table.
  decltype(imports_)::ResetLinks(imports);
  decltype(exports_)::ResetLinks(exports);
  {
    ProtectedObject::Guard guard(lock_);
    imports_.GiveBack(imports);
    exports_.GiveBack(exports);
  }
  // Every key comes out under one hold of the lock and is unregistered
  // without it; the slots are freed after.
  IdentityIndex keys;
  {
    ProtectedObject::Guard guard(lock_);
    identities_.MoveTo(keys);
  }
  keys.ForEach([this](uintptr_t, uint32_t key) { UnregisterKey(key); });
  const uint32_t storage = __atomic_exchange_n(&storageId_, 0, __ATOMIC_ACQ_REL);
  if (storage == 0) return;
  ReplyBlock reply;
  if (!bus_.unregisterStorage(storage, reply.Slot())) TraceReplyError(reply.Block());
}

void ObjectTable::CallStorage(const KestrumTaggedBlock* request, KestrumTaggedBlock** reply) {
  using Entry = void (*)(const KestrumTaggedBlock*, KestrumTaggedBlock**);
  const uintptr_t entry = received_[kQueryInterfaceEntry];
  if (entry == 0) ThrowStorageHandleNotRegistered();
  reinterpret_cast<Entry>(entry)(request, reply);
}

size_t ObjectTable::ExportCount() const {
  ProtectedObject::Guard guard(lock_);
  return identities_.Size();
}

uint32_t ObjectTable::NodesMade() const {
  ProtectedObject::Guard guard(lock_);
  return exports_.NodesMade() + imports_.NodesMade();
}

size_t ObjectTable::IdentitySlots() const {
  ProtectedObject::Guard guard(lock_);
  return identities_.Capacity();
}

ResultRef<ObjectTable> ObjectTable::Default() {
  EnterCriticalSection(&g_defaultLock);
  ObjectTable* table = g_default;
  if (table != nullptr && table->TryAddRef()) {
    LeaveCriticalSection(&g_defaultLock);
    return ResultRef<ObjectTable>::Adopt(table);
  }
  // None yet (or the last one is dying): make one, once at a time; a call
  // made while the table is being made (from the bus) finds none.
  const DefaultMaker maker = g_defaultMaker;
  if (maker == nullptr || g_makingDefault) {
    LeaveCriticalSection(&g_defaultLock);
    return {};
  }
  g_makingDefault = true;
  ResultRef<ObjectTable> made;
  try {
    made = maker();
  } catch (...) {
    g_makingDefault = false;
    LeaveCriticalSection(&g_defaultLock);
    throw;
  }
  g_makingDefault = false;
  LeaveCriticalSection(&g_defaultLock);
  if (made) SetDefault(made.get());
  return made;
}

bool ObjectTable::IsDefault(const ObjectTable* table) noexcept {
  EnterCriticalSection(&g_defaultLock);
  const bool same = table != nullptr && g_default == table;
  LeaveCriticalSection(&g_defaultLock);
  return same;
}

namespace {
thread_local ObjectTable* t_servingTable = nullptr;
}  // namespace

ServingTableScope::ServingTableScope(ObjectTable& table) noexcept : previous_(t_servingTable) {
  t_servingTable = &table;
}

ServingTableScope::~ServingTableScope() { t_servingTable = previous_; }

ObjectTable* ServingTable() noexcept { return t_servingTable; }

void ObjectTable::SetDefaultMaker(DefaultMaker maker) noexcept {
  EnterCriticalSection(&g_defaultLock);
  g_defaultMaker = maker;
  LeaveCriticalSection(&g_defaultLock);
}

void ObjectTable::SetDefault(ObjectTable* table) noexcept {
  AddRefTo(table);
  EnterCriticalSection(&g_defaultLock);
  ObjectTable* previous = g_default;
  g_default = table;
  LeaveCriticalSection(&g_defaultLock);
  // A TInterface value crosses as an id only while a table can resolve it.
  SetObjectIdVariantHooks(table != nullptr ? &kTableHooks : nullptr);
  SetObjectTableIdRegistrar(table != nullptr ? &RegisterPacked : nullptr);
  ReleaseOf(previous);
}

}  // namespace Processor

// --- The object ids of the boundary, through the default table ------------

using Processor::InterfaceRef;
using Processor::ObjectTable;
using Processor::ObjectTableId;

namespace {

// The serving table of a request in progress, else the default table.
Processor::ResultRef<ObjectTable> DefaultTable() {
  if (ObjectTable* serving = Processor::ServingTable()) {
    return Processor::ResultRef<ObjectTable>(serving);
  }
  Processor::ResultRef<ObjectTable> table = ObjectTable::Default();
  if (!table) ThrowNullReference();
  return table;
}

}  // namespace

KestrumObjectRef RegisterObjectId(const InterfaceRef& reference) {
  if (reference.Empty()) return {0, 0};
  const ObjectTableId id = DefaultTable()->Register(reference);
  return {id.objectWord, id.interfaceId};
}

InterfaceRef ResolveObjectId(KestrumObjectRef id) {
  if ((id.id & Processor::kObjectKeyMask) == 0) return {};
  return DefaultTable()->Resolve({id.id, id.high}, 0);
}

InterfaceRef ReadObjectReference(const uint8_t* at) {
  KestrumObjectRef id;
  std::memcpy(&id, at, sizeof id);
  return ResolveObjectId(id);
}

void DestroyObjectId(KestrumObjectRef& id) {
  if (id.id != 0) {
    const InterfaceRef resolved = ResolveObjectId(id);
  }
  id = {0, 0};
}

void DestroyObjectIdRange(uint8_t* first, uint8_t* last) {
  for (uint8_t* at = first; at + sizeof(KestrumObjectRef) <= last; at += sizeof(KestrumObjectRef)) {
    KestrumObjectRef id;
    std::memcpy(&id, at, sizeof id);
    DestroyObjectId(id);
    std::memcpy(at, &id, sizeof id);
  }
}

InterfaceRef CallStorageForObject(const void* request) {
  KestrumTaggedBlock* reply = nullptr;
  DefaultTable()->CallStorage(static_cast<const KestrumTaggedBlock*>(request), &reply);
  struct Free {
    KestrumTaggedBlock* block;
    ~Free() { KestrumFree(block); }
  } freeReply{reply};
  KestrumObjectRef ref{};
  if (!FindObjectRef(TaggedBlockReader(reply), ref)) return {};
  return ResolveObjectId(ref);
}
