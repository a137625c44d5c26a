/*
 * Runs the pump enumerator against a fake producer that pushes its objects from another thread.
 * SendValues starts a pass, the pass hands objects to the receiver and closes with Eof, and the
 * producer then sleeps until Restart or Finish, while the test reads on its own thread through
 * IsValid, Current and Next. The items count themselves, so teardown can tell whether the queue
 * let go of them. For that check to pass, a test must first destroy its pump and then drop the
 * translator's own items.
 */
#include "enumerators/enumerator_pump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "enumerators/evaluator.h"
#include "enumerators/typed_test_support.h"
#include "interfaces/bound_metaclass.h"
#include "interfaces/interface_impl.h"

namespace Kestrum {
namespace {

using Processor::InterfaceRef;
using Processor::RefObject;
using Processor::ResultRef;
using testing::CodeOf;

using Objects = ObjectElements<AnyObject>;

// Atomic because the last reference to an item may go on the thread that runs SendValues, when its
// pass copy outlives the test's references.
std::atomic<int> g_liveItems{0};

// An element whose copies are counted, so that a test sees every queued
// reference go.
class Item final : public Processor::InterfaceImpl<Evaluator> {
 public:
  explicit Item(uint32_t id) : id(id) { g_liveItems++; }
  ~Item() override { g_liveItems--; }
  bool Evaluate(RefObject*) override { return true; }
  const uint32_t id;
};

constexpr uint32_t kProducerFailure = 0x470008;

// A translator of another process as the pump sees it: it reports
// marshaller type 1 and pushes each pass from a thread of its own, then
// waits for Restart or Finish as a real one does.
class FakeTranslator final : public Processor::InterfaceImpl<ObjectEnumeratorTranslator>,
                             public Processor::Surrogate {
 public:
  explicit FakeTranslator(uint32_t count) {
    // Ids start at 1, so the 0 that IdOf gives for a foreign element cannot pass for a real one.
    for (uint32_t i = 1; i <= count; ++i) items.push_back(ResultRef<Item>::Adopt(new Item(i)));
  }

  // One call serves all passes: each turn of the loop is one pass. It returns only after Finish,
  // or throws when failAfter is reached.
  void SendValues(ObjectReceiver* callback) override {
    sends++;
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      // Cleared only after the wake that set it has been consumed; left set, it would end the new
      // pass before its first object.
      interrupted_ = false;
      // A plain bool is enough, since join orders the pass thread's write before the read that
      // follows it.
      bool failed = false;
      // The pass pushes its own copy: a test drops the items while a pass
      // that the pump's end interrupted may still be running.
      const std::vector<ResultRef<Item>> passItems = items;
      // Released for the length of the pass, so that Restart and Finish can get in and interrupt
      // it instead of waiting for its end.
      hold.unlock();
      std::thread pass([&] {
        for (size_t i = 0; i < passItems.size(); ++i) {
          if (failAfter == static_cast<int>(i)) {
            failed = true;
            return;
          }
          if (interrupted_.load()) break;
          if (pause.count() != 0) std::this_thread::sleep_for(pause);
          callback->ReceiveObject(passItems[i].get());
        }
        // An interrupted pass sends Eof too; only a failing one ends without it.
        callback->Eof();
      });
      pass.join();
      // Thrown here and not in the pass, because an exception that leaves a std::thread function
      // terminates the process.
      if (failed) throw Common::Error(1, 2, kProducerFailure);
      hold.lock();
      // The flag keeps a Restart or Finish that came during the pass: the wait then returns at
      // once, although the notification found nobody waiting.
      wake_.wait(hold, [&] { return woken_; });
      woken_ = false;
      if (finished_) return;
    }
  }
  void Restart() override {
    std::lock_guard<std::mutex> hold(lock_);
    interrupted_ = true;
    woken_ = true;
    wake_.notify_all();
  }
  void Finish() override {
    finishes++;
    {
      std::lock_guard<std::mutex> hold(lock_);
      finished_ = woken_ = true;
      interrupted_ = true;
      wake_.notify_all();
    }
    // Comes after the state is set and the lock released, so SendValues still ends when Finish
    // fails.
    if (finishFails) throw Common::Error(1, 2, kProducerFailure);
  }
  // Under the lock the passes copy the items under.
  void DropItems() {
    std::lock_guard<std::mutex> hold(lock_);
    items.clear();
  }
  InterfaceRef QueryRaw(const InterfaceRef&) override { return {}; }
  InterfaceRef SortRaw(const InterfaceRef&) override { return {}; }
  InterfaceRef SliceRaw(uint32_t, OptionalULong, OptionalULong) override { return {}; }

  InterfaceRef GetInterface(uint32_t id) override {
    // The Surrogate base is answered here because InterfaceImplAnswer is asked about
    // ObjectEnumeratorTranslator alone.
    if (id == Processor::kSurrogateId) return Processor::MakeInterfaceRef<Surrogate>(this);
    return Processor::InterfaceImplAnswer<ObjectEnumeratorTranslator>(this, id);
  }
  Processor::MetaClass* GetMetaClass() const override {
    return Processor::MetaClassOf<ObjectEnumeratorTranslator>();
  }
  Processor::ObjectTableId GetObjectId() override { return {1, 2}; }
  uint32_t TakeReference() override { return 0; }
  void AddReference() override {}
  uint32_t GetContext() override { return type; }
  const KestrumHandlerTable* GetHandlerTable() override { return nullptr; }
  ResultRef<RefObject> GetChunkOwner() override { return {}; }

  std::vector<ResultRef<Item>> items;
  // The first pass fails before pushing this element (-1: never).
  int failAfter = -1;
  bool finishFails = false;
  // Before each object: a pause longer than a reader looks before it
  // sleeps, so that every object finds it asleep.
  std::chrono::microseconds pause{0};
  uint32_t type = 1;
  // SendValues blocks between passes and so runs on another thread than the test that reads this
  // count.
  std::atomic<int> sends{0};
  std::atomic<int> finishes{0};

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  // Atomic because the pass polls it without the lock; the two flags below are touched only under
  // lock_. A wait uses up woken_, while finished_ stays set.
  std::atomic<bool> interrupted_{false};
  bool woken_ = false;
  bool finished_ = false;
};

class EnumeratorPumpTest : public ::testing::Test {
 protected:
  // The maker is set outside the fixture object, so TearDown has to clear it or it would stay in
  // place for later tests.
  void SetUp() override { InstallPumpEnumeratorMaker<Objects>(); }
  void TearDown() override {
    SetPumpEnumeratorMaker<Objects>(nullptr);
    EXPECT_TRUE(NoItemLeft()) << "a queued object was never released";
  }
  // The pump goes on its producer's thread once the pass there has ended
  // after the front's Finish; this waits (bounded) for that.
  static bool NoItemLeft() {
    // At most 1000 waits of 10 ms, about ten seconds, ending early once the count reaches zero.
    for (int i = 0; i < 1000 && g_liveItems.load() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return g_liveItems.load() == 0;
  }

  // Goes through the general adapter factory, so the tests also cover its choice of a pump for
  // such a source.
  static ResultRef<TypedEnumeratorBase<Objects>> PumpOver(FakeTranslator* translator) {
    return CreateEnumeratorAdapter<Objects>(
        Processor::MakeInterfaceRef<ObjectEnumeratorTranslator>(translator));
  }
  static uint32_t IdOf(TypedEnumeratorBase<Objects>* e) {
    auto* item = dynamic_cast<Item*>(e->Current().get());
    return item == nullptr ? 0 : item->id;
  }
  // Reads from the current position, not from the start, and leaves the enumerator at its end.
  static std::vector<uint32_t> Rest(TypedEnumeratorBase<Objects>* e) {
    std::vector<uint32_t> ids;
    for (; e->IsValid(); e->Next()) ids.push_back(IdOf(e));
    return ids;
  }
};

TEST_F(EnumeratorPumpTest, WalksThreeObjectsAndEndsAtTheEndEntry) {
  auto translator = ResultRef<FakeTranslator>::Adopt(new FakeTranslator(3));
  {
    auto pump = PumpOver(translator.get());
    ASSERT_NE(dynamic_cast<PumpEnumeratorFront<Objects>*>(pump.get()), nullptr);
    EXPECT_EQ(translator->sends.load(), 0) << "nothing runs before the first step";
    ASSERT_TRUE(pump->IsValid());
    EXPECT_EQ(translator->sends.load(), 1);
    EXPECT_EQ(Rest(pump.get()), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_FALSE(pump->IsValid());
    EXPECT_EQ(CodeOf([&] { pump->Value(); }), 0x470001u);
  }
  // Read after the inner block has destroyed the pump. More than one Finish is accepted.
  EXPECT_GE(translator->finishes.load(), 1) << "the producer is told to finish when the pump goes";
  translator->DropItems();
}

TEST_F(EnumeratorPumpTest, AReaderAwakeOrAsleepGetsEveryObjectInOrder) {
  // Without a pause objects can queue up ahead of the reader; with 3000 microseconds before each
  // of the six, a pass takes at least 18 ms and the reader has to wait.
  for (const auto pause : {std::chrono::microseconds(0), std::chrono::microseconds(3000)}) {
    auto translator = ResultRef<FakeTranslator>::Adopt(new FakeTranslator(6));
    translator->pause = pause;
    {
      auto pump = PumpOver(translator.get());
      EXPECT_EQ(Rest(pump.get()), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6})) << pause.count();
      pump->Reset();
      EXPECT_EQ(Rest(pump.get()), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6})) << pause.count();
    }
    translator->DropItems();
  }
}

TEST_F(EnumeratorPumpTest, ResetDropsTheRestOfThePassOrNothingAtItsEnd) {
  struct Case {
    const char* name;
    int readBeforeReset;  // -1: to the end
  } cases[] = {{"before the first step", 0}, {"mid-pass", 1}, {"at the end", -1}};
  for (const Case& c : cases) {
    auto translator = ResultRef<FakeTranslator>::Adopt(new FakeTranslator(3));
    {
      auto pump = PumpOver(translator.get());
      if (c.readBeforeReset < 0) {
        EXPECT_EQ(Rest(pump.get()).size(), 3u) << c.name;
      } else {
        // With readBeforeReset 1, object 1 is passed and the walk after Reset must still give 1,
        // 2, 3, not the 2, 3 left over from the old pass.
        for (int i = 0; i < c.readBeforeReset; ++i) {
          ASSERT_TRUE(pump->IsValid()) << c.name;
          pump->Next();
        }
      }
      pump->Reset();
      EXPECT_EQ(Rest(pump.get()), (std::vector<uint32_t>{1, 2, 3})) << c.name;
      // This pass is read only to its first object, so the pump is destroyed with the rest unread.
      pump->Reset();
      ASSERT_TRUE(pump->IsValid()) << c.name;
      EXPECT_EQ(IdOf(pump.get()), 1u) << c.name;
    }
    translator->DropItems();
    // Checked for each case, because teardown could not say which one left an item behind.
    EXPECT_TRUE(NoItemLeft()) << c.name;
  }
}

// Objects pushed before the failure still arrive: with failAfter 2 the reader sees 1 and 2, and
// then the loop raises the producer's code.
TEST_F(EnumeratorPumpTest, AFailingProducerRaisesItsErrorInsteadOfHanging) {
  struct Case {
    const char* name;
    int failAfter;
    std::vector<uint32_t> before;
  } cases[] = {{"on its first pass", 0, {}}, {"after two objects", 2, {1, 2}}};
  for (const Case& c : cases) {
    auto translator = ResultRef<FakeTranslator>::Adopt(new FakeTranslator(3));
    translator->failAfter = c.failAfter;
    {
      auto pump = PumpOver(translator.get());
      std::vector<uint32_t> seen;
      const uint32_t code = CodeOf([&] {
        for (; pump->IsValid(); pump->Next()) seen.push_back(IdOf(pump.get()));
      });
      EXPECT_EQ(code, kProducerFailure) << c.name;
      EXPECT_EQ(seen, c.before) << c.name;
      // Every later step raises it again.
      EXPECT_EQ(CodeOf([&] { pump->Value(); }), kProducerFailure) << c.name;
      EXPECT_EQ(CodeOf([&] { pump->Next(); }), kProducerFailure) << c.name;
      // Reset raises as well: SendValues has left its loop by throwing, so no pass is left to
      // restart.
      EXPECT_EQ(CodeOf([&] { pump->Reset(); }), kProducerFailure) << c.name;
    }
    translator->DropItems();
  }
}

// Destructors are noexcept by default, so an error from Finish that escaped the pump's would end
// the whole test program.
TEST_F(EnumeratorPumpTest, GoesWithoutRaisingWhenFinishFailsAndLeavesNoObjectHeld) {
  auto translator = ResultRef<FakeTranslator>::Adopt(new FakeTranslator(3));
  translator->finishFails = true;
  {
    auto pump = PumpOver(translator.get());
    ASSERT_TRUE(pump->IsValid()) << "the rest of the pass stays queued";
  }
  translator->DropItems();
  EXPECT_TRUE(NoItemLeft());
}

TEST_F(EnumeratorPumpTest, RefusesASourceOfAnotherMarshallerType) {
  for (uint32_t type : {0u, 2u}) {
    auto translator = ResultRef<FakeTranslator>::Adopt(new FakeTranslator(1));
    translator->type = type;
    EXPECT_EQ(CodeOf([&] { MakePumpEnumerator<Objects>(translator.get()); }), 0x47000bu) << type;
    translator->DropItems();
  }
}

}  // namespace
}  // namespace Kestrum
