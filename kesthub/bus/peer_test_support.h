// Fakes of the handle, callback and peer tests: an exported owner
// registered under a fresh owner id. Tests only.
#pragma once

#include <gtest/gtest.h>

#include "bus/exported_object.h"
#include "bus/handler_table.h"
#include "bus/object_bus_test_support.h"
#include "bus/object_registry.h"
#include "interfaces/interface_cast.h"
#include "kesthub/kesthub.h"
#include "siblings/memhost/memhost.h"

namespace peer_test {

// An exported object over a table of its own (defaults unless a test sets
// entries).
using Owner = bus_test::FakeExported;

// An owner registered under a fresh id for the test's lifetime; it keeps
// the object registry alive meanwhile (the registry lives while held).
struct RegisteredOwner {
  RegisteredOwner()
      : owner(Processor::ResultRef<Owner>::Adopt(new Owner(DefaultHandlerTable()))) {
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
