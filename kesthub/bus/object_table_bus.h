// The object bus of this process as an object table sees it: the exported
// functions of the registry and the storages, and memhost's ids.
#pragma once

#include "bus/object_table.h"

const ObjectTableBus& ProcessObjectBus() noexcept;
// The process's registry, held by the table for its life (the default
// table's keys are registered there directly).
const ObjectTableHeldBus& ProcessHeldBus() noexcept;
