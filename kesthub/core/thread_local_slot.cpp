/*
 * Ties a slot's life to an id in the thread-object store; id 0 marks a slot with nothing to
 * release, so a repeated Release returns at once.
 */
#include "core/thread_local_slot.h"

#include "core/error.h"
#include "core/message_table.h"

namespace Processor {

ThreadLocalSlot::ThreadLocalSlot(ThreadObjectCleanup cleanup, void* initial)
    : id_(GetNextId()), cleanup_(cleanup) {
  if (AddThreadObject(id_, initial, cleanup_) == 0) {
    id_ = 0;
    throw Common::Error(kThreadLocalSlotCreationTag, kThreadLocalSlotCreationCode,
                        MessageText(kMessageCreationFailed));
  }
}

void ThreadLocalSlot::Release() noexcept {
  if (id_ == 0) return;
  DeleteThreadObject(id_);
  id_ = 0;
}

}  // namespace Processor
