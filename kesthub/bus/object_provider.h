// The faces through which the bus finds objects by name: ObjectProvider (an
// object that resolves a name into a 64-bit reference of the bus) and
// NamedObjectProvider (what the plug-in manager registers for a loaded
// plug-in object: it hands out the resolver and fills handler tables that
// reach it). Implementations may be called on any thread.
#pragma once

#include <cstdint>

#include "bus/handler_table.h"
#include "interfaces/interface_metaclass.h"
#include "interfaces/interface_ref.h"

class ObjectProvider : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x8b774826;
  // The reference {object id, interface id} of the object named `name`.
  virtual KestrumObjectRef GetObject(const char* name) = 0;
  // A registry of the provider's own for the bound object's interfaces;
  // null by default.
  virtual Processor::ResultRef<Processor::RefObject> GetImportedRegistry() { return {}; }
};

class NamedObjectProvider : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x98a74826;
  // The object that resolves names (counted), or null.
  virtual Processor::ResultRef<ObjectProvider> GetResolver() = 0;
  // Binds a new stub's thunks into `table`; the stub lives while the
  // provider does or until the caller detaches it.
  virtual void FillHandlerTable(HandlerTable& table) = 0;
};
