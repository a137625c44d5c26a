/*
 * Answers member-info questions by resolving the link to the target anew on each call and holding
 * that reference until the answer is made; GetId, GetName and GetType share TargetInfo for this,
 * while GetInterface asks the target directly.
 */
#include "interfaces/member_info_forwarder.h"

namespace Processor {

InterfaceRef MemberInfoForwarder::GetInterface(uint32_t id) {
  const ResultRef<RefObject> target = target_.Resolve();
  if (!target) return {};
  return target->GetInterface(id);
}

ResultRef<RemoteProxy> MemberInfoForwarder::TargetInfo() const {
  const ResultRef<RefObject> target = target_.Resolve();
  return QueryObject<RemoteProxy>(target.get());
}

uint32_t MemberInfoForwarder::GetId() {
  const ResultRef<RemoteProxy> info = TargetInfo();
  return info ? info->GetId() : 0;
}

std::string MemberInfoForwarder::GetName() {
  const ResultRef<RemoteProxy> info = TargetInfo();
  return info ? info->GetName() : std::string();
}

ValueDescriptor MemberInfoForwarder::GetType() {
  const ResultRef<RemoteProxy> info = TargetInfo();
  return info ? info->GetType() : ValueDescriptor{TEmpty, 0};
}

}  // namespace Processor
