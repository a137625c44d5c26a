// ExtensibleObject, the face under which an object table keeps what it
// exports: the entry of an exported object (or an object that is its own
// entry, such as a bound object face) answers the object it stands for and
// counts the registrations that refer to it.
#pragma once

#include <cstdint>

#include "interfaces/interface_metaclass.h"
#include "interfaces/interface_ref.h"

class ExtensibleObject : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0xa0a03526;

  // The object the entry stands for, counted; a gone object raises the
  // null-reference error.
  virtual Processor::InterfaceRef GetObject() = 0;
  // Adds `delta` to the registration count by a locked add; true when no
  // registration is left (the count is below 1). A delta of 0 only asks.
  virtual bool AdjustCount(int32_t delta) = 0;
};
