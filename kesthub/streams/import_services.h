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

class ImportedObjectEntry;

// The faces through which an entry stands for the remote object's chunk
// machinery, made by the protocol's member layer (the requests they send
// are its fast invokes): the remote "Kestrum.Context" as a ChunkContainer,
// and the remote "Kestrum.ContextChunk" as a ContextChunkLink that is also
// the entry's ContextMembership. Each holds the entry; the entry keeps each
// weakly, so one face serves while anyone holds it. Without them an entry
// answers neither. May raise.
struct ImportContextFaces {
  InterfaceRef (*makeContextFace)(ImportedObjectEntry& entry);
  InterfaceRef (*makeChunkFace)(ImportedObjectEntry& entry);
};
// Any thread; the table must outlive its installation; null removes it.
const ImportContextFaces* SetImportContextFaces(const ImportContextFaces* faces) noexcept;

}  // namespace Processor
