// Per-thread slots as the thread-local slots of the object manager use them.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "siblings/thrstore/thrstore.h"

namespace {

// Cleanups also run on the worker threads of these tests, so the log they write is guarded by this
// lock.
std::mutex g_cleanedLock;
std::vector<void*> g_cleaned;
// Records the address and frees nothing: the values are ints on the tests' own stacks, and the
// tests compare addresses.
void Cleanup(void* value) {
  std::lock_guard<std::mutex> hold(g_cleanedLock);
  g_cleaned.push_back(value);
}
std::vector<void*> Cleaned() {
  std::lock_guard<std::mutex> hold(g_cleanedLock);
  return g_cleaned;
}

struct ThrstoreTest : ::testing::Test {
  // The log outlives a single test; without this a test would see addresses logged by the one
  // before. No lock is taken, as each test that starts a worker joins it before it ends.
  void SetUp() override { g_cleaned.clear(); }
};

TEST_F(ThrstoreTest, IdsAreFreshAndNonzero) {
  uint32_t a = GetNextId();
  uint32_t b = GetNextId();
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
}

TEST_F(ThrstoreTest, EachThreadSeesItsOwnValue) {
  uint32_t id = GetNextId();
  int mine = 1;
  ASSERT_NE(AddThreadObject(id, &mine, &Cleanup), 0);
  int theirs = 2;
  // Starts non-null, so that the null checked below can only come from the lookup in the other
  // thread.
  void* seenThere = &mine;
  std::thread other([&] {
    seenThere = FindThreadObject(id);
    AddThreadObject(id, &theirs, nullptr);
  });
  other.join();
  EXPECT_EQ(seenThere, nullptr);
  EXPECT_EQ(FindThreadObject(id), &mine);
  // `mine` is about to go out of scope; deleting the slot keeps its cleanup from running later
  // with a dangling address.
  DeleteThreadObject(id);
}

TEST_F(ThrstoreTest, CleanupRunsOnTheExitingThreadForEachOfItsValues) {
  uint32_t first = GetNextId();
  uint32_t second = GetNextId();
  int a = 1, b = 2;
  std::thread worker([&] {
    AddThreadObject(first, &a, &Cleanup);
    AddThreadObject(second, &b, &Cleanup);
    EXPECT_TRUE(Cleaned().empty());
  });
  // The cleanups run while the worker exits, so their log is complete only after the join.
  worker.join();
  auto cleaned = Cleaned();
  EXPECT_EQ(std::set<void*>(cleaned.begin(), cleaned.end()), (std::set<void*>{&a, &b}));
  EXPECT_EQ(FindThreadObject(first), nullptr);
}

TEST_F(ThrstoreTest, ReplacingAValueDisposesOfTheOldOneButNotOfTheSameOne) {
  uint32_t id = GetNextId();
  int a = 1, b = 2;
  AddThreadObject(id, &a, &Cleanup);
  AddThreadObject(id, &a, &Cleanup);
  EXPECT_TRUE(Cleaned().empty());
  AddThreadObject(id, &b, &Cleanup);
  EXPECT_EQ(Cleaned(), std::vector<void*>{&a});
  EXPECT_EQ(FindThreadObject(id), &b);
  DeleteThreadObject(id);
}

TEST_F(ThrstoreTest, DeleteDisposesOfEveryThreadsValue) {
  uint32_t id = GetNextId();
  int mine = 1, theirs = 2;
  AddThreadObject(id, &mine, &Cleanup);
  // The two flags keep the worker alive between its Add and its exit, so the delete meets the
  // value of a running thread.
  std::atomic<bool> set{false}, deleted{false};
  std::thread other([&] {
    AddThreadObject(id, &theirs, &Cleanup);
    set = true;
    while (!deleted) std::this_thread::yield();
    EXPECT_EQ(FindThreadObject(id), nullptr);
  });
  while (!set) std::this_thread::yield();
  EXPECT_NE(DeleteThreadObject(id), 0);
  auto cleaned = Cleaned();
  EXPECT_EQ(std::set<void*>(cleaned.begin(), cleaned.end()), (std::set<void*>{&mine, &theirs}));
  EXPECT_EQ(FindThreadObject(id), nullptr);
  deleted = true;
  other.join();
  // Sets drop duplicates, so the size of the log is what shows a double cleanup.
  EXPECT_EQ(Cleaned().size(), 2u) << "nothing is disposed of twice at the thread's exit";
  EXPECT_EQ(DeleteThreadObject(id), 0) << "nothing left";
}

TEST_F(ThrstoreTest, IdsNeverHandedOutAreRefused) {
  int value = 0;
  EXPECT_EQ(AddThreadObject(0, &value, &Cleanup), 0);
  EXPECT_EQ(AddThreadObject(0xfffffff0u, &value, &Cleanup), 0);
  EXPECT_EQ(FindThreadObject(0xfffffff0u), nullptr);
  EXPECT_EQ(DeleteThreadObject(0), 0);
}

TEST_F(ThrstoreTest, ManySlotsBeyondTheDenseRangeWork) {
  std::vector<uint32_t> ids;
  for (int i = 0; i < 1500; ++i) ids.push_back(GetNextId());
  // Sized once up front, so the addresses stored in the slots stay valid. All slots are set before
  // one is read, so two ids sharing storage would show.
  std::vector<int> values(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) ASSERT_NE(AddThreadObject(ids[i], &values[i], nullptr), 0);
  for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(FindThreadObject(ids[i]), &values[i]) << i;
  for (uint32_t id : ids) DeleteThreadObject(id);
}

}  // namespace

#include "siblings/exported_symbols.h"

namespace {

TEST(Thrstore, ExportsOnlyItsEntryPoints) {
  // The library is found through the address of one of its functions; the exact comparison fails
  // on a missing symbol and on an extra one.
  auto exported = siblings_test::ExportedSymbols(siblings_test::LibraryOf(reinterpret_cast<void*>(&GetNextId)));
  EXPECT_EQ(exported,
            (std::set<std::string>{"GetNextId", "AddThreadObject", "FindThreadObject", "DeleteThreadObject"}));
}

}  // namespace
