// The faces under which the object bus sees the objects it hands to other
// modules: ExportedObject (the handler table and the links behind a
// registration) and ExportableObject, under which the object registry keeps
// the owners it registers under fresh ids. Object storages, stubs and peer
// handlers implement them; the registry and its entries only call them.
#pragma once

#include <cstdint>

#include "bus/handler_table.h"
#include "interfaces/interface_metaclass.h"
#include "interfaces/interface_ref.h"

// An object reached from other modules through a handler table. Implemented
// by objects that live as long as their references; every operation may be
// called on any thread.
class ExportedObject : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0xad172826;

  // The object's own table; valid while the object lives.
  virtual const HandlerTable* GetHandlerTable() = 0;
  // The object that registry entries are to point at (counted).
  virtual Processor::ResultRef<ExportedObject> GetExportTarget() = 0;
  // The object a registry entry follows when it is rebound (counted).
  virtual Processor::ResultRef<ExportedObject> GetBoundObject() = 0;
  // The value KestrumResolveObject hands out with the table.
  virtual uint32_t GetContext() = 0;
  // The name provider linked to the object (counted), or null.
  virtual Processor::ResultRef<Processor::RefObject> GetProvider() = 0;
};

// The face under which the object registry keeps exported owners (storages,
// stubs, handle storages); adds nothing to ExportedObject.
class ExportableObject : public virtual ExportedObject {
 public:
  static constexpr uint32_t kInterfaceId = Processor::kExportableObjectId;
  using Bases = Processor::InterfaceBases<ExportedObject>;
};
