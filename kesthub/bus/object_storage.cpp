/*
 * Registers tables of request handlers with the object registry, each held with its name by one
 * storage object, and removes them again. A registration starts from the default table, lets the
 * parameter block change it, builds the storage and returns the id the registry gives; zero means
 * it failed. A supplied table that lacks a release entry gets one that finds the table registered
 * for the released id and forwards the request there. A storage also links to the face bound to it
 * and to that face's provider.
 */
#include "bus/object_storage.h"

#include "boundary/block_readers.h"
#include "boundary/error_block.h"
#include "bus/request_adapters.h"
#include "bus/storage_services.h"
#include "core/trace.h"
#include "interfaces/interface_cast.h"
#include "kesthub/kesthub.h"
#include "siblings/memhost/memhost.h"

using Processor::InterfaceRef;
using Processor::ResultRef;

namespace {

constexpr uint32_t kStorageSourceTag = 0x64fce83a;
constexpr uint32_t kReleaseAbsentSite = 0xaf5e41ea;
constexpr uint32_t kReleaseLookupSite = 0xaf5e41f8;

// Throws while the constructors' arguments are still being evaluated, so no member is ever linked
// to an absent registry.
ResultRef<ObjectRegistry> RequireRegistry() {
  ResultRef<ObjectRegistry> registry = ObjectRegistry::Instance();
  if (!registry) ThrowNullReference();
  return registry;
}

}  // namespace

ObjectStorage::ObjectStorage() : ObjectStorage(nullptr, Processor::String(), RequireRegistry()) {}

ObjectStorage::ObjectStorage(const HandlerTable& table, const Processor::String& name)
    : ObjectStorage(&table, name, RequireRegistry()) {}

ObjectStorage::ObjectStorage(const HandlerTable* table, const Processor::String& name,
                             ResultRef<ObjectRegistry> registry)
    : provider_(this),
      exportTarget_(this),
      registry_(this, registry.get()),
      handlers_(table != nullptr ? *table : DefaultHandlerTable()),
      name_(name) {
  // A null `table` keeps the default entry 12, so a handle storage reports an error for a release
  // instead of forwarding it.
  if (table != nullptr && !IsReferenceEntrySet(handlers_.releaseReference)) {
    handlers_.releaseReference = &StorageReleaseReference;
  }
}

ObjectStorage::~ObjectStorage() {
  exportTarget_.ReleaseMember();
  provider_.ReleaseMember();
  registry_.ReleaseMember();
}

InterfaceRef ObjectStorage::GetInterface(uint32_t id) {
  if (id == ExportableObject::kInterfaceId) return Processor::MakeInterfaceRef<ExportableObject>(this);
  if (id == ExportedObject::kInterfaceId) return Processor::MakeInterfaceRef<ExportedObject>(this);
  return {};
}

Processor::MetaClass* ObjectStorage::GetMetaClass() const {
  return Processor::MetaClassOf<ExportableObject>();
}

ResultRef<ExportedObject> ObjectStorage::GetExportTarget() {
  // Resolved once and held in `face`: a second look at the weak link could find the face gone
  // between test and return.
  ResultRef<ExportedObject> face = exportTarget_.Resolve();
  if (face) return face;
  return ResultRef<ExportedObject>(this);
}

ResultRef<ExportedObject> ObjectStorage::GetBoundObject() { return ResultRef<ExportedObject>(this); }

ResultRef<Processor::RefObject> ObjectStorage::GetProvider() { return provider_.Resolve(); }

void ObjectStorage::AttachFace(Processor::RefObject* provider, ExportedObject* face) noexcept {
  provider_.Assign(provider);
  exportTarget_.Assign(face);
}

void ObjectStorage::DetachFace() noexcept {
  // Called from the face's destructor, when the weak link yields it no more.
  if (exportTarget_.Resolve()) return;
  provider_.Reset();
  exportTarget_.Reset();
}

uint32_t RegisterStorage(ObjectStorage* storage) {
  ResultRef<ObjectRegistry> registry = ObjectRegistry::Instance();
  if (!registry) ThrowNullReference();
  return registry->RegisterNew(Processor::MakeInterfaceRef<ExportableObject>(storage));
}

bool StorageReleaseReference(const KestrumTaggedBlock* request,
                             KestrumTaggedBlock** replyOut) noexcept {
  if (request == nullptr) {
    TraceMessage(4, MakeErrorWithText(kReleaseAbsentSite, kStorageSourceTag, 0x12001b,
                              u"Mandatory input packet is absent."));
    return false;
  }
  if (request->code != KESTRUM_REQUEST_RELEASE_REFERENCE) return false;
  // The function is noexcept, so an exception escaping the lookup or the forwarded handler would
  // end the process.
  AnswerErrors(ReplyCodeForRequest(request->code), replyOut, [&] {
    // Requests are writable memory: the id is masked where it stands.
    ObjectIdSlot id = TaggedBlock::FindObjectId(const_cast<KestrumTaggedBlock*>(request));
    // Masked before the lookup, so that the lookup and the handler that receives the same request
    // both see the masked id.
    id.Mask();
    // The tag fills the high half and the site the low half, giving 0x64fce83aaf5e41f8; without
    // the widening cast, shifting a 32-bit value by 32 would be undefined.
    const HandlerTable* table = ObjectRegistry::GetHandlerTable(
        (static_cast<uint64_t>(kStorageSourceTag) << 32) | kReleaseLookupSite, id.Get());
    table->forwardRelease(request, replyOut);
  });
  return false;
}

// --- The exports --------------------------------------------------------------

KESTHUB_API uint32_t KestrumRegisterObjectStorage(const KestrumTaggedBlock* params,
                                                  KestrumTaggedBlock** replyOut) {
  uint32_t id = 0;
  AnswerErrors(KESTRUM_REPLY_ERROR, replyOut, [&] {
    // Starting from the defaults gives every entry the block leaves out a handler.
    HandlerTable table = DefaultHandlerTable();
    Processor::String name;
    if (params != nullptr) ReadStorageBlock(params, table, name);
    // `storage` owns the new object only until the lambda ends; after that the registry's
    // reference keeps it alive.
    auto storage = ResultRef<ObjectStorage>::Adopt(new ObjectStorage(table, name));
    id = RegisterStorage(storage.get());
    // Made last, so a registration that throws hands out no services.
    if (replyOut != nullptr) *replyOut = MakeStorageServicesReply();
  });
  return id;
}

KESTHUB_API bool KestrumUnregisterObjectStorage(uint32_t id, KestrumTaggedBlock** errorOut) {
  // Stays false both for an unknown id and for a failure; only the latter leaves an error in
  // `errorOut`.
  bool removed = false;
  AnswerErrors(KESTRUM_REPLY_ERROR, errorOut, [&] {
    ResultRef<ObjectRegistry> registry = ObjectRegistry::Instance();
    if (!registry) ThrowNullReference();
    removed = registry->Remove(id);
  });
  return removed;
}

KESTHUB_API uint32_t KestrumRegisterHandleStorage() {
  uint32_t id = 0;
  // With no place for a reply, a caller learns of a failure only from the zero id.
  AnswerErrors(KESTRUM_REPLY_ERROR, nullptr, [&] {
    auto storage = ResultRef<ObjectStorage>::Adopt(new ObjectStorage());
    id = RegisterStorage(storage.get());
  });
  return id;
}

KESTHUB_API bool KestrumUnregisterHandleStorage(uint32_t id) {
  return KestrumUnregisterObjectStorage(id, nullptr);
}
