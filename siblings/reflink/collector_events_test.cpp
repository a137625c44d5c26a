// Collection events as the deferred library unloader uses them.
#include <gtest/gtest.h>

#include <atomic>

#include "siblings/reflink/test_objects.h"

namespace reflink_test {
namespace {

std::atomic<int> g_raised{0};
std::atomic<uint32_t> g_context{0};
std::atomic<int> g_deletionsAtRaise{-1};
// Points at a test's local counter, so that test sets it back to null before returning.
std::atomic<int>* g_deletions = nullptr;
void OnEvent(uint32_t context) {
  g_raised.fetch_add(1);
  g_context = context;
  if (g_deletions != nullptr) g_deletionsAtRaise = g_deletions->load();
}

// A global, because the handle exists only once GCCreateEvent returns, too late to be passed as
// the context.
GCHandle g_selfReleasing = 0;
// GCReleaseEvent finds the event firing on this same thread, so it only unlists and marks it, and
// RaiseEvents deletes it after this returns; waiting here would never end.
void ReleaseSelf(uint32_t) {
  g_raised.fetch_add(1);
  GCReleaseEvent(g_selfReleasing);
}

TEST(CollectorEvents, RaisedWithItsContextAtEachCollectionUntilReleased) {
  g_raised = 0;
  auto* object = new TestObject();
  // A pinned link is not subtracted from the count, so the collection sees 1 against 0 and keeps
  // the object; the event is raised only while this member stays bound.
  auto* self = new Member(object, object, GC_KIND_PINNED);
  object->Release();  // the self link holds it now
  GCHandle event = GCCreateEvent(0, self->Handle(), &OnEvent, 0x5150);
  ASSERT_NE(event, 0u);
  EXPECT_EQ(g_raised.load(), 0) << "raised by collections only";
  GCCleanup();
  EXPECT_EQ(g_raised.load(), 1);
  EXPECT_EQ(g_context.load(), 0x5150u);
  GCCleanup();
  EXPECT_EQ(g_raised.load(), 2);
  GCReleaseEvent(event);
  GCCleanup();
  EXPECT_EQ(g_raised.load(), 2);
  self->Release();  // the pinned self link was the last reference
}

TEST(CollectorEvents, RaisedAfterTheCollectionsGarbageIsGone) {
  g_raised = 0;
  std::atomic<int> deletions{0};
  g_deletions = &deletions;
  auto* unloader = new TestObject();
  auto* self = new Member(unloader, unloader, GC_KIND_PINNED);
  unloader->Release();
  GCHandle event = GCCreateEvent(0, self->Handle(), &OnEvent, 0);
  auto* a = new TestObject(&deletions);
  auto* b = new TestObject(&deletions);
  // After both releases each count is 1 and one counted member accounts for it, so the pair is
  // garbage; the cycle is broken before RaiseEvents runs, hence 2 deletions at the callback.
  new Member(a, b, GC_KIND_COUNTED);
  new Member(b, a, GC_KIND_COUNTED);
  a->Release();
  b->Release();
  GCCleanup();
  EXPECT_EQ(g_raised.load(), 1);
  EXPECT_EQ(g_deletionsAtRaise.load(), 2);
  g_deletions = nullptr;
  GCReleaseEvent(event);
  self->Release();
}

TEST(CollectorEvents, MayBeReleasedFromItsOwnCallback) {
  g_raised = 0;
  auto* object = new TestObject();
  auto* self = new Member(object, object, GC_KIND_PINNED);
  object->Release();  // the self link holds it now
  g_selfReleasing = GCCreateEvent(0, self->Handle(), &ReleaseSelf, 0);
  GCCleanup();
  // This second collection would raise the event again if it were still listed.
  GCCleanup();
  EXPECT_EQ(g_raised.load(), 1);
  self->Release();
}

TEST(CollectorEvents, RefusesOtherKindsAndNoCallback) {
  auto* object = new TestObject();
  auto* self = new Member(object, object, GC_KIND_PINNED);
  object->Release();  // the self link holds it now
  // The member is valid in both calls, so only the argument under test can cause the 0.
  EXPECT_EQ(GCCreateEvent(1, self->Handle(), &OnEvent, 0), 0u);
  EXPECT_EQ(GCCreateEvent(0, self->Handle(), nullptr, 0), 0u);
  self->Release();
}

}  // namespace
}  // namespace reflink_test
