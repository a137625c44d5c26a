// The synchronizers' reflection records: their rows' place in the built-in
// table, and a call by name reaching the operation with unsigned counts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus/stream_synchronizer.h"
#include "interfaces/builtin_interfaces.h"
#include "interfaces/interface_cast.h"
#include "interfaces/interface_description.h"
#include "interfaces/member_info_interfaces.h"

namespace Processor {
namespace {

class Recorder final : public Kestrum::InputStreamSynchronizer,
                       public Kestrum::OutputStreamSynchronizer {
 public:
  // Lets an object known only as a RefObject be asked for either synchronizer.
  InterfaceRef GetInterface(uint32_t id) override {
    return AnswerOneOf<Kestrum::InputStreamSynchronizer, Kestrum::OutputStreamSynchronizer>(this,
                                                                                           id);
  }
  void StartReading(uint64_t lo, uint64_t hi) override {
    calls.push_back("start " + std::to_string(lo) + " " + std::to_string(hi));
  }
  void CloseInputStream() override { calls.push_back("close"); }
  void WaitForWriteComplete(uint64_t n) override { calls.push_back("wait " + std::to_string(n)); }
  // Counts are kept as unsigned decimal text, so a value that arrived negative shows as a very
  // large number.
  std::vector<std::string> calls;
};

TEST(SynchronizerRecords, TheirRowsFollowTheCancelableOutputFirst) {
  const auto rows = BuiltinRows();
  const auto before = CancelableBuiltinRows();
  // Starts past the end: if the last cancelable row is not found, the bound check below fails
  // before a row is read.
  size_t at = rows.size();
  for (size_t i = 0; i < rows.size(); i++) {
    if (rows[i].id == before[before.size() - 1].id) at = i + 1;
  }
  // Covers the three rows read next: output, input and the first context row, which must follow
  // one another without a gap.
  ASSERT_LT(at + 2, rows.size());
  EXPECT_EQ(rows[at].id, Kestrum::OutputStreamSynchronizer::kInterfaceId);
  EXPECT_EQ(rows[at + 1].id, Kestrum::InputStreamSynchronizer::kInterfaceId);
  EXPECT_EQ(rows[at + 2].id, ContextBuiltinRows()[0].id);
}

TEST(SynchronizerRecords, MembersByNameAndId) {
  const auto rows = SynchronizerBuiltinRows();
  ASSERT_EQ(rows.size(), 2u);
  const ResultRef<InterfaceDescription> output = rows[0].describe();
  const ResultRef<InterfaceDescription> input = rows[1].describe();
  ASSERT_TRUE(output && input);
  EXPECT_EQ(output->GetName(), "Kestrum.OutputStreamSynchronizer");
  EXPECT_EQ(input->GetName(), "Kestrum.InputStreamSynchronizer");
  EXPECT_TRUE(input->QueryMemberById(0x80e42ad2));
  EXPECT_TRUE(input->QueryMemberById(0xd36138e3));
  EXPECT_TRUE(output->QueryMemberById(0x254f3c55));
  // A member id is known to its own interface only; the output's is refused by the input.
  EXPECT_FALSE(input->QueryMemberById(0x254f3c55));
  const ResultRef<RemoteProxy> start = input->QueryMemberByName("StartReading", false);
  ASSERT_TRUE(start);
  // Looking up by name and by id must lead to the same member.
  EXPECT_EQ(start->GetId(), 0x80e42ad2u);

  // Bound to an object, the member calls the operation.
  const ResultRef<Recorder> recorder = ResultRef<Recorder>::Adopt(new Recorder);
  // The inner cast picks the way to RefObject through the input interface, one of the two bases of
  // Recorder.
  const ResultRef<InterfaceLookup> bound = input->BindToObject(
      static_cast<RefObject*>(static_cast<Kestrum::InputStreamSynchronizer*>(recorder.get())));
  ASSERT_TRUE(bound);
  // The member found by name is a temporary; the reference returned by QueryObject keeps the
  // invoker beyond this statement.
  const ResultRef<MethodInvoker> invoker =
      QueryObject<MethodInvoker>(bound->QueryMemberByName("StartReading", false).get());
  ASSERT_TRUE(invoker);
  ASSERT_TRUE(invoker->FindArgument("minBytesToRead", false));
  // Each FindArgument is a new lookup, so the value set here must reach the argument that Call
  // later passes on.
  invoker->FindArgument("minBytesToRead", false)->SetValue(Variant(int64_t{3}));
  // The handler takes the signed value as an unsigned count, so -1 arrives as 2^64 - 1, or
  // 18446744073709551615, and is not refused or clamped.
  invoker->FindArgument("maxBytesToRead", false)->SetValue(Variant(int64_t{-1}));
  Variant result;
  EXPECT_TRUE(invoker->Call(result));
  // StartReading returns nothing, and its handler stores an empty Variant to say so.
  EXPECT_EQ(result.Tag(), TEmpty);
  EXPECT_EQ(recorder->calls, (std::vector<std::string>{"start 3 18446744073709551615"}));
}

}  // namespace
}  // namespace Processor
