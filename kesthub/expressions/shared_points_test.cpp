/*
 * Checks the lifetime and ownership of the shared Constants and Templates objects. Tests go in
 * through accessors or the plain getters, then use Current to see which instance is alive without
 * relying on their own references. One test holds the singleton's lock to force a release and a
 * request to overlap.
 */
#include "expressions/shared_points.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "interfaces/builtin_interfaces.h"
#include "interfaces/registry_test_support.h"

namespace Kestrum {
namespace {

using Processor::InterfaceRef;
using Processor::ResultRef;

class SharedPointTest : public ::testing::Test {
 protected:
  // The fixture's member is constructed before this body runs, so the rows are registered after
  // the fresh registry is set up.
  SharedPointTest() { Processor::RegisterBuiltinInterfaces(Processor::SharedPointBuiltinRows()); }
  Processor::testing::FreshProcessRegistry fresh_;
};

template <typename A>
ResultRef<A> AccessorOf(Processor::Global* global) {
  return Processor::InterfaceCast<A>(global->GetInterface(A::kInterfaceId));
}

TEST_F(SharedPointTest, AccessorsOfTheGlobalObjectShareOneInstanceWhileHeld) {
  ResultRef<Processor::Global> global = Processor::GetGlobalObject();
  ResultRef<ConstantsAccessor> first = AccessorOf<ConstantsAccessor>(global.get());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetMetaClass()->Id(), ConstantsAccessor::kInterfaceId);
  // Made directly, not found through the Global object, so this is a second accessor asking for
  // the same instance.
  ResultRef<ConstantsAccessor> second = CreateConstantsAccessor(global.get());
  ResultRef<ConstantsAccessor> ownerless = CreateConstantsAccessor(nullptr);
  ResultRef<Constants> a = first->Constants();
  ResultRef<Constants> b = second->Constants();
  // A third request, with no owner to offer, joins the existing instance and leaves its owner
  // unchanged.
  ResultRef<Constants> c = ownerless->Constants();
  ASSERT_TRUE(a);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a.get(), c.get());
  // The first request's Global object is the owner.
  EXPECT_EQ(ConstantsImpl::Current()->Owner().get(), static_cast<Processor::RefObject*>(global.get()));
  // The accessor answers its Global part.
  InterfaceRef asGlobal = first->GetInterface(Processor::Global::kInterfaceId);
  ASSERT_FALSE(asGlobal.Empty());
  EXPECT_EQ(asGlobal.Id(), Processor::Global::kInterfaceId);
  a.Reset();
  b.Reset();
  // The reference in c alone still keeps the instance alive.
  EXPECT_NE(ConstantsImpl::Current(), nullptr);
  c.Reset();
  EXPECT_EQ(ConstantsImpl::Current(), nullptr) << "gone with the last reference";
  ResultRef<Constants> fresh = ownerless->Constants();
  EXPECT_NE(fresh.get(), nullptr);
  // The new instance starts without an owner: the link made for the earlier one died with it.
  EXPECT_FALSE(ConstantsImpl::Current()->Owner()) << "made through an ownerless accessor";
}

TEST_F(SharedPointTest, ConstantsAndTemplatesAreIndependent) {
  ResultRef<Constants> constants = GetConstants(nullptr);
  ResultRef<Templates> templates = GetTemplates(nullptr);
  ASSERT_TRUE(constants && templates);
  // The two types are unrelated, so their addresses are compared as plain pointers.
  EXPECT_NE(static_cast<void*>(constants.get()), static_cast<void*>(templates.get()));
  templates.Reset();
  EXPECT_EQ(TemplatesImpl::Current(), nullptr);
  EXPECT_EQ(ConstantsImpl::Current(), constants.get());
  ResultRef<Processor::Global> global = Processor::GetGlobalObject();
  ResultRef<TemplatesAccessor> accessor = AccessorOf<TemplatesAccessor>(global.get());
  ASSERT_TRUE(accessor);
  // The earlier Templates instance is gone by now, so this request through the accessor has to
  // make another.
  EXPECT_TRUE(accessor->Templates());
}

// The last release waits in Destroy (the test holds the lock) while a
// getter asks: the getter gets a new instance, never the dying one.
TEST_F(SharedPointTest, ARequestDuringTheFinalReleaseGetsANewInstance) {
  ResultRef<Constants> held = GetConstants(nullptr);
  // A raw pointer, because a counted one would keep the count from reaching 0.
  ConstantsImpl* dying = ConstantsImpl::Current();
  // Must be taken before the releaser starts. While it is held the object cannot be destroyed,
  // which keeps the count readable through the raw pointer in the loop below.
  ConstantsImpl::Lock().Enter();
  std::thread releaser([&] { held.Reset(); });
  while (dying->RefCount() != 0) std::this_thread::yield();
  ResultRef<Constants> got;
  std::thread getter([&] { got = GetConstants(nullptr); });
  // Gives the getter time to reach the lock while the old instance is still dying. The checks also
  // hold if it arrives later, since it then finds no instance and makes one.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ConstantsImpl::Lock().Leave();
  // Both threads are joined before the result is read, as the getter writes it without other
  // synchronisation.
  releaser.join();
  getter.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->RefCount(), 1u);
  EXPECT_EQ(ConstantsImpl::Current(), got.get());
}

TEST_F(SharedPointTest, ObjectsAnswerTheirDispatchersAndNoBoundView) {
  ResultRef<Constants> constants = GetConstants(nullptr);
  EXPECT_FALSE(constants->GetInterface(Processor::kMemberDispatcherId).Empty());
  EXPECT_TRUE(constants->GetInterface(Processor::kSurrogateId).Empty());
  // The answer must point at the Constants part of the object, the same address the typed
  // reference holds.
  EXPECT_EQ(constants->GetInterface(Constants::kInterfaceId).Object(),
            static_cast<void*>(constants.get()));
  EXPECT_STREQ(constants->GetMetaClass()->GetName(), "Kestrum.Constants");
}

}  // namespace
}  // namespace Kestrum
