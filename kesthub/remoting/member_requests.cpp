/*
 * Carries the client's requests and releases to a remote object through its handler table.
 * Requests go out at once and hand back an owned reply or a Variant, and their errors reach the
 * caller. Releases are noexcept: they fetch the table through TableOf, which turns a failure into
 * a null table.
 */
#include "remoting/member_requests.h"

#include "boundary/error_block.h"
#include "core/error.h"
#include "core/trace.h"
#include "remoting/remote_releases.h"
#include "remoting/remote_requests.h"
#include "remoting/object_protocol.h"

namespace Processor::Remoting {

using namespace Protocol;

KestrumObjectRef TargetObjectId(RemoteTarget& target) {
  const ObjectTableId id = target.GetObjectId();
  return {id.objectWord, id.interfaceId};
}

OwnedReply SendMemberRequest(RemoteTarget& target, int entry, TaggedBlockWriter& request) {
  const KestrumHandlerTable* table = target.GetHandlerTable();
  // Entry 0 (connect) is refused here, and 9 is the last index of the ten-element array below,
  // whose order must follow the entry numbers.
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
  // The reply is already owned when the handler writes it, so it is freed even if something throws
  // afterwards.
  handler(reinterpret_cast<const KestrumTaggedBlock*>(request.MutableData()), reply.Out());
  return reply;
}

Variant InvokeMember(RemoteTarget& target, TaggedBlockWriter& request) {
  return RemoteInvoke(&target, request.MutableData());
}

namespace {

const KestrumHandlerTable* TableOf(RemoteTarget& target) noexcept {
  // GetHandlerTable can throw, and the callers are noexcept, so an escaping exception would end
  // the process.
  try {
    return target.GetHandlerTable();
  } catch (const Common::Error& error) {
    TraceMessage(1, error.Record());
  } catch (...) {
  }
  return nullptr;
}

}  // namespace

void ReleaseMemberObject(RemoteTarget& target, uint32_t key, uint32_t count) noexcept {
  SendReleaseReference(TableOf(target), {key, 0}, count, ReleaseTarget::kMemberObject);
}

void PostMemberRelease(RemoteTarget& target, uint32_t key, uint32_t count) noexcept {
  RemoteReleaseReference(TableOf(target), key, count);
}

void FlushMemberReleases() noexcept { FlushRemoteReleases(); }

}  // namespace Processor::Remoting
