// The shared allocator as other modules call it.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "siblings/memhost/memhost.h"

// Under AddressSanitizer, let an impossible request reach the allocator's
// own failure path instead of the sanitizer's report.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

TEST(KestrumAlloc, BlockIsWritableAndFreedByAnotherThread) {
  auto* block = static_cast<char*>(KestrumAlloc(64));
  ASSERT_NE(block, nullptr);
  std::memset(block, 0x5a, 64);
  std::thread other([block] { KestrumFree(block); });
  other.join();
}

TEST(KestrumAlloc, ZeroSizeGivesAFreeableBlock) {
  void* a = KestrumAlloc(0);
  void* b = KestrumAlloc(0);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(a, b);
  KestrumFree(a);
  KestrumFree(b);
  KestrumFree(nullptr);
}

TEST(KestrumAllocDeathTest, RequestThatCannotBeMetEndsTheProcessWithAMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(KestrumAlloc(static_cast<size_t>(-1) - 64), "memhost: out of memory");
}

}  // namespace

#include "siblings/exported_symbols.h"

namespace {

TEST(Memhost, ExportsOnlyItsEntryPoints) {
  auto exported = siblings_test::ExportedSymbols(siblings_test::LibraryOf(reinterpret_cast<void*>(&KestrumAlloc)));
  EXPECT_EQ(exported, (std::set<std::string>{"KestrumAlloc", "KestrumFree", "KestrumAllocHandles",
                                             "KestrumFreeHandles", "ExecutableMemoryAlloc",
                                             "ExecutableMemoryGetExecPointer", "ExecutableMemoryFree"}));
}

}  // namespace
