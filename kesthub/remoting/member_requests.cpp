#include "remoting/member_requests.h"

#include "bus/error_block.h"
#include "core/error.h"
#include "core/trace.h"
#include "kesthub/kesthub.h"
#include "bus/value_record_variant.h"
#include "remoting/block_check.h"
#include "remoting/element_writers.h"
#include "remoting/object_protocol.h"

namespace Processor::Remoting {

using namespace Protocol;

KestrumObjectRef TargetObjectId(RemoteTarget& target) {
  const ObjectTableId id = target.GetObjectId();
  return {id.objectWord, id.interfaceId};
}

OwnedReply SendMemberRequest(RemoteTarget& target, int entry, TaggedBlockWriter& request) {
  const KestrumHandlerTable* table = target.GetHandlerTable();
  if (table == nullptr || entry < 1 || entry > 9) ThrowNullReference();
  const KestrumRequestHandler handlers[] = {
      table->connect,         table->queryClassInfo,  table->queryMembers,
      table->queryInterface,  table->forwardRelease,  table->queryMemberByName,
      table->queryMemberInfo, table->queryMethodParameters, table->invoke,
      table->queryStream,
  };
  const KestrumRequestHandler handler = handlers[entry];
  if (handler == nullptr) ThrowNullReference();
  OwnedReply reply;
  handler(reinterpret_cast<const KestrumTaggedBlock*>(request.MutableData()), reply.Out());
  return reply;
}

Variant InvokeMember(RemoteTarget& target, TaggedBlockWriter& request) {
  OwnedReply reply = SendMemberRequest(target, 8, request);
  if (reply.get() == nullptr) return Variant();
  const CheckedBlock checked = CheckElements(reply.get());
  Variant result;
  checked.Walk([&](const TaggedElementView& e) {
    if (e.tag == kTagError) ThrowCarriedError(e);
    if (!IsValueElement(e.tag, kResultBase)) return true;
    ValueRecord record = ValueRecordFromElement(e);
    struct Held {
      ValueRecord& r;
      ~Held() { ValueRecord::Release(r); }
    } held{record};
    result = VariantFromWire(record);
    return false;
  });
  return result;
}

void ReleaseMemberObject(RemoteTarget& target, uint32_t key, uint32_t count) noexcept {
  try {
    const KestrumHandlerTable* table = target.GetHandlerTable();
    if (table == nullptr || table->releaseReference == nullptr) ThrowNullReference();
    TaggedBlockWriter request(kReleaseReference);
    AddMemberObject(request, key);
    if (count != 1) request.AddU32(kTagReferenceCount, count);
    OwnedReply reply;
    const bool unregister = table->releaseReference(
        reinterpret_cast<const KestrumTaggedBlock*>(request.MutableData()), reply.Out());
    ThrowIfErrorReply(reply.get());
    if (unregister) {
      OwnedReply error;
      KestrumUnregisterObject(0, key, error.Out());
      ThrowIfErrorReply(error.get());
    }
  } catch (const Common::Error& error) {
    TraceMessage(1, error.Record());
  } catch (...) {
  }
}

void PostMemberRelease(RemoteTarget& target, uint32_t key, uint32_t count) noexcept {
  ReleaseMemberObject(target, key, count);
}

void FlushMemberReleases() noexcept {}

}  // namespace Processor::Remoting
