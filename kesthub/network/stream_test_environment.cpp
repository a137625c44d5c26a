// The stream transport tests' registry: a store of the program's own in a
// temporary folder, so that no setting of the machine decides their policy.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

class RegistryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kesthub-streams-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    setenv("KESTHUB_REGISTRY", (dir_ + "/registry.db").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("KESTHUB_REGISTRY");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

 private:
  std::string dir_;
};

[[maybe_unused]] ::testing::Environment* const kRegistry =
    ::testing::AddGlobalTestEnvironment(new RegistryEnvironment);

}  // namespace
