// What an imported object entry needs of the remote object protocol, which
// lies above the streams: the class information of the object it stands
// for, and the posting of its final release. The protocol fills both in at
// its start-up; until then an entry answers no class-information id
// through them and cannot give its references back.
#pragma once

#include <cstdint>

#include "interfaces/bound_metaclass.h"
#include "kesthub/handler_table.h"

namespace Processor {

// The face `askedId` (InterfaceDescription or InterfaceLookup) of a class
// info of the object behind `target`, which the reference `interfaceId`
// names; `isDescription` when that object is itself a plain description.
// Null when it has no such face. May raise.
using ImportClassInfoMaker = InterfaceRef (*)(Surrogate& target, uint32_t interfaceId,
                                              bool isDescription, uint32_t askedId);

// Posts the release of `count` references on the object `id` through
// `table`; sent later on another thread. Never raises.
using ImportReleasePoster = void (*)(const KestrumHandlerTable* table, KestrumObjectRef id,
                                     uint32_t count) noexcept;

// Any thread; each gives the function it replaced (tests put it back).
ImportClassInfoMaker SetImportClassInfoMaker(ImportClassInfoMaker maker) noexcept;
ImportReleasePoster SetImportReleasePoster(ImportReleasePoster poster) noexcept;

}  // namespace Processor
