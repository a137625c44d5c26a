/*
 * Checks which kind of typed enumerator the factory builds for a reference, and that every route
 * yields the same elements. Further tests follow the stream's Make operations and Project to the
 * producer, the translator's passes into a receiver, the receiver's forwarding, and the Finish
 * sent when a pump front is released. Remote producers are imitated in the same process by objects
 * that report a marshaller type. ChannelSeamScope is declared before the streams, so it outlives
 * them.
 */
#include "enumerators/enumerator_factory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "enumerators/enumerator_test_support.h"
#include "enumerators/object_receiver.h"
#include "enumerators/pump_enumerator_front.h"
#include "enumerators/remote_producer_test_support.h"
#include "enumerators/stream_test_support.h"
#include "enumerators/typed_test_support.h"
#include "interfaces/bound_metaclass.h"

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
using testing::RouteOf;
using testing::VectorEnumerator;

using ULongs = Elements<Processor::TULong>;
using Objects = ObjectElements<AnyObject>;

// Reads through the untyped Enumerator face, so one helper serves whichever class the factory
// chose.
std::vector<uint32_t> ULongValues(Enumerator* e) {
  std::vector<uint32_t> out;
  for (const Variant& v : testing::Walk(e)) out.push_back(v.ToULong());
  return out;
}

TEST(EnumeratorFactory, PicksTheRouteByTheProducersMarshallerType) {
  // Type 0 opens the stream branch for both element kinds, but without a marshaller it falls
  // through to the plain enumerator. Type 1 streams numbers only; objects need an installed pump
  // maker and a translator, and otherwise are walked through Kestrum.Enumerator. Type 2 matches no
  // branch. For the local case offersMarshaller is not used.
  struct Case {
    const char* name;
    int type;  // -1: a local reference
    bool offersMarshaller;
    Route ulongs;
    Route objects;
  } cases[] = {
      {"local", -1, true, Route::kObject, Route::kObject},
      {"another module", 0, true, Route::kStream, Route::kStream},
      {"another module without a marshaller", 0, false, Route::kObject, Route::kObject},
      {"another process, mode 3", 1, true, Route::kStream, Route::kObject},
      {"another process", 2, true, Route::kObject, Route::kObject},
  };
  ChannelSeamScope seam;
  auto first = VectorEnumerator::Make({});
  auto second = VectorEnumerator::Make({});
  for (const Case& c : cases) {
    // The lists are built anew for each case, because reading one to its end uses it up.
    auto numbers = testing::ListOf<ULongs>({4, 5});
    auto objects = testing::ListOf<Objects>({ResultRef<Processor::RefObject>(first.get()),
                                             ResultRef<Processor::RefObject>(second.get())});
    InterfaceRef numbersRef, objectsRef;
    ResultRef<RemoteMarshaller> remoteNumbers, remoteObjects;
    if (c.type < 0) {
      numbersRef = Processor::MakeInterfaceRef<Enumerator>(numbers.get());
      objectsRef = Processor::MakeInterfaceRef<Enumerator>(objects.get());
    } else {
      remoteNumbers = RemoteOver<ULongs>(static_cast<uint32_t>(c.type), numbers.get());
      remoteObjects = RemoteOver<Objects>(static_cast<uint32_t>(c.type), objects.get());
      // This has to be set before the factory runs, since the factory asks for the marshaller
      // while it chooses the route.
      remoteNumbers->offersMarshaller = remoteObjects->offersMarshaller = c.offersMarshaller;
      numbersRef = RefOfRemote(remoteNumbers);
      objectsRef = RefOfRemote(remoteObjects);
    }
    auto madeNumbers = CreateEnumeratorAdapter<ULongs>(numbersRef);
    EXPECT_EQ(RouteOf<ULongs>(madeNumbers), c.ulongs) << c.name;
    EXPECT_EQ(ULongValues(madeNumbers.get()), (std::vector<uint32_t>{4, 5})) << c.name;
    auto madeObjects = CreateEnumeratorAdapter<Objects>(objectsRef);
    EXPECT_EQ(RouteOf<Objects>(madeObjects), c.objects) << c.name;
    // Stops the test on failure, because Current may be asked only while the enumerator is valid.
    ASSERT_TRUE(madeObjects->IsValid()) << c.name;
    EXPECT_EQ(madeObjects->Current().get(), static_cast<Processor::RefObject*>(first.get()))
        << c.name;
    madeObjects->Next();
    EXPECT_EQ(madeObjects->Current().get(), static_cast<Processor::RefObject*>(second.get()))
        << c.name;
  }
}

TEST(EnumeratorFactory, AnEmptyReferenceIsAnInvalidEnumerator) {
  // An empty reference yields neither a marshaller nor an enumerator, so both element kinds end in
  // CreateEnumeratorObject with null, which raises the error.
  EXPECT_EQ(CodeOf([] { CreateEnumeratorAdapter<ULongs>({}); }), kErrorEnumeratorInvalid);
  EXPECT_EQ(CodeOf([] { CreateEnumeratorAdapter<Objects>({}); }), kErrorEnumeratorInvalid);
}

TEST(EnumeratorFactory, MakeQueryAsksTheProducerOnceAndReadsNothing) {
  ChannelSeamScope seam;
  auto a = VectorEnumerator::Make({});
  auto objects = testing::ListOf<Objects>({ResultRef<Processor::RefObject>(a.get())});
  auto remote = RemoteOver<Objects>(0, objects.get());
  auto stream = CreateEnumeratorAdapter<Objects>(RefOfRemote(remote));
  auto evaluator = testing::PredicateEvaluator::Make([](Processor::RefObject*) { return true; });
  // The count is taken once the stream exists, so the comparison below covers MakeQuery alone.
  // Wrapping the producer's answer in a new stream must not make a pair either.
  const int pairs = testing::g_pairsMade;
  ResultRef<TypedEnumeratorBase<Objects>> query;
  EXPECT_EQ(CodeOf([&] { query = stream->MakeQuery(testing::RefOf(evaluator)); }), 0u);
  EXPECT_TRUE(query);
  EXPECT_EQ(remote->queries, 1);
  EXPECT_EQ(testing::g_pairsMade, pairs);
  // The stream checks the condition itself and raises the null-reference error before QueryRaw is
  // reached.
  EXPECT_EQ(CodeOf([&] { stream->MakeQuery({}); }), 0x10001u);
}

TEST(EnumeratorFactory, ProjectAnswersTheProducersProjectionItself) {
  class Projector final : public testing::EmptyEnumeratorOf<EnumeratorProjector> {
   public:
    ResultRef<Enumerator> Project(const InterfaceRef&) override { return answer; }
    ResultRef<Enumerator> answer;
  };
  ChannelSeamScope seam;
  auto numbers = testing::ListOf<ULongs>({1});
  auto remote = RemoteOver<ULongs>(0, numbers.get());
  auto projector = ResultRef<Projector>::Adopt(new Projector());
  projector->answer = VectorEnumerator::Make({});
  remote->projector = ResultRef<EnumeratorProjector>(projector.get());
  auto stream = CreateEnumeratorAdapter<ULongs>(RefOfRemote(remote));
  auto* typed = dynamic_cast<StreamTypedEnumerator<ULongs>*>(stream.get());
  ASSERT_NE(typed, nullptr);
  // The very object the projector returned comes back, since Project does not pass it through the
  // factory. The empty field list is forwarded unchecked, unlike the empty condition in MakeQuery.
  EXPECT_EQ(typed->Project({}).get(), projector->answer.get());
  // Project looks the projector up on each call, so removing it now makes the next call fail with
  // the null-reference error.
  remote->projector = {};
  EXPECT_EQ(CodeOf([&] { typed->Project({}); }), 0x10001u);
}

// Stands for a receiver held in another process (or, with type 0xff, one
// of this process): records what it gets, restarts after the first pass
// and finishes after the second.
class Receiver final : public Processor::InterfaceImpl<ObjectReceiver>,
                       public Processor::Surrogate {
 public:
  explicit Receiver(bool remote) : remote_(remote) {}
  void ReceiveObject(Processor::RefObject* obj) override { got.push_back(obj); }
  void Eof() override {
    // The value 1 marks the end of a pass. Null cannot serve, because it is a legitimate element;
    // the marker is only compared, not dereferenced.
    got.push_back(reinterpret_cast<Processor::RefObject*>(1));
    if (++eofs == 1) {
      translator->Restart();
    } else {
      translator->Finish();
    }
  }
  // The surrogate answer is what makes this object look remote. With remote_ false it answers
  // empty, like an object of this process.
  InterfaceRef GetInterface(uint32_t id) override {
    if (id == Processor::kSurrogateId) {
      return remote_ ? Processor::MakeInterfaceRef<Surrogate>(this) : InterfaceRef();
    }
    return Processor::InterfaceImplAnswer<ObjectReceiver>(this, id);
  }
  Processor::MetaClass* GetMetaClass() const override {
    return Processor::MetaClassOf<ObjectReceiver>();
  }
  Processor::ObjectTableId GetObjectId() override { return {1, 2}; }
  uint32_t TakeReference() override { return 0; }
  void AddReference() override {}
  uint32_t GetContext() override { return 1; }
  const KestrumHandlerTable* GetHandlerTable() override { return nullptr; }
  ResultRef<Processor::RefObject> GetChunkOwner() override { return {}; }

  std::vector<Processor::RefObject*> got;
  int eofs = 0;
  // Uncounted, and used by Eof without a check, so a test must set it before a pass can reach its
  // end.
  ObjectEnumeratorTranslator* translator = nullptr;

 private:
  bool remote_;
};

ResultRef<ObjectEnumeratorTranslator> TranslatorOf(TypedEnumeratorBase<Objects>* typed) {
  return Processor::InterfaceCast<ObjectEnumeratorTranslator>(
      static_cast<Processor::RefObject*>(static_cast<Enumerator*>(typed))
          ->GetInterface(ObjectEnumeratorTranslator::kInterfaceId));
}

TEST(ObjectEnumeratorTranslator, ARemoteReceiverGetsEveryPassWithItsEof) {
  auto a = VectorEnumerator::Make({});
  auto c = VectorEnumerator::Make({});
  auto objects = testing::ListOf<Objects>(
      {ResultRef<Processor::RefObject>(a.get()), {}, ResultRef<Processor::RefObject>(c.get())});
  ResultRef<ObjectEnumeratorTranslator> translator = TranslatorOf(objects.get());
  ASSERT_TRUE(translator);
  auto receiver = ResultRef<Receiver>::Adopt(new Receiver(true));
  receiver->translator = translator.get();
  translator->SendValues(receiver.get());
  Processor::RefObject* eof = reinterpret_cast<Processor::RefObject*>(1);
  Processor::RefObject* pa = a.get();
  Processor::RefObject* pc = c.get();
  // Three elements and an end marker, sent twice, give eight entries. The null in the middle
  // arrives as an element and does not end the pass.
  EXPECT_EQ(receiver->got,
            (std::vector<Processor::RefObject*>{pa, nullptr, pc, eof, pa, nullptr, pc, eof}));
}

TEST(ObjectEnumeratorTranslator, AReceiverOfThisProcessIsRefusedBeforeAnyElement) {
  auto objects =
      testing::ListOf<Objects>({ResultRef<Processor::RefObject>(VectorEnumerator::Make({}).get())});
  ResultRef<ObjectEnumeratorTranslator> translator = TranslatorOf(objects.get());
  auto receiver = ResultRef<Receiver>::Adopt(new Receiver(false));
  receiver->translator = translator.get();
  EXPECT_EQ(CodeOf([&] { translator->SendValues(receiver.get()); }), kErrorStreamInitFailed);
  // An empty record shows that the refusal comes before the first element and not after a partial
  // pass.
  EXPECT_TRUE(receiver->got.empty());
}

TEST(ObjectReceiver, ForwardsToItsTargetAndAnswersItsOwnInterface) {
  auto target = ResultRef<Receiver>::Adopt(new Receiver(true));
  auto a = VectorEnumerator::Make({});
  ResultRef<ObjectReceiver> receiver = CreateObjectReceiver(target.get());
  // Only ReceiveObject is forwarded here, so the target can do without a translator, which its Eof
  // would need.
  receiver->ReceiveObject(a.get());
  EXPECT_EQ(target->got, (std::vector<Processor::RefObject*>{a.get()}));
  Processor::RefObject* root = receiver.get();
  EXPECT_EQ(root->GetInterface(ObjectReceiver::kInterfaceId).Object(),
            static_cast<void*>(receiver.get()));
  // The target does answer this id, so an empty result shows that the wrapper does not pass the
  // request on.
  EXPECT_TRUE(root->GetInterface(Processor::kSurrogateId).Empty());
  EXPECT_EQ(root->GetInterface(Processor::ContextChunkLink::kInterfaceId).Id(),
            Processor::ContextChunkLink::kInterfaceId);
  EXPECT_EQ(CodeOf([] { CreateObjectReceiver(nullptr); }), 0x10001u);
}

// Counts the Finish calls it gets.
class CountingTranslator final : public Processor::InterfaceImpl<ObjectEnumeratorTranslator> {
 public:
  void SendValues(ObjectReceiver*) override {}
  void Restart() override {}
  void Finish() override { finishes++; }
  InterfaceRef QueryRaw(const InterfaceRef&) override { return {}; }
  InterfaceRef SortRaw(const InterfaceRef&) override { return {}; }
  InterfaceRef SliceRaw(uint32_t, OptionalULong, OptionalULong) override { return {}; }
  int finishes = 0;
};

TEST(PumpEnumeratorFront, ForwardsToItsTargetAndReleasingItSendsFinish) {
  auto a = VectorEnumerator::Make({});
  auto target = testing::ListOf<Objects>({ResultRef<Processor::RefObject>(a.get())});
  auto translator = ResultRef<CountingTranslator>::Adopt(new CountingTranslator());
  {
    auto front = MakePumpEnumeratorFront<Objects>(target.get(), translator.get());
    ASSERT_TRUE(front->IsValid());
    EXPECT_EQ(front->Current().get(), static_cast<Processor::RefObject*>(a.get()));
    front->Next();
    EXPECT_FALSE(target->IsValid());
    // The single element has been passed and the target is at its end, yet no Finish has been
    // sent. It comes when the front is released at the end of this block, so the count goes from 0
    // to 1.
    EXPECT_EQ(translator->finishes, 0);
  }
  EXPECT_EQ(translator->finishes, 1);
}

}  // namespace
}  // namespace Kestrum
