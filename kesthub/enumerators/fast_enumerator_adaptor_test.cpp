#include "enumerators/fast_enumerator_adaptor.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "enumerators/enumerator_test_support.h"
#include "enumerators/generic_facets.h"
#include "enumerators/typed_test_support.h"
#include "interfaces/bound_metaclass.h"
#include "interfaces/bound_test_support.h"

namespace Kestrum::testing {
namespace {

using Processor::InterfaceRef;
using Processor::MakeInterfaceRef;
using Processor::ResultRef;
using Processor::Variant;
using Processor::testing::FakeRegistryScope;

// Serves as a recognisable address only; the tests compare the reference and do not sort.
class RemoteSorter final : public EmptyEnumeratorOf<EnumeratorSorter> {
 public:
  ResultRef<Enumerator> Sort(const InterfaceRef&) override { return {}; }
};

// A fast facet standing in for the client proxy of one held elsewhere:
// walks a vector, counts its calls and answers the sorter it was given.
template <typename F>
class CountingFast final : public Processor::InterfaceImpl<F> {
 public:
  explicit CountingFast(std::vector<Variant> values) : values_(std::move(values)) {}
  Variant CurrentOne() override {
    calls++;
    return Here();
  }
  // Counts the call even when it fails, but raises before moving, so a failed call leaves the
  // position where it was. At the end it stays put and answers the end marker again.
  Variant NextOne() override {
    calls++;
    if (failNext) throw Common::Error(0x55550031, 0x55550032, 0x55550033);
    if (position_ < values_.size()) position_++;
    return Here();
  }
  // Adds to both counters, so a reset also shows up in the total of calls.
  Variant ResetFast() override {
    calls++;
    resets++;
    position_ = 0;
    return Here();
  }
  // The ordinary operations leave `calls` alone, so the totals in the tests cover the one-call
  // operations only.
  bool IsValid() override { return position_ < values_.size(); }
  Variant Value() override { return Here(); }
  void Next() override { position_++; }
  void Reset() override { position_ = 0; }
  InterfaceRef GetInterface(uint32_t id) override {
    // The sorter is the one facet singled out here, which lets a test tell a forwarded answer from
    // one made locally.
    if (id == EnumeratorSorter::kInterfaceId) return MakeInterfaceRef<EnumeratorSorter>(sorter.get());
    return Processor::InterfaceImplAnswer<F>(this, id);
  }

  int calls = 0;
  int resets = 0;
  bool failNext = false;
  ResultRef<RemoteSorter> sorter = ResultRef<RemoteSorter>::Adopt(new RemoteSorter());

 private:
  // The element at the position or, past the last one, the end marker that belongs to F: the
  // special error value for Ex, an empty Variant for the plain facet.
  Variant Here() {
    if (position_ < values_.size()) return values_[position_];
    if constexpr (F::kInterfaceId == FastEnumeratorEx::kInterfaceId) {
      return FastEnumeratorEndMarker();
    } else {
      return Variant();
    }
  }
  std::vector<Variant> values_;
  size_t position_ = 0;
};

using BoundObject = Processor::testing::BoundStandIn;

// The empty value in the middle separates the two facets: Ex must deliver it as an element, while
// the plain one must stop there.
std::vector<Variant> Values() { return {Variant(int32_t{1}), Variant(), Variant(int32_t{3})}; }

// The client proxies the fake wrapper hands out.
struct Proxies {
  // Three separate objects, so that the result of a cast shows which proxy was chosen.
  ResultRef<CountingFast<FastEnumeratorEx>> ex =
      ResultRef<CountingFast<FastEnumeratorEx>>::Adopt(new CountingFast<FastEnumeratorEx>(Values()));
  ResultRef<CountingFast<FastEnumerator>> fast =
      ResultRef<CountingFast<FastEnumerator>>::Adopt(new CountingFast<FastEnumerator>(Values()));
  ResultRef<VectorEnumerator> plain = VectorEnumerator::Make(Values());
};
// The wrapper is installed as a plain function and cannot carry state, so it finds the current
// test's proxies here.
Proxies* g_proxies = nullptr;

InterfaceRef FakeWrapper(uint32_t id, const InterfaceRef& bound) {
  // Only bound references are wrapped; for a local one the fake offers nothing.
  if (bound.Id() != Processor::kSurrogateId) return {};
  switch (id) {
    case FastEnumeratorEx::kInterfaceId:
      return MakeInterfaceRef<FastEnumeratorEx>(g_proxies->ex.get());
    case FastEnumerator::kInterfaceId:
      return MakeInterfaceRef<FastEnumerator>(g_proxies->fast.get());
    case Enumerator::kInterfaceId:
      return MakeInterfaceRef<Enumerator>(g_proxies->plain.get());
    default:
      return {};
  }
}

class FastAdaptors : public ::testing::Test {
 protected:
  FastAdaptors() {
    g_proxies = &proxies;
    Processor::SetBoundReferenceWrapper(&FakeWrapper);
  }
  // Runs before the members are destroyed, so the wrapper is gone by the time the proxies are
  // released.
  ~FastAdaptors() override {
    Processor::SetBoundReferenceWrapper(nullptr);
    g_proxies = nullptr;
  }
  static ResultRef<Enumerator> Remote(std::set<uint32_t> offered) {
    auto bound = ResultRef<BoundObject>::Adopt(new BoundObject(std::move(offered)));
    return CastReference<Enumerator>(static_cast<Processor::Surrogate*>(bound.get()));
  }
  FakeRegistryScope registry;
  Proxies proxies;
};

// Only a bound answer leads to an adaptor; a local object is already cheap to call and keeps its
// identity.
TEST_F(FastAdaptors, ALocalAnswerComesBackUnchanged) {
  auto local = VectorEnumerator::Make(Values());
  InterfaceRef answer = Processor::CastInterface<Enumerator>(local.get());
  // Object() is the address of the interface, so the object is converted to Enumerator before the
  // untyped comparison.
  EXPECT_EQ(answer.Object(), static_cast<void*>(static_cast<Enumerator*>(local.get())));
  // Even one that offers a fast facet.
  Processor::RefObject* fast = static_cast<FastEnumeratorEx*>(proxies.ex.get());
  EXPECT_EQ(Processor::CastInterface<Enumerator>(fast).Object(),
            static_cast<void*>(static_cast<Enumerator*>(proxies.ex.get())));
}

TEST_F(FastAdaptors, TheExFacetIsPreferredAndWithoutOneThePlainProxy) {
  constexpr uint32_t kEnum = Enumerator::kInterfaceId;
  constexpr uint32_t kFast = FastEnumerator::kInterfaceId;
  constexpr uint32_t kEx = FastEnumeratorEx::kInterfaceId;
  ResultRef<Enumerator> both = Remote({kEnum, kFast, kEx});
  EXPECT_NE(dynamic_cast<FastEnumeratorExAdaptor*>(both.get()), nullptr);
  ResultRef<Enumerator> fastOnly = Remote({kEnum, kFast});
  EXPECT_NE(dynamic_cast<FastEnumeratorAdaptor*>(fastOnly.get()), nullptr);
  // With no fast facet on offer the result is the plain proxy itself, with no adaptor around it.
  EXPECT_EQ(Remote({kEnum}).get(), static_cast<Enumerator*>(proxies.plain.get()));
  // An object that does not answer Enumerator at all gives null, although the wrapper could supply
  // a proxy.
  EXPECT_FALSE(Remote({}));
  // Until the proxies are installed a remote answer gets none.
  Processor::SetBoundReferenceWrapper(nullptr);
  EXPECT_FALSE(Remote({kEnum, kFast, kEx}));
}

// Covers a reference that is already held, rather than an object: a bound one gets the adaptor, an
// empty one gives null and a local one gives back the same object.
TEST_F(FastAdaptors, AReferenceBecomesAnEnumeratorThroughTheSameCast) {
  auto bound = ResultRef<BoundObject>::Adopt(new BoundObject({Enumerator::kInterfaceId,
                                                              FastEnumeratorEx::kInterfaceId}));
  InterfaceRef held = bound->GetInterface(Enumerator::kInterfaceId);
  ResultRef<Enumerator> enumerator = InterfaceRefTo<Enumerator>(held);
  EXPECT_NE(dynamic_cast<FastEnumeratorExAdaptor*>(enumerator.get()), nullptr);
  EXPECT_FALSE(InterfaceRefTo<Enumerator>(InterfaceRef()));
  auto local = VectorEnumerator::Make({});
  EXPECT_EQ(InterfaceRefTo<Enumerator>(MakeInterfaceRef<Enumerator>(local.get())).get(),
            static_cast<Enumerator*>(local.get()));
}

TEST_F(FastAdaptors, TheExAdaptorCostsOneCallPerElementAndKeepsEmptyElements) {
  ResultRef<Enumerator> walked = Remote({Enumerator::kInterfaceId, FastEnumeratorEx::kInterfaceId});
  CountingFast<FastEnumeratorEx>& fast = *proxies.ex;
  EXPECT_EQ(walked->Value().ToLong(), 1);
  EXPECT_EQ(fast.calls, 1);  // the first element: one CurrentOne
  EXPECT_EQ(walked->Value().ToLong(), 1);
  EXPECT_TRUE(walked->IsValid());
  EXPECT_EQ(fast.calls, 1);  // then none

  std::vector<uint32_t> tags;
  // Starts on the cached 1; the three NextOne calls then bring the empty value, 3 and the end
  // marker, which makes 1 + 3 = 4 calls in all.
  for (; walked->IsValid(); walked->Next()) tags.push_back(walked->Value().Tag());
  EXPECT_EQ(tags, (std::vector<uint32_t>{Processor::TLong, Processor::TEmpty, Processor::TLong}));
  EXPECT_EQ(fast.calls, 4);  // CurrentOne, then one NextOne per element
  // At the end: invalid, and no call is made.
  EXPECT_EQ(CodeOf([&] { walked->Next(); }), kErrorEnumeratorInvalid);
  EXPECT_EQ(CodeOf([&] { walked->Value(); }), kErrorEnumeratorInvalid);
  // Unchanged because the cached end marker is enough to refuse both operations.
  EXPECT_EQ(fast.calls, 4);

  walked->Reset();
  EXPECT_EQ(fast.resets, 1);
  EXPECT_EQ(walked->Value().ToLong(), 1);
  // The reset's single call also brought the first element, so reading it adds nothing: 4 + 1 = 5.
  EXPECT_EQ(fast.calls, 5);
}

// CurrentOne gives 1 and NextOne gives the empty value, which counts as the end, so the walk takes
// two calls and never reaches 3.
TEST_F(FastAdaptors, ThePlainFastAdaptorEndsAtAnEmptyValue) {
  ResultRef<Enumerator> walked = Remote({Enumerator::kInterfaceId, FastEnumerator::kInterfaceId});
  EXPECT_EQ(Longs(walked.get()), (std::vector<int32_t>{1}));
  EXPECT_EQ(proxies.fast->calls, 2);
}

// The adaptor replaces its element only after a call has answered. The error from NextOne passes
// through with its own code, and the following Value still reads 1 from the cache.
TEST_F(FastAdaptors, AFailedCallKeepsTheCurrentElement) {
  ResultRef<Enumerator> walked = Remote({Enumerator::kInterfaceId, FastEnumeratorEx::kInterfaceId});
  EXPECT_EQ(walked->Value().ToLong(), 1);
  proxies.ex->failNext = true;
  EXPECT_EQ(CodeOf([&] { walked->Next(); }), 0x55550033u);
  EXPECT_EQ(walked->Value().ToLong(), 1);
}

// Separates what the adaptor forwards, such as the sorter and the slicer, from what it answers for
// itself.
TEST_F(FastAdaptors, TheFacetsAreTheRemoteFacetsOwnAnswers) {
  ResultRef<Enumerator> walked = Remote({Enumerator::kInterfaceId, FastEnumeratorEx::kInterfaceId});
  Processor::RefObject* root = walked.get();
  InterfaceRef sorter = root->GetInterface(EnumeratorSorter::kInterfaceId);
  EXPECT_EQ(sorter.Object(), static_cast<void*>(static_cast<EnumeratorSorter*>(proxies.ex->sorter.get())));
  // The remote facet offers no slicer: none is made locally over the adaptor.
  EXPECT_TRUE(root->GetInterface(EnumeratorSlicer::kInterfaceId).Empty());
  // Its own cast and the default answers stay the adaptor's.
  EXPECT_EQ(root->GetInterface(Enumerator::kInterfaceId).Object(),
            static_cast<void*>(walked.get()));
  EXPECT_FALSE(root->GetInterface(Processor::kMemberDispatcherId).Empty());
  // The adaptor stands in front of a remote enumerator but is itself a local object, so it must
  // not pass for a bound reference.
  EXPECT_TRUE(root->GetInterface(Processor::kSurrogateId).Empty());
}

}  // namespace
}  // namespace Kestrum::testing
