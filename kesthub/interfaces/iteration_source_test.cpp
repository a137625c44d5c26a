#include "interfaces/iteration_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interfaces/interface_test_support.h"

namespace Processor::testing {
namespace {

// A source over a list of labelled items that writes its destruction into
// a shared log. StepBack moves back one item and may leave the start (so a
// step back from the first item leaves it without an item).
class RecordingSource final : public TypedIterationSource<RefObject> {
 public:
  RecordingSource(std::string name, std::vector<int> items, std::vector<std::string>* log)
      : name_(std::move(name)), items_(std::move(items)), log_(log) {}
  ~RecordingSource() override { log_->push_back("~" + name_); }
  void StepBack() override { --position_; }
  void Next() override { ++position_; }
  bool IsValid() override {
    return position_ >= 0 && position_ < static_cast<int>(items_.size());
  }
  ResultRef<RefObject> CurrentItem() override {
    log_->push_back(name_ + std::to_string(items_[position_]));
    return ResultRef<RefObject>::Adopt(new TestThing());
  }
  int Position() const { return position_; }

 private:
  std::string name_;
  std::vector<int> items_;
  std::vector<std::string>* log_;
  int position_ = 0;
};

using Ptr = IterationSourcePtr<RefObject>;

Ptr Source(const char* name, std::vector<int> items, std::vector<std::string>* log) {
  return std::make_unique<RecordingSource>(name, std::move(items), log);
}

// The items a chain yields from where it stands.
std::vector<std::string> Walk(TypedIterationSource<RefObject>& chain,
                              std::vector<std::string>& log) {
  log.clear();
  for (; chain.IsValid(); chain.Next()) EXPECT_TRUE(chain.CurrentItem());
  std::vector<std::string> items = log;
  log.clear();
  return items;
}

TEST(ChainedEnumerator, YieldsTheFirstSourceThenTheSecond) {
  std::vector<std::string> log;
  struct Case {
    const char* name;
    bool firstPresent;
    std::vector<int> first;
    std::vector<std::string> walk;
  };
  const Case cases[] = {
      {"both with items", true, {1, 2}, {"a1", "a2", "b7", "b8"}},
      {"an empty first starts on the second", true, {}, {"b7", "b8"}},
      {"no first starts on the second", false, {}, {"b7", "b8"}},
  };
  for (const Case& c : cases) {
    Ptr first = c.firstPresent ? Source("a", c.first, &log) : nullptr;
    ChainedEnumerator<RefObject> chain(std::move(first), Source("b", {7, 8}, &log));
    EXPECT_EQ(Walk(chain, log), c.walk) << c.name;
  }
}

TEST(ChainedEnumerator, PastTheEndOfTheSecondStaysInvalid) {
  std::vector<std::string> log;
  auto* second = new RecordingSource("b", {7}, &log);
  ChainedEnumerator<RefObject> chain(Source("a", {1}, &log), Ptr(second));
  chain.Next();
  ASSERT_TRUE(chain.IsValid());
  chain.CurrentItem();
  EXPECT_EQ(log.back(), "b7");
  chain.Next();
  EXPECT_FALSE(chain.IsValid());
  // Further steps still go to the second source, which stays past its end.
  chain.Next();
  EXPECT_EQ(second->Position(), 2);
  EXPECT_FALSE(chain.IsValid());
}

TEST(ChainedEnumerator, AStepBackOffTheSecondReturnsToTheFirstAsItStands) {
  std::vector<std::string> log;
  auto* first = new RecordingSource("a", {1, 2}, &log);
  ChainedEnumerator<RefObject> chain(Ptr(first), Source("b", {7, 8}, &log));
  chain.Next();
  chain.StepBack();  // back onto the first item of the first source
  ASSERT_TRUE(chain.IsValid());
  chain.CurrentItem();
  EXPECT_EQ(log.back(), "a1");

  chain.Next();
  chain.Next();  // the first is done: on to the second's first item
  chain.CurrentItem();
  EXPECT_EQ(log.back(), "b7");
  chain.StepBack();  // leaves the second: the first is taken past its end
  EXPECT_EQ(first->Position(), 2);
  EXPECT_FALSE(chain.IsValid());
  chain.StepBack();  // now steps the first source back onto its last item
  ASSERT_TRUE(chain.IsValid());
  chain.CurrentItem();
  EXPECT_EQ(log.back(), "a2");
}

TEST(ChainedEnumerator, DestroysTheSecondSourceBeforeTheFirst) {
  std::vector<std::string> log;
  {
    ChainedEnumerator<RefObject> chain(Source("a", {1}, &log), Source("b", {2}, &log));
  }
  EXPECT_EQ(log, (std::vector<std::string>{"~b", "~a"}));
}

TEST(ChainedEnumerator, WithoutASourceInUseItIsInvalidAndStepsDoNothing) {
  ChainedEnumerator<RefObject> chain(nullptr, nullptr);
  chain.Next();
  chain.StepBack();
  EXPECT_FALSE(chain.IsValid());
  EXPECT_FALSE(chain.CurrentItem());
}

TEST(JoinIterationSources, DropsEmptySourcesAndHonoursTheOrderFlag) {
  std::vector<std::string> log;
  struct Case {
    const char* name;
    std::vector<int> a;
    std::vector<int> b;
    bool secondFirst;
    std::vector<std::string> walk;
  };
  const Case cases[] = {
      {"first part first", {1}, {2}, false, {"a1", "b2"}},
      {"the order flag puts the second part first", {1}, {2}, true, {"b2", "a1"}},
      {"an empty part is left out", {}, {2}, false, {"b2"}},
  };
  for (const Case& c : cases) {
    Ptr joined = JoinIterationSources(Source("a", c.a, &log), Source("b", c.b, &log),
                                      c.secondFirst);
    ASSERT_TRUE(joined) << c.name;
    EXPECT_EQ(Walk(*joined, log), c.walk) << c.name;
  }
  // An empty source is destroyed at once, each part's as it is asked; two
  // of them give no source.
  log.clear();
  EXPECT_FALSE(JoinIterationSources(Source("a", {}, &log), Source("b", {}, &log)));
  EXPECT_EQ(log, (std::vector<std::string>{"~a", "~b"}));
  // One source alone is handed back without a chain.
  RecordingSource* alone = nullptr;
  Ptr only = JoinIterationSources(Ptr(alone = new RecordingSource("a", {1}, &log)), Ptr());
  EXPECT_EQ(only.get(), alone);
}

}  // namespace
}  // namespace Processor::testing
