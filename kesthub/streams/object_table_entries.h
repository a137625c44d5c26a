// The entries the object tables of this library make: an exported object
// entry per exported object, an imported object entry per foreign object.
#pragma once

#include "bus/object_table.h"

namespace Processor {

const ObjectTableEntryMakers& ObjectTableEntries() noexcept;

}  // namespace Processor
