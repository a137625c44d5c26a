// The stream transport tests' registry: a store of the program's own in a
// temporary folder, so that no setting of the machine decides their policy.
#include <gtest/gtest.h>

#include <memory>

#include "win32/test_folder.h"

namespace {

class RegistryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    place_ = std::make_unique<Win32Testing::TemporaryRegistry>("kesthub-streams");
  }
  void TearDown() override { place_.reset(); }

 private:
  std::unique_ptr<Win32Testing::TemporaryRegistry> place_;
};

[[maybe_unused]] ::testing::Environment* const kRegistry =
    ::testing::AddGlobalTestEnvironment(new RegistryEnvironment);

}  // namespace
