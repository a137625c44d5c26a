#include "core/library_entry.h"

#include <gtest/gtest.h>

#include "win32/module.h"

namespace {

TEST(LibraryEntry, ModuleIsTheOneHoldingTheCode) {
  ASSERT_NE(Processor::LibraryModule(), nullptr);
  char path[MAX_PATH];
  ASSERT_GT(GetModuleFileNameA(Processor::LibraryModule(), path, MAX_PATH), 0u);
  // Linked statically into this test program, the library's code is the program's.
  char program[MAX_PATH];
  ASSERT_GT(GetModuleFileNameA(nullptr, program, MAX_PATH), 0u);
  EXPECT_STREQ(path, program);
}

}  // namespace
