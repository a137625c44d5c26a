/*
 * Exercises the stack on one thread, for its empty case and tag arithmetic, then with six threads
 * popping and pushing at once.
 */
#include "core/lock_free_stack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using Processor::LockFreeStack;

TEST(LockFreeStack, PopOnEmptyLeavesTheWordAlone) {
  LockFreeStack stack;
  EXPECT_EQ(stack.Pop(), nullptr);
  EXPECT_EQ(stack.Word(), 0u);
  LockFreeStack::Node a{}, b{};
  stack.Push(&a);
  EXPECT_EQ(stack.Pop(), &a);
  // Not zero: the push added 0x10001 to the tag and the pop took 1 off, which leaves a sequence of
  // 1.
  const uint64_t emptied = stack.Word();
  EXPECT_EQ(stack.Pop(), nullptr);
  EXPECT_EQ(stack.Word(), emptied);
  (void)b;
}

TEST(LockFreeStack, TagCountsDepthAndPushes) {
  LockFreeStack stack;
  LockFreeStack::Node a{}, b{};
  stack.Push(&a);
  stack.Push(&b);
  EXPECT_EQ(stack.Pop(), &b);
  // Two pushes make the tag 0x20002 and the pop makes it 0x20001: depth 1, sequence still 2.
  EXPECT_EQ(stack.Depth(), 1u);
  EXPECT_EQ(stack.Sequence(), 2u);
  EXPECT_EQ(stack.Pop(), &a);
  EXPECT_EQ(stack.Depth(), 0u);
}

// Poppers free what they pop at once and push fresh nodes: under ASan a
// popper reading a node that another popper freed would be caught.
TEST(LockFreeStack, PoppedNodesMayBeFreedAtOnce) {
  LockFreeStack stack;
  for (int i = 0; i < 64; ++i) stack.Push(new LockFreeStack::Node{});
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        LockFreeStack::Node* node = stack.Pop();
        delete node;
        stack.Push(new LockFreeStack::Node{});
      }
    });
  }
  for (auto& t : threads) t.join();
  int left = 0;
  while (LockFreeStack::Node* node = stack.Pop()) {
    delete node;
    ++left;
  }
  // Each round pushes one node and pops at most one, so fewer than 64 would mean lost nodes.
  EXPECT_GE(left, 64);
  EXPECT_EQ(stack.Depth(), 0u);
}

}  // namespace
