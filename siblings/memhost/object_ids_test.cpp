// Object ids as the registries draw them, from many threads at once.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "siblings/memhost/memhost.h"

namespace {

// A new thread starts with an empty batch and refills it 256 ids at a time, so 20000 draws send
// each thread to the shared counter 79 times while the others do the same.
TEST(KestrumAllocHandles, IdsAreUniqueNonzeroAndBelow2To29AcrossEightThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  std::vector<std::vector<uint32_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread fills only its own vector, so no lock is needed; t is copied because the loop
    // goes on changing it.
    threads.emplace_back([&drawn, t] {
      drawn[t].reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) {
        uint32_t id = 0;
        ASSERT_EQ(KestrumAllocHandles(&id, 1), 1u);
        drawn[t].push_back(id);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<uint32_t> all;
  for (auto& ids : drawn) all.insert(all.end(), ids.begin(), ids.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "an id was handed out twice";
  EXPECT_NE(all.front(), 0u);
  EXPECT_LE(all.back(), MEMHOST_MAX_HANDLE);
}

TEST(KestrumAllocHandles, FillsEverySlotOfABatchRequest) {
  uint32_t ids[100] = {};
  ASSERT_EQ(KestrumAllocHandles(ids, 100), 100u);
  std::vector<uint32_t> sorted(ids, ids + 100);
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  EXPECT_EQ(std::count(sorted.begin(), sorted.end(), 0u), 0);
}

TEST(KestrumAllocHandles, RefusesNullOrEmptyRequests) {
  uint32_t id = 77;
  EXPECT_EQ(KestrumAllocHandles(nullptr, 1), 0u);
  EXPECT_EQ(KestrumAllocHandles(&id, 0), 0u);
  EXPECT_EQ(id, 77u);
}

// An id given back waits in a queue that is read only once the counter is spent; 1000 draws
// outlast the current batch, so refills are covered too.
TEST(KestrumAllocHandles, IdsGivenBackAreNotReusedWhileFreshOnesRemain) {
  uint32_t first = 0;
  KestrumAllocHandles(&first, 1);
  KestrumFreeHandles(&first, 1);
  for (int i = 0; i < 1000; ++i) {
    uint32_t id = 0;
    KestrumAllocHandles(&id, 1);
    ASSERT_NE(id, first);
  }
  // The last id is in range but still at or above the counter, so it is dropped as never handed
  // out.
  const uint32_t bogus[] = {0, MEMHOST_MAX_HANDLE + 1, MEMHOST_MAX_HANDLE};
  KestrumFreeHandles(bogus, 3);  // ignored: never handed out or out of range
  KestrumFreeHandles(nullptr, 3);
}

}  // namespace

namespace {

// In a child of its own, since it spends every id of the process.
TEST(KestrumAllocHandles, AnswersFewerIdsOnceEveryIdIsLive) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    static uint32_t ids[1u << 16];
    uint64_t drawn = 0;
    uint32_t got;
    while ((got = KestrumAllocHandles(ids, 1u << 16)) == (1u << 16)) drawn += got;
    // The short answer that ends the loop counts too: from an untouched counter, 8191 full calls
    // and then 65535 ids make 2^29 - 1.
    drawn += got;
    uint32_t one = 7;
    const bool refused = KestrumAllocHandles(&one, 1) == 0 && one == 7;
    // One id given back is handed out again, then none.
    KestrumFreeHandles(ids, 1);
    // The order matters: the first draw empties the queue, so the second must find nothing.
    const bool reused = KestrumAllocHandles(&one, 1) == 1 && one == ids[0] &&
                        KestrumAllocHandles(&one, 1) == 0;
    // The parent sees only the exit status, so every check is folded into it; _exit skips the exit
    // handlers inherited from the parent.
    _exit(drawn <= MEMHOST_MAX_HANDLE && drawn + 16 >= MEMHOST_MAX_HANDLE && refused && reused
              ? 0
              : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
