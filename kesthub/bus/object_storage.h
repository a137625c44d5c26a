// Object storages: a set of request handlers that another module supplies as
// a handler table and registers with the object bus under one object id
// (KestrumRegisterObjectStorage), or a storage of defaults (the handle
// storages). The storage class is shared: the stubs and the peer handlers
// derive from it, and a bound object face links itself to the storage it
// binds. The services handed to storage owners are in storage_services.h.
#pragma once

#include <cstdint>

#include "bus/exported_object.h"
#include "bus/handler_table.h"
#include "bus/object_registry.h"
#include "core/member_ref.h"
#include "core/processor_string.h"

// A registered set of handlers: its table, its name, the face bound to it.
// Owned by its references (the object registry holds one per registration).
// Table and name are written only by the constructor; the links change
// through the collector. Any thread.
class ObjectStorage : public virtual ExportableObject {
 public:
  // The default storage: every entry reports "Storage handle is not
  // registered." and the name is empty.
  ObjectStorage();
  // A copy of `table` and `name`; an entry 12 that is null or the default
  // becomes StorageReleaseReference, which passes releases on to entry 4 of
  // the table the released id is registered with.
  ObjectStorage(const HandlerTable& table, const Processor::String& name);
  ~ObjectStorage() override;

  Processor::InterfaceRef GetInterface(uint32_t id) override;
  Processor::MetaClass* GetMetaClass() const override;

  const HandlerTable* GetHandlerTable() override { return &handlers_; }
  // The bound face while it lives, else the storage itself.
  Processor::ResultRef<ExportedObject> GetExportTarget() override;
  Processor::ResultRef<ExportedObject> GetBoundObject() override;
  uint32_t GetContext() override { return 0; }
  Processor::ResultRef<Processor::RefObject> GetProvider() override;

  // A face binds to the storage: its name provider is kept, the face only
  // weakly (it keeps the storage alive, not the other way round).
  void AttachFace(Processor::RefObject* provider, ExportedObject* face) noexcept;
  // A face that goes lets go of its provider here, unless another face
  // bound since: the storage lives as long as its registration, and a
  // provider it kept would keep what the provider holds (a plug-in's
  // module, and with it the plug-in's library, whose shutdown is what
  // unregisters the storage).
  void DetachFace() noexcept;
  const Processor::String& Name() const noexcept { return name_; }

 protected:
  HandlerTable& Handlers() noexcept { return handlers_; }

 private:
  // The registry reference lives until the link has taken its own: the
  // storage may be what keeps a registry just made alive.
  ObjectStorage(const HandlerTable* table, const Processor::String& name,
                Processor::ResultRef<ObjectRegistry> registry);

  Processor::MemberRefPtr<Processor::RefObject> provider_;
  Processor::MemberRefPtr<ExportedObject, Processor::kMemberWeak> exportTarget_;
  Processor::MemberRefPtr<ObjectRegistry, Processor::kMemberPinned> registry_;
  HandlerTable handlers_;
  Processor::String name_;
};

// The storage's own entry 12 when its owner supplies none: a ReleaseReference
// (43011) goes, with its id masked, to entry 4 of the table registered for
// the id; the answer is always false (the caller does not unregister).
bool StorageReleaseReference(const KestrumTaggedBlock* request,
                             KestrumTaggedBlock** replyOut) noexcept;

// Registers `storage` under a fresh owner id, as ExportableObject.
uint32_t RegisterStorage(ObjectStorage* storage);
