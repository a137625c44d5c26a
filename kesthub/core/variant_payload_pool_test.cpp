/*
 * Drives the process-wide payload pool directly and through Variants, watching the free counts and
 * object addresses to see what is kept and reused. Because the pool outlives each test, the
 * fixture empties it before and after. The last test runs copies on several threads at once and
 * checks only values and an upper bound.
 */
#include "core/variant_payload_pool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/variant.h"

namespace Processor {
namespace {

// The pool is process-wide; each test starts from an empty one.
class PayloadPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { Empty(); }
  void TearDown() override { Empty(); }
  // Takes each cached payload and deletes it, as the taker owns it. Drain would not do, because it
  // closes the pool for the rest of the process.
  static void Empty() {
    VariantPayloadPool& pool = VariantPayloadPool::Instance();
    while (pool.FreeStrings() > 0) delete pool.TakeString();
    while (pool.FreeNarrows() > 0) delete pool.TakeNarrow("", 0);
  }
};

TEST_F(PayloadPoolTest, TheEleventhStringReturnedIsDestroyed) {
  VariantPayloadPool& pool = VariantPayloadPool::Instance();
  std::vector<String*> taken;
  // All eleven are held at once, so they are distinct objects and the pool cannot serve one twice.
  for (int i = 0; i < 11; ++i) taken.push_back(pool.TakeString(String(u"text")));
  for (String* s : taken) pool.GiveString(s);
  EXPECT_EQ(pool.FreeStrings(), VariantPayloadPool::kMaxFree);
}

TEST_F(PayloadPoolTest, ClearedTextsComeBackEmptyAndAreReused) {
  VariantPayloadPool& pool = VariantPayloadPool::Instance();
  // Kept only to compare addresses; the object itself stays alive in the pool after the Variant is
  // gone.
  const String* first = nullptr;
  {
    Variant v(u"a text that is long enough to leave the inline buffer of ICU");
    first = &v.StringRef();
  }
  EXPECT_EQ(pool.FreeStrings(), 1u);
  Variant again(u"x");
  EXPECT_EQ(&again.StringRef(), first) << "the same String object, from the pool";
  EXPECT_EQ(again.StringRef(), String(u"x"));
  EXPECT_EQ(pool.FreeStrings(), 0u);

  // The pool is empty here, since the Variant above holds the one String, so this is a new object.
  String* bogus = pool.TakeString();
  bogus->setToBogus();
  pool.GiveString(bogus);
  String* valid = pool.TakeString(String(u"ok"));
  EXPECT_FALSE(valid->isBogus());
  EXPECT_EQ(*valid, String(u"ok"));
  pool.GiveString(valid);

  { Variant id(std::string("identifier")); }
  EXPECT_EQ(pool.FreeNarrows(), 1u);
  Variant id(std::string("b"));
  EXPECT_EQ(id.IdentifierRef(), "b");
}

TEST_F(PayloadPoolTest, LargeBuffersAreNotKept) {
  VariantPayloadPool& pool = VariantPayloadPool::Instance();
  String* big = pool.TakeString(String(icu::UnicodeString(100000, U'x', 100000)));
  big->append(u'y');  // its own buffer, not one shared with the temporary
  pool.GiveString(big);
  String* again = pool.TakeString();
  // Only the large buffer is dropped; the String object itself goes back on the stack and is the
  // next one popped.
  EXPECT_EQ(again, big);
  EXPECT_LE(again->getCapacity(), VariantPayloadPool::kMaxKeptCapacity);
  EXPECT_TRUE(again->isEmpty());
  pool.GiveString(again);
}

TEST_F(PayloadPoolTest, ThreadsCopyAndClearAtOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // Even threads use the String stack and odd ones the narrow stack, so each stack is
      // contended by two threads.
      Variant source(t % 2 == 0 ? Variant(u"shared text") : Variant(std::string("narrow")));
      for (int i = 0; i < 2000; ++i) {
        Variant copy(source);
        Variant other = copy;
        EXPECT_TRUE(other == source);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // How many payloads remain depends on how the threads interleave, so only the limit can be
  // checked.
  EXPECT_LE(VariantPayloadPool::Instance().FreeStrings(), VariantPayloadPool::kMaxFree);
}

}  // namespace
}  // namespace Processor
