/*
 * Sends small requests through a handler table or the default object table and turns the replies
 * into values, objects or errors. The calls that take a target or a table raise the null-reference
 * error when the table or the entry they need is null, before anything is sent. RemoteInvoke
 * leaves its reply to ReadInvokeReply, and the lookups that return an object resolve the id they
 * were answered with.
 */
#include "remoting/remote_requests.h"

#include "boundary/error_block.h"
#include "bus/object_registry.h"
#include "boundary/object_ids.h"
#include "bus/object_table.h"
#include "boundary/tagged_block_writer.h"
#include "boundary/value_record.h"
#include "boundary/value_record_variant.h"
#include "core/error.h"
#include "interfaces/interface_cast.h"
#include "interfaces/interface_ids.h"
#include "interfaces/interface_registry_seam.h"
#include "kesthub/kesthub.h"
#include "remoting/block_check.h"
#include "remoting/fast_request.h"
#include "remoting/object_protocol.h"

namespace Processor::Remoting {

Variant ReadInvokeReply(const void* reply) {
  if (reply == nullptr) return Variant();
  const Protocol::CheckedBlock checked = Protocol::CheckElements(reply);
  Variant result;
  // Answering true moves on to the next element, false ends the walk. Elements that are neither
  // error nor result are passed over. With results 7 and 8 the answer is 7, and an error placed
  // after a result is not reached.
  checked.Walk([&](const TaggedElementView& e) -> bool {
    if (e.tag == Protocol::kTagError) ThrowCarriedError(e);
    if (!Protocol::IsValueElement(e.tag, Protocol::kResultBase)) return true;
    ValueRecord record = ValueRecordFromElement(e);
    // The conversion can raise, so the record is released on both paths; without the catch, a
    // failed conversion would leave it unreleased.
    try {
      result = VariantFromWire(record);
    } catch (...) {
      ValueRecord::Release(record);
      throw;
    }
    ValueRecord::Release(record);
    return false;
  });
  return result;
}

Variant RemoteInvoke(RemoteTarget* target, const void* request) {
  if (target == nullptr) ThrowNullReference();
  const KestrumHandlerTable* table = target->GetHandlerTable();
  if (table == nullptr || table->invoke == nullptr) ThrowNullReference();
  ReplyBlock reply;
  // The entry's own return value is not used: the reply alone decides, and no reply gives an empty
  // Variant.
  table->invoke(static_cast<const KestrumTaggedBlock*>(request), reply.Slot());
  return ReadInvokeReply(reply.Get());
}

void RemoteAddReference(const KestrumHandlerTable* table, KestrumObjectRef id) {
  if (table == nullptr || table->addReference == nullptr) ThrowNullReference();
  SendAddReference(table->addReference, id);
}

bool RemoteQueryInterface(const KestrumHandlerTable* table, KestrumObjectRef id,
                          uint32_t interfaceId, KestrumObjectRef& answer) {
  if (table == nullptr || table->queryInterface == nullptr) ThrowNullReference();
  return SendQueryInterface(table, id, interfaceId, answer);
}

InterfaceRef RemoteQueryInterfaceRef(const KestrumHandlerTable* table, KestrumObjectRef id,
                                     uint32_t interfaceId) {
  KestrumObjectRef answer{};
  // On false the answer names no object, so it is not resolved.
  if (!RemoteQueryInterface(table, id, interfaceId, answer)) return {};
  return ResolveObjectId(answer);
}

ResultRef<InterfaceDescription> QueryRemoteInfoFromObjectTable(uint32_t interfaceId) {
  TaggedBlockWriter request(Protocol::kQueryInterface);
  request.AddObjectRef(kCarriesReference, interfaceId);
  request.AddU32(Protocol::kTagInterfaceId, kInterfaceDescriptionId);
  const InterfaceRef object = CallStorageForObject(request.Data());
  return QueryInterface<InterfaceDescription>(object);
}

void InstallRemoteInfoSource() noexcept { SetRemoteInfoSource(&QueryRemoteInfoFromObjectTable); }

InterfaceRef QueryRemoteObjectByName(const char* name) {
  TaggedBlockWriter request(Protocol::kQueryInterface);
  // A null name is sent as an empty text.
  request.AddNarrowText(Protocol::kTagInterfaceName, name != nullptr ? name : "");
  return CallStorageForObject(request.Data());
}

}  // namespace Processor::Remoting
