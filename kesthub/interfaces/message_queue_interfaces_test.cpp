/*
 * Checks what the message queue answers through its base object pointer: its own interface, the
 * message face, and an empty result for an unknown id. It then posts through the face obtained
 * from the queue's interface, to show that both reach one object, and collects the bases that the
 * metaclass reports.
 */
#include "core/message_queue.h"

#include <gtest/gtest.h>

#include "interfaces/interface_cast.h"

namespace Processor {
namespace {

uint32_t Twice(uint32_t n) { return 2 * n; }

TEST(MessageQueueInterfaces, TheQueueAnswersItsInterfaceAndTheMessageFace) {
  auto queue = ResultRef<MessageQueue>::Adopt(new MessageQueue);
  RefObject* base = queue.get();
  InterfaceRef own = base->GetInterface(kMessageQueueInterfaceId);
  ASSERT_FALSE(own.Empty());
  EXPECT_EQ(own.Id(), kMessageQueueInterfaceId);
  // One reference is the test's own and the second belongs to the answer in `own`.
  EXPECT_EQ(queue->RefCount(), 2u);
  InterfaceRef face = base->GetInterface(kMessageFaceInterfaceId);
  ASSERT_FALSE(face.Empty());
  EXPECT_EQ(face.Id(), kMessageFaceInterfaceId);
  EXPECT_TRUE(base->GetInterface(0x12345678).Empty());

  // The face reached through the queue's interface posts to the queue.
  ResultRef<MessageFace> poster = QueryInterface<MessageFace>(own);
  ASSERT_TRUE(poster);
  EXPECT_TRUE(poster->Post(&Twice, 1));
  EXPECT_EQ(queue->PendingCount(), 1u);
  // Comes after the pending count is checked; from here on Post answers false.
  queue->Interrupt();
  EXPECT_FALSE(poster->Post(&Twice, 2)) << "the same queue, closed";

  // The queue's interface lists the face as its base.
  struct Collect final : BaseVisitor {
    bool Visit(InterfacePair pair) override {
      ids.push_back(pair.metaclass->Id());
      return false;
    }
    std::vector<uint32_t> ids;
  } bases;
  own.Meta()->VisitBases(own.Object(), bases);
  EXPECT_EQ(bases.ids, std::vector<uint32_t>{kMessageFaceInterfaceId});
}

}  // namespace
}  // namespace Processor
