// The shared allocator as other modules call it.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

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

// Blocks freed and asked for again in every order of sizes: each block
// handed out holds what was asked for, whichever freed block it is.
TEST(KestrumAlloc, EveryBlockHoldsItsRequestWhateverWasFreedBefore) {
  constexpr size_t kSizes[] = {0, 1, 11, 12, 13, 20, 27, 28, 29, 44, 60, 61, 100, 123, 124, 125, 200};
  for (int round = 0; round < 3; round++) {
    std::vector<void*> blocks;
    for (size_t size : kSizes) blocks.push_back(KestrumAlloc(size));
    for (void* block : blocks) KestrumFree(block);
    blocks.clear();
    // Asked for in the other order, and each size twice.
    for (size_t i = std::size(kSizes); i-- != 0;) {
      for (int twice = 0; twice < 2; twice++) {
        const size_t size = kSizes[i];
        auto* block = static_cast<unsigned char*>(KestrumAlloc(size));
        ASSERT_GE(malloc_usable_size(block), size) << size;
        std::memset(block, 0xa5, size);
        blocks.push_back(block);
      }
    }
    for (void* block : blocks) KestrumFree(block);
  }
}

// Blocks made on one thread and freed on another, which then makes blocks
// of the same sizes for itself, while the first keeps making more: no block
// is ever handed to two owners (the patterns stay whole), and the hand-over
// is all the threads share (the thread check).
TEST(KestrumAlloc, BlocksFreedOnAnotherThreadServeOnlyThatThread) {
  constexpr size_t kSizes[] = {12, 28, 60, 124};
  constexpr int kBlocks = 400;
  std::mutex lock;
  std::deque<unsigned char*> handed;
  std::atomic<int> broken{0};
  const auto check = [&](const unsigned char* block, size_t size, unsigned char byte) {
    for (size_t i = 0; i < size; i++) {
      if (block[i] != byte) {
        broken++;
        return;
      }
    }
  };
  std::thread maker([&] {
    for (int i = 0; i < kBlocks; i++) {
      const size_t size = kSizes[i % 4];
      auto* block = static_cast<unsigned char*>(KestrumAlloc(size));
      std::memset(block, 0x11, size);
      std::lock_guard<std::mutex> hold(lock);
      handed.push_back(block);
    }
  });
  std::thread taker([&] {
    for (int taken = 0; taken < kBlocks;) {
      unsigned char* block = nullptr;
      {
        std::lock_guard<std::mutex> hold(lock);
        if (!handed.empty()) {
          block = handed.front();
          handed.pop_front();
        }
      }
      if (block == nullptr) {
        std::this_thread::yield();
        continue;
      }
      const size_t size = kSizes[taken % 4];
      check(block, size, 0x11);
      KestrumFree(block);
      taken++;
      // One of its own of the same size, most likely the block just freed.
      auto* own = static_cast<unsigned char*>(KestrumAlloc(size));
      std::memset(own, 0x22, size);
      check(own, size, 0x22);
      KestrumFree(own);
    }
  });
  maker.join();
  taker.join();
  EXPECT_EQ(broken.load(), 0);
}

#if !defined(__SANITIZE_ADDRESS__)
// A thread that ends gives back the blocks it kept: threads that each free
// blocks of every small size, one after another, leave the heap as it was.
TEST(KestrumAlloc, AThreadsKeptBlocksGoBackWhenItEnds) {
  const auto round = [] {
    std::thread thread([] {
      std::vector<void*> blocks;
      for (size_t size = 0; size <= 124; size += 4) {
        for (int i = 0; i < 8; i++) blocks.push_back(KestrumAlloc(size));
      }
      for (void* block : blocks) KestrumFree(block);
    });
    thread.join();
  };
  round();
  round();
  const size_t before = mallinfo2().uordblks;
  for (int i = 0; i < 20; i++) round();
  // Twenty threads keeping theirs would leave 40 KiB behind.
  EXPECT_LE(mallinfo2().uordblks, before + 2048);
}
#endif

// A block written after it was freed is still reported by the sanitizer:
// a freed block kept for the next request must not hide it.
TEST(KestrumAllocDeathTest, AWriteToAFreedBlockIsReportedUnderTheSanitizer) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto* block = static_cast<volatile unsigned char*>(KestrumAlloc(28));
        KestrumFree(const_cast<unsigned char*>(block));
        void* next = KestrumAlloc(60);  // a request in between, as a caller's would be
        block[4] = 1;
        KestrumFree(next);
      },
      "heap-use-after-free");
#else
  GTEST_SKIP() << "only the sanitizer's build reports it";
#endif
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
