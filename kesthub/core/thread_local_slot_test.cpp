/*
 * Follows three values through one slot and checks, by a log the cleanup writes, when and in what
 * order each is disposed of.
 */
#include "core/thread_local_slot.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using Processor::ThreadLocalSlot;

// Global because the cleanup receives only the value.
std::vector<int*>* disposed = nullptr;
void Dispose(void* value) { disposed->push_back(static_cast<int*>(value)); }

TEST(ThreadLocalSlot, ValuesArePerThreadAndDisposedOf) {
  std::vector<int*> log;
  disposed = &log;
  int initial = 1, other = 2, replacement = 3;
  {
    ThreadLocalSlot slot(&Dispose, &initial);
    EXPECT_NE(slot.Id(), 0u);
    EXPECT_EQ(slot.Get(), &initial);
    // Joining before the log is read keeps the unlocked vector from being used by two threads at
    // once.
    std::thread([&] {
      EXPECT_EQ(slot.Get(), nullptr) << "another thread starts without a value";
      EXPECT_TRUE(slot.Set(&other));
      EXPECT_EQ(slot.Get(), &other);
    }).join();
    EXPECT_EQ(log, std::vector<int*>{&other}) << "disposed of when its thread ended";
    EXPECT_TRUE(slot.Set(&replacement));
    EXPECT_EQ(log, (std::vector<int*>{&other, &initial})) << "a replaced value is disposed of";
  }
  EXPECT_EQ(log, (std::vector<int*>{&other, &initial, &replacement})) << "released with the slot";
  disposed = nullptr;
}

}  // namespace
