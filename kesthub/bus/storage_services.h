// The two services the object bus hands to every storage owner in the
// reply of KestrumRegisterObjectStorage: a QueryInterface service (interface
// descriptions by name or id, and casts of objects of the bus) and an
// import service (the interfaces a "Kestrum.Export" object describes, as a
// layered interface registry). Both have the handler-table calling form and
// may be called on any thread.
#pragma once

#include <cstdint>

#include "kesthub/tagged_block.h"

constexpr uint32_t kStorageServicesReplySize = 36;
constexpr uint32_t kErrorInterfaceNotFound = 0x120010;
constexpr uint32_t kRequestImportInterfaces = 43017;

// The 36-byte reply {44002, 36, 0} + {12, 0x50d000b, StorageQueryInterface}
// + {12, 0x512000b, StorageImportInterfaces}, in KestrumAlloc memory.
KestrumTaggedBlock* MakeStorageServicesReply();

// QueryInterface (43004) -> 44005. Answers by name as soon as a name element
// is read; else, once a reference and an interface id are read, the
// description (0x88b73de6), nothing for the dispatcher id (0x93462c26; a
// carried reference is released), or a cast of the referenced object.
// Objects registered for the reply are given back when no reply reaches the
// caller. Errors become an error reply 44005.
void StorageQueryInterface(const KestrumTaggedBlock* request,
                           KestrumTaggedBlock** replyOut) noexcept;
// ImportInterfaces (43017): the layered registry of the referenced export
// object, as {43017, 28, 0} + its object reference. Errors answer 44012.
void StorageImportInterfaces(const KestrumTaggedBlock* request,
                             KestrumTaggedBlock** replyOut) noexcept;
