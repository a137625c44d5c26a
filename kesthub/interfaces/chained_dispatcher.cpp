/*
 * Puts a member call to two dispatchers in turn, holding each only while it is asked.
 */
#include "interfaces/chained_dispatcher.h"

namespace Processor {

bool ChainedMemberDispatcher::Dispatch(uint32_t memberId, const void* request, uint32_t size,
                                       KestrumTaggedBlock** reply) noexcept {
  if (ResultRef<MemberDispatcher> first = first_.Resolve()) {
    if (first->Dispatch(memberId, request, size, reply)) return true;
  }
  ResultRef<MemberDispatcher> second = second_.Resolve();
  // Null, gone or refusing, the second gives false here, which is what lets an outer chain go on
  // to its own second.
  return second && second->Dispatch(memberId, request, size, reply);
}

ResultRef<MemberDispatcher> CreateChainedDispatcher(MemberDispatcher* first,
                                                    MemberDispatcher* second) {
  return ResultRef<MemberDispatcher>::Adopt(new ChainedMemberDispatcher(first, second));
}

}  // namespace Processor
