// The small requests of the client side that other subsystems send through
// a handler table or through the process's default object table, and the
// element-form Invoke (43009) with its reply reader. Any thread; each call
// owns its request and frees the reply it received, also when reading it
// raises.
#pragma once

#include <cstdint>

#include "core/variant.h"
#include "interfaces/interface_description.h"
#include "interfaces/interface_ref.h"
#include "kesthub/handler_table.h"
#include "kesthub/tagged_block.h"
#include "remoting/remote_target.h"

namespace Processor::Remoting {

// Sends `request` (an Invoke, 43009) through entry 8 of the target's table
// and reads the reply with ReadInvokeReply. A null target or a target
// without a table raises the null-reference error.
Variant RemoteInvoke(RemoteTarget* target, const void* request);
// The result of an Invoke reply: its first result value (0x606xxxx), ids
// resolved to objects of this side; an error element met first raises its
// error; no reply, or none of either, is TEmpty. The reply is checked whole
// before any element is read (0x120018 for a malformed one).
Variant ReadInvokeReply(const void* reply);

// AddReference {43016, 28, 0, ref} through entry 11; when the entry counts
// nothing, the error its reply carries is raised.
void RemoteAddReference(const KestrumHandlerTable* table, KestrumObjectRef id);

// QueryInterface {43004, 40, 0, ref, {12, 0x1010001, interface id}} through
// entry 3. False for no reply, and for a reply without a ref that carries
// no error (one that does raises it). The answer is the reply's first ref;
// when it is the asked object's own id without a reference of its own (bit
// 31 clear), one reference is asked for with RemoteAddReference and bit 31
// is set, so that the answer always hands one reference over.
bool RemoteQueryInterface(const KestrumHandlerTable* table, KestrumObjectRef id,
                          uint32_t interfaceId, KestrumObjectRef& answer);
// The same, the answer resolved to an object of this side; empty on false.
InterfaceRef RemoteQueryInterfaceRef(const KestrumHandlerTable* table, KestrumObjectRef id,
                                     uint32_t interfaceId);

// The outside class information of an interface: QueryInterface of the
// reference {0x80000000, interface id} for "InterfaceDescription" through
// the default object table's request entry; null when the reply names no
// object or it is no description. A missing object table raises 0x10001.
ResultRef<InterfaceDescription> QueryRemoteInfoFromObjectTable(uint32_t interfaceId);
// Installs it behind QueryRemoteInfo (interfaces/interface_registry_seam.h).
void InstallRemoteInfoSource() noexcept;

// The object the default object table knows by `name` (QueryInterface by
// name); the empty pair when none.
InterfaceRef QueryRemoteObjectByName(const char* name);

}  // namespace Processor::Remoting
