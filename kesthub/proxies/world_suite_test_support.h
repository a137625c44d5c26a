// The fixture of the suites that serve requests to one world of stub
// tables (StubWorld, FamilyWorld): the world's start-up steps, then the
// world, made once for the suite and dropped after it. Tests only.
#pragma once

#include <gtest/gtest.h>

namespace Processor::testing {

template <typename World>
class WorldSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(World::Start());
    world = new World;
  }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
  static inline World* world = nullptr;
};

}  // namespace Processor::testing
