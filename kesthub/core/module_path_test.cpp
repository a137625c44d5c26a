#include "core/module_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace {

TEST(ModulePath, NamesTheFileThatHoldsTheLibrary) {
  // Linked statically into this test, the library's module is the program.
  char self[PATH_MAX] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::u16string path = Processor::ModulePath();
  std::string narrow(path.begin(), path.end());
  EXPECT_EQ(narrow, self);
}

}  // namespace
