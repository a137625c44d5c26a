// Fakes of the handle, callback and peer tests: an exported owner over a
// handler table of its own, registered under a fresh owner id. Tests only.
#pragma once

#include <gtest/gtest.h>

#include "bus/exported_object.h"
#include "bus/handler_table.h"
#include "bus/object_registry.h"
#include "interfaces/interface_cast.h"
#include "kesthub/kesthub.h"
#include "siblings/memhost/memhost.h"

namespace peer_test {

// An exported object whose table answers every entry with the defaults
// unless a test sets them. Counted like any object.
class Owner : public virtual ExportableObject {
 public:
  Owner() : table_(DefaultHandlerTable()) {}
  Processor::InterfaceRef GetInterface(uint32_t id) override {
    return Processor::OwnCast<ExportableObject>(this, id);
  }
  Processor::MetaClass* GetMetaClass() const override {
    return Processor::MetaClassOf<ExportableObject>();
  }
  const HandlerTable* GetHandlerTable() override { return &table_; }
  Processor::ResultRef<ExportedObject> GetExportTarget() override {
    return Processor::ResultRef<ExportedObject>(this);
  }
  Processor::ResultRef<ExportedObject> GetBoundObject() override {
    return Processor::ResultRef<ExportedObject>(this);
  }
  uint32_t GetContext() override { return 0; }
  Processor::ResultRef<Processor::RefObject> GetProvider() override { return {}; }

  HandlerTable table_;
};

// An owner registered under a fresh id for the test's lifetime; it keeps
// the object registry alive meanwhile (the registry lives while held).
struct RegisteredOwner {
  RegisteredOwner() : owner(Processor::ResultRef<Owner>::Adopt(new Owner)) {
    id = registry->RegisterNew(Processor::MakeInterfaceRef<ExportableObject>(owner.get()));
  }
  ~RegisteredOwner() { registry->Remove(id); }
  RegisteredOwner(const RegisteredOwner&) = delete;
  RegisteredOwner& operator=(const RegisteredOwner&) = delete;

  Processor::ResultRef<ObjectRegistry> registry = ObjectRegistry::Instance();
  Processor::ResultRef<Owner> owner;
  uint32_t id = 0;
};

// The table a request addressed to `id` reaches, or null.
inline const KestrumHandlerTable* Resolve(uint32_t id) {
  KestrumTaggedBlock* error = nullptr;
  const KestrumHandlerTable* table = KestrumResolveObject(id, nullptr, &error);
  KestrumFree(error);
  return table;
}

}  // namespace peer_test
