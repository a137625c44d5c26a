/*
 * Exercises the clean-up list through small owners that write their name to a log when destroyed,
 * so the log shows both when and in what order the list lets go of them. Each test but the last
 * uses a local list, because draining closes a list to new entries. An owner starts with one
 * reference held by its creator; giving that up leaves the list's links as the only thing keeping
 * it alive.
 */
#include "core/cleanup_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Processor::CleanupEntry;
using Processor::CleanupList;
using Processor::RefObject;

// An owner that records its destruction by name in a log the test owns.
class Owner : public virtual RefObject {
 public:
  // The entry is the last member, so the owner is linked only after its name and log are set.
  Owner(std::string name, std::vector<std::string>* log, CleanupList& list)
      : name_(std::move(name)), log_(log), entry_(this, list) {}
  ~Owner() override { log_->push_back(name_); }
  CleanupEntry& Entry() { return entry_; }

 private:
  std::string name_;
  std::vector<std::string>* log_;
  CleanupEntry entry_;
};

TEST(CleanupList, DrainReleasesOwnersNewestFirstAndCloses) {
  CleanupList list;
  std::vector<std::string> log;
  for (const char* name : {"a", "b", "c"}) {
    auto* owner = new Owner(name, &log, list);
    owner->Release();  // the list holds it now
  }
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(list.Count(), 3u);
  list.Drain();
  EXPECT_EQ(log, (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(list.GetState(), CleanupList::kDrained);

  // Linking a closed list takes no reference, so the single Release below destroys this owner at
  // once.
  auto* late = new Owner("late", &log, list);
  EXPECT_FALSE(late->Entry().Linked()) << "a drained list takes no entry";
  late->Release();
  EXPECT_EQ(log.back(), "late") << "released by its own references only";
  list.Destroy();
  EXPECT_EQ(list.GetState(), CleanupList::kDestroyed);
}

TEST(CleanupList, AnEntryLeavingOnItsOwnKeepsItsNeighboursConsistent) {
  struct Case {
    const char* name;
    const char* leaving;
    std::vector<std::string> drained;
  };
  // Linked newest first: c, b, a.
  const Case cases[] = {
      {"middle entry", "b", {"c", "a"}},
      {"head entry", "c", {"b", "a"}},
      {"tail entry", "a", {"c", "b"}},
  };
  // Leaving needs different reference moves by position. With c, b, a linked, b is held by c's
  // next and a's prev. Removing b drops both; removing the tail a must instead release a's prev
  // reference to b, or b would survive the drain.
  for (const Case& c : cases) {
    CleanupList list;
    std::vector<std::string> log;
    Owner* leaving = nullptr;
    for (const char* name : {"a", "b", "c"}) {
      auto* owner = new Owner(name, &log, list);
      if (std::string(name) == c.leaving) {
        leaving = owner;  // the test keeps its reference
      } else {
        owner->Release();
      }
    }
    // The test still holds a reference, so the list can drop its own without destroying the entry
    // during the call.
    leaving->Entry().Unlink();
    EXPECT_TRUE(log.empty()) << c.name << ": the owner's own reference keeps it";
    EXPECT_EQ(list.Count(), 2u) << c.name;
    leaving->Release();
    ASSERT_EQ(log.size(), 1u) << c.name;
    EXPECT_EQ(log[0], c.leaving) << c.name;
    log.clear();
    list.Drain();
    EXPECT_EQ(log, c.drained) << c.name;
  }
}

TEST(CleanupList, TheProcessListAttachesTheCollector) {
  CleanupList& list = CleanupList::Process();
  // Holds only while nothing earlier in the same process has drained this shared list.
  EXPECT_EQ(list.GetState(), CleanupList::kOpen);
  EXPECT_NE(Processor::Collector(), 0u);
}

}  // namespace
