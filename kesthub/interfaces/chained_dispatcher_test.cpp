/*
 * Checks which parts of a chain a member id reaches, with recording dispatchers that answer a
 * fixed set of ids and log what they are offered. The tests dispatch with a null request, size 0
 * and a null reply, which the recorders ignore, so the returned bool and the logs are the whole
 * evidence.
 */
#include "interfaces/chained_dispatcher.h"

#include <gtest/gtest.h>

#include <vector>

namespace Processor::testing {
namespace {

// Serves a fixed set of member ids and records every id it was offered.
class RecordingDispatcher final : public MemberDispatcher {
 public:
  explicit RecordingDispatcher(std::vector<uint32_t> known) : known_(std::move(known)) {}
  InterfaceRef GetInterface(uint32_t id) override {
    return AnswerOneOf<MemberDispatcher>(this, id);
  }
  bool Dispatch(uint32_t memberId, const void*, uint32_t, KestrumTaggedBlock**) noexcept override {
    // Logged before the search, so a refused id leaves its trace as well as a served one.
    offered.push_back(memberId);
    for (uint32_t id : known_) {
      if (id == memberId) return true;
    }
    return false;
  }
  std::vector<uint32_t> offered;

 private:
  std::vector<uint32_t> known_;
};

ResultRef<RecordingDispatcher> Recording(std::vector<uint32_t> known) {
  return ResultRef<RecordingDispatcher>::Adopt(new RecordingDispatcher(std::move(known)));
}

TEST(ChainedDispatcher, OffersAMemberToTheFirstThenTheSecond) {
  struct Case {
    const char* name;
    uint32_t member;
    bool served;
    std::vector<uint32_t> firstOffered;
    std::vector<uint32_t> secondOffered;
  };
  const Case cases[] = {
      {"an id both know goes to the first only", 1, true, {1}, {}},
      {"an id only the second knows", 2, true, {2}, {2}},
      {"an id neither knows", 3, false, {3}, {3}},
  };
  for (const Case& c : cases) {
    // New recorders for each case, because the logs grow and are never cleared. Id 2 is in the
    // second's set alone: the first logs {2} and refuses, then the second logs {2} and serves.
    auto first = Recording({1});
    auto second = Recording({1, 2});
    ResultRef<MemberDispatcher> chain = CreateChainedDispatcher(first.get(), second.get());
    EXPECT_EQ(chain->Dispatch(c.member, nullptr, 0, nullptr), c.served) << c.name;
    EXPECT_EQ(first->offered, c.firstOffered) << c.name;
    EXPECT_EQ(second->offered, c.secondOffered) << c.name;
  }
}

TEST(ChainedDispatcher, EitherPartMayBeMissing) {
  auto only = Recording({1});
  ResultRef<MemberDispatcher> noFirst = CreateChainedDispatcher(nullptr, only.get());
  ResultRef<MemberDispatcher> noSecond = CreateChainedDispatcher(only.get(), nullptr);
  ResultRef<MemberDispatcher> none = CreateChainedDispatcher(nullptr, nullptr);
  EXPECT_TRUE(noFirst->Dispatch(1, nullptr, 0, nullptr));
  EXPECT_TRUE(noSecond->Dispatch(1, nullptr, 0, nullptr));
  // The only part refuses 2 and the null second adds nothing, so the chain refuses too.
  EXPECT_FALSE(noSecond->Dispatch(2, nullptr, 0, nullptr));
  EXPECT_FALSE(none->Dispatch(1, nullptr, 0, nullptr));
  // A chain answers only the dispatcher id, with itself.
  RefObject* base = noFirst.get();
  EXPECT_EQ(base->GetInterface(kMemberDispatcherId).Object(),
            static_cast<void*>(noFirst.get()));
  EXPECT_TRUE(base->GetInterface(kInterfaceLookupId).Empty());
}

TEST(ChainedDispatcher, NestedChainsAskInChainOrder) {
  auto a = Recording({});
  auto b = Recording({});
  auto c = Recording({9});
  ResultRef<MemberDispatcher> ab = CreateChainedDispatcher(a.get(), b.get());
  ResultRef<MemberDispatcher> abc = CreateChainedDispatcher(ab.get(), c.get());
  EXPECT_TRUE(abc->Dispatch(9, nullptr, 0, nullptr));
  // ab refuses 9 after asking a and b, so abc passes it to c: one offer each, 1 + 1 + 1 = 3.
  EXPECT_EQ(a->offered.size() + b->offered.size() + c->offered.size(), 3u);
}

}  // namespace
}  // namespace Processor::testing
