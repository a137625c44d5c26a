/*
 * Checks the ownership rules of the two lock classes from the holding thread and from a second
 * one: leaving without holding is refused, nested enters need as many leaves, and a failed
 * allocation makes the constructor throw. The last case drives that failure through a thread-local
 * switch read by a replaced nothrow operator new.
 */
#include "core/critical_section.h"

#include <gtest/gtest.h>

#include <new>
#include <thread>

#include "core/error.h"

namespace {

// While set, this thread's non-throwing allocations fail, as they do when
// memory runs out.
thread_local bool failNothrowAllocation = false;

}  // namespace

// Replaces the nothrow form for the whole program; with the switch off it forwards to the throwing
// form and turns its exception into null.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (failNothrowAllocation) return nullptr;
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}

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

TEST(ProtectedObject, ASectionThatCannotBeMadeFailsTheConstruction) {
  failNothrowAllocation = true;
  uint32_t code = 0;
  try {
    Guarded object;
  } catch (const Common::Error& error) {
    code = error.Code();
  }
  // Cleared before the check, so that the check's own allocations are unaffected.
  failNothrowAllocation = false;
  EXPECT_EQ(code, kErrorCodeOutOfMemory) << "no object whose lock does nothing";
}

}  // namespace
