/*
 * Checks the bound views over key enumerators and pairs: who answers each interface id, whether
 * reads reach the wrapped object, and what a view can still do after being parked in its holder
 * and revived. The fixture's small collection feeds the forwarding tests, while HolderKeys plays a
 * holder that can withdraw its enumerator between parking and revival. Null sources and lost links
 * are both recognised by error code 0x10001, which CodeOf picks up from the call.
 */
#include "collections/bound_views.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collections/collection_impl.h"
#include "collections/pair_enumerator.h"
#include "enumerators/typed_test_support.h"
#include "interfaces/interface_variant.h"
#include "contexts/chunk_context.h"

namespace Kestrum {
namespace {

using Processor::InterfaceRef;
using Processor::ResultRef;
using Processor::Variant;
using testing::CodeOf;

using Values = Elements<Processor::TVariant>;

constexpr uint32_t kSlicerId = EnumeratorSlicer::kInterfaceId;
constexpr uint32_t kReporterId = EnumeratorReporter::kInterfaceId;
constexpr uint32_t kSorterId = EnumeratorSorter::kInterfaceId;
constexpr uint32_t kProjectorId = EnumeratorProjector::kInterfaceId;

class BoundViewTest : public ::testing::Test {
 protected:
  BoundViewTest() {
    // Add takes the value first and the key second. The keys are out of alphabetical order, so the
    // tests also show that entries come back in insertion order.
    c_->Add(Variant(1), Variant(u"b"));
    c_->Add(Variant(2), Variant(u"a"));
  }
  // Declared before `c_`, so the registry scope is set up before the collection is made and ends
  // after it is released.
  testing::BuiltinRegistryScope registry_;
  ResultRef<CollectionImpl> c_ = CollectionImpl::Make();
};

// What an object answers for `id`: "self" (its own part), "other" (some
// other object's), or "-" (the empty pair).
std::string AnswerOf(Processor::RefObject* root, uint32_t id) {
  const InterfaceRef answer = root->GetInterface(id);
  if (answer.Empty()) return "-";
  // An interface pointer need not equal the object's root pointer, so the target is looked up
  // through the answer's metaclass before the comparison.
  Processor::RefObject* target = answer.Meta()->FindTarget(answer.Object());
  return target == root ? "self" : "other";
}

TEST_F(BoundViewTest, TheAnswersOfABoundKeyEnumerator) {
  ResultRef<KeyEnumerator> bound = c_->CreateBoundKeyEnumerator();
  ASSERT_TRUE(bound);
  Processor::RefObject* root = bound.get();
  // The dispatcher is "other" because the view builds a separate chained object for it. The last
  // two ids are refused before the wrapped enumerator is asked, so its own answer cannot leak
  // through.
  struct Case {
    uint32_t id;
    const char* answer;
  } cases[] = {
      {Processor::ContextChunkLink::kInterfaceId, "self"},
      {Enumerator::kInterfaceId, "self"},
      {KeyEnumerator::kInterfaceId, "self"},
      {kSlicerId, "self"},
      {kReporterId, "self"},
      {kSorterId, "self"},
      {kProjectorId, "self"},
      {BaseInterface::kInterfaceId, "self"},
      {Processor::kMemberDispatcherId, "other"},
      {kChunkHolderId, "-"},
      {Processor::kSurrogateId, "-"},
  };
  for (const Case& c : cases) EXPECT_EQ(AnswerOf(root, c.id), c.answer) << std::hex << c.id;
}

TEST_F(BoundViewTest, ABoundKeyEnumeratorForwardsAndIsTypedOverTheValues) {
  ResultRef<KeyEnumerator> bound = c_->CreateBoundKeyEnumerator();
  // The typed base and KeyEnumerator are sibling bases of the view, so getting from one to the
  // other takes a dynamic_cast.
  auto* typed = dynamic_cast<TypedEnumeratorBase<Values>*>(bound.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(bound->Key().ToIdentifier(), "b");
  EXPECT_EQ(typed->Current().ToLong(), 1);
  bound->Next();
  EXPECT_EQ(bound->Key().ToIdentifier(), "a");
  EXPECT_EQ(bound->Value().ToLong(), 2);
  bound->Next();
  EXPECT_FALSE(bound->IsValid());
  // The wrapped enumerator has run past both entries, so reading 1 and 2 again depends on Reset
  // being forwarded.
  bound->Reset();
  EXPECT_EQ(testing::Longs(bound.get()), (std::vector<int32_t>{1, 2}));
}

TEST_F(BoundViewTest, TheAnswersOfABoundPair) {
  ResultRef<Pair> plain = PairImpl::Make(Variant(u"k"), Variant(5));
  ResultRef<Pair> bound = BoundPair::Make(plain.get());
  Processor::RefObject* root = bound.get();
  // The Enumerator id is not among the view's own cases, so its "-" means that the wrapped pair
  // and then the registry were both asked in vain.
  struct Case {
    uint32_t id;
    const char* answer;
  } cases[] = {
      {Pair::kInterfaceId, "self"},
      {Processor::ContextChunkLink::kInterfaceId, "self"},
      {Processor::kMemberDispatcherId, "other"},
      {kChunkHolderId, "-"},
      {Processor::kSurrogateId, "-"},
      {Enumerator::kInterfaceId, "-"},
  };
  for (const Case& c : cases) EXPECT_EQ(AnswerOf(root, c.id), c.answer) << std::hex << c.id;
  EXPECT_EQ(bound->Key().ToIdentifier(), "k");
  EXPECT_EQ(bound->Value().ToLong(), 5);
  EXPECT_EQ(CodeOf([] { BoundPair::Make(nullptr); }), 0x10001u);
}

// A key enumerator over fixed entries that is its own chunk holder, as a
// composite object keeps its views; it may stop offering its key
// enumerator, as an object whose part went away.
class HolderKeys final : public Processor::ChunkContextImpl, public virtual KeyEnumerator {
 public:
  explicit HolderKeys(std::vector<Variant> keys) : keys_(std::move(keys)) {}
  bool IsValid() override { return at_ < keys_.size(); }
  // The value is simply the position, so it stays readable past the end, whereas Key uses at() and
  // throws std::out_of_range there.
  Variant Value() override { return Variant(static_cast<int32_t>(at_)); }
  void Next() override { at_++; }
  void Reset() override { at_ = 0; }
  Variant Key() override { return keys_.at(at_); }
  InterfaceRef GetInterface(uint32_t id) override {
    if (id == KeyEnumerator::kInterfaceId) {
      // A withdrawn enumerator answers empty at once and does not fall through to
      // ChunkContextImpl.
      return offers ? Processor::MakeInterfaceRef<KeyEnumerator>(this) : InterfaceRef();
    }
    if (id == Enumerator::kInterfaceId) {
      return offers ? Processor::MakeInterfaceRef<Enumerator>(this) : InterfaceRef();
    }
    return ChunkContextImpl::GetInterface(id);
  }
  Processor::MetaClass* GetMetaClass() const override { return ChunkContextImpl::GetMetaClass(); }
  bool offers = true;

 private:
  std::vector<Variant> keys_;
  size_t at_ = 0;
};

// Parked in its holder the view lets the wrapped enumerator go; revived, it
// binds what the holder offers then, and reads only through that link: a
// holder that offers nothing leaves a view whose every read raises 0x10001.
TEST_F(BoundViewTest, ReviveRepointsTheLinkAndAViewWithoutOneRaisesNullReference) {
  for (const bool offers : {true, false}) {
    SCOPED_TRACE(offers ? "the holder offers its keys" : "the holder offers nothing");
    auto holder = ResultRef<HolderKeys>::Adopt(new HolderKeys({Variant(u"x"), Variant(u"y")}));
    // Moves to the second entry, so that a revived view reading "y" proves it sees the holder's
    // current position.
    holder->Next();
    auto made = BoundKeyEnumerator<Values>::Make(holder.get());
    auto* binding = dynamic_cast<Processor::InterfaceBinding*>(made.get());
    ASSERT_NE(binding, nullptr);
    holder->AddChunk(KeyEnumerator::kInterfaceId,
                     Processor::MakeInterfaceRef<Processor::ContextChunkLink>(binding));
    // `binding` is a raw pointer that holds no reference; it stays usable because the holder keeps
    // the parked view.
    made = {};  // parked
    EXPECT_TRUE(binding->Bound().Empty());
    // Must be set before GetChunk, which revives the view and makes it ask the holder for its
    // enumerator.
    holder->offers = offers;
    InterfaceRef revived = holder->GetChunk(KeyEnumerator::kInterfaceId);
    ASSERT_FALSE(revived.Empty());
    ResultRef<KeyEnumerator> view = Processor::QueryObject<KeyEnumerator>(binding);
    ASSERT_TRUE(view);
    if (offers) {
      EXPECT_EQ(view->Key().ToIdentifier(), "y");
      continue;
    }
    auto* typed = dynamic_cast<TypedEnumeratorBase<Values>*>(view.get());
    // The unary plus turns each lambda into a plain function pointer, giving the braced list the
    // single element type it needs.
    for (auto* op : {+[](KeyEnumerator* e) { e->IsValid(); }, +[](KeyEnumerator* e) { e->Next(); },
                     +[](KeyEnumerator* e) { e->Reset(); }, +[](KeyEnumerator* e) { e->Key(); }}) {
      EXPECT_EQ(CodeOf([&] { op(view.get()); }), 0x10001u);
    }
    // Current belongs to the typed base, not to KeyEnumerator, so it cannot join the list above.
    EXPECT_EQ(CodeOf([&] { typed->Current(); }), 0x10001u);
  }
}

TEST_F(BoundViewTest, ABoundPairEnumeratorHandsOutBoundPairsAndRefusesNoSource) {
  ResultRef<KeyEnumerator> keys = c_->Enumerator();
  // Two layers sit on the key enumerator: PairEnumerator turns its position into a pair, and
  // BoundPairEnumerator wraps that pair again, which the cast to BoundPair confirms.
  auto pairs = PairEnumerator::Make(keys.get());
  auto bound = BoundPairEnumerator::Make(pairs.get());
  ASSERT_TRUE(bound->IsValid());
  ResultRef<Pair> pair = bound->Current();
  ASSERT_NE(dynamic_cast<BoundPair*>(pair.get()), nullptr);
  EXPECT_EQ(pair->Key().ToIdentifier(), "b");
  EXPECT_EQ(CodeOf([] { BoundPairEnumerator::Make(nullptr); }), 0x10001u);
  EXPECT_EQ(CodeOf([] { PairEnumerator::Make(nullptr); }), 0x10001u);
}

}  // namespace
}  // namespace Kestrum
