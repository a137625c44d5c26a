#include "core/critical_section.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using Processor::CriticalSection;
using Processor::ProtectedObject;

class Guarded : public ProtectedObject {};

TEST(CriticalSection, LeavingWithoutHoldingIsRefused) {
  CriticalSection section;
  EXPECT_FALSE(section.Leave()) << "free section";
  section.Enter();
  section.Enter();
  std::thread([&] {
    EXPECT_FALSE(section.Leave()) << "held by another thread";
    EXPECT_FALSE(section.TryEnter());
  }).join();
  EXPECT_TRUE(section.Leave());
  EXPECT_TRUE(section.HeldByCaller()) << "entered twice, left once";
  EXPECT_TRUE(section.Leave());
  EXPECT_FALSE(section.HeldByCaller());
}

TEST(ProtectedObject, GuardHoldsTheObjectsSectionAndStrangersCannotLeaveIt) {
  Guarded object;
  ASSERT_TRUE(object.Locked());
  EXPECT_FALSE(object.Unlock());
  {
    ProtectedObject::Guard hold(object);
    std::thread([&] { EXPECT_FALSE(object.Unlock()); }).join();
  }
  // Free again: another thread can take it.
  std::thread([&] {
    ProtectedObject::Guard hold(object);
  }).join();
}

}  // namespace
