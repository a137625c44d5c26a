#include "remoting/remote_requests.h"

#include "bus/error_block.h"
#include "bus/object_ids.h"
#include "bus/object_table.h"
#include "bus/tagged_block_writer.h"
#include "bus/value_record.h"
#include "bus/value_record_variant.h"
#include "core/error.h"
#include "interfaces/interface_cast.h"
#include "interfaces/interface_ids.h"
#include "interfaces/interface_registry_seam.h"
#include "kesthub/kesthub.h"
#include "remoting/block_check.h"
#include "remoting/fast_request.h"
#include "remoting/object_protocol.h"

namespace Processor::Remoting {
namespace {

// A ref naming an object without consuming one of its references.
KestrumObjectRef Named(KestrumObjectRef id) { return {id.id & ~kCarriesReference, id.high}; }

const KestrumTaggedBlock* BlockOf(const TaggedBlockWriter& writer) {
  return reinterpret_cast<const KestrumTaggedBlock*>(writer.Data());
}

}  // namespace

Variant ReadInvokeReply(const void* reply) {
  if (reply == nullptr) return Variant();
  const Protocol::CheckedBlock checked = Protocol::CheckElements(reply);
  Variant result;
  checked.Walk([&](const TaggedElementView& e) -> bool {
    if (e.tag == Protocol::kTagError) ThrowCarriedError(e);
    if (!Protocol::IsValueElement(e.tag, Protocol::kResultBase)) return true;
    ValueRecord record = ValueRecordFromElement(e);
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
  table->invoke(static_cast<const KestrumTaggedBlock*>(request), reply.Slot());
  return ReadInvokeReply(reply.Get());
}

void RemoteAddReference(const KestrumHandlerTable* table, KestrumObjectRef id) {
  if (table == nullptr || table->addReference == nullptr) ThrowNullReference();
  TaggedBlockWriter request(Protocol::kAddReference);
  request.AddObjectRef(Named(id));
  ReplyBlock reply;
  if (table->addReference(BlockOf(request), reply.Slot())) return;
  ThrowIfErrorReply(reply.Get());
}

bool RemoteQueryInterface(const KestrumHandlerTable* table, KestrumObjectRef id,
                          uint32_t interfaceId, KestrumObjectRef& answer) {
  if (table == nullptr || table->queryInterface == nullptr) ThrowNullReference();
  TaggedBlockWriter request(Protocol::kQueryInterface);
  request.AddObjectRef(Named(id));
  request.AddU32(Protocol::kTagInterfaceId, interfaceId);
  ReplyBlock reply;
  table->queryInterface(BlockOf(request), reply.Slot());
  if (reply.Empty()) return false;
  const Protocol::CheckedBlock checked = Protocol::CheckElements(reply.Get());
  bool found = false;
  checked.Walk([&](const TaggedElementView& e) -> bool {
    if (e.tag != Protocol::kTagObjectRef) return true;
    answer = {e.PayloadU32(0), e.PayloadU32(4)};
    found = true;
    return false;
  });
  if (!found) {
    ThrowIfErrorReply(reply.Get());
    return false;
  }
  const bool sameObject = (answer.id & kObjectKeyMask) == (id.id & kObjectKeyMask);
  if (sameObject && (answer.id & kCarriesReference) == 0) {
    RemoteAddReference(table, id);
    answer.id |= kCarriesReference;
  }
  return true;
}

InterfaceRef RemoteQueryInterfaceRef(const KestrumHandlerTable* table, KestrumObjectRef id,
                                     uint32_t interfaceId) {
  KestrumObjectRef answer{};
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
  request.AddNarrowText(Protocol::kTagInterfaceName, name != nullptr ? name : "");
  return CallStorageForObject(request.Data());
}

}  // namespace Processor::Remoting
