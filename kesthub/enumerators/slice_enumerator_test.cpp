/*
 * Checks slices of a seven-element list of longs: the values they yield, where they leave the
 * source, and how they behave once ended. A slice counts positions in moves of its source from
 * where that source stood, so the tests vary the starting place, the bounds and the step. The
 * source's cursor is shared, which is why its index is checked after the walk.
 */
#include "enumerators/slice_enumerator.h"

#include <gtest/gtest.h>

#include <vector>

#include "enumerators/typed_test_support.h"

namespace {

using namespace Kestrum;
using Kestrum::testing::CodeOf;
using Kestrum::testing::ListOf;
using Kestrum::testing::Longs;
using Longs32 = std::vector<int32_t>;
using LongElements = Elements<Processor::TLong>;

constexpr uint32_t kMax = 0xffffffffu;
// One more than the last index of the seven-element list, so it cannot be mistaken for a real
// position.
constexpr int kPastEnd = 7;

OptionalULong Of(uint32_t v) { return OptionalULong::Of(v); }
// As a finish it leaves the slice bounded only by its source; as a step it counts as 1.
const OptionalULong kAbsent = OptionalULong::None();

// The source's index, kPastEnd when it stands on nothing.
int IndexOf(TypedEnumeratorBase<LongElements>* source) {
  // Values are 10 times the index plus one, so 30 gives 30 / 10 - 1 = 2.
  return source->IsValid() ? source->Current() / 10 - 1 : kPastEnd;
}

TEST(SliceEnumerator, CutsTheSourceFromWhereItStands) {
  struct Case {
    const char* name;
    int sourceAt;  // moves of the source before the slice is made
    uint32_t start;
    OptionalULong finish;
    OptionalULong step;
    Longs32 yields;
    int sourceAfter;  // where the source stands once the slice has ended
  } cases[] = {
      {"finish is inclusive", 0, 2, Of(4), Of(1), {30, 40, 50}, 5},
      {"every second", 0, 1, Of(6), Of(2), {20, 40, 60}, kPastEnd},
      {"a step past finish stops there", 0, 0, Of(2), Of(5), {10}, 3},
      {"one element", 0, 3, Of(3), Of(1), {40}, 4},
      {"everything", 0, 0, Of(kMax), Of(1), {10, 20, 30, 40, 50, 60, 70}, kPastEnd},
      {"start after finish", 0, 5, Of(2), Of(1), {}, 0},
      {"start after the end", 0, 10, Of(20), Of(1), {}, kPastEnd},
      {"step 0 is step 1", 0, 0, Of(6), Of(0), {10, 20, 30, 40, 50, 60, 70}, kPastEnd},
      {"finish and step absent", 0, 2, kAbsent, kAbsent, {30, 40, 50, 60, 70}, kPastEnd},
      {"step absent", 0, 1, Of(4), kAbsent, {20, 30, 40, 50}, 5},
      {"counted from the source's position", 2, 0, Of(1), Of(1), {30, 40}, 4},
      {"a step past the last position ends the slice", 0, 1, Of(kMax), Of(kMax), {20}, 1},
  };
  // In the case with finish 2 and step 5, the move from 10 stops at position 3, the first past
  // finish, so the source stands on index 3 and not 5.
  for (const Case& c : cases) {
    auto source = ListOf<LongElements>({10, 20, 30, 40, 50, 60, 70});
    for (int i = 0; i < c.sourceAt; i++) source->Next();
    auto slice = source->MakeSlice(c.start, c.finish, c.step);
    EXPECT_EQ(Longs(slice.get()), c.yields) << c.name;
    EXPECT_EQ(IndexOf(source.get()), c.sourceAfter) << c.name;
    // A slice past its finish returns without moving; one whose source ran out first steps an
    // ended source. Both must stay invalid.
    slice->Next();
    EXPECT_FALSE(slice->IsValid()) << c.name << ": an ended slice stays ended";
  }
}

TEST(SliceEnumerator, ResetCountsFromTheSourcesFirstElement) {
  auto source = ListOf<LongElements>({10, 20, 30, 40, 50, 60, 70});
  source->Next();
  source->Next();
  auto slice = source->MakeSlice(0, Of(1), Of(1));
  EXPECT_EQ(Longs(slice.get()), (Longs32{30, 40}));
  // Reset rewinds the source to 10, not to the 30 it stood on when the slice was made, so
  // positions 0 and 1 are now 10 and 20.
  slice->Reset();
  EXPECT_EQ(Longs(slice.get()), (Longs32{10, 20}));
}

TEST(SliceEnumerator, PastFinishValueIsInvalidWhileTheSourceStillStandsOnAnElement) {
  auto source = ListOf<LongElements>({10, 20, 30});
  auto slice = source->MakeSlice(0, Of(0), Of(1));
  // Position 1 is past finish 0, yet the source now stands on 20.
  slice->Next();
  ASSERT_TRUE(source->IsValid());
  EXPECT_FALSE(slice->IsValid());
  EXPECT_EQ(CodeOf([&] { slice->Value(); }), kErrorEnumeratorInvalid);
}

TEST(SliceEnumerator, SlicesOfSlicesCountTheSlicesOwnMoves) {
  auto source = ListOf<LongElements>({10, 20, 30, 40, 50, 60, 70});
  auto every2 = source->MakeSlice(0, kAbsent, Of(2));  // 10 30 50 70
  // Start 1 is one move of every2, which is two moves of the list, so positions 1 and 2 are 30 and
  // 50.
  auto inner = every2->MakeSlice(1, Of(2), kAbsent);
  EXPECT_EQ(Longs(inner.get()), (Longs32{30, 50}));
}

}  // namespace
