/*
 * Drives the pair adapter over local and simulated remote producers and checks which route it
 * takes, what a walk yields and which references remain. Most tests build a small pair list, put a
 * RemoteMarshaller over it, set that up, and only then make the adapter. Walks are reduced to one
 * string of keys, so order, missing elements and null elements show in a single comparison. The
 * last test leaves the adapter out and builds the pump front directly over a translator that
 * throws.
 */
#include "collections/remote_pair_enumerators.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collections/pair_impl.h"
#include "enumerators/enumerator_test_support.h"
#include "enumerators/remote_producer_test_support.h"
#include "enumerators/stream_test_support.h"
#include "enumerators/typed_test_support.h"
#include "interfaces/interface_test_support.h"
#include "interfaces/interface_variant.h"

namespace Kestrum {
namespace {

using Processor::InterfaceRef;
using Processor::ResultRef;
using Processor::Variant;
using testing::ChannelSeamScope;
using testing::CodeOf;
using testing::RefOfRemote;
using testing::RemoteMarshaller;
using testing::RemoteOver;
using testing::Route;

Route RouteOf(const ResultRef<TypedEnumeratorBase<PairElements>>& made) {
  return testing::RouteOf<PairElements>(made);
}

// Each value is its key's index: {"a", "b"} gives the pairs (a, 0) and (b, 1).
ResultRef<SortedListEnumerator<PairElements>> PairsOf(std::vector<std::string> keys) {
  std::vector<ResultRef<Pair>> pairs;
  for (size_t i = 0; i < keys.size(); i++) {
    pairs.push_back(PairImpl::Make(Variant(keys[i]), Variant(static_cast<int32_t>(i))));
  }
  return testing::ListOf<PairElements>(std::move(pairs));
}

// The keys of the pairs Current gives, from where `e` stands to its end.
std::string Keys(TypedEnumeratorBase<PairElements>* e) {
  std::string out;
  // The walk uses `e` up: it stands at its end afterwards.
  for (; e->IsValid(); e->Next()) {
    ResultRef<Pair> pair = e->Current();
    // A null Current adds "?", so an element that is no pair shows in the compared string.
    out += pair ? pair->Key().ToIdentifier() : std::string("?");
  }
  return out;
}

class RemotePairsTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the registry scope outlasts the seam.
  testing::BuiltinRegistryScope registry_;
  ChannelSeamScope seam_;
};

// A type-0 producer without a marshaller and a type-1 one without the
// pump are walked through their Enumerator, as any other producer.
TEST_F(RemotePairsTest, TheRouteFollowsTheProducersMarshallerType) {
  struct Case {
    const char* name;
    int type;  // -1: a local reference
    bool offersMarshaller;
    Route route;
  } cases[] = {
      {"local", -1, true, Route::kObject},
      {"another module", 0, true, Route::kStream},
      {"another module without a marshaller", 0, false, Route::kObject},
      {"another process, without the pump", 1, true, Route::kObject},
      {"neither type", 2, true, Route::kObject},
  };
  for (const Case& c : cases) {
    auto pairs = PairsOf({"a", "b"});
    InterfaceRef reference = Processor::MakeInterfaceRef<Enumerator>(pairs.get());
    // Declared outside the branch so that this reference lasts through the walk below.
    ResultRef<RemoteMarshaller> remote;
    // The -1 row keeps the local reference and leaves its offersMarshaller unused.
    if (c.type >= 0) {
      remote = RemoteOver<PairElements>(static_cast<uint32_t>(c.type), pairs.get());
      remote->offersMarshaller = c.offersMarshaller;
      reference = RefOfRemote(remote);
    }
    auto made = CreatePairEnumeratorAdapter(reference);
    EXPECT_EQ(RouteOf(made), c.route) << c.name;
    // Whatever the route, the same two pairs must come out.
    EXPECT_EQ(Keys(made.get()), "ab") << c.name;
  }
  EXPECT_EQ(CodeOf([] { CreatePairEnumeratorAdapter({}); }), kErrorEnumeratorInvalid);
}

TEST_F(RemotePairsTest, AQueryOfTheStreamFormIsOneQueryRawAtTheProducer) {
  auto pairs = PairsOf({"a", "b", "c"});
  auto remote = RemoteOver<PairElements>(0, pairs.get());
  auto stream = CreatePairEnumeratorAdapter(RefOfRemote(remote));
  // Lets "a" and "c" through; an object that is no pair is turned down too.
  auto evaluator = testing::PredicateEvaluator::Make([](Processor::RefObject* object) {
    ResultRef<Pair> pair = Processor::QueryObject<Pair>(object);
    return pair && pair->Key().ToIdentifier() != "b";
  });
  auto query = stream->MakeQuery(testing::RefOf(evaluator));
  // Read before the walk: MakeQuery itself asks the producer. The same count after the walk shows
  // that reading the result asks nothing more.
  EXPECT_EQ(remote->queries, 1);
  EXPECT_EQ(RouteOf(query), Route::kObject);  // the producer answered a local result
  EXPECT_EQ(Keys(query.get()), "ac");
  EXPECT_EQ(remote->queries, 1);
}

TEST_F(RemotePairsTest, ProjectAnswersTheProducersProjectionUnwrapped) {
  class Projector final : public testing::EmptyEnumeratorOf<EnumeratorProjector> {
   public:
    ResultRef<Enumerator> Project(const InterfaceRef&) override { return answer; }
    // One fixed object is handed out at each call, which lets the test compare addresses.
    ResultRef<Enumerator> answer = testing::VectorEnumerator::Make({});
  };
  auto projector = ResultRef<Projector>::Adopt(new Projector());
  auto pairs = PairsOf({"a"});
  auto remote = RemoteOver<PairElements>(0, pairs.get());
  remote->projector = ResultRef<EnumeratorProjector>(projector.get());
  auto stream = CreatePairEnumeratorAdapter(RefOfRemote(remote));
  // A plain pointer into the stream's own object: it holds no reference and is good only while
  // `stream` lives.
  auto* facet = dynamic_cast<EnumeratorProjector*>(stream.get());
  ASSERT_NE(facet, nullptr);
  // A wrapper with the same elements would fail here, since identity is compared.
  EXPECT_EQ(facet->Project({}).get(), projector->answer.get());
}

// A remote element that answers no "Kestrum.Pair" is a null Current, not
// an error; TypedValue still hands out the reference it came as.
TEST_F(RemotePairsTest, AnElementThatIsNoPairIsANullCurrent) {
  auto thing = ResultRef<Processor::testing::TestThing>::Adopt(new Processor::testing::TestThing());
  const InterfaceRef ref = Processor::MakeInterfaceRef<Processor::testing::TestDerived>(thing.get());
  auto source = testing::VectorEnumerator::Make({Processor::MakeInterfaceVariant(ref)});
  auto made = CreatePairEnumeratorAdapter(Processor::MakeInterfaceRef<Enumerator>(source.get()));
  // The position stays valid although Current is null, so a caller must find the end by IsValid.
  ASSERT_TRUE(made->IsValid());
  EXPECT_FALSE(made->Current());
  EXPECT_EQ(made->TypedValue().Object(), ref.Object());
}

// Finish fails: the front traces it and still lets both links go.
class ThrowingTranslator final : public Processor::InterfaceImpl<ObjectEnumeratorTranslator> {
 public:
  // Delivers nothing, so the "a" the test reads can come only from the target.
  void SendValues(ObjectReceiver*) override {}
  void Restart() override {}
  void Finish() override {
    // Counted before the throw, so the failed attempt still shows.
    finishes++;
    throw Common::Error(0x55550031, 0x55550032, 0x120043);
  }
  InterfaceRef QueryRaw(const InterfaceRef&) override { return {}; }
  InterfaceRef SortRaw(const InterfaceRef&) override { return {}; }
  InterfaceRef SliceRaw(uint32_t, OptionalULong, OptionalULong) override { return {}; }
  int finishes = 0;
};

TEST_F(RemotePairsTest, TheFrontsEndSurvivesAFailingFinishAndReleasesBoth) {
  auto target = PairsOf({"a"});
  auto translator = ResultRef<ThrowingTranslator>::Adopt(new ThrowingTranslator());
  // Taken before the front exists; the later checks compare with these counts and need no absolute
  // number.
  const uint32_t targetCount = target->RefCount();
  const uint32_t translatorCount = translator->RefCount();
  {
    // The front's reference goes at the end of this block, before the counts are compared.
    auto front = MakePumpEnumeratorFront<PairElements>(target.get(), translator.get());
    EXPECT_EQ(Keys(front.get()), "a");
  }
  // Exactly one: a Finish that failed is not tried again.
  EXPECT_EQ(translator->finishes, 1);
  EXPECT_EQ(target->RefCount(), targetCount);
  EXPECT_EQ(translator->RefCount(), translatorCount);
}

}  // namespace
}  // namespace Kestrum
