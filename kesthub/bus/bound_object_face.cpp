/*
 * Presents an object that a provider names as if it were local. Bind works in a fixed order: find
 * the registry entry, hold one reference on the object, import its exported interfaces, then link
 * its storage to the face. Queries the face cannot answer itself go to the bound object's handler
 * table. One lock guards the shared bound state, while the provider's GetObject and the reference
 * requests run outside it. Destruction gives the reference back before the members are let go.
 */
#include "bus/bound_object_face.h"

#include "boundary/block_readers.h"
#include "boundary/error_block.h"
#include "bus/export_set.h"
#include "boundary/object_ids.h"
#include "bus/object_table.h"
#include "bus/object_storage.h"
#include "bus/plugin_seams.h"
#include "interfaces/interface_cast.h"
#include "siblings/memhost/memhost.h"

using Processor::InterfaceRef;
using Processor::ResultRef;

namespace {

// Built from two 32-bit halves; the first is widened before the shift, since shifting a 32-bit
// value by 32 is undefined.
constexpr uint64_t kBindLineTag = (uint64_t{0x64fce83a} << 32) | 0xaf5e4307;

}  // namespace

// Only the provider is known here. An empty target_ is what marks the face as unbound.
ExportedObjectBase::ExportedObjectBase(ObjectProvider* provider)
    : provider_(this, provider), boundObject_(this), imported_(this), target_(this) {}

// The release request needs the table and id of target_, so it is sent before target_ is let go.
// An unbound face, or one whose reference was never counted, sends nothing.
ExportedObjectBase::~ExportedObjectBase() {
  const ResultRef<RegistryEntry> entry = target_.Resolve();
  if (entry && referenceAdded_) {
    const HandlerTable* table = entry->GetHandlerTable();
    try {
      if (table != nullptr) ReleaseRegisteredObject(table, {boundId_, boundInterface_});
    } catch (const Common::Error&) {
      // A destructor reports nothing: the holder of the object is gone.
    }
  }
  // Reached through boundObject_, so this must precede its release. With no bound object the cast
  // gives null and nothing is detached.
  if (auto* storage = dynamic_cast<ObjectStorage*>(boundObject_.Stored())) storage->DetachFace();
  // The members go in the reverse of their declaration order.
  target_.ReleaseMember();
  imported_.ReleaseMember();
  boundObject_.ReleaseMember();
  provider_.ReleaseMember();
}

InterfaceRef ExportedObjectBase::GetInterface(uint32_t id) {
  switch (id) {
    // Answered empty here, so the id is never forwarded to the holder.
    case Processor::kSurrogateId: return {};
    case ExportedObject::kInterfaceId: return Processor::MakeInterfaceRef<ExportedObject>(this);
    case ExtensibleObject::kInterfaceId: return Processor::MakeInterfaceRef<ExtensibleObject>(this);
    case Processor::kRootInterfaceId: return Processor::MakeInterfaceRef<Processor::RefObject>(this);
    case ObjectProvider::kInterfaceId: return Processor::MakeInterfaceRef<ObjectProvider>(this);
    default: break;
  }
  // Other ids are asked of the bound object, through its holder.
  const ResultRef<RegistryEntry> entry = target_.Resolve();
  // A query does not bind: an unbound face answers empty without asking its provider.
  if (!entry) return {};
  KestrumObjectRef answered{};
  if (!SendQueryInterface(entry->GetHandlerTable(), {boundId_, boundInterface_}, id, answered)) {
    return {};
  }
  // The holder replies with an object reference. It is resolved to an object on this side, and
  // that object, not the face, supplies the interface.
  const ResultRef<Processor::RefObject> object =
      InterfaceRef::ToRefObject(ResolveObjectId(answered));
  if (!object) return {};
  return object->GetInterface(id);
}

Processor::MetaClass* ExportedObjectBase::GetMetaClass() const {
  return Processor::MetaClassOf<ExtensibleObject>();
}

// Reads what AttachTarget stored; the acquire load pairs with its release store. The table stays
// null, and this throws, until a target that offers ExportableObject has been attached.
const HandlerTable* ExportedObjectBase::GetHandlerTable() {
  const HandlerTable* table = __atomic_load_n(&boundHandlers_, __ATOMIC_ACQUIRE);
  if (table == nullptr) ThrowHandlerTableMissing();
  return table;
}

ResultRef<ExportedObject> ExportedObjectBase::GetExportTarget() {
  return ResultRef<ExportedObject>(this);
}

ResultRef<ExportedObject> ExportedObjectBase::GetBoundObject() {
  ResultRef<ExportableObject> bound = boundObject_.Resolve();
  return ResultRef<ExportedObject>(bound.get());
}

uint32_t ExportedObjectBase::GetContext() { return __atomic_load_n(&boundContext_, __ATOMIC_ACQUIRE); }

ResultRef<Processor::RefObject> ExportedObjectBase::GetProvider() {
  ResultRef<ObjectProvider> provider = provider_.Resolve();
  return ResultRef<Processor::RefObject>(provider.get());
}

// Registers the face, not the bound object. Bind comes first, so a name that cannot be bound
// throws before anything is registered. Each successful call registers again.
KestrumObjectRef ExportedObjectBase::GetObject(const char* name) {
  Bind(name);
  return RegisterObjectId(Processor::MakeInterfaceRef<Processor::RefObject>(this));
}

InterfaceRef ExportedObjectBase::GetObject() {
  return Processor::MakeInterfaceRef<Processor::RefObject>(this);
}

// Tells whether the count after the change is below one: from 0, +1 gives 1 and false, then -1
// gives 0 and true.
bool ExportedObjectBase::AdjustCount(int32_t delta) {
  return __atomic_add_fetch(&tableCount_, delta, __ATOMIC_SEQ_CST) < 1;
}

InterfaceRef ExportedObjectBase::BoundView() {
  // Resolved without bit 31: the face's own reference stays with the face.
  // An object the object table does not know is no local object: its
  // interfaces come through the object protocol, not from here.
  try {
    return ResolveObjectId({boundId_, boundInterface_});
  } catch (const Common::Error& error) {
    // Only "not found" becomes an empty answer; other errors reach the caller.
    if (error.Code() != Processor::kErrorObjectNotFound) throw;
  }
  return {};
}

// True as soon as target_ is stored, which is before the reference, import and attach steps, so it
// does not promise a handler table.
bool ExportedObjectBase::Bound() const {
  Processor::ProtectedObject::Guard guard(lock_);
  return target_.Stored() != nullptr;
}

// Once target_ is set, the name is ignored and the provider is not asked. The three closing steps
// still run on each call, and each checks for itself whether its work is done.
void ExportedObjectBase::Bind(const char* name) {
  ResultRef<RegistryEntry> entry = target_.Resolve();
  if (!entry) {
    ResultRef<ObjectRegistry> registry = ObjectRegistry::Instance();
    ResultRef<ObjectProvider> provider = provider_.Deref();
    // The provider is asked outside the lock; the first answer is kept.
    const KestrumObjectRef ref = provider->GetObject(name != nullptr ? name : "");
    const uint32_t id = ref.id & KESTRUM_OBJECT_ID_KEY_MASK;
    ResultRef<RegistryEntry> found = Processor::InterfaceCast<RegistryEntry>(registry->Find(id));
    // An answer with bit 31 hands this face a reference: the one it keeps
    // (and gives back when it goes), so none is added; a losing binder
    // gives its own back.
    const bool carried = (ref.id & KESTRUM_OBJECT_ID_COUNTED) != 0;
    bool kept = false;
    {
      Processor::ProtectedObject::Guard guard(lock_);
      // Id, interface and target are stored together, so they describe one answer. If nothing was
      // found the face stays unbound, and a later Bind asks the provider again.
      if (target_.Stored() == nullptr && found) {
        boundId_ = id;
        boundInterface_ = ref.high;
        target_.Assign(found.get());
        kept = true;
        // Makes AddRemoteReference return at once, so the carried reference is not counted twice.
        if (carried) referenceAdded_ = true;
      }
    }
    // Uses this binder's own id and interface, because the members hold the winner's.
    if (carried && !kept && found) {
      const HandlerTable* table = found->GetHandlerTable();
      if (table != nullptr) ReleaseRegisteredObject(table, {id, ref.high});
    }
    // Read again because a racing binder may have stored its entry first; the loser goes on with
    // the winner's.
    entry = target_.Resolve();
    if (!entry) ThrowUnknownObjectId(kBindLineTag, id);
  }
  // If this throws, target_ stays set, and the next Bind retries the reference without asking the
  // provider.
  AddRemoteReference(entry);
  ImportTargetInterfaces();
  AttachTarget(entry);
}

// The flag is claimed under the lock before the request is sent, so racing callers cannot both
// count a reference.
void ExportedObjectBase::AddRemoteReference(const ResultRef<RegistryEntry>& entry) {
  {
    Processor::ProtectedObject::Guard guard(lock_);
    if (referenceAdded_) return;
    referenceAdded_ = true;
  }
  try {
    const HandlerTable* table = entry->GetHandlerTable();
    if (table == nullptr) ThrowHandlerTableMissing();
    if (!SendAddReference(table->addReference, {boundId_, boundInterface_})) {
      // Answered false without an error: nothing was counted.
      Processor::ProtectedObject::Guard guard(lock_);
      referenceAdded_ = false;
    }
  } catch (...) {
    // Withdrawing the claim keeps the destructor from releasing an uncounted reference and lets a
    // later Bind try again.
    Processor::ProtectedObject::Guard guard(lock_);
    referenceAdded_ = false;
    throw;
  }
}

void ExportedObjectBase::ImportTargetInterfaces() {
  {
    Processor::ProtectedObject::Guard guard(lock_);
    if (imported_.Stored() != nullptr || importTried_) return;
    // Set before the attempt, so an object that exports nothing, or whose import fails, is not
    // asked again.
    importTried_ = true;
  }
  const ResultRef<Processor::RefObject> target = InterfaceRef::ToRefObject(BoundView());
  if (!target) return;
  const InterfaceRef exported = target->GetInterface(kKestrumExportId);
  if (exported.Empty()) return;
  ResultRef<ObjectProvider> provider = provider_.Resolve();
  ResultRef<Processor::RefObject> registry;
  if (provider) registry = provider->GetImportedRegistry();
  // The face imports for itself only when the provider has no registry to share.
  if (!registry) registry = ImportExportedInterfaces(exported);
  Processor::ProtectedObject::Guard guard(lock_);
  if (imported_.Stored() == nullptr) imported_.Assign(registry.get());
}

// The first test is a shortcut; the one under the lock decides. A target without ExportableObject
// leaves the face bound but without a cached table.
void ExportedObjectBase::AttachTarget(const ResultRef<RegistryEntry>& entry) {
  if (boundObject_.Stored() != nullptr) return;
  const ResultRef<ExportedObject> target = entry->TakeTarget();
  const ResultRef<ExportableObject> exportable =
      Processor::QueryObject<ExportableObject>(target.get());
  if (!exportable) return;
  const ResultRef<ObjectProvider> provider = provider_.Resolve();
  Processor::ProtectedObject::Guard guard(lock_);
  if (boundObject_.Stored() != nullptr) return;
  __atomic_store_n(&boundContext_, exportable->GetContext(), __ATOMIC_RELEASE);
  __atomic_store_n(&boundHandlers_, exportable->GetHandlerTable(), __ATOMIC_RELEASE);
  // Hands the storage this face and its provider; DetachFace in the destructor undoes it.
  if (auto* storage = dynamic_cast<ObjectStorage*>(exportable.get())) {
    storage->AttachFace(provider.get(), this);
  }
  // Assigned last, since its presence tells other callers that attaching is done.
  boundObject_.Assign(exportable.get());
}

// --- Named faces --------------------------------------------------------------

NamedExportObject::NamedExportObject(ExportSetImpl* set, ObjectProvider* provider)
    : ExportedObjectBase(provider), set_(this, set) {}

// Runs before the base destructor, so the set is let go before the remote reference is given back.
NamedExportObject::~NamedExportObject() { set_.ReleaseMember(); }

InterfaceRef NamedExportObject::GetInterface(uint32_t id) {
  switch (id) {
    case Processor::kRootInterfaceId: return Processor::MakeInterfaceRef<Processor::RefObject>(this);
    case Processor::kInterfaceDescriptionId:
    // The set describes its faces, so these two ids go to it and not to the bound object's holder.
    case Processor::kInterfaceLookupId: return set_.Deref()->GetInterface(id);
    case Processor::kSurrogateId: return {};
    // The base does not know this id and would forward it to the holder.
    case NamedExport::kInterfaceId: return Processor::MakeInterfaceRef<NamedExport>(this);
    default: return ExportedObjectBase::GetInterface(id);
  }
}

Processor::MetaClass* NamedExportObject::GetMetaClass() const {
  return Processor::MetaClassOf<NamedExport>();
}
