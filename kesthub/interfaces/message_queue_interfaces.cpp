// The interface answers of the thread message queue, which lives below the
// interface system and has its casts made here.
#include "core/message_queue.h"
#include "interfaces/interface_cast.h"

namespace Processor {

InterfaceRef MessageQueue::GetInterface(uint32_t id) {
  return OwnCast<MessageQueueFace>(this, id);
}

}  // namespace Processor
