// The small requests and the element-form Invoke through a recording
// handler table, and the posted releases: their bytes, the AddReference a
// QueryInterface answered with the asked id needs, the Invoke reply's
// result and error, and a release posted by a thread that then blocks.
#include "remoting/remote_requests.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "boundary/error_block.h"
#include "boundary/tagged_block_writer.h"
#include "remoting/proxy_test_support.h"
#include "remoting/remote_releases.h"
#include "remoting/remoting_test_support.h"

namespace Processor::Remoting {
namespace {

using testing::RecordingTarget;
using testing::Words;

using testing::ErrorCodeOf;

std::vector<uint8_t> ErrorReply(uint32_t status, uint32_t code) {
  return testing::ErrorReplyBytes(status, code);
}

ResultRef<RecordingTarget> Target() {
  // The id has bit 31 set, so the requests expected below show whether it is cleared on the way
  // out: 0x80000009 must appear as 9.
  return ResultRef<RecordingTarget>::Adopt(new RecordingTarget({0x80000009, 0x1234}, 1));
}

TEST(RemoteRequests, QueryInterfaceAnsweredWithTheAskedIdAddsTheReferenceItLacks) {
  auto target = Target();
  const KestrumHandlerTable* table = target->GetHandlerTable();
  struct Case {
    const char* what;
    std::vector<uint8_t> reply;
    bool found;
    KestrumObjectRef answer;
    bool addsReference;
  };
  // In the first case the reply names id 9 without bit 31, so a second request asks for the
  // reference and the answer becomes 0x80000009. The high words differ, 0x5555 against the asked
  // 0x1234, so the match goes by the id alone. In the next two cases bit 31 is already set and one
  // request is enough.
  const Case cases[] = {
      {"the asked object, no reference", Words(44005).Ref(9, 0x5555).Bytes(), true,
       {0x80000009, 0x5555}, true},
      {"the asked object with its reference", Words(44005).Ref(0x80000009, 0x5555).Bytes(), true,
       {0x80000009, 0x5555}, false},
      {"another object", Words(44005).Ref(0x8000000a, 0x5555).Bytes(), true, {0x8000000a, 0x5555},
       false},
      {"no reply", {}, false, {}, false},
      {"a reply without a ref", Words(44005).Bytes(), false, {}, false},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so that index 0 is its query and index 1, if present, its
    // AddReference.
    target->requests.clear();
    target->replies.push_back(c.reply);
    KestrumObjectRef answer{};
    EXPECT_EQ(RemoteQueryInterface(table, {0x80000009, 0x1234}, 0x5555, answer), c.found)
        << c.what;
    ASSERT_GE(target->requests.size(), 1u) << c.what;
    EXPECT_EQ(target->requests[0].entry, 3) << c.what;
    EXPECT_EQ(target->requests[0].bytes,
              Words(43004).Ref(9, 0x1234).Word(0x1010001, 0x5555).Bytes())
        << c.what << ": the asked object is named, not given";
    if (c.found) {
      EXPECT_EQ(answer.id, c.answer.id) << c.what;
      EXPECT_EQ(answer.high, c.answer.high) << c.what;
    }
    EXPECT_EQ(target->requests.size(), c.addsReference ? 2u : 1u) << c.what;
    if (c.addsReference) {
      EXPECT_EQ(target->requests[1].entry, 11);
      EXPECT_EQ(target->requests[1].bytes, Words(43016).Ref(9, 0x1234).Bytes());
    }
  }
  // Like the last case, this reply has no ref, but it carries an error: the call raises it instead
  // of answering false.
  target->replies.push_back(ErrorReply(44005, 0x4711));
  KestrumObjectRef answer{};
  EXPECT_EQ(ErrorCodeOf([&] { RemoteQueryInterface(table, {9, 0x1234}, 1, answer); }), 0x4711u);
}

TEST(RemoteRequests, AddReferenceRaisesWhatAnUncountedReplyCarries) {
  auto target = Target();
  // With the entry answering false, the reply decides: its error 0x4712 is raised, while an empty
  // reply raises nothing and ErrorCodeOf gives 0.
  target->addReferenceCounts = false;
  target->replies.push_back(ErrorReply(44016, 0x4712));
  EXPECT_EQ(ErrorCodeOf([&] { RemoteAddReference(target->GetHandlerTable(), {9, 1}); }), 0x4712u);
  target->replies.push_back({});
  EXPECT_EQ(ErrorCodeOf([&] { RemoteAddReference(target->GetHandlerTable(), {9, 1}); }), 0u);
}

TEST(RemoteRequests, InvokeReadsTheFirstResultAndRaisesAnErrorMetFirst) {
  auto target = Target();
  const std::vector<uint8_t> request = Words(43009).Member(5).Bytes();
  struct Case {
    const char* what;
    std::vector<uint8_t> reply;
    uint32_t code;
    int32_t value;
  };
  // In the first case the leading word with value 3 is not a result, so 7 is returned and 8 is
  // left unread. In the last, header and word take 24 bytes but the size says 30, which leaves 6
  // bytes, too few for an element. The reply is refused although the readable 7 comes first,
  // because the check covers the whole block.
  const Case cases[] = {
      {"a result", Words(44010).Word(0x3060001, 3).Word(0x606000f, 7).Word(0x606000f, 8).Bytes(),
       0, 7},
      {"no reply", {}, 0, 0},
      {"an error", ErrorReply(44010, 0x4713), 0x4713, 0},
      {"an element past the end", Words(44010).Word(0x606000f, 7).SetSize(30).Bytes(), 0x120018,
       0},
  };
  for (const Case& c : cases) {
    target->replies.push_back(c.reply);
    Variant result;
    EXPECT_EQ(ErrorCodeOf([&] { result = RemoteInvoke(target.get(), request.data()); }), c.code)
        << c.what;
    if (c.code != 0) continue;
    // A value of 0 in the table stands for no result, so the tag is compared instead of a number.
    if (c.value != 0) {
      EXPECT_EQ(result.ToLong(), c.value) << c.what;
    } else {
      EXPECT_EQ(result.Tag(), TEmpty) << c.what;
    }
  }
  EXPECT_EQ(ErrorCodeOf([&] { RemoteInvoke(nullptr, request.data()); }), 0x10001u);
}

std::vector<std::vector<uint8_t>> TakeReleases() {
  // The record is shared by the recording targets and can be written from the worker thread, hence
  // the lock. Taking the list also empties it for the next use.
  std::lock_guard<std::mutex> hold(RecordingTarget::ReleaseLock());
  return std::exchange(RecordingTarget::Releases(), {});
}

TEST(RemoteReleases, ReleasesCarryTheirCountOnlyWhenItIsNotOne) {
  auto target = Target();
  // Drops what earlier tests left in the shared record.
  TakeReleases();
  SendReleaseReference(target->GetHandlerTable(), {5, 0}, 1, ReleaseTarget::kMemberObject);
  SendReleaseReference(target->GetHandlerTable(), {0x80000005, 7}, 3, ReleaseTarget::kObject);
  // The two calls above send on this thread and are done before this one is posted, which fixes
  // the order of the three. The post with count 0 below adds nothing, so four calls give three
  // requests.
  RemoteReleaseReference(target->GetHandlerTable(), 6, 2);
  RemoteReleaseReference(target->GetHandlerTable(), 6, 0);
  // Without this wait the posted release might not be in the record yet.
  FlushRemoteReleases();
  const auto releases = TakeReleases();
  ASSERT_EQ(releases.size(), 3u);
  EXPECT_EQ(releases[0], Words(43011).Member(5).Bytes());
  EXPECT_EQ(releases[0].size(), 28u);
  EXPECT_EQ(releases[1], Words(43011).Ref(5, 7).Word(0x90e0001, 3).Bytes());
  EXPECT_EQ(releases[1].size(), 40u);
  EXPECT_EQ(releases[2], Words(43011).Member(6).Word(0x90e0001, 2).Bytes());
}

// A client drops the last proxy on a thread that then waits for something
// the release could need: the release still goes out, with its count.
TEST(RemoteReleases, AReleaseFromAThreadThatThenBlocksIsSentByTheWorker) {
  TakeReleases();
  std::mutex lock;
  std::condition_variable changed;
  bool released = false;
  bool finish = false;
  std::thread client([&] {
    {
      auto target = Target();
      // Makes the target release three references when it is destroyed; the count 3 in the
      // expected request comes from here.
      target->releaseOnDestroy = 3;
      auto proxy = ResultRef<testing::KeyEnumeratorTestProxy>::Adopt(
          new testing::KeyEnumeratorTestProxy(target.get()));
      // Leaves the proxy as the sole holder, so the end of this block destroys the target on the
      // client thread.
      target.Reset();
    }  // the proxy was the target's last holder
    std::unique_lock<std::mutex> hold(lock);
    released = true;
    changed.notify_all();
    // The client stays here until finish is set, so it cannot send the release itself once it is
    // waiting.
    changed.wait(hold, [&] { return finish; });
  });
  {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return released; });
  }
  // Runs while the client is still blocked. finish is set only after the releases have been taken,
  // so the one found did not depend on the client going on.
  FlushRemoteReleases();
  const auto releases = TakeReleases();
  {
    std::lock_guard<std::mutex> hold(lock);
    finish = true;
    changed.notify_all();
  }
  client.join();
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0], Words(43011).Ref(9, 0x1234).Word(0x90e0001, 3).Bytes());
}

}  // namespace
}  // namespace Processor::Remoting
